#include "relay/timings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brisvane {

RelayTimings RelayTimings::scaled(double factor) const {
  RelayTimings t = *this;
  auto s = [factor](ms& d) {
    const double v = std::round(static_cast<double>(d.count()) * factor);
    d = ms(std::max<long long>(1, static_cast<long long>(v)));
  };
  for (ms* d : {&t.no_credentials_pause, &t.insecure_address_pause, &t.reconnect_wait, &t.long_wait,
                &t.wait_slice, &t.backoff_unit, &t.attempt_reset, &t.retry_after_cap, &t.retry_after_unit, &t.renew_floor,
                &t.renew_margin, &t.renew_cap, &t.credential_check, &t.keep_alive,
                &t.silence_limit, &t.close_reply_wait, &t.ack_wait, &t.blob_rate_window, &t.delete_timeout,
                &t.blob_deadline_base, &t.blob_deadline_unit})
    s(*d);
  // A scaled acknowledgement wait still leaves a busy machine time to
  // deliver and answer; only the wait for an answer that never comes is
  // shortened.
  t.ack_wait = std::max(t.ack_wait, std::min(ack_wait, ms(10000)));
  // The same for a blob's pace and its removal: a loaded machine must not
  // cut a sound transfer.
  t.blob_rate_window = std::max(t.blob_rate_window, std::min(blob_rate_window, ms(5000)));
  t.delete_timeout = std::max(t.delete_timeout, std::min(delete_timeout, ms(10000)));
  t.blob_deadline_base = std::max(t.blob_deadline_base, std::min(blob_deadline_base, ms(10000)));
  return t;
}

RelayTimings::ms RelayTimings::blob_deadline(std::uint64_t bytes) const {
  constexpr auto kMax = std::numeric_limits<ms::rep>::max();
  const std::uint64_t per = std::max<std::uint64_t>(1, blob_deadline_unit_bytes);
  const std::uint64_t units = bytes / per + (bytes % per != 0);
  const auto unit = static_cast<std::uint64_t>(std::max<ms::rep>(0, blob_deadline_unit.count()));
  const auto base = static_cast<std::uint64_t>(std::max<ms::rep>(0, blob_deadline_base.count()));
  const auto limit = static_cast<std::uint64_t>(kMax);
  if (unit != 0 && units > (limit - base) / unit) return ms(kMax);
  return ms(static_cast<ms::rep>(base + units * unit));
}

}  // namespace brisvane
