/*
 * Reads the host name into a fixed buffer and returns it as UTF-8 text.
 */
#include "platform/host.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "lib/text.hpp"

namespace brisvane {

std::string computer_name() {
#ifdef HOST_NAME_MAX
  char buf[HOST_NAME_MAX + 1] = {};
#else
  char buf[256] = {};
#endif
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  // A truncated name need not end in a zero byte.
  buf[sizeof buf - 1] = '\0';
  return clean_utf8(std::string_view(buf, std::strlen(buf)));
}

}  // namespace brisvane
