// The receiving end of LAN transfers: one accept loop on the thread "tcp"
// hands every connection to a fresh thread "receive", at most 32 at a time
// and at most 8 from one source address.
// A receive checks the header, asks replay protection whether the IV is new,
// lets the receive path decrypt, verify, deliver and record the IV, and
// answers with one byte: 0x01 after the content was delivered and the IV
// committed, 0x00 when the tag did not match, nothing in every other case.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>

#include "engine/api.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane {

struct Engine;

// How far the sender's clock may lag behind ours.
inline constexpr std::uint64_t kLanMaxAgeMs = 900000;

inline constexpr const char* kWrongSignature =
    "Rejected data with a wrong signature (different sync key?)";
inline constexpr const char* kSenderStoppedResponding = "The sender stopped responding";

// The reason of a failed receive as the history shows it: "The sender
// stopped responding" for a time-out, else the error's text. The clock error
// carries the sender's unverified name, which is cleaned here like every
// other text from a header.
std::string receive_failure_reason(const IoError& error);

// Accepts connections on `listener` until `stop` is requested (it shuts the
// listener down to end a waiting accept); without a stop token it never
// returns. Does not own the listener.
void tcp_accept_loop(const std::shared_ptr<Engine>& engine, int listener,
                     const ReceiverLimits& limits = {}, std::stop_token stop = {});

// The entry of the thread "tcp": runs the accept loop on the listener that
// the engine start bound, with the standard limits, for the rest of the
// process.
void accept_thread_main(std::shared_ptr<Engine> engine, UniqueFd listener);

// Handles exactly one connection; its outcome shows in the answer byte, the
// events and the history. Owns and closes the socket.
void handle_lan_connection(Engine& engine, UniqueFd socket, const ReceiverLimits& limits = {});

// The entry of a thread "receive": handles the connection, then gives its
// place back (active_receives, and the place of `source` in
// receives_by_source when given).
void receive_thread_main(std::shared_ptr<Engine> engine, UniqueFd socket,
                         const ReceiverLimits& limits = {},
                         std::optional<std::string> source = std::nullopt);

}  // namespace brisvane
