// Facts about the computer this program runs on.
#pragma once

#include <string>
#include <string_view>

namespace brisvane {

// The word this build announces as its platform.
inline constexpr std::string_view kPlatformWord = "linux";

// The computer's host name (gethostname), as valid UTF-8; empty when the
// system cannot tell.
std::string computer_name();

}  // namespace brisvane
