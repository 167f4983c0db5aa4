#include "relay/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace brisvane {

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// 0 means a scheme with no known default, so parse_url rejects such a URL unless it names a port.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl out;
  const auto sep = text.find("://");
  // sep == 0 rejects an empty scheme, as in "://host".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  out.scheme = std::string(text.substr(0, sep));
  if (!std::all_of(out.scheme.begin(), out.scheme.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  // With no slash, substr(0, npos) takes all of the rest as the authority, and the path stays "".
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  if (out.path.find_first_of("?#") != std::string::npos) return std::nullopt;
  if (std::any_of(out.path.begin(), out.path.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
    return std::nullopt;

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    if (out.host.empty() ||
        !std::all_of(out.host.begin(), out.host.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return std::nullopt;
    // Anything after ']' must be ":port"; "[::1]x" is rejected.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
      out.explicit_port = true;
    }
  } else {
    // The first colon splits the host from the port, so "localhost:@elsewhere" leaves "@elsewhere"
    // as port text, and the port check below rejects it.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      out.explicit_port = true;
    }
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), host_char)) return std::nullopt;
  }
  if (out.explicit_port) {
    unsigned value = 0;
    // The end must reach the text's end and the value must lie in 1..65535, so "8080x", "", "0"
    // and "65536" all fail.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  } else {
    out.port = default_port(out.scheme);
    if (out.port == 0) return std::nullopt;
  }
  return out;
}

}  // namespace brisvane
