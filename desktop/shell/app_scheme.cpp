// Serving the embedded, gzipped UI files.
#include "shell/app_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/ui_assets.hpp"

namespace brisvane::shell {

bool is_app_uri(std::string_view uri) { return uri.starts_with(kAppOrigin); }

namespace {

// "app://main/a/b.css?x#y" -> "a/b.css"; "" and "/" -> "index.html".
std::string asset_path(std::string_view uri) {
  // Callers check is_app_uri first, so the origin's length is within the string.
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  // A bare origin, or one followed only by a query or fragment, serves the index page.
  if (rest.empty()) return "index.html";
  return std::string(rest);
}

void fail(WebKitURISchemeRequest* request, const char* why) {
  // Both kinds of failure finish the request as a not-found error carrying the given text.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) return fail(request, "not a page of this program");
  std::string path = asset_path(uri);
  const UiAsset* asset = find_ui_asset(path);
  if (!asset) return fail(request, "no such file");

  // The embedded bytes are read in place with no free function. The converter stream gunzips them
  // as they are read and holds its own references, so the local ones are dropped.
  GInputStream* packed = g_memory_input_stream_new_from_data(asset->gzipped, static_cast<gssize>(asset->gzipped_size), nullptr);
  GZlibDecompressor* gunzip = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* stream = g_converter_input_stream_new(packed, G_CONVERTER(gunzip));
  g_object_unref(gunzip);
  g_object_unref(packed);

  // The length is the unpacked size, because WebKit reads the decompressed stream.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every served file carries the policy, turns off caching and content-type sniffing, and repeats
  // the content type as a header.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type_for(path));
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  // The scheme is also marked secure and CORS-enabled, so the page is treated like one served over
  // a secure origin.
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace brisvane::shell
