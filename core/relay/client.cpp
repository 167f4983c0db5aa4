/*
 * Holds the shared state of a relay session: the outgoing frame queue that senders push onto and
 * the message loop drains, the current link behind its lock, and the table of sends waiting for
 * acknowledgement, keyed by stream iv. Each waiting send owns an AckSlot, which an
 * acknowledgement, a delivery error notice, re-registering the same iv or the end of the session
 * settles. Slots are always taken out of the locked table before they are completed or closed, so
 * no slot mutex is ever held inside the table lock.
 */
#include "relay/client.hpp"

#include <thread>

#include "lib/random.hpp"
#include "lib/text.hpp"
#include "paths.hpp"

namespace brisvane {

bool OutQueue::push(Bytes frame) {
  std::lock_guard lk(m_);
  // After close, pushes fail, so a sender learns that the session ended instead of queuing frames
  // nobody will write.
  if (closed_) return false;
  frames_.push_back(std::move(frame));
  return true;
}

std::vector<Bytes> OutQueue::take_all() {
  std::lock_guard lk(m_);
  // Taking everything under one lock hands the loop the frames in push order and frees the mutex
  // before any writing.
  std::vector<Bytes> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return out;
}

void OutQueue::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  // Frames queued but never taken are dropped with the session.
  frames_.clear();
}

RelayEnv system_relay_env(RelayTimings timings, std::optional<std::filesystem::path> ca_file) {
  RelayEnv env;
  env.clock = system_mono_clock();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.random = [] { return random_u64(); };
  env.wall_ms = [] { return now_ms(); };
  env.http = [](const HttpRequest& r) { return http_request(r); };
  env.http_stream = [](const HttpRequest& r) { return http_open_stream(r); };
  env.open_socket = [](const WebSocketOptions& o) { return open_websocket(o); };
  env.ca_file = std::move(ca_file);
  env.timings = timings;
  return env;
}

bool RelayClient::connected() const { return link_.lock()->has_value(); }

std::optional<RelayLink> RelayClient::link() const { return *link_.lock(); }

void RelayClient::set_link(RelayLink link) { *link_.lock() = std::move(link); }

void RelayClient::clear_link() {
  // The link is moved out under its lock and its queue closed afterwards, so the link and queue
  // mutexes are never held together.
  std::optional<RelayLink> old;
  {
    auto l = link_.lock();
    old = std::move(*l);
    l->reset();
  }
  if (old && old->queue) old->queue->close();
  // Every waiting send learns at once that the session is gone.
  std::unordered_map<std::string, PendingAck> waiting;
  std::swap(waiting, *pending_acks_.lock());
  for (auto& [iv, entry] : waiting) entry.slot->close();
}

void AckSlot::complete(AckOutcome outcome) {
  std::lock_guard lk(m_);
  // The first of complete or close wins; a later outcome is ignored. If close follows complete,
  // wait still returns the value.
  if (value_ || closed_) return;
  value_ = std::move(outcome);
  cv_.notify_all();
}

void AckSlot::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

AckSlot::Wait AckSlot::wait(std::chrono::milliseconds timeout, AckOutcome& out) {
  std::unique_lock lk(m_);
  // The predicate guards against spurious wakeups, and a value is checked before closed.
  if (!cv_.wait_for(lk, timeout, [&] { return value_.has_value() || closed_; })) return Wait::TimedOut;
  if (value_) {
    out = *value_;
    return Wait::Outcome;
  }
  return Wait::Closed;
}

namespace {

AckOutcome outcome_of_code(std::string_view code) {
  // Offline carries no text; any unknown code falls back to the generic refusal.
  if (code == "offline") return {AckOutcome::Kind::Offline, false, {}};
  if (code == "too_large") return {AckOutcome::Kind::Refused, false, "it is too large for Brisvane Remote"};
  if (code == "quota")
    return {AckOutcome::Kind::Refused, false, "the monthly Brisvane Remote data limit is used up"};
  return {AckOutcome::Kind::Refused, false, "Brisvane Remote refused it"};
}

}  // namespace

std::shared_ptr<AckSlot> RelayClient::register_pending_ack(std::string_view peer_id, const std::string& iv,
                                                           bool inline_send) {
  auto slot = std::make_shared<AckSlot>();
  std::shared_ptr<AckSlot> replaced;
  {
    auto acks = pending_acks_.lock();
    // The old slot is moved out here and closed after the lock, so its waiter sees Closed rather
    // than waiting out its timeout.
    auto& entry = (*acks)[iv];
    replaced = std::move(entry.slot);
    entry = PendingAck{slot, ascii_lower(peer_id), inline_send};
  }
  if (replaced) replaced->close();
  return slot;
}

void RelayClient::forget_pending_ack(const std::string& iv) { pending_acks_.lock()->erase(iv); }

void RelayClient::complete_on_delivery_error(std::string_view to, std::string_view code) {
  const std::string peer = ascii_lower(to);
  std::vector<std::shared_ptr<AckSlot>> slots;
  {
    auto acks = pending_acks_.lock();
    for (auto it = acks->begin(); it != acks->end();) {
      // An error notice names a recipient, not an iv, so every inline send to that peer gets the
      // same outcome.
      if (it->second.inline_send && it->second.peer == peer) {
        slots.push_back(std::move(it->second.slot));
        it = acks->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : slots) slot->complete(outcome_of_code(code));
}

bool RelayClient::complete_ack(const std::string& iv, const DeviceIdBytes& from, bool ok) {
  std::shared_ptr<AckSlot> slot;
  {
    auto acks = pending_acks_.lock();
    auto it = acks->find(iv);
    // An acknowledgement from a device other than the recipient leaves the entry waiting.
    if (it == acks->end() || it->second.peer != uuid_text_of(from)) return false;
    slot = std::move(it->second.slot);
    acks->erase(it);
  }
  slot->complete({AckOutcome::Kind::Acked, ok, {}});
  return true;
}

bool RelayClient::send_binary(const DeviceIdBytes& recipient, ByteSpan sealed) {
  std::shared_ptr<OutQueue> queue;
  {
    // The queue is copied under the link lock and pushed outside it; if the session ends in
    // between, push sees the closed queue and returns false.
    auto l = link_.lock();
    if (!l->has_value()) return false;
    queue = (*l)->queue;
  }
  return queue && queue->push(relay_frame(recipient, sealed));
}

}  // namespace brisvane
