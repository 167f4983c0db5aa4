// Strict JSON reading and non-throwing JSON writing.
//
// Records are written with nlohmann::ordered_json (field order kept) and
// free-form objects with nlohmann::json (keys sorted). Reading always gives a
// nlohmann::json; key order of input does not matter to any reader.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class BomRule { Refuse, Skip };
enum class DuplicateKeys { Refuse, LastWins };

struct JsonReadOptions {
  BomRule bom = BomRule::Refuse;
  DuplicateKeys duplicates = DuplicateKeys::Refuse;
};

// Deepest nesting of objects and arrays a reader accepts ("[]" is depth 1).
inline constexpr std::size_t kMaxJsonDepth = 64;

// One JSON value, nothing but whitespace after it, valid UTF-8 throughout.
// Duplicate keys in one object are refused unless the format allows them,
// and so is nesting deeper than kMaxJsonDepth.
// Gives nothing on any fault.
std::optional<Json> parse_json_strict(std::string_view text, JsonReadOptions options = {});

// Serialises without ever throwing: invalid UTF-8 in strings becomes U+FFFD.
// indent < 0 gives compact output.
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);
// As above with every non-ASCII character escaped, safe to embed anywhere.
std::string dump_json_ascii(const Json& value);

}  // namespace brisvane
