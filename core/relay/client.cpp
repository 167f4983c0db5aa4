#include "relay/client.hpp"

#include <thread>

#include "lib/random.hpp"
#include "paths.hpp"

namespace brisvane {

bool OutQueue::push(Bytes frame) {
  std::lock_guard lk(m_);
  if (closed_) return false;
  frames_.push_back(std::move(frame));
  return true;
}

std::vector<Bytes> OutQueue::take_all() {
  std::lock_guard lk(m_);
  std::vector<Bytes> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return out;
}

void OutQueue::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  frames_.clear();
}

RelayEnv system_relay_env(RelayTimings timings, std::optional<std::filesystem::path> ca_file) {
  RelayEnv env;
  env.clock = system_mono_clock();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.random = [] { return random_u64(); };
  env.wall_ms = [] { return now_ms(); };
  env.http = [](const HttpRequest& r) { return http_request(r); };
  env.open_socket = [](const WebSocketOptions& o) { return open_websocket(o); };
  env.ca_file = std::move(ca_file);
  env.timings = timings;
  return env;
}

bool RelayClient::connected() const { return link_.lock()->has_value(); }

SendResult RelayClient::send(Engine&, const Keys&, const Peer&, Header&, ByteSource&, std::uint64_t,
                             const TransferProgress&) {
  // Transfers through the relay are not built yet: the route is there so
  // that presence and pairing work, and a send says plainly that it failed.
  return std::unexpected(std::string("Sending through Brisvane Remote is not available yet"));
}

std::optional<RelayLink> RelayClient::link() const { return *link_.lock(); }

void RelayClient::set_link(RelayLink link) { *link_.lock() = std::move(link); }

void RelayClient::clear_link() {
  std::optional<RelayLink> old;
  {
    auto l = link_.lock();
    old = std::move(*l);
    l->reset();
  }
  if (old && old->queue) old->queue->close();
}

bool RelayClient::send_binary(const DeviceIdBytes& recipient, ByteSpan sealed) {
  std::shared_ptr<OutQueue> queue;
  {
    auto l = link_.lock();
    if (!l->has_value()) return false;
    queue = (*l)->queue;
  }
  return queue && queue->push(relay_frame(recipient, sealed));
}

}  // namespace brisvane
