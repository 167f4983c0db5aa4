/*
 * Decides how the attempt cycle reads the service's answer to a session request: either a
 * SessionAnswer (token, expiry, size limits) or a SessionFailure that carries the status text and
 * the kind of wait. It also builds the request body and turns timings into durations for renewal,
 * back-off and Retry-After. Further helpers check which relay addresses may be used and derive the
 * WebSocket options from one. JSON numbers are checked for type, sign and range, and the service's
 * size limits are capped, not taken as sent.
 */
#include "relay/session_rules.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "lib/json.hpp"
#include "relay/url.hpp"

namespace brisvane {

std::string relay_text::answered(long status) { return "Brisvane Remote answered " + std::to_string(status) + "."; }

namespace {

// Accepts only a non-empty token of printable ASCII with no spaces (0x21 to 0x7e), since it is
// placed verbatim into a Bearer Authorization header.
bool token_ok(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e;
  });
}

// JSON integers may be stored signed or unsigned; a negative signed value, a float or a non-number
// gives nothing.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> signed_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // An unsigned value above the int64 maximum is refused instead of wrapping to a negative
    // number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // On overflow the true result lies past a bound, above it when b is negative and below it
  // otherwise; for example, max minus -1 gives max.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

std::optional<SessionAnswer> parse_session_answer(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  SessionAnswer out;
  auto token = json->find("token");
  if (token == json->end() || !token->is_string()) return std::nullopt;
  out.token = token->get<std::string>();
  // A missing member, a member of the wrong type or a bad token rejects the whole answer, never
  // only that field.
  if (!token_ok(out.token)) return std::nullopt;
  auto expires = signed_member(*json, "expiresAt");
  if (!expires) return std::nullopt;
  out.expires_at = *expires;
  auto limits = json->find("limits");
  if (limits == json->end() || !limits->is_object()) return std::nullopt;
  auto inline_max = unsigned_member(*limits, "inlineMax");
  auto blob_max = unsigned_member(*limits, "blobMax");
  if (!inline_max || !blob_max) return std::nullopt;
  // Whatever the service claims, the inline and blob limits never exceed the client's own caps.
  out.inline_max = std::min(*inline_max, kInlineMaxCap);
  out.blob_max = std::min(*blob_max, kBlobMaxCap);
  return out;
}

std::string session_request_body(const RelayCredentials& credentials) {
  Json body = Json::object();
  body["deviceId"] = credentials.device_id;
  body["groupSecret"] = credentials.group_secret;
  return dump_json(body);
}

std::expected<SessionAnswer, SessionFailure> session_outcome(const Result<HttpResponse>& answer) {
  if (!answer) {
    // An answer past the size cap did come, but is none the client can use.
    const bool too_large = answer.error().kind == IoKind::InvalidData;
    return std::unexpected(SessionFailure{
        std::string(too_large ? relay_text::kUnexpected : relay_text::kUnreachable), RelayWait::Backoff});
  }
  const HttpResponse& r = *answer;
  // Any status below 400 other than a 200 with a parseable body, redirects included, counts as an
  // unexpected answer with back-off.
  if (r.status < 400) {
    if (r.status == 200)
      if (auto parsed = parse_session_answer(r.body)) return *parsed;
    return std::unexpected(SessionFailure{std::string(relay_text::kUnexpected), RelayWait::Backoff});
  }
  SessionFailure failure;
  std::string code;
  // The error code is read only from a strict JSON object body; otherwise the text just gives the
  // status.
  if (auto json = parse_json_strict(r.body); json && json->is_object()) {
    auto it = json->find("error");
    if (it != json->end() && it->is_string()) code = it->get<std::string>();
  }
  if (code == "device_limit")
    failure.text = relay_text::kDeviceLimit;
  else if (code == "rate_limited")
    failure.text = relay_text::kRateLimited;
  else
    failure.text = relay_text::answered(r.status);
  // These statuses get the long wait; Retry-After is considered only for other statuses.
  if (r.status == 401 || r.status == 402 || r.status == 403 || r.status == 409) {
    failure.wait = RelayWait::Long;
  } else if (auto header = r.header("retry-after"); header && parse_retry_after(*header)) {
    failure.wait = RelayWait::RetryAfter;
    failure.retry_after_s = *parse_retry_after(*header);
  } else {
    failure.wait = RelayWait::Backoff;
  }
  return std::unexpected(std::move(failure));
}

std::chrono::milliseconds renewal_after(std::int64_t expires_at, std::uint64_t now_ms, const RelayTimings& t) {
  const std::int64_t now = now_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(now_ms);
  // Past expiry, left_s is negative, so the floor below applies.
  const std::int64_t left_s = saturating_sub(expires_at, now) / 1000;  // truncated towards zero
  // Whole seconds, then into ms without overflowing.
  const std::int64_t cap_s = std::numeric_limits<std::int64_t>::max() / 1000;
  // Clamped before multiplying so that the conversion to ms cannot overflow.
  const std::int64_t left_ms = std::clamp<std::int64_t>(left_s, -cap_s, cap_s) * 1000;
  // With, say, 90 s left, a 60 s floor and a 30 s margin: max(90000, 60000) - 30000 = 60000 ms,
  // then capped by renew_cap.
  const std::int64_t r = std::min<std::int64_t>(std::max<std::int64_t>(left_ms, t.renew_floor.count()) -
                                                    t.renew_margin.count(),
                                                t.renew_cap.count());
  return std::chrono::milliseconds(r);
}

std::chrono::milliseconds backoff_wait(std::uint64_t factor, std::uint64_t random, const RelayTimings& t) {
  const std::uint64_t base = factor * static_cast<std::uint64_t>(t.backoff_unit.count());
  // Adds a random share of 0 to base, so the wait lies in [base, 2 * base]; for factor 4 and a
  // 1000 ms unit, 4000 to 8000 ms.
  return std::chrono::milliseconds(base + random % (base + 1));
}

// Doubles 1, 2, 4 up to 256; from there min(256, 150) * 2 = 300, which then stays at 300.
std::uint64_t next_backoff_factor(std::uint64_t factor) { return std::min<std::uint64_t>(factor, 150) * 2; }

std::chrono::milliseconds retry_after_wait(std::uint64_t seconds, const RelayTimings& t) {
  const auto unit = static_cast<std::uint64_t>(t.retry_after_unit.count());
  const auto cap = static_cast<std::uint64_t>(t.retry_after_cap.count());
  // Checked by division so seconds * unit cannot overflow; with a 1000 ms unit and a 3600000 ms
  // cap, 3601 s gives the cap and 3600 s gives exactly 3600000 ms.
  if (unit != 0 && seconds > cap / unit) return t.retry_after_cap;
  return std::chrono::milliseconds(seconds * unit);
}

bool relay_address_allowed(std::string_view base) {
  auto url = parse_url(base);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && url->explicit_port && (url->host == "127.0.0.1" || url->host == "localhost");
}

std::optional<WebSocketOptions> relay_socket_options(std::string_view base, std::string token) {
  if (!relay_address_allowed(base)) return std::nullopt;
  // The address check above has already parsed this same text, so the result is used without
  // testing it again.
  auto url = parse_url(base);
  WebSocketOptions out;
  out.tls = url->scheme == "https";
  out.host = url->host;
  out.port = url->port;
  out.explicit_port = url->explicit_port;
  out.target = url->path + "/v1/ws";
  out.token = std::move(token);
  return out;
}

}  // namespace brisvane
