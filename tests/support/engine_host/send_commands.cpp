// The engine host's send commands: a clip to a list of devices
// (send_clipboard) and files or folders to one device (send_files_to_peer).
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base64.hpp"
#include "engine/api.hpp"
#include "engine_host.hpp"
#include "lib/file_read.hpp"

namespace brisvane::engine_host {
namespace {

// A list of texts, or nothing when the member is missing or holds anything
// else.
std::optional<std::vector<std::string>> text_list(const Json& command, std::string_view key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// {"cmd":"send_clip","mime":…,"data_base64":…,"ids":[…]}; instead of
// "data_base64", "data_file" names a file whose bytes are the clip (a 50 MiB
// clip as one base64 line would be 70 MB).
const RegisterCommand kSendClip("send_clip", [](HostContext& host, const Json& cmd) {
  auto mime = text_member(cmd, "mime");
  if (!mime) return answer_error("\"mime\" must be a text");
  auto ids = text_list(cmd, "ids");
  if (!ids) return answer_error("\"ids\" must be a list of texts");
  auto encoded = text_member(cmd, "data_base64");
  auto file = text_member(cmd, "data_file");
  if (encoded.has_value() == file.has_value())
    return answer_error("give exactly one of \"data_base64\" and \"data_file\"");
  Bytes data;
  if (encoded) {
    auto decoded = base64_decode(*encoded);
    if (!decoded) return answer_error("\"data_base64\" is not base64");
    data = Bytes(decoded->begin(), decoded->end());
  } else {
    auto text = read_whole_file(*file);
    if (!text) return answer_error("cannot read " + *file + ": " + text.error().text);
    // One block copy: a byte-by-byte one of 50 MiB takes seconds in the
    // sanitizer builds.
    data.resize(text->size());
    if (!text->empty()) std::memcpy(data.data(), text->data(), text->size());
  }
  auto count = send_clipboard(*host.engine, *mime, ByteSpan(data.data(), data.size()), *ids);
  if (!count) return answer_error(count.error());
  OrderedJson fields;
  fields["count"] = *count;
  return answer_ok(std::move(fields));
});

// {"cmd":"send_files","paths":[…],"id":…}: answers the report as it is;
// "ok" is true whenever the call ran, whatever it sent.
const RegisterCommand kSendFiles("send_files", [](HostContext& host, const Json& cmd) {
  auto paths = text_list(cmd, "paths");
  if (!paths) return answer_error("\"paths\" must be a list of texts");
  auto id = text_member(cmd, "id");
  if (!id) return answer_error("\"id\" must be a text");
  std::vector<std::filesystem::path> list(paths->begin(), paths->end());
  const FileSendReport report = send_files_to_peer(*host.engine, list, *id);
  OrderedJson fields;
  fields["first_error"] = report.first_error ? OrderedJson(*report.first_error) : OrderedJson(nullptr);
  fields["sent_count"] = report.sent_count;
  fields["failed_count"] = report.failed_count;
  return answer_ok(std::move(fields));
});

}  // namespace
}  // namespace brisvane::engine_host
