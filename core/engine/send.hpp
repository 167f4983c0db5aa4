// Sending to paired devices: one stream to one device (send_to_peer, the
// only place that opens a connection to a peer), the clipboard to several
// devices at once, and files and folders to one device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api.hpp"
#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/keys.hpp"
#include "proto/transfer.hpp"
#include "settings.hpp"

namespace brisvane {

struct Engine;

// The connect time-out of one send: the short one only when the device was
// not heard on the LAN within 30 seconds and the relay session is up.
std::chrono::milliseconds connect_timeout(bool heard_on_lan, bool relay_up,
                                          const SendLimits& limits = {});

// A header of `type` ("clip" or "file") from this device: `from` and
// `fromName` from the settings; ts 0, iv empty, size 0, no mime, name or dir.
Header new_header(const Engine& engine, std::string_view type);

// Delivers one stream to `peer`: over TCP to its last known address, or,
// when no connection can be made and the relay session is up, through the
// relay. Fills in size, iv and ts. Emits exactly one Transfer event.
// `progress` gets the running count of content bytes written.
SendResult send_to_peer(Engine& engine, const Keys& keys, const Peer& peer, Header header,
                        ByteSource& source, std::uint64_t size,
                        const TransferProgress& progress = {}, const SendLimits& limits = {});

// No error stays no error; an error of kind Other and the writer's refusal
// "File name is too long" keep their own text; every other error becomes
// "{} stopped responding".
std::expected<void, std::string> io_error_text(const Status& result, const Peer& peer);

// Reads exactly one byte; the end of input is an error.
Result<std::uint8_t> read_answer_byte(int fd);

// A failed read becomes "{} rejected the transfer (different sync key or
// clock?)"; a byte stays as it is.
std::expected<std::uint8_t, std::string> rejected_text(const Result<std::uint8_t>& read,
                                                       const Peer& peer);

// --- Clipboard ----------------------------------------------------------------

// One device's part of send_clipboard; true when the device accepted.
bool clip_send_to_peer(Engine& engine, std::string_view mime, ByteSpan content, const Keys& keys,
                       const Peer& peer);

// --- Files and folders --------------------------------------------------------

// Counts one failed item, keeps the first error and records "Sending {} to
// {} failed: {}".
void send_failed_entry(Engine& engine, FileSendReport& report, std::string_view shown_name,
                       std::string_view peer_name, std::string_view error);

}  // namespace brisvane
