/*
 * Sends the queued usage data to the service in passes on one background thread. run alternates
 * wait_for_pass, which waits on the analytics object's wake-up signal, with run_pass, which calls
 * pass. pass works in a fixed order under the lock: a pending opt-out, then a pending opt-in, then
 * batches of events. It releases the lock only around each post and saves the stored state before
 * returning. Failed posts go through backoff_delay, whose count lives in the shared
 * AnalyticsState.
 */
#include "analytics/sender.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "analytics/contract.hpp"
#include "analytics/transfer_stats.hpp"
#include "lib/http.hpp"
#include "lib/random.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"

#ifndef BRISVANE_USAGE_URL
#error "the build defines BRISVANE_USAGE_URL"
#endif

namespace brisvane {
namespace {

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return ascii_equal_nocase(s.substr(s.size() - suffix.size()), suffix);
}

bool is_loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  in_addr a{};
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// After these statuses pass removes the sent batch from the queue; any other status keeps it.
bool status_drops_batch(long status) {
  return status == 200 || status == 400 || status == 403 || status == 413 || status == 415;
}

std::uint8_t os_random_byte() {
  std::uint8_t b = 0;
  random_fill(MutableByteSpan(&b, 1));
  return b;
}

}  // namespace

UsageService default_usage_service() {
  return UsageService{BRISVANE_USAGE_URL, std::nullopt};
}

Status check_usage_base(std::string_view url) {
  bool http = false;
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
    http = true;
  } else {
    return fail(IoKind::InvalidData, "the usage-data address must start with https://");
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return fail(IoKind::InvalidData, "the usage-data address holds a user name");
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return fail(IoKind::InvalidData, "the usage-data address has no host");
  // The name is refused with or without a trailing dot, in any case.
  if (ends_with_nocase(host, ".invalid") || ends_with_nocase(host, ".invalid.")) {
    return fail(IoKind::InvalidData, "no usage-data service is configured");
  }
  if (http && !is_loopback_host(host))
    return fail(IoKind::InvalidData, "plain http is only for loopback addresses");
  return {};
}

UsagePoster http_usage_poster(UsageService service) {
  return [service = std::move(service)](std::string_view path,
                                        const std::string& body) -> std::optional<UsageAnswer> {
    // The check runs on every call, so a refused address is never contacted and reads as no
    // answer, like a transport failure.
    if (!check_usage_base(service.base_url)) return std::nullopt;
    std::string base = service.base_url;
    while (base.ends_with('/')) base.pop_back();
    HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = kUsagePostTimeout;
    // check_usage_base let plain http through for loopback addresses only.
    req.allow_plain_http = true;
    req.ca_file = service.ca_file;
    req.max_body = 0;  // the answer's body means nothing to the sender
    auto r = http_request(req);
    if (!r) return std::nullopt;
    UsageAnswer a{r->status, std::nullopt};
    if (auto v = r->header("retry-after")) a.retry_after = parse_retry_after(*v);
    return a;
  };
}

// The count is read before it is raised. For n=0 and r=255 the delay is 30 + 30*255/1024 = 37 s.
// For n=7 the base is 3840, capped to 3600, and it stays there. Retry-After only lengthens the
// delay.
std::chrono::seconds backoff_delay(AnalyticsState& state, const std::optional<UsageAnswer>& answer,
                                   std::uint8_t r) {
  const std::uint32_t n = state.failures;
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  const std::uint64_t base =
      std::min<std::uint64_t>(std::uint64_t{30} << std::min<std::uint32_t>(n, 7), 3600);
  std::uint64_t delay = base + base * r / 1024;
  if (answer && answer->retry_after)
    delay = std::max<std::uint64_t>(delay, std::min<std::uint64_t>(*answer->retry_after, 86400));
  return std::chrono::seconds(delay);
}

std::optional<std::string> consent_body(const DeviceFacts& facts, const Stored& stored,
                                        std::string_view state, const Choice& choice) {
  if (!stored.install_id) return std::nullopt;
  Json b = Json::object();
  b["consent_version"] = usage::kConsentVersion;
  b["install_id"] = *stored.install_id;
  b["platform"] = facts.platform;
  b["source"] = choice.source;
  b["state"] = state;
  b["ts"] = choice.ts;
  return dump_json(b);
}

std::string events_body(const DeviceFacts& facts, const std::string& install_id,
                        std::span<const Event> events) {
  Json list = Json::array();
  for (const Event& e : events) {
    Json o = Json::object();
    o["event_id"] = e.event_id;
    o["name"] = e.name;
    o["props"] = e.props;
    o["session_id"] = e.session_id;
    o["ts"] = e.ts;
    list.push_back(std::move(o));
  }
  Json b = Json::object();
  b["app_version"] = facts.app_version;
  b["consent_version"] = usage::kConsentVersion;
  b["device_model"] = facts.device_model;
  b["events"] = std::move(list);
  b["install_id"] = install_id;
  b["os"] = facts.os;
  b["platform"] = facts.platform;
  return dump_json(b);
}

// Each option left empty gets its real default, so a test can replace just one of them.
UsageSender::UsageSender(std::shared_ptr<Analytics> analytics, SenderOptions options)
    : analytics_(std::move(analytics)), options_(std::move(options)) {
  if (!options_.post) options_.post = http_usage_poster(default_usage_service());
  if (!options_.mono) options_.mono = system_mono_clock();
  if (!options_.random_byte) options_.random_byte = os_random_byte;
}

// start is taken once, so each wait_for round waits only for what remains of wait_. With wait_
// still 0, the first pass runs at once.
void UsageSender::wait_for_pass() {
  auto g = analytics_->lock();
  const MonoTime start = options_.mono();
  for (;;) {
    if (g.stop_requested()) return;
    // A wake-up never shortens a back-off, unless a consent change has reset
    // the failure count.
    if (g->wake && (!last_failed_ || g->failures == 0)) return;
    const auto elapsed = options_.mono() - start;
    if (elapsed >= wait_) return;
    analytics_->wakeup().wait_for(g.lock(), wait_ - elapsed);
  }
}

PassEnd UsageSender::run_pass() {
  // Cleared before the pass, so a wake set while the pass had the lock released stays set for the
  // next wait.
  analytics_->lock()->wake = false;
  PassEnd end = pass(analytics_->wall_now());
  last_failed_ = end.backed_off;
  wait_ = end.backed_off ? end.delay : kPassInterval;
  ++passes_;
  return end;
}

void UsageSender::run() {
  for (;;) {
    wait_for_pass();
    if (analytics_->lock().stop_requested()) return;
    run_pass();
  }
}

PassEnd UsageSender::pass(std::uint64_t now) {
  auto g = analytics_->lock();
  AnalyticsState& st = *g;
  Stored& s = st.stored;
  const DeviceFacts& facts = analytics_->facts();
  // Every change of the stored state reaches the file before the pass ends.
  bool unsaved = false;
  // finish makes every exit save changes still marked unsaved.
  auto save = [&] {
    g.save();
    unsaved = false;
  };
  auto finish = [&](PassEnd e) {
    if (unsaved) save();
    return e;
  };
  auto post = [&](std::string_view path, const std::string& body) {
    // Other threads can change the state during the post, so anything read before it must be
    // checked again afterwards.
    g.lock().unlock();
    auto answer = options_.post(path, body);
    g.lock().lock();
    return answer;
  };
  auto back_off = [&](const std::optional<UsageAnswer>& answer) {
    return finish(PassEnd{true, backoff_delay(st, answer, options_.random_byte())});
  };

  for (;;) {
    // A pending opt-out goes first, whatever the consent is now.
    if (s.pending_out) {
      // The copy lets the code see, after the post, whether the user made a newer choice that must
      // stay pending.
      const Choice posted = *s.pending_out;
      auto body = consent_body(facts, s, usage::kStateOut, posted);
      if (!body) {
        // Without an install id the service cannot know this installation.
        s.pending_out.reset();
        save();
        continue;
      }
      auto answer = post(usage::kConsentPath, *body);
      if (!answer || answer->status != 200) return back_off(answer);
      st.failures = 0;
      // Only the choice that was sent is cleared. Forgetting the install id then stops later
      // consent posts until a new id exists.
      if (s.pending_out == posted) {
        s.pending_out.reset();
        s.install_id.reset();
        s.in_attempted = false;
        save();
      }
      continue;
    }
    // Null or false consent ends the pass here.
    if (s.consent != true) return finish({});

    if (s.pending_in) {
      const Choice posted = *s.pending_in;
      auto body = consent_body(facts, s, usage::kStateIn, posted);
      if (!body) return finish({});
      // Saved before the post, so the attempt is on record even if the post fails.
      s.in_attempted = true;
      save();
      auto answer = post(usage::kConsentPath, *body);
      if (!answer || answer->status != 200) return back_off(answer);
      if (s.pending_in == posted) {
        s.pending_in.reset();
        save();
      }
      continue;
    }

    // Transfer totals become queued events first, so they leave with these batches.
    if (flush_transfer_events(st, analytics_->wall_now()) > 0) unsaved = true;
    if (s.queue.empty()) return finish({});
    const auto before = s.queue.size();
    // The age is a signed difference: an event dated after now (a clock
    // that was ahead) is young, however far ahead, and stays.
    std::erase_if(s.queue, [&](const Event& e) {
      return now > e.ts && now - e.ts > static_cast<std::uint64_t>(kMaxEventAgeMs);
    });
    if (s.queue.size() != before) unsaved = true;
    if (s.queue.empty()) return finish({});

    const std::size_t n = std::min(kBatchSize, s.queue.size());
    // A copy of the oldest kBatchSize events, because the queue can change while the lock is
    // released.
    std::vector<Event> batch(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
    if (!s.install_id) return finish({});
    const std::string body = events_body(facts, *s.install_id, batch);
    save();
    auto answer = post(usage::kEventsPath, body);
    if (!answer) return back_off(answer);
    if (status_drops_batch(answer->status)) {
      st.failures = 0;
      // Removed by id, not by position: during the post record_event may have appended events or
      // dropped the oldest.
      std::unordered_set<std::string> sent;
      for (const Event& e : batch) sent.insert(e.event_id);
      std::erase_if(s.queue, [&](const Event& e) { return sent.contains(e.event_id); });
      save();
      continue;
    }
    if (answer->status == 409) {
      // The service does not know this installation as opted in: post the
      // opt-in again, then the batch.
      if (s.consent == true) {
        // The next loop then posts the opt-in before the batch is tried again.
        s.pending_in = s.opted_in;
        save();
      }
      if (st.failures < std::numeric_limits<std::uint32_t>::max()) ++st.failures;
      // failures is 1 only when it was 0 before this answer; then the opt-in and the batch are
      // retried at once, otherwise the pass backs off.
      if (st.failures == 1) continue;
      return back_off(answer);
    }
    return back_off(answer);
  }
}

// The thread's lambda holds the sender, and the sender holds the analytics object, so both live as
// long as the thread.
Status start_usage_sender(std::shared_ptr<Analytics> analytics, SenderOptions options) {
  auto sender = std::make_shared<UsageSender>(std::move(analytics), std::move(options));
  return spawn_named_thread("usage", 0, [sender] { sender->run(); });
}

}  // namespace brisvane
