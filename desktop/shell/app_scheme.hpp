// The app:// scheme: serves the embedded UI files from app://main/ with the
// page's content security policy, and nothing else.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace brisvane::shell {

inline constexpr std::string_view kAppOrigin = "app://main/";

// The one content security policy of the program's pages, stated only here:
// sent with every file of app://main/ (the page and the privacy page), and
// written into the privacy page when a copy is opened in the browser.
// Scripts, styles, images and fonts from the program's own files; inline
// styles and data: images; no connections, frames, plugins or forms.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// `page` with the policy as the first element of its head (any policy it
// states itself removed first), for a copy that is opened outside the
// program and so gets no header.
inline std::string with_content_security_policy(std::string page) {
  constexpr std::string_view kMetaStart = "<meta http-equiv=\"Content-Security-Policy\"";
  for (std::size_t at; (at = page.find(kMetaStart)) != std::string::npos;) {
    const std::size_t end = page.find('>', at);
    page.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  const std::string meta = std::string(kMetaStart) + " content=\"" + std::string(kContentSecurityPolicy) + "\">";
  const std::size_t head = page.find("<head>");
  page.insert(head == std::string::npos ? 0 : head + 6, head == std::string::npos ? meta : "\n" + meta);
  return page;
}

// True for addresses below app://main/.
bool is_app_uri(std::string_view uri);

// Registers the scheme on `context` (secure, CORS-enabled).
void register_app_scheme(WebKitWebContext* context);

}  // namespace brisvane::shell
