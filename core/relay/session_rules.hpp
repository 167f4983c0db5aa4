// The rules of the relay session that need no network: the session request
// and its answer, the outcome of an answer (status text and kind of wait),
// Retry-After, the renewal time, the back-off and the address check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http.hpp"
#include "lib/io_error.hpp"
#include "relay/credentials.hpp"
#include "relay/timings.hpp"
#include "relay/websocket.hpp"

namespace brisvane {

// Status texts people see.
namespace relay_text {
inline constexpr std::string_view kNeedsLongKey = "Remote needs a longer sync key.";
inline constexpr std::string_view kInsecureAddress = "The Brisvane Remote address is not secure.";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kUnreachable = "Could not reach Brisvane Remote.";
inline constexpr std::string_view kUnexpected = "Brisvane Remote sent an unexpected answer.";
inline constexpr std::string_view kDeviceLimit = "Brisvane Remote: 10 devices already use this sync key.";
inline constexpr std::string_view kRateLimited = "Brisvane Remote: too many requests, waiting.";
inline constexpr std::string_view kReplaced = "Brisvane Remote: another copy of this device connected.";
// "Brisvane Remote answered {}." with the status code.
std::string answered(long status);
}  // namespace relay_text

inline constexpr std::uint64_t kInlineMaxCap = 1048576;
// The most of an answer body the client reads (after gzip is unpacked): the
// session request's answer, and the answers to a blob upload or removal.
// Past it the request fails as an unexpected answer.
inline constexpr std::size_t kSessionAnswerMax = 65536;
inline constexpr std::size_t kBlobAnswerMax = 4096;
inline constexpr std::uint64_t kBlobMaxCap = 536870912;

// The usable members of a 200 answer to the session request.
struct SessionAnswer {
  std::string token;  // printable ASCII without space, at least one byte
  std::int64_t expires_at = 0;  // wall-clock ms
  std::uint64_t inline_max = 0;  // capped
  std::uint64_t blob_max = 0;    // capped
};

// Nothing when the body is not JSON or lacks a usable member (a member of
// another type counts as missing).
std::optional<SessionAnswer> parse_session_answer(std::string_view body);

// Compact JSON with sorted keys: {"deviceId":…,"groupSecret":…}.
std::string session_request_body(const RelayCredentials& credentials);

enum class RelayWait { Backoff, Long, RetryAfter };

struct SessionFailure {
  std::string text;
  RelayWait wait = RelayWait::Backoff;
  std::uint64_t retry_after_s = 0;  // RetryAfter only
};

// What the answer (or its absence) to the session request means. An error of
// kind InvalidData is an answer that was too large.
std::expected<SessionAnswer, SessionFailure> session_outcome(const Result<HttpResponse>& answer);

// When to renew a session that ends at `expires_at`: the time left, in whole
// seconds, held between the floor and the cap (minus the margin).
std::chrono::milliseconds renewal_after(std::int64_t expires_at, std::uint64_t now_ms, const RelayTimings& t);

// factor × unit plus a random part of 0 to factor × unit, in whole ms.
std::chrono::milliseconds backoff_wait(std::uint64_t factor, std::uint64_t random, const RelayTimings& t);
// (min(factor, 150)) × 2.
std::uint64_t next_backoff_factor(std::uint64_t factor);

// min(seconds, cap), in the timings' unit of a second.
std::chrono::milliseconds retry_after_wait(std::uint64_t seconds, const RelayTimings& t);

// https with any host, or plain http to the loopback address or name with an
// explicit port; parsed as a URL (a prefix test would take
// "http://localhost:@elsewhere").
bool relay_address_allowed(std::string_view base);

// Where the WebSocket of a session on `base` connects (base with "http"
// turned into "ws", then "/v1/ws"). Nothing for an address that is not
// allowed.
std::optional<WebSocketOptions> relay_socket_options(std::string_view base, std::string token);

}  // namespace brisvane
