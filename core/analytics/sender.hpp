// The usage-data sender: one background thread that reports pending consent
// changes first and then the queued events in batches of up to 50. It works
// in passes: one at start, then one every 60 seconds or sooner when woken; a
// failed post lengthens the wait with an exponential back-off with jitter,
// which the service may stretch with Retry-After. The lock is never held
// during a post, so every answer is applied against the state as it is then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "lib/clock.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

// What the sender takes from an answer: the status, and Retry-After when it
// is a whole number of seconds.
struct UsageAnswer {
  long status = 0;
  std::optional<std::uint64_t> retry_after;
};

// POSTs `body` to the service's base address followed by `path`; nothing
// when no answer came (connection, TLS, time limit, a refused address).
using UsagePoster =
    std::function<std::optional<UsageAnswer>(std::string_view path, const std::string& body)>;

// Where the service is. https to any host but a reserved ".invalid" name;
// plain http only to a loopback address (tests); ca_file only for tests.
struct UsageService {
  std::string base_url;
  std::optional<std::filesystem::path> ca_file;
};

// The address this build was configured with.
UsageService default_usage_service();

// Whether `base_url` may be posted to (see UsageService).
Status check_usage_base(std::string_view base_url);

// The real poster: libcurl, 15 seconds per request, no proxy, no redirects.
// An address that fails check_usage_base is never contacted.
UsagePoster http_usage_poster(UsageService service);

struct SenderOptions {
  UsagePoster post;                           // default: http_usage_poster(default_usage_service())
  MonoClock mono;                             // default: the system's monotonic clock
  std::function<std::uint8_t()> random_byte;  // default: the operating system's random source
};

// Counts one failure (saturating) and gives the wait before the next pass:
// base = min(30 * 2^min(failures before, 7), 3600) s, plus up to a quarter of
// it by the random byte r (base * r / 1024), at least min(Retry-After, 86400).
std::chrono::seconds backoff_delay(AnalyticsState& state, const std::optional<UsageAnswer>& answer,
                                   std::uint8_t r);

// The body of POST /v1/consent: compact, sorted keys; nothing without an
// install id.
std::optional<std::string> consent_body(const DeviceFacts& facts, const Stored& stored,
                                        std::string_view state, const Choice& choice);

// The body of POST /v1/events: compact, sorted keys.
std::string events_body(const DeviceFacts& facts, const std::string& install_id,
                        std::span<const Event> events);

inline constexpr std::size_t kBatchSize = 50;
// The whole of one post, connection included.
inline constexpr std::chrono::milliseconds kUsagePostTimeout{15000};
inline constexpr std::int64_t kMaxEventAgeMs = 604800000;  // 7 days
inline constexpr std::chrono::seconds kPassInterval{60};

// How a pass ended.
struct PassEnd {
  bool backed_off = false;
  std::chrono::seconds delay{0};  // the back-off, when backed_off
};

class UsageSender {
 public:
  UsageSender(std::shared_ptr<Analytics> analytics, SenderOptions options);

  // Blocks until the next pass is due: `wait` has passed since the call, or
  // the wake flag is set and the last pass did not back off (or the failure
  // count is 0 again), or a stop was requested.
  void wait_for_pass();

  // Clears the wake flag and runs one pass; sets the next wait (60 s, or the
  // back-off).
  PassEnd run_pass();

  // wait_for_pass and run_pass until a stop is requested.
  void run();

  std::chrono::seconds next_wait() const { return wait_; }
  // Passes finished so far (any thread may ask).
  std::uint64_t passes() const { return passes_.load(); }
  bool last_failed() const { return last_failed_; }

 private:
  PassEnd pass(std::uint64_t now);

  std::shared_ptr<Analytics> analytics_;
  SenderOptions options_;
  std::chrono::seconds wait_{0};
  bool last_failed_ = false;
  std::atomic<std::uint64_t> passes_{0};
};

// Starts the sender thread ("usage"), which holds its own reference to the
// usage-data object and runs until the process ends.
Status start_usage_sender(std::shared_ptr<Analytics> analytics, SenderOptions options = {});

}  // namespace brisvane
