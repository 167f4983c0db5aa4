// One HTTP request over libcurl, for the outside services (relay, usage
// data). Certificate chain and host-name checks are always on, redirects are
// never followed (a 3xx is an answer like any other), no proxy is taken from
// the environment, gzip answers are unpacked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/pace.hpp"

namespace brisvane {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
  // Sent for POST instead of `body` when not empty: the caller's own buffer,
  // which must outlive the request (large uploads are not copied).
  std::span<const std::uint8_t> body_view;
  // The whole request; zero: none (the agent's read and write limits still
  // apply). Reaching it fails with kind TimedOut.
  std::chrono::milliseconds timeout{0};
  // Plain http is refused unless this is set (the callers allow it only for
  // loopback addresses).
  bool allow_plain_http = false;
  // Trusted certificates (PEM); none: the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer under way that moves nothing for this long fails with kind
  // Stalled (read and write time-out): the other side fell silent. So does
  // one that the deadline (`timeout`, or a stream's set_deadline) cuts after
  // nothing moved for at least half this time: it had gone silent, not slow.
  std::chrono::milliseconds stall_timeout{60000};
  // Answer body bytes kept (http_request only), counted after gzip is
  // unpacked. Past them the rest is read and dropped, or, with
  // `fail_past_max_body`, the request fails at once with kind InvalidData
  // (an answer that size is not one the caller can use, and reading it on
  // would let a small compressed answer cost any amount of time).
  std::size_t max_body = SIZE_MAX;
  bool fail_past_max_body = false;
  // A lower bound on the pace of the transfer (zero window: none): in every
  // stretch of `window` spent waiting on the other side, at least
  // `floor_bytes` must move, or the transfer fails with kind TimedOut. A
  // floor missed is judged when bytes next move; if none move for the stall
  // time first, the transfer fails as Stalled instead, so a connection that
  // fell silent is never reported as a slow one. For http_request it counts
  // the body sent and received; for a stream, the time its reader waits for
  // the status and for body bytes.
  RateFloor rate_floor;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  std::string body;

  // The value of the first header named `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

// An error means no HTTP answer at all (name, connection, TLS, time-out);
// its text names the failure and never carries the request's headers or
// body.
Result<HttpResponse> http_request(const HttpRequest& request);

// An answer whose body is read as it arrives. The transfer runs on a thread
// of its own; what it receives waits in a queue of at most kHttpStreamQueue
// bytes, and the transfer holds still while the queue is full, so a body of
// any size passes through a bounded amount of memory.
class HttpBodyStream : public ByteSource {
 public:
  virtual ~HttpBodyStream() = default;
  // Waits for the answer's status; an error when no answer came at all.
  virtual Result<long> status() = 0;
  // The body as it arrives; 0 at its end. A transfer that broke off is an
  // error (after the bytes that did arrive).
  Result<std::size_t> read_some(MutableByteSpan buf) override = 0;
  // The body length the answer announced, once its status is in; nothing
  // when it announced none.
  virtual std::optional<std::uint64_t> content_length() = 0;
  // From `deadline` on the transfer is over, however well it keeps its
  // pace: every read fails with kind TimedOut (Stalled when nothing came
  // for half the stall time before it).
  virtual void set_deadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// The seconds of a Retry-After header: decimal digits with an optional "+"
// in front and blanks around them, fitting 64 bits. Anything else (a date, a
// fraction, a sign, empty) gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

inline constexpr std::size_t kHttpStreamQueue = 4 * 262144;

// Starts the request; the stream ends the transfer when destroyed.
std::unique_ptr<HttpBodyStream> http_open_stream(const HttpRequest& request);

}  // namespace brisvane
