#include "lib/json.hpp"

#include <vector>

namespace brisvane {
namespace {

// A DOM builder on the SAX interface that can refuse duplicate keys, which the
// library's own parser silently overwrites.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(DuplicateKeys dup) : dup_(dup) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    if (dup_ == DuplicateKeys::Refuse && obj.contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  Json result;
  bool failed() const { return failed_; }

 private:
  Json* place(Json&& v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    // Every level costs a value and a stack slot, and some readers walk the
    // tree recursively: a tiny text of brackets must not cost megabytes or
    // the stack. No format of ours nests anywhere near this deep.
    if (stack_.size() >= kMaxJsonDepth) {
      failed_ = true;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  DuplicateKeys dup_;
  std::vector<Json*> stack_;
  std::string key_;
  bool failed_ = false;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, JsonReadOptions options) {
  if (text.starts_with(kBom)) {
    if (options.bom == BomRule::Refuse) return std::nullopt;
    text.remove_prefix(kBom.size());
    // The library's reader would skip a second mark on its own.
    if (text.starts_with(kBom)) return std::nullopt;
  }
  // The library's reader takes a NUL byte for the end of the input, which
  // would let anything after it through. Valid JSON never holds one (inside
  // strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StrictBuilder builder(options.duplicates);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || builder.failed()) return std::nullopt;
  return std::move(builder.result);
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json_ascii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace brisvane
