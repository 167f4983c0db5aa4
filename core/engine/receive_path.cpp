#include "engine/receive_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/engine.hpp"
#include "engine/receive_files.hpp"
#include "engine/replay.hpp"
#include "lib/file_io.hpp"
#include "lib/overlap_io.hpp"
#include "lib/text.hpp"
#include "paths.hpp"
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

// Remembers the stream as delivered (in memory and in relay-seen.json): the
// same stream, sent or announced again, is refused from now on, after a
// restart too. Its IV leaves the in-flight set with it.
void commit_delivered(Engine& engine, const Header& header) {
  auto replay = engine.replay.lock();
  replay_commit(*replay, header.iv, header.ts, now_ms());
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
  // The tag matched: from here the clip is delivered, and the program's
  // handlers cannot undo that. One that throws (ClipReceived included: the
  // program holds or writes the clip inside it) is logged and passed over,
  // so that the stream is still committed and answered as received instead
  // of being handed over again when it comes again.
  report_logged([&] { report_transfer(engine, header, Direction::Receive, route, true); });
  emit_event_logged(engine, events::ClipReceived{from, header.mime.value_or("text/plain"),
                                                 std::move(sink.data)});
  // The clip is committed only now that its handler is over (the handler
  // writes the clipboard or holds the clip): after a crash inside that
  // handler, the stream announced again is handed over again rather than
  // lost. A handler that throws is over too: it was logged above and the
  // clip is committed all the same, so a clip that such a handler neither
  // wrote nor held is lost, not handed over again.
  commit_delivered(engine, header);
  return true;
}

// The announced size of a file receive, taken from the free space of the
// download folder while the receive runs.
class SpaceReservation {
 public:
  static Result<SpaceReservation> take(Engine& engine, const std::filesystem::path& download,
                                       std::uint64_t size, std::string_view name) {
    auto reserved = engine.reserved_download_bytes.lock();
    if (auto st = check_free_space(download, size, name, *reserved); !st) {
      return std::unexpected(st.error());
    }
    *reserved += size;
    return SpaceReservation(engine, size);
  }
  SpaceReservation(SpaceReservation&& other) noexcept
      : engine_(other.engine_), size_(std::exchange(other.size_, 0)) {}
  SpaceReservation& operator=(SpaceReservation&&) = delete;
  ~SpaceReservation() {
    if (size_ == 0) return;
    auto reserved = engine_.reserved_download_bytes.lock();
    *reserved -= std::min(*reserved, size_);
  }

 private:
  SpaceReservation(Engine& engine, std::uint64_t size) : engine_(engine), size_(size) {}
  Engine& engine_;
  std::uint64_t size_;
};

// Decrypts into the temporary file; true when the tag matched and the file
// is complete and durable, with its final permissions.
Result<bool> write_temp_file(ReceiveTemp& temp, const Engine& engine, const Keys& keys,
                             const Header& header, ByteSpan header_bytes, ByteSource& source,
                             std::uint64_t id, const std::string& label) {
  Result<bool> verified = false;
  {
    FdSink raw(temp.fd());
    WriteBehindSink sink(raw);
    ReceiveProgress thin(header.size);
    verified = decrypt_and_verify_body(keys, header, header_bytes, source, sink,
                                       [&](std::uint64_t done) {
                                         if (thin.due(done)) {
                                           emit_event(engine, events::Progress{id, label, done,
                                                                               header.size, false});
                                         }
                                       });
  }
  if (!verified || !*verified) return verified;
  // The sender takes the answer as a promise that the file is kept: it must
  // be on the disk before it gets a name.
  if (auto st = sync_fd(temp.fd(), SyncKind::Data); !st) return std::unexpected(st.error());
  // The temporary file is private while it is unverified; the kept file
  // gets the permissions of any newly created file.
  if (::fchmod(temp.fd(), 0666 & ~current_umask()) != 0) return std::unexpected(os_error(errno));
  return true;
}

// Walks to the target folder, names the file there and makes the new names
// durable. The final path, for texts and events.
Result<std::filesystem::path> put_in_place(Engine& engine, ReceiveTemp& temp, int download,
                                           const std::filesystem::path& download_path,
                                           const Header& header, const std::string& name) {
  std::lock_guard lk(engine.receive_file_lock);
  auto chain = open_folder_chain(download, download_path, header.dir);
  if (!chain) return std::unexpected(chain.error());
  auto placed = place_received_file(temp, chain->target(), name);
  if (!placed) return std::unexpected(placed.error());
  if (auto st = sync_folder_chain(*chain); !st) {
    // Not known to be kept: the sender hears of a failure, so nothing stays.
    ::unlinkat(chain->target(), placed->c_str(), 0);
    return std::unexpected(st.error());
  }
  return chain->target_path / *placed;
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
  auto download_fd = open_folder(download);
  if (!download_fd) return std::unexpected(download_fd.error());
  // Held until the receive ends, however it ends.
  auto reservation = SpaceReservation::take(engine, download, header.size, name);
  if (!reservation) return std::unexpected(reservation.error());

  // From here on every way out ends with the finished progress event, once:
  // a failure, a tag that did not match and an exception (a progress handler
  // throwing while the file is written) too; on an exception it comes after
  // the temporary file is gone.
  const std::uint64_t id = new_transfer_id();
  ProgressEnd finish(engine, id, label, header.size);

  // The temporary file goes away with `temp` unless it was placed.
  Result<std::filesystem::path> placed = std::unexpected(other_error(""));
  bool tag_mismatch = false;
  {
    auto temp = ReceiveTemp::create(download_fd->get());
    if (!temp) {
      placed = std::unexpected(temp.error());
    } else {
      auto verified =
          write_temp_file(*temp, engine, keys, header, header_bytes, source, id, label);
      if (!verified) {
        placed = std::unexpected(verified.error());
      } else if (!*verified) {
        tag_mismatch = true;
      } else {
        placed = put_in_place(engine, *temp, download_fd->get(), download, header, name);
      }
    }
  }  // the temporary file is closed (and removed unless placed) before the events

  if (tag_mismatch || !placed) {
    finish.send();
    report_transfer(engine, header, Direction::Receive, route, false);
    if (tag_mismatch) return false;
    return std::unexpected(placed.error());
  }

  // The file is in its place: it is delivered, and committed at once, before
  // any handler of the program runs, so that a crash in one of them does not
  // save the file a second time when the stream comes again. The window
  // left is between the rename and the commit's write: a file is delivered
  // at least once. A handler that throws from here is logged and passed
  // over; counted as a failure, the file would be saved once more when it
  // comes again, and its sender would hear that a file that arrived did not.
  commit_delivered(engine, header);
  finish.send();
  const std::string shown = received_path_text(download, *placed);
  report_logged([&] {
    history_add(engine, "received",
                "Received " + shown + " (" + human_size(header.size) + ") from " + from, *placed);
  });
  report_logged([&] { report_transfer(engine, header, Direction::Receive, route, true); });
  emit_event_logged(engine, events::FileReceived{from, placed->native()});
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
