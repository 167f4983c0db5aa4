// Reading a command's named arguments from the page's argument object, with
// the error texts the page shows when one is missing or of the wrong type.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace brisvane::desktop {

enum class ArgType {
  Text,          // a JSON string
  Bool,          // a JSON boolean
  TextList,      // an array of strings
  OptionalText,  // a string, null or absent
  Change,        // {"name": option, "value": ...}
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Nothing when `args` holds a readable value for `wanted`, else the full text:
// "invalid args `{key}` for command `{cmd}`: {reason}".
std::expected<void, std::string> check_arg(std::string_view command, const Json& args, const ArgSpec& wanted);

// How the JSON reader describes a value it did not expect: `string "x"`,
// `boolean `true``, `integer `5``, `null`, `a sequence`, `a map`, ...
std::string describe_json_value(const Json& value);

// The Change object's reader message, or nothing when it reads.
std::expected<void, std::string> check_change(const Json& value);

}  // namespace brisvane::desktop
