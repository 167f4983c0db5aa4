// The privacy page shipped with the program: unpacked from the embedded UI
// files into the user's cache folder and opened there in the browser, so it
// needs no web site.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "lib/threads.hpp"
#include "paths.hpp"
#include "shell/app_scheme.hpp"
#include "shell/drawing_env.hpp"
#include "shell/native_services.hpp"
#include "shell/ui_assets.hpp"

namespace brisvane::shell {

namespace {

std::optional<std::string> unpacked(const UiAsset& asset) {
  // The converter stream keeps its own references to the memory stream and the decompressor, so
  // the local references are dropped right away.
  GInputStream* packed = g_memory_input_stream_new_from_data(
      asset.gzipped, static_cast<gssize>(asset.gzipped_size), nullptr);
  GZlibDecompressor* gunzip = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* stream = g_converter_input_stream_new(packed, G_CONVERTER(gunzip));
  g_object_unref(gunzip);
  g_object_unref(packed);
  // The buffer is sized to the unpacked size the asset records. Only a read that fills it exactly
  // is accepted; a read error or shorter output gives nullopt.
  std::string out(asset.size, '\0');
  gsize read = 0;
  gboolean ok = g_input_stream_read_all(stream, out.data(), out.size(), &read, nullptr, nullptr);
  g_object_unref(stream);
  if (!ok || read != asset.size) return std::nullopt;
  return out;
}

}  // namespace

bool browser_available() {
  // This only checks that some default handler for text/html exists, not which one it is.
  GAppInfo* html = g_app_info_get_default_for_type("text/html", FALSE);
  if (!html) return false;
  g_object_unref(html);
  return true;
}

void open_privacy_page() {
  const UiAsset* asset = find_ui_asset("privacy.html");
  // A missing asset and one that fails to unpack both end in the same log line.
  std::optional<std::string> page = asset ? unpacked(*asset) : std::nullopt;
  if (!page) {
    log_line("privacy page missing from the program");
    return;
  }
  const std::filesystem::path file =
      std::filesystem::path(g_get_user_cache_dir()) / "brisvane" / "privacy.html";
  std::error_code ec;
  // Errors here are ignored; a folder that could not be made shows up as a failed write below.
  std::filesystem::create_directories(file.parent_path(), ec);
  // The page passes through with_content_security_policy before it is written, and the write is
  // atomic.
  if (Status written = write_file_atomic(file, with_content_security_policy(std::move(*page))); !written) {
    log_line("privacy page not written: " + written.error().text);
    return;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  GAppLaunchContext* context = launch_context_for_others();
  // A null URI skips the launch, so the log then reads "no URI" because no GError was set.
  const bool opened = uri && g_app_info_launch_default_for_uri(uri, context, &error);
  g_object_unref(context);
  if (!opened) {
    log_line("privacy page not opened: " + std::string(error ? error->message : "no URI"));
    g_clear_error(&error);
  }
  g_free(uri);
}

}  // namespace brisvane::shell
