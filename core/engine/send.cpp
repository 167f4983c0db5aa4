/*
 * Sends streams to paired devices. send_to_peer is the single path for every stream. It tries a
 * TCP connection to the peer's last known address, with a time-out that depends on whether the
 * peer was heard on the LAN and whether the relay is up. Once connected it sends directly, it
 * falls back to the relay only when no connection was made, and it reports one Transfer event. The
 * clipboard fans out to one thread per device and counts acceptances. Files and folders are
 * expanded into jobs and sent one after another, each with its own progress end and history entry.
 */
#include "engine/send.hpp"

#include <sys/socket.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/engine.hpp"
#include "engine/receive_files.hpp"
#include "engine/relay_route.hpp"
#include "engine/send_jobs.hpp"
#include "net/tcp.hpp"
#include "lib/file_io.hpp"
#include "lib/hex.hpp"
#include "lib/overlap_io.hpp"
#include "lib/random.hpp"
#include "paths.hpp"

namespace brisvane {
namespace {

// The writer's refusal text, matched by io_error_text so that it passes through unchanged instead
// of becoming "stopped responding".
constexpr std::string_view kFileNameTooLong = "File name is too long";
// Room for the opening, the header and the tag around a small body.
constexpr std::size_t kSmallStreamOverhead = 4096;

std::string rejected(const Peer& peer) {
  return peer.name + " rejected the transfer (different sync key or clock?)";
}

// True only when the id has a LAN entry whose last hello is recent by heard_recently on the
// engine's clock; an unknown id gives false.
bool heard_on_lan(const Engine& engine, const std::string& id) {
  const MonoTime now = engine.now();
  auto seen = engine.lan_seen.lock();
  auto it = seen->find(id);
  return it != seen->end() && heard_recently(it->second.last_hello, now);
}

// The direct route once connected: time-outs, the stream, the answer.
SendResult send_direct(int fd, const Keys& keys, const Peer& peer, Header& header,
                       ByteSource& source, const TransferProgress& progress,
                       const SendLimits& limits) {
  (void)set_no_delay(fd);  // only a matter of speed
  // The time-outs are set before anything is written, so a peer that stops reading or answering
  // cannot hold the send forever; failing to set one is reported like any I/O error of this peer.
  if (auto st = set_read_timeout(fd, limits.read_timeout); !st) {
    return std::unexpected(io_error_text(st, peer).error());
  }
  if (auto st = set_write_timeout(fd, limits.write_timeout); !st) {
    return std::unexpected(io_error_text(st, peer).error());
  }
  // A fresh random IV and the current time for each attempt; the receiver's replay check admits
  // each IV only once.
  header.iv = hex_lower(random_bytes16());
  header.ts = now_ms();

  Status written;
  // The test is <=, so a body of exactly kTransferChunk bytes still takes the in-memory path.
  if (header.size <= kTransferChunk) {
    // A stream of one chunk (every usual clip) is put together in memory and
    // written in one piece: a writing thread would only add its start and a
    // hand-over to the time the peer waits for it.
    MemorySink whole;
    // The reservation is only a hint; a stream longer than size plus the overhead just grows the
    // buffer.
    whole.data.reserve(static_cast<std::size_t>(header.size) + kSmallStreamOverhead);
    written = write_transfer(keys, header, source, whole, progress);
    if (written) {
      SocketSink socket(fd, {limits.rate_window, limits.rate_floor_bytes}, limits.write_timeout);
      // Only a fully built stream reaches the socket, so a source or encryption error sends
      // nothing to the peer.
      written = socket.write_all(whole.data);
    }
  } else {
    // The socket is written on a second thread while this one encrypts. A
    // failed send shuts the connection down so that a write blocked on a
    // stalled peer ends at once.
    SocketSink socket(fd, {limits.rate_window, limits.rate_floor_bytes}, limits.write_timeout);
    OverlapOptions options;
    options.wake = [fd] { ::shutdown(fd, SHUT_RDWR); };
    WriteBehindSink behind(socket, std::move(options));
    written = write_transfer(keys, header, source, behind, progress);
  }
  // Write errors are mapped before the answer is read, so a broken write never waits for an answer
  // byte.
  if (auto text = io_error_text(written, peer); !text) return std::unexpected(text.error());

  // The peer answers with one byte after the stream. A failed or missing read is shown as a
  // rejection, and so is any byte other than 0x01.
  auto answer = rejected_text(read_answer_byte(fd), peer);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != 0x01) return std::unexpected(rejected(peer));
  // A direct send that was accepted is never marked as waiting.
  return SendSuccess{false};
}

}  // namespace

std::chrono::milliseconds connect_timeout(bool heard, bool relay_up, const SendLimits& limits) {
  // Example: a peer not heard recently while the relay is up gets connect_with_relay, so the relay
  // fallback starts sooner; every other combination waits the full connect time.
  if (!heard && relay_up) return limits.connect_with_relay;
  return limits.connect;
}

Header new_header(const Engine& engine, std::string_view type) {
  Header header;
  header.type = std::string(type);
  {
    auto settings = engine.settings.lock();
    // Both fields are read under one lock, so they come from the same settings state.
    header.from = settings->device_id;
    header.from_name = settings->device_name;
  }
  return header;
}

std::expected<void, std::string> io_error_text(const Status& result, const Peer& peer) {
  if (result) return {};
  const IoError& error = result.error();
  if (error.kind == IoKind::Other || error.text == kFileNameTooLong) {
    return std::unexpected(error.text);
  }
  return std::unexpected(peer.name + " stopped responding");
}

Result<std::uint8_t> read_answer_byte(int fd) {
  SocketSource source(fd);
  std::uint8_t byte = 0;
  if (auto st = source.read_exact(MutableByteSpan(&byte, 1)); !st) {
    return std::unexpected(st.error());
  }
  return byte;
}

std::expected<std::uint8_t, std::string> rejected_text(const Result<std::uint8_t>& read,
                                                       const Peer& peer) {
  if (!read) return std::unexpected(rejected(peer));
  return *read;
}

SendResult send_to_peer(Engine& engine, const Keys& keys, const Peer& peer, Header header,
                        ByteSource& source, std::uint64_t size, const TransferProgress& progress,
                        const SendLimits& limits) {
  // The size is stamped before routing, so the direct path and the relay path send the same
  // header.
  header.size = size;
  // Both facts are sampled once, before connecting, only to choose the connect time-out.
  const bool heard = heard_on_lan(engine, peer.id);
  const bool relay_up = relay_connected(engine);

  SendResult result;
  Route route = Route::Lan;
  std::string direct_error;
  UniqueFd connection;
  // Three outcomes: no parsable address, a failed connect, or a connection. The first two keep an
  // error text for the case where the relay is down as well.
  if (auto addr = parse_ipv4(peer.ip); !addr) {
    direct_error = peer.name + " has no address yet";
  } else if (auto connected =
                 tcp_connect(*addr, peer.port, connect_timeout(heard, relay_up, limits));
             !connected) {
    direct_error = peer.name + " did not answer at " + format_ipv4(*addr) + ":" +
                   std::to_string(peer.port) + " (offline or blocked by a firewall)";
  } else {
    connection = std::move(*connected);
  }

  if (connection) {
    // Once connected, the outcome of this connection is final.
    result = send_direct(connection.get(), keys, peer, header, source, progress, limits);
    connection.reset();
  } else if (relay_connected(engine)) {
    route = Route::Remote;
    result = relay_send(engine, keys, peer, header, source, size, progress);
  } else {
    // With neither route available, the direct failure is the error reported.
    result = std::unexpected(direct_error);
  }

  // The route stays Lan unless the relay was used, including when both routes failed.
  report_transfer(engine, header, Direction::Send, route, result.has_value());
  return result;
}

// --- Clipboard -----------------------------------------------------------------

bool clip_send_to_peer(Engine& engine, std::string_view mime, ByteSpan content, const Keys& keys,
                       const Peer& peer) {
  // Each device gets its own header, and send_to_peer then gives each attempt its own IV and time.
  Header header = new_header(engine, "clip");
  header.mime = std::string(mime);
  MemorySource source(content);
  auto result = send_to_peer(engine, keys, peer, std::move(header), source, content.size());
  if (result) return true;
  // Each failure is logged per device; the caller only gets the count of successes.
  history_add(engine, "error", "Clipboard to " + peer.name + " failed: " + result.error());
  return false;
}

std::expected<std::size_t, std::string> send_clipboard(Engine& engine, std::string_view mime,
                                                       ByteSpan content,
                                                       const std::vector<std::string>& device_ids) {
  const auto keys = engine_keys(engine);
  // Both checks come before any device is looked up, so a missing key or an oversized clip sends
  // nothing.
  if (!keys) return std::unexpected(std::string(kNoSyncKey));
  if (content.size() > kMaxClipSize) return std::unexpected(std::string(kClipTooLarge));

  std::vector<Peer> peers;
  for (const std::string& id : device_ids) {
    // Ids that no longer name a peer are dropped, counting neither as accepted nor as failed.
    if (auto peer = find_peer(engine, id)) peers.push_back(std::move(*peer));
  }

  // One thread per device; all share the content and the keys, and all are
  // joined before the content goes away.
  auto results = std::make_unique<bool[]>(peers.size());
  auto send_one = [&](std::size_t i) {
    // An exception is caught inside the thread, since one escaping a std::thread's function calls
    // std::terminate.
    try {
      results[i] = clip_send_to_peer(engine, mime, content, *keys, peers[i]);
    } catch (const std::exception&) {
      results[i] = false;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    try {
      threads.emplace_back(send_one, i);
    } catch (const std::system_error&) {
      send_one(i);  // no thread to be had: this device is served here
    }
  }
  for (std::thread& t : threads) t.join();

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) accepted += results[i] ? 1 : 0;
  // Example: three ids, one unknown and one whose send fails, give 1.
  return accepted;
}

// --- Files and folders -----------------------------------------------------------

void send_failed_entry(Engine& engine, FileSendReport& report, std::string_view shown_name,
                       std::string_view peer_name, std::string_view error) {
  ++report.failed_count;
  // Only the first error is kept in the report; every failure still goes to the history.
  if (!report.first_error) {
    report.first_error = std::string(shown_name) + ": " + std::string(error);
  }
  history_add(engine, "error",
              "Sending " + std::string(shown_name) + " to " + std::string(peer_name) +
                  " failed: " + std::string(error));
}

FileSendReport send_files_to_peer(Engine& engine, const std::vector<std::filesystem::path>& paths,
                                  std::string_view device_id,
                                  const std::vector<std::string>& within) {
  FileSendReport report;
  const auto keys = engine_keys(engine);
  // Without keys or a peer the report is returned at once, before any path is examined.
  if (!keys) return {std::string(kNoSyncKey), 0, paths.size()};
  const auto peer = find_peer(engine, device_id);
  if (!peer) return {std::string(kNoLongerPaired), 0, paths.size()};

  const CollectedJobs collected = collect_send_jobs(paths, within);
  // Paths that could not become jobs are recorded before any file is sent.
  for (const SendPathFailure& failure : collected.failures) {
    send_failed_entry(engine, report, failure.shown_name, peer->name, failure.error);
  }

  for (const SendJob& job : collected.jobs) {
    const std::string shown = shown_name(job, peer->platform);
    const std::string label = "Sending " + shown + " to " + peer->name;
    const std::uint64_t id = new_transfer_id();
    std::uint64_t size = 0;
    SendResult result;
    // Every way out of this file's send ends its progress with the finished
    // event, an exception from a handler or from the send included.
    ProgressEnd finish(engine, id, label, size);

    auto file = open_send_job(job);
    Result<std::uint64_t> measured =
        file ? file_size(*file) : Result<std::uint64_t>(std::unexpected(file.error()));
    if (!measured) {
      result = std::unexpected(measured.error().text);
    } else {
      size = *measured;
      Header header = new_header(engine, "file");
      HeaderNames names = header_names(job, peer->platform);
      header.name = std::move(names.name);
      header.dir = std::move(names.dir);
      // The starting event at 0 comes only once the size is known, so the total it shows is real.
      emit_event(engine, events::Progress{id, label, 0, size, false});
      FileSource content(std::move(*file));
      // The file is read ahead on a second thread while this one encrypts.
      PrefetchSource ahead(content);
      // Throttles the progress events: one is emitted only after at least kProgressStep more bytes
      // are done than at the last one.
      SendProgress thin;
      result = send_to_peer(engine, *keys, *peer, std::move(header), ahead, size,
                            [&](std::uint64_t done) {
                              if (thin.due(done)) {
                                emit_event(engine, events::Progress{id, label, done, size, false});
                              }
                            });
    }
    // Ends this file's progress before its history entry is written.
    finish.send();

    if (result) {
      ++report.sent_count;
      const std::string what = shown + " (" + human_size(size) + ")";
      history_add(engine, "sent",
                  result->waiting ? what + " is waiting for " + peer->name +
                                        " on Brisvane Remote (up to 24 hours)"
                                  : "Sent " + what + " to " + peer->name,
                  job.path);
    } else {
      send_failed_entry(engine, report, shown, peer->name, result.error());
    }
  }
  return report;
}

}  // namespace brisvane
