/*
 * Converts history entries to and from JSON and loads them from the data folder. entry_json builds
 * the one object shape that both serializers dump, and parse_history reads that shape back, so the
 * key names in both must stay matched.
 */
#include "history.hpp"

#include "lib/file_read.hpp"

namespace brisvane {

OrderedJson entry_json(const Entry& e) {
  OrderedJson o = OrderedJson::object();
  o["ts"] = e.ts;
  o["kind"] = e.kind;
  o["text"] = e.text;
  // An entry without a path gets no path key at all, not a null one; the parser accepts both as no
  // path.
  if (e.path) o["path"] = *e.path;
  return o;
}

std::string serialize_entry(const Entry& entry) { return dump_json(entry_json(entry)); }

std::string serialize_history(const HistoryList& entries) {
  OrderedJson arr = OrderedJson::array();
  for (const Entry& e : entries) arr.push_back(entry_json(e));
  return dump_json(arr);
}

std::optional<HistoryList> parse_history(std::string_view text) {
  auto parsed = parse_json_strict(text, {.bom = BomRule::Refuse, .duplicates = DuplicateKeys::Refuse});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  HistoryList out;
  // Keys other than these four are ignored, and one bad element rejects the whole list rather than
  // being skipped.
  for (const Json& v : *parsed) {
    if (!v.is_object()) return std::nullopt;
    auto ts = v.find("ts");
    auto kind = v.find("kind");
    auto txt = v.find("text");
    if (ts == v.end() || !ts->is_number_unsigned()) return std::nullopt;
    if (kind == v.end() || !kind->is_string()) return std::nullopt;
    if (txt == v.end() || !txt->is_string()) return std::nullopt;
    Entry e{ts->get<std::uint64_t>(), kind->get<std::string>(), txt->get<std::string>(), std::nullopt};
    if (auto p = v.find("path"); p != v.end() && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      e.path = p->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

HistoryList load_history(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kHistoryFile);
  if (!bytes) return {};
  if (auto h = parse_history(*bytes)) return std::move(*h);
  return {};
}

}  // namespace brisvane
