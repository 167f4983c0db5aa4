#include "lib/http.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>
#include <cctype>
#include <memory>
#include <mutex>

#include "lib/text.hpp"

namespace brisvane {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Where http_request's body goes: at most `max` bytes are kept.
struct BodySink {
  std::string* body;
  std::size_t max;
  bool fail_past_max = false;
  bool overflowed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t room = sink->max - std::min(sink->max, sink->body->size());
  if (size * count > room && sink->fail_past_max) {
    sink->overflowed = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  sink->body->append(data, std::min(size * count, room));
  return size * count;
}

using Clock = std::chrono::steady_clock;

// How a transfer that was under way ended for want of time or pace. The
// kinds are what callers go by: TimedOut for a peer that was there but too
// slow (the deadline, or a pace floor missed while bytes still moved),
// Stalled for one that fell silent.
constexpr std::string_view kTooSlow = "HTTP request failed: the transfer was too slow";
constexpr std::string_view kTooLong = "HTTP request failed: the transfer took too long";
constexpr std::string_view kStalled = "HTTP request failed: the connection went silent";

// The pace of a whole request as libcurl reports it: every call charges the
// time since the last one and credits the bytes moved since.
//
// What moved is what the peer took: what libcurl handed to the connection,
// less what still waits in the system's send buffer. On a slow link the
// last of an upload sits there long after libcurl handed it over; it is
// moving as long as the buffer drains.
//
// It also tells a connection that fell silent from a slow one. Once the
// request is under way, nothing moving for the stall time is a stall. A
// floor missed is judged only at a call in which bytes moved: while nothing
// moves the stall time decides. A stretch that began just before the
// network dropped would otherwise end as "too slow", with a few bytes in it
// and silence since.
struct RequestPace {
  CURL* curl = nullptr;
  // The sockets libcurl opened for the request and has not closed yet.
  std::vector<curl_socket_t> sockets;
  PaceMeter meter;
  Clock::duration stall{};
  Clock::time_point last = Clock::now();
  Clock::time_point last_moved = last;
  bool under_way = false;
  curl_off_t moved = 0;
  bool too_slow = false;
  bool stalled = false;
};

// Bytes of the request's connection still in the system's send buffer (not
// yet acknowledged by the peer).
curl_off_t unsent_of(const RequestPace& pace) {
  curl_off_t unsent = 0;
  for (const curl_socket_t sock : pace.sockets) {
    int queued = 0;
    if (::ioctl(sock, SIOCOUTQ, &queued) == 0) unsent += queued;
  }
  return unsent;
}

int on_socket_open(void* user, curl_socket_t sock, curlsocktype) {
  static_cast<RequestPace*>(user)->sockets.push_back(sock);
  return CURL_SOCKOPT_OK;
}

// In place of libcurl's own close, so that a closed socket's number, which
// the system may give out again at once, is never asked about.
int on_socket_close(void* user, curl_socket_t sock) {
  std::erase(static_cast<RequestPace*>(user)->sockets, sock);
  return ::close(sock);
}

int on_request_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* pace = static_cast<RequestPace*>(user);
  const auto now = Clock::now();
  pace->meter.waited(now - pace->last);
  pace->last = now;
  const curl_off_t total = dlnow + ulnow - unsent_of(*pace);
  const bool moving = total > pace->moved;
  if (moving) {
    pace->meter.moved(static_cast<std::uint64_t>(total - pace->moved));
    pace->moved = total;
    pace->last_moved = now;
  }
  // Silence counts from the moment the request is under way: the connect
  // and the TLS handshake have their own time-out.
  if (!pace->under_way) {
    curl_off_t started = 0;
    if (curl_easy_getinfo(pace->curl, CURLINFO_PRETRANSFER_TIME_T, &started) != CURLE_OK || started == 0) return 0;
    pace->under_way = true;
    pace->last_moved = now;
  }
  if (pace->stall > Clock::duration::zero() && now - pace->last_moved >= pace->stall) {
    pace->stalled = true;
    return 1;  // ends the transfer (CURLE_ABORTED_BY_CALLBACK)
  }
  if (moving && pace->meter.active() && pace->meter.too_slow()) {
    pace->too_slow = true;
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new answer (after a 100 Continue)
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = ascii_lower(c);
    response->headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

IoKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return IoKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
      return IoKind::ConnectionRefused;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return IoKind::ConnectionReset;
    default:
      return IoKind::Other;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

// Everything but where the body goes; `list` keeps the header list alive.
void configure(CURL* c, const HttpRequest& request, HttpResponse& response, char* error,
               std::unique_ptr<curl_slist, ListDeleter>& list) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Brisvane");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((request.stall_timeout.count() + 999) / 1000)));
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a large body.
  raw = curl_slist_append(raw, "Expect:");
  list.reset(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  if (request.method == "POST") {
    const bool view = !request.body_view.empty();
    const void* data = view ? static_cast<const void*>(request.body_view.data()) : request.body.data();
    const std::size_t size = view ? request.body_view.size() : request.body.size();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Whether a transfer that the deadline cuts had gone silent rather than
// slow: nothing moved for at least half the stall time. A connection that
// drops shortly after the request got under way (or after a connect that
// took a retransmission) reaches a deadline only a little longer than the
// stall time before the stall time itself has passed.
bool silent_at_deadline(Clock::duration silence, Clock::duration stall) {
  return stall > Clock::duration::zero() && silence >= stall / 2;
}

// A time-out before the request was under way (the TCP connect or the TLS
// handshake ran out of time) is a connection that could not be made, like a
// refused one. Once under way, libcurl's time-out is either the request's
// deadline (`deadline_passed`: TimedOut, the transfer ran out of its time,
// unless it had gone `silent` by then) or, for a streamed answer, its stall
// limit (Stalled: less than a byte a second for the stall time, a
// connection gone silent); a request's stall is judged by its progress
// callback instead.
IoError failure_of(CURL* c, CURLcode code, const char* error, bool deadline_passed, bool silent) {
  std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  IoKind kind = kind_of(code);
  if (kind != IoKind::TimedOut) return IoError{kind, "HTTP request failed: " + text};
  curl_off_t started = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &started) == CURLE_OK && started == 0)
    return IoError{IoKind::ConnectionRefused, "HTTP request failed: " + text};
  if (deadline_passed && !silent) return IoError{IoKind::TimedOut, std::string(kTooLong)};
  return IoError{IoKind::Stalled, std::string(kStalled)};
}

// Whether a request given `timeout` (zero: none) and started at `started`
// has reached its deadline.
bool past_deadline(const HttpRequest& request, Clock::time_point started) {
  return request.timeout.count() > 0 && Clock::now() - started >= request.timeout;
}

// The streaming answer: curl's thread pushes, the reader pulls, and the
// queue between them is bounded.
class CurlBodyStream final : public HttpBodyStream {
 public:
  explicit CurlBodyStream(HttpRequest request)
      : request_(std::move(request)), pace_(request_.rate_floor, UINT64_MAX), stall_(request_.stall_timeout) {
    worker_ = std::thread([this] { run(); });
  }
  ~CurlBodyStream() override {
    {
      std::lock_guard lk(m_);
      cancelled_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  Result<long> status() override {
    std::unique_lock lk(m_);
    if (auto why = wait_paced(lk, [&] { return status_ != 0 || done_; })) return std::unexpected(give_up(lk, *why));
    if (status_ != 0) return status_;
    return std::unexpected(error_.value_or(IoError{IoKind::Other, "HTTP request failed"}));
  }

  std::optional<std::uint64_t> content_length() override {
    std::lock_guard lk(m_);
    return content_length_;
  }

  void set_deadline(std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard lk(m_);
      deadline_ = deadline;
    }
    cv_.notify_all();
  }

  Result<std::size_t> read_some(MutableByteSpan buf) override {
    if (buf.empty()) return std::size_t{0};
    std::unique_lock lk(m_);
    if (auto why = wait_paced(lk, [&] { return !chunks_.empty() || done_; })) return std::unexpected(give_up(lk, *why));
    if (chunks_.empty()) {
      if (error_) return std::unexpected(*error_);
      return std::size_t{0};
    }
    Bytes& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size() - front_pos_);
    std::copy_n(front.data() + front_pos_, n, buf.data());
    front_pos_ += n;
    queued_ -= n;
    if (pace_.active()) pace_.moved(n);
    if (front_pos_ == front.size()) {
      chunks_.pop_front();
      front_pos_ = 0;
    }
    cv_.notify_all();
    return n;
  }

 private:
  // Waits for `ready`; time spent here is time spent waiting on the other
  // side, so it is charged to the pace. Gives why to give up instead when
  // the deadline passed (also when `ready` holds: the transfer is over then)
  // or the pace fell below its floor. A floor missed is judged as a
  // request's is: too slow when bytes still come after it was missed, a
  // stall once nothing has come for the stall time.
  template <class Pred>
  std::optional<IoError> wait_paced(std::unique_lock<std::mutex>& lk, Pred ready) {
    for (;;) {
      const auto now = Clock::now();
      if (deadline_ && now >= *deadline_) {
        if (silent_at_deadline(now - last_news_, stall_)) return IoError{IoKind::Stalled, std::string(kStalled)};
        return IoError{IoKind::TimedOut, std::string(kTooLong)};
      }
      if (ready()) return std::nullopt;
      // Woken by news, or when the deadline, the pace or the silence is due
      // to be looked at.
      std::optional<Clock::time_point> wake = deadline_;
      if (pace_.active()) {
        Clock::time_point due;
        if (pace_.too_slow()) {
          if (!missed_at_) missed_at_ = now;
          if (last_news_ > *missed_at_) return IoError{IoKind::TimedOut, std::string(kTooSlow)};
          if (now - last_news_ >= stall_) return IoError{IoKind::Stalled, std::string(kStalled)};
          due = last_news_ + stall_;
        } else {
          missed_at_.reset();
          due = now + pace_.wait_left();
        }
        wake = std::min(wake.value_or(Clock::time_point::max()), due);
      }
      if (wake) {
        cv_.wait_until(lk, *wake);
      } else {
        cv_.wait(lk);
      }
      if (pace_.active()) pace_.waited(Clock::now() - now);
    }
  }

  // Ends a transfer that fell below its floor, went silent or ran out of
  // time; what it had queued is dropped, and every later read fails the
  // same way.
  IoError give_up(std::unique_lock<std::mutex>&, IoError why) {
    cancelled_ = true;
    chunks_.clear();
    queued_ = 0;
    front_pos_ = 0;
    done_ = true;
    error_ = std::move(why);
    cv_.notify_all();
    return *error_;
  }

  static std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBodyStream*>(user);
    const std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
    std::unique_lock lk(self->m_);
    if (self->status_ == 0) {
      self->status_ = code;
      curl_off_t length = -1;
      curl_easy_getinfo(self->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) self->content_length_ = static_cast<std::uint64_t>(length);
      self->cv_.notify_all();
    }
    self->cv_.wait(lk, [&] { return self->queued_ + n <= kHttpStreamQueue || self->queued_ == 0 || self->cancelled_; });
    if (self->cancelled_) return 0;  // ends the transfer
    self->chunks_.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                               reinterpret_cast<const std::uint8_t*>(data) + n);
    self->queued_ += n;
    self->last_news_ = Clock::now();
    self->cv_.notify_all();
    return n;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlBodyStream*>(user);
    std::lock_guard lk(self->m_);
    return self->cancelled_ ? 1 : 0;
  }

  void run() {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::optional<IoError> error;
    long code = 0;
    if (!curl) {
      error = IoError{IoKind::Other, "the HTTP client could not start"};
    } else {
      curl_ = curl.get();
      HttpResponse head;
      char text[CURL_ERROR_SIZE] = {};
      std::unique_ptr<curl_slist, ListDeleter> list;
      configure(curl_, request_, head, text, list);
      curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_stream_body);
      curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
      // A reader that went away ends a transfer that is waiting for data
      // too, not only one that is delivering it.
      curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
      const auto started = Clock::now();
      const CURLcode result = curl_easy_perform(curl_);
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
      if (result != CURLE_OK) {
        Clock::duration silence;
        {
          std::lock_guard lk(m_);
          silence = Clock::now() - last_news_;
        }
        error = failure_of(curl_, result, text, past_deadline(request_, started), silent_at_deadline(silence, stall_));
      }
    }
    std::lock_guard lk(m_);
    // A transfer given up for its pace keeps that as its outcome.
    if (done_) return;
    // An answer with no body still has its status once the transfer ended.
    if (status_ == 0 && code != 0 && !error) status_ = code;
    error_ = std::move(error);
    done_ = true;
    cv_.notify_all();
  }

  HttpRequest request_;
  PaceMeter pace_;  // the reader's side only
  Clock::duration stall_;
  // When the last body bytes came, and when the reader first found the pace
  // below its floor in the current stretch.
  Clock::time_point last_news_ = Clock::now();
  std::optional<Clock::time_point> missed_at_;
  CURL* curl_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> chunks_;
  std::size_t front_pos_ = 0;
  std::size_t queued_ = 0;
  long status_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool done_ = false;
  bool cancelled_ = false;
  std::optional<IoError> error_;
  std::thread worker_;
};

}  // namespace

Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  // The floor never asks for more than the body to send and the most of an
  // answer the caller takes.
  std::uint64_t due = request.max_body == SIZE_MAX ? UINT64_MAX : request.max_body;
  if (request.method == "POST") {
    const std::uint64_t sent = request.body_view.empty() ? request.body.size() : request.body_view.size();
    due = due > UINT64_MAX - sent ? UINT64_MAX : due + sent;
  }
  // Made before the handle and gone after it: libcurl closes the handle's
  // sockets through it at the handle's cleanup.
  RequestPace pace{nullptr, {}, PaceMeter(request.rate_floor, due), request.stall_timeout};
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(IoKind::Other, "the HTTP client could not start");
  CURL* c = curl.get();
  pace.curl = c;
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> list;
  configure(c, request, response, error, list);
  BodySink sink{&response.body, request.max_body, request.fail_past_max_body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &pace);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &pace);
  // The stall is judged by the progress callback, on what the peer took.
  // libcurl's own limit counts what it handed to the socket, and would end
  // an upload whose last part is still on its way over a slow link.
  if (request.stall_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_request_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pace);

  const auto started = Clock::now();
  const CURLcode code = curl_easy_perform(c);
  if (sink.overflowed) return fail(IoKind::InvalidData, "HTTP request failed: the answer is too large");
  if (pace.stalled) return fail(IoKind::Stalled, std::string(kStalled));
  if (pace.too_slow) return fail(IoKind::TimedOut, std::string(kTooSlow));
  if (code != CURLE_OK) {
    const bool silent = silent_at_deadline(Clock::now() - pace.last_moved, pace.stall);
    return std::unexpected(failure_of(c, code, error, past_deadline(request, started), silent));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::unique_ptr<HttpBodyStream> http_open_stream(const HttpRequest& request) {
  return std::make_unique<CurlBodyStream>(request);
}

}  // namespace brisvane
