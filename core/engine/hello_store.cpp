/*
 * Keeps, per device, the newest accepted hello time stamp in a map whose ids are lower-cased on
 * every path, so lookups ignore case. Loading reads the file, parses it strictly and prunes it.
 * Noting raises an entry, prunes and counts a change. The store is written as one JSON object of
 * id to milliseconds, through the injected writer or an atomic write.
 */
#include "engine/hello_store.hpp"

#include <algorithm>
#include <vector>

#include "lib/file_read.hpp"
#include "lib/hex.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "paths.hpp"
#include "proto/hello.hpp"

namespace brisvane {

namespace {

// A full store is some 15 KiB; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 256 * 1024;

// Drops entries that are too old first, then trims to the cap by evicting the smallest time
// stamps. For example, 260 fresh entries give extra = 4, and the 4 oldest go, with ties ordered by
// id.
void prune(HelloStore& store, std::uint64_t now_ms) {
  // Clamped so the subtraction cannot wrap; a now_ms of 0 gives 0, and no entry is dropped by age.
  const std::uint64_t oldest_useful = now_ms > kHelloFreshnessMs ? now_ms - kHelloFreshnessMs : 0;
  std::erase_if(store.newest, [&](const auto& e) { return e.second < oldest_useful; });
  if (store.newest.size() <= kHelloStoreCap) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(store.newest.size());
  for (const auto& [id, ts] : store.newest) order.emplace_back(ts, id);
  const std::size_t extra = order.size() - kHelloStoreCap;
  // Only a partition is needed: the `extra` smallest pairs end up before the nth position, in any
  // order.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(extra), order.end());
  for (std::size_t i = 0; i < extra; ++i) store.newest.erase(order[i].second);
}

}  // namespace

HelloStore load_hello_store(const std::filesystem::path& data_dir, std::uint64_t now_ms) {
  HelloStore store;
  store.path = data_dir / kHelloStoreFile;
  // A missing file or text that fails to parse leaves the map empty.
  if (auto bytes = read_whole_file(store.path, kMaxFileBytes)) {
    if (auto newest = parse_hello_store(*bytes)) store.newest = std::move(*newest);
  }
  prune(store, now_ms);
  return store;
}

std::optional<std::uint64_t> hello_store_newest(const HelloStore& store, std::string_view id) {
  if (auto it = store.newest.find(ascii_lower(id)); it != store.newest.end()) return it->second;
  return std::nullopt;
}

void hello_store_note(HelloStore& store, std::string_view id, std::uint64_t ts,
                      std::optional<std::uint64_t> now_ms) {
  // A new id gets a slot of 0, so max stores ts; an older ts never lowers an entry.
  std::uint64_t& slot = store.newest[ascii_lower(id)];
  slot = std::max(slot, ts);
  prune(store, now_ms.value_or(0));  // without a time, only the cap
  // Counted even when ts did not raise the entry.
  ++store.changes;
}

Status hello_store_write_file(const std::filesystem::path& path, const HelloStoreWriter& writer,
                              std::string_view text) {
  return writer ? writer(path, text) : write_file_atomic(path, text);
}

std::string serialize_hello_store(const HelloStore& store) {
  Json out = Json::object();
  for (const auto& [id, ts] : store.newest) out[id] = ts;
  return dump_json(out);
}

std::optional<std::unordered_map<std::string, std::uint64_t>> parse_hello_store(std::string_view text) {
  auto parsed = parse_json_strict(text, {.bom = BomRule::Refuse, .duplicates = DuplicateKeys::Refuse});
  // More than 1024 keys is refused outright; a count between the cap and that limit is trimmed
  // later by prune.
  if (!parsed || !parsed->is_object() || parsed->size() > 4 * kHelloStoreCap) return std::nullopt;
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& [id, ts] : parsed->items()) {
    // One bad id or value rejects the whole file, not just that entry.
    if (!is_uuid_text(id) || !ts.is_number_unsigned()) return std::nullopt;
    out[ascii_lower(id)] = ts.get<std::uint64_t>();
  }
  return out;
}

}  // namespace brisvane
