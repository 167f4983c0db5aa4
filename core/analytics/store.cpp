#include "analytics/store.hpp"

#include <array>
#include <limits>
#include <span>

#include "analytics/contract.hpp"
#include "analytics/recording.hpp"
#include "lib/file_read.hpp"
#include "lib/hex.hpp"
#include "paths.hpp"

namespace brisvane {
namespace {

OrderedJson choice_json(const std::optional<Choice>& c) {
  if (!c) return nullptr;
  OrderedJson o = OrderedJson::object();
  o["ts"] = c->ts;
  o["source"] = c->source;
  return o;
}

OrderedJson event_json(const Event& e) {
  OrderedJson o = OrderedJson::object();
  o["event_id"] = e.event_id;
  o["name"] = e.name;
  o["ts"] = e.ts;
  o["session_id"] = e.session_id;
  o["props"] = OrderedJson(e.props);  // keeps the sorted order of props
  return o;
}

// A record read in either form: by key from an object (unknown keys skipped),
// or by position from an array (at most keys.size() values).
class Fields {
 public:
  Fields(const Json& v, std::span<const std::string_view> keys) : v_(v), keys_(keys) {}

  // False when the value is neither form or the array is too long.
  bool valid() const { return v_.is_object() || (v_.is_array() && v_.size() <= keys_.size()); }
  bool exact_array() const { return !v_.is_array() || v_.size() == keys_.size(); }

  const Json* get(std::size_t i) const {
    if (v_.is_object()) {
      auto it = v_.find(std::string(keys_[i]));
      return it == v_.end() ? nullptr : &*it;
    }
    return i < v_.size() ? &v_[i] : nullptr;
  }

 private:
  const Json& v_;
  std::span<const std::string_view> keys_;
};

bool read_u64(const Json* v, std::uint64_t& out) {
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

bool read_text(const Json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

constexpr std::array<std::string_view, 2> kChoiceKeys = {"ts", "source"};
constexpr std::array<std::string_view, 5> kEventKeys = {"event_id", "name", "ts", "session_id",
                                                        "props"};
constexpr std::array<std::string_view, 8> kStoredKeys = {
    "consent",  "consent_version", "install_id",  "in_attempted",
    "opted_in", "pending_in",      "pending_out", "queue"};

// A Choice or null; false when it is something else.
bool read_choice(const Json* v, std::optional<Choice>& out) {
  out.reset();
  if (!v || v->is_null()) return true;
  Fields f(*v, kChoiceKeys);
  if (!f.valid() || !f.exact_array()) return false;
  Choice c;
  if (!read_u64(f.get(0), c.ts) || !read_text(f.get(1), c.source)) return false;
  out = std::move(c);
  return true;
}

// A property value the program records: a token, a count, or a short list
// of tokens (the answers of an onboarding question).
bool plausible_value(const Json& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_string()) return is_analytics_token(v.get_ref<const std::string&>());
  if (!v.is_array() || v.size() > kMaxPropListLength) return false;
  for (const Json& item : v) {
    if (!item.is_string() || !is_analytics_token(item.get_ref<const std::string&>())) return false;
  }
  return true;
}

// True for an event this program could have recorded: UUID ids, a token
// name and a few token keys with plausible values. Anything else in the
// file was put there by someone else and is not sent.
bool plausible_event(const Event& e) {
  if (!is_uuid_text(e.event_id) || !is_uuid_text(e.session_id)) return false;
  if (!is_analytics_token(e.name) || e.props.size() > kMaxPropCount) return false;
  for (const auto& [key, value] : e.props.items()) {
    if (!is_analytics_token(key) || !plausible_value(value)) return false;
  }
  return true;
}

std::optional<Event> read_event(const Json& v) {
  Fields f(v, kEventKeys);
  if (!f.valid() || !f.exact_array()) return std::nullopt;
  Event e;
  if (!read_text(f.get(0), e.event_id) || !read_text(f.get(1), e.name) ||
      !read_u64(f.get(2), e.ts) || !read_text(f.get(3), e.session_id))
    return std::nullopt;
  const Json* props = f.get(4);
  if (!props || !props->is_object()) return std::nullopt;
  e.props = *props;
  return e;
}

}  // namespace

std::string serialize_stored(const Stored& s) {
  OrderedJson o = OrderedJson::object();
  o["consent"] = s.consent ? OrderedJson(*s.consent) : OrderedJson(nullptr);
  o["consent_version"] = s.consent_version;
  o["install_id"] = s.install_id ? OrderedJson(*s.install_id) : OrderedJson(nullptr);
  o["in_attempted"] = s.in_attempted;
  o["opted_in"] = choice_json(s.opted_in);
  o["pending_in"] = choice_json(s.pending_in);
  o["pending_out"] = choice_json(s.pending_out);
  OrderedJson q = OrderedJson::array();
  for (const Event& e : s.queue) q.push_back(event_json(e));
  o["queue"] = std::move(q);
  return dump_json(o);
}

std::optional<Stored> parse_stored(std::string_view text) {
  auto parsed =
      parse_json_strict(text, {.bom = BomRule::Refuse, .duplicates = DuplicateKeys::Refuse});
  if (!parsed) return std::nullopt;
  Fields f(*parsed, kStoredKeys);
  if (!f.valid()) return std::nullopt;
  Stored s;
  if (const Json* v = f.get(0); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    s.consent = v->get<bool>();
  }
  if (const Json* v = f.get(1)) {
    std::uint64_t n = 0;
    if (!read_u64(v, n) || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    s.consent_version = static_cast<std::uint32_t>(n);
  }
  if (const Json* v = f.get(2); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    // Only a UUID names this installation to the service.
    if (is_uuid_text(v->get_ref<const std::string&>())) s.install_id = v->get<std::string>();
  }
  if (const Json* v = f.get(3)) {
    if (!v->is_boolean()) return std::nullopt;
    s.in_attempted = v->get<bool>();
  }
  if (!read_choice(f.get(4), s.opted_in) || !read_choice(f.get(5), s.pending_in) ||
      !read_choice(f.get(6), s.pending_out))
    return std::nullopt;
  if (const Json* v = f.get(7)) {
    if (!v->is_array()) return std::nullopt;
    for (const Json& e : *v) {
      auto ev = read_event(e);
      if (!ev) return std::nullopt;
      if (plausible_event(*ev)) s.queue.push_back(std::move(*ev));
    }
    // The recorder keeps the newest kMaxQueuedEvents; so does a file.
    while (s.queue.size() > kMaxQueuedEvents) s.queue.pop_front();
  }
  return s;
}

Stored load_stored(const std::filesystem::path& file) {
  auto text = read_whole_file(file, kMaxAnalyticsFileBytes + 1);
  if (!text || text->size() > kMaxAnalyticsFileBytes) return {};
  auto s = parse_stored(*text);
  return s ? std::move(*s) : Stored{};
}

bool apply_reset_rule(Stored& s) {
  if (s.consent != true || s.consent_version >= usage::kConsentVersion) return false;
  s.consent.reset();
  s.queue.clear();
  s.pending_in.reset();
  return true;
}

Status save_stored(const std::filesystem::path& file, const Stored& stored) {
  return write_file_atomic(file, serialize_stored(stored));
}

}  // namespace brisvane
