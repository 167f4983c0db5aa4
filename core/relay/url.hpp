// The few URL forms the relay client works with: scheme://host[:port][/path],
// with a host name, a dotted IPv4 address or a bracketed IPv6 address. No
// user part, query or fragment is accepted, so that what is checked is what
// is connected to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

struct ParsedUrl {
  std::string scheme;  // as written (the check of allowed schemes is exact)
  std::string host;    // without brackets
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  bool explicit_port = false;
  std::string path;  // "" or starting with "/"
};

std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace brisvane
