#include "engine/receive_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/receive_files.hpp"
#include "lib/file_io.hpp"
#include "lib/overlap_io.hpp"
#include "lib/text.hpp"
#include "proto/transfer.hpp"

namespace brisvane {
namespace {

// Writes straight to a file descriptor; the write-behind buffers in front of
// it already gather whole chunks.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status write_all(ByteSpan data) override { return write_all_fd(fd_, data); }

 private:
  int fd_;
};

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which would race with other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

Result<bool> receive_clip(Engine& engine, const Keys& keys, const Header& header,
                          ByteSpan header_bytes, ByteSource& source, Route route) {
  const std::string from = sender_display_name(engine, header);
  // No reservation from the unverified size: memory grows only with bytes
  // that really arrive.
  MemorySink sink;
  auto verified = decrypt_and_verify_body(keys, header, header_bytes, source, sink);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return false;
  report_transfer(engine, header, Direction::Receive, route, true);
  emit_event(engine, events::ClipReceived{from, header.mime.value_or("text/plain"),
                                          std::move(sink.data)});
  return true;
}

// Decrypts into the temporary file; true when the tag matched and the file
// is complete on disk with its final permissions.
Result<bool> write_temp_file(TempFile& temp, const Engine& engine, const Keys& keys,
                             const Header& header, ByteSpan header_bytes, ByteSource& source,
                             const std::string& label) {
  Result<bool> verified = false;
  {
    FdSink raw(temp.file.get());
    WriteBehindSink sink(raw);
    ReceiveProgress thin(header.size);
    verified = decrypt_and_verify_body(keys, header, header_bytes, source, sink,
                                       [&](std::uint64_t done) {
                                         if (thin.due(done)) {
                                           emit_event(engine, events::Progress{label, done,
                                                                               header.size, false});
                                         }
                                       });
  }
  if (verified && *verified) {
    // The temporary file is private while it is unverified; the kept file
    // gets the permissions of any newly created file.
    if (::fchmod(temp.file.get(), 0666 & ~current_umask()) != 0) {
      verified = std::unexpected(os_error(errno));
    }
  }
  auto closed = temp.file.close();
  if (verified && *verified && !closed) return std::unexpected(closed.error());
  return verified;
}

Result<bool> receive_file(Engine& engine, const Keys& keys, const Header& header,
                          ByteSpan header_bytes, ByteSource& source, Route route) {
  const std::string from = sender_display_name(engine, header);
  const std::filesystem::path download = engine.settings.lock()->download_folder;
  const std::string name = clean_received_file_name(header.name);

  // Refuse what the header asks for before anything is touched.
  if (auto target = safe_subfolder(download, header.dir); !target) {
    return std::unexpected(target.error());
  }
  const std::string label = "Receiving " + name + " from " + from;
  if (auto st = create_download_folder(download); !st) return std::unexpected(st.error());
  if (auto st = check_free_space(download, header.size, name); !st) {
    return std::unexpected(st.error());
  }

  // From here on every outcome ends with the final progress event.
  auto temp = create_temp_file(download);
  Result<std::filesystem::path> placed = std::unexpected(other_error(""));
  bool tag_mismatch = false;
  if (!temp) {
    placed = std::unexpected(temp.error());
  } else {
    auto verified = write_temp_file(*temp, engine, keys, header, header_bytes, source, label);
    if (!verified) {
      placed = std::unexpected(verified.error());
    } else if (!*verified) {
      tag_mismatch = true;
    } else {
      std::lock_guard lk(engine.receive_file_lock);
      auto folder = create_safe_subfolder(download, header.dir);
      if (!folder) {
        placed = std::unexpected(folder.error());
      } else {
        placed = unique_file_name(temp->path, *folder, name);
      }
    }
  }

  emit_event(engine, events::Progress{label, header.size, header.size, true});

  if (tag_mismatch || !placed) {
    if (temp) ::unlink(temp->path.c_str());
    report_transfer(engine, header, Direction::Receive, route, false);
    if (tag_mismatch) return false;
    return std::unexpected(placed.error());
  }

  const std::string shown = received_path_text(download, *placed);
  history_add(engine, "received",
              "Received " + shown + " (" + human_size(header.size) + ") from " + from, *placed);
  report_transfer(engine, header, Direction::Receive, route, true);
  emit_event(engine, events::FileReceived{from, placed->native()});
  return true;
}

}  // namespace

std::string sender_display_name(const Engine& engine, const Header& header) {
  if (auto peer = find_peer(engine, header.from)) return peer->name;
  return clean_untrusted_text(header.from_name, kMaxSenderNameLength);
}

Result<bool> receive_transfer_body(Engine& engine, const Keys& keys, const Header& header,
                                   ByteSpan header_bytes, ByteSource& source, Route route) {
  if (header.type == "clip") {
    return receive_clip(engine, keys, header, header_bytes, source, route);
  }
  return receive_file(engine, keys, header, header_bytes, source, route);
}

}  // namespace brisvane
