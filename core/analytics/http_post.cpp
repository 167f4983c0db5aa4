/*
 * Sends one JSON POST with libcurl and collects the reply: http_post_json configures a single easy
 * handle, the header and body callbacks fill a shared Collect, and the status is read only after
 * the transfer succeeded. The global curl init runs once per process. Transport failures become
 * errors, with timeouts told apart; any HTTP status, 4xx and 5xx included, comes back as an answer
 * for the caller to judge.
 */
#include "analytics/http_post.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace brisvane {
namespace {

void global_init_once() {
  static std::once_flag once;
  // call_once makes concurrent first callers run curl_global_init exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An ASCII-only case fold, enough for header names; bytes outside A-Z compare as they are.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header lines from curl still carry their CR LF, so the end strips those as well as spaces and
// tabs.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

struct Collect {
  HttpAnswer answer;
  std::size_t max_body = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  // Each answer (an interim 100 included) starts with its status line; only
  // the last one's headers count.
  if (line.starts_with("HTTP/")) {
    c->answer.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    c->answer.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                   std::string(trim_ows(line.substr(colon + 1))));
  }
  // Returning the full size tells curl the line was taken; a smaller value would abort the
  // transfer.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::size_t len = size * n;
  // Bytes beyond max_body are dropped but still reported as taken, so an oversize reply does not
  // fail the request. With max_body 10, 8 bytes held and a 5-byte chunk, room is 2 and 2 bytes are
  // appended.
  std::size_t room = c->max_body - std::min(c->max_body, c->answer.body.size());
  c->answer.body.append(data, std::min(len, room));
  return len;
}

}  // namespace

// The first header with a matching name wins when a name repeats.
std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Result<HttpAnswer> http_post_json(const HttpPostRequest& req) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(IoKind::Other, "cannot start an HTTP request");
  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list head, or null on failure; on null the old list stays
    // owned and that line is skipped.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add_header("Content-Type: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");
  for (const auto& [k, v] : req.headers) add_header(k + ": " + v);

  Collect collect;
  collect.max_body = req.max_body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed, redirects are not followed, and proxies are bypassed for
  // every host.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file->c_str());
  // Without NOSIGNAL, libcurl may use signals for timeouts, which it documents as unsafe in
  // multithreaded programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so the body must stay alive until perform returns; req
  // outlives this call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    return fail(rc == CURLE_OPERATION_TIMEDOUT ? IoKind::TimedOut : IoKind::Other, std::move(text));
  }
  // The status belongs to the last answer, the same one whose headers on_header kept.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &collect.answer.status);
  return std::move(collect.answer);
}

}  // namespace brisvane
