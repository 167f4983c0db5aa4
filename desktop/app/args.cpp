// Argument checks and the reader's messages.
#include "app/fill.hpp"
#include "app/args.hpp"

#include <array>

namespace brisvane::desktop {

namespace {

struct ChangeOption {
  std::string_view name;
  bool is_text;  // device_name takes a text; every other option a boolean
};

// The order here is the order of the list in the unknown-variant message.
constexpr std::array<ChangeOption, 8> kChangeOptions{{
    {"device_name", true},
    {"auto_send_clipboard", false},
    {"auto_receive_clipboard", false},
    {"sync_images", false},
    {"explorer_menu", false},
    {"autostart", false},
    {"paused", false},
    {"use_remote", false},
}};

// For example, the value 5 against "a string" gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Json& value, std::string_view expected) {
  return fill("invalid type: {}, expected {}", {describe_json_value(value), expected});
}

// Checks one present value; a missing key is handled by check_arg before this is reached.
std::expected<void, std::string> check_value(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return {};
    case ArgType::OptionalText:
      if (!value.is_string() && !value.is_null()) return std::unexpected(invalid_type(value, "a string"));
      return {};
    case ArgType::Bool:
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
      return {};
    case ArgType::TextList:
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      for (const Json& item : value) {
        // The first non-string element is the one described: ["a", 3] gives "invalid type: integer
        // `3`, expected a string".
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      }
      return {};
    case ArgType::Change:
      return check_change(value);
  }
  // Reached only for an ArgType value outside the listed cases, which then passes.
  return {};
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string(value.get<bool>() ? "boolean `true`" : "boolean `false`");
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    // Floating-point numbers are printed through dump_json, so their digits follow the
    // serializer's formatting.
    case Json::value_t::number_float: return "floating point `" + dump_json(value) + "`";
    // dump_json adds the quotes and escapes, so the text x is described as string "x".
    case Json::value_t::string: return fill("string {}", {dump_json(value)});
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

// Checks run in a fixed order: the object itself, presence and type of "name", a known option,
// presence of "value", then its type; the first failure is returned, and keys other than these two
// are ignored.
std::expected<void, std::string> check_change(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "adjacently tagged enum Change"));
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected(std::string("missing field `name`"));
  if (!name->is_string()) return std::unexpected(invalid_type(*name, "variant identifier"));
  const std::string& option = name->get_ref<const std::string&>();
  const ChangeOption* found = nullptr;
  for (const ChangeOption& o : kChangeOptions) {
    // The loop does not stop at a match; since the names are distinct, at most one entry matches.
    if (o.name == option) found = &o;
  }
  if (!found) {
    std::string list;
    for (const ChangeOption& o : kChangeOptions) {
      if (!list.empty()) list += ", ";
      list += fill("`{}`", {o.name});
    }
    // For example {"name": "volume"} gives "unknown variant `volume`, expected one of
    // `device_name`, `auto_send_clipboard`, ..." with all eight names.
    return std::unexpected(fill("unknown variant `{}`, expected one of {}", {option, list}));
  }
  auto v = value.find("value");
  if (v == value.end()) return std::unexpected(std::string("missing field `value`"));
  if (found->is_text && !v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  if (!found->is_text && !v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return {};
}

std::expected<void, std::string> check_arg(std::string_view command, const Json& args, const ArgSpec& wanted) {
  // Args that are not an object are treated as if every key were missing.
  auto it = args.is_object() ? args.find(wanted.key) : args.end();
  std::expected<void, std::string> checked;
  if (!args.is_object() || it == args.end()) {
    if (wanted.type == ArgType::OptionalText) return {};
    checked = std::unexpected(fill("command {} missing required key {}", {command, wanted.key}));
  } else {
    checked = check_value(*it, wanted.type);
  }
  if (checked) return {};
  // Missing and wrong-typed keys share this wrapper, e.g. "invalid args `paths` for command
  // `send`: command send missing required key paths".
  return std::unexpected(fill("invalid args `{}` for command `{}`: {}", {wanted.key, command, checked.error()}));
}

}  // namespace brisvane::desktop
