// The app:// scheme: serves the embedded UI files from app://main/ with the
// page's content security policy, and nothing else.
#pragma once

#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace brisvane::shell {

inline constexpr std::string_view kAppOrigin = "app://main/";

// Allows the program's own files only; inline styles for the page's
// dynamic layout; no network, no frames, no plugins.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// True for addresses below app://main/.
bool is_app_uri(std::string_view uri);

// Registers the scheme on `context` (secure, CORS-enabled).
void register_app_scheme(WebKitWebContext* context);

}  // namespace brisvane::shell
