// A clipboard in memory for the clipboard tests: an owner offers targets with
// bytes; calls can be made to fail, and every call is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"

namespace brisvane::testing {

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

class FakeClipboard final : public ClipboardAccess {
 public:
  using Offers = std::vector<std::pair<std::string, Bytes>>;

  // A new owner offers these targets (in this order); subscribers hear of it.
  void set(Offers offers) {
    std::function<void()> notify;
    {
      std::lock_guard lk(m_);
      offers_ = std::move(offers);
      notify = on_change_;
    }
    if (notify) notify();
  }
  void set_text(std::string_view text) { set({{"UTF8_STRING", bytes_of(text)}}); }

  // The next targets() calls fail with these, one each.
  void fail_targets(std::vector<AccessFailure> kinds) {
    std::lock_guard lk(m_);
    for (auto k : kinds) targets_failures_.push_back(k);
  }
  // Every read of `target` fails with `kind`.
  void fail_reads_of(const std::string& target, AccessFailure kind) {
    std::lock_guard lk(m_);
    read_failures_[target] = kind;
  }
  // Every write fails with `kind` (nothing: writes work).
  void fail_writes(std::optional<AccessFailure> kind) {
    std::lock_guard lk(m_);
    write_failure_ = kind;
  }
  // Runs during each write, before its outcome, with no lock held.
  void on_write(std::function<void()> fn) {
    std::lock_guard lk(m_);
    on_write_ = std::move(fn);
  }

  int targets_calls() const {
    std::lock_guard lk(m_);
    return targets_calls_;
  }
  std::vector<std::string> reads() const {
    std::lock_guard lk(m_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }
  // The bytes of `target` as currently offered.
  std::optional<Bytes> offered(const std::string& target) const {
    std::lock_guard lk(m_);
    for (const auto& [name, data] : offers_) {
      if (name == target) return data;
    }
    return std::nullopt;
  }

  AccessResult<std::vector<std::string>> targets() override {
    std::lock_guard lk(m_);
    ++targets_calls_;
    if (!targets_failures_.empty()) {
      auto kind = targets_failures_.front();
      targets_failures_.pop_front();
      return std::unexpected(AccessError{kind, "fake"});
    }
    std::vector<std::string> names;
    for (const auto& offer : offers_) names.push_back(offer.first);
    return names;
  }

  AccessResult<Bytes> read_target(std::string_view target) override {
    std::lock_guard lk(m_);
    reads_.emplace_back(target);
    if (auto it = read_failures_.find(std::string(target)); it != read_failures_.end()) {
      return std::unexpected(AccessError{it->second, "fake"});
    }
    for (const auto& [name, data] : offers_) {
      if (name == target) return data;
    }
    return std::unexpected(AccessError{AccessFailure::Refused, "not offered"});
  }

  // The exchange that lists the targets and reads the picked one: recorded
  // ("" when nothing was picked), then served as separate calls would be.
  AccessResult<TargetsAndFirst> targets_and_read(const PickTarget& pick) override {
    auto out = ClipboardAccess::targets_and_read(pick);
    if (out) {
      std::lock_guard lk(m_);
      picks_.push_back(out->picked.value_or(""));
    }
    return out;
  }
  std::vector<std::string> picks() const {
    std::lock_guard lk(m_);
    return picks_;
  }

  AccessResult<void> write_text(std::string_view utf8) override {
    return write({{"UTF8_STRING", bytes_of(utf8)}});
  }
  AccessResult<void> write_png(Bytes png) override {
    return write({{"image/png", std::move(png)}});
  }

  void subscribe_owner_change(std::function<void()> on_change) override {
    std::lock_guard lk(m_);
    on_change_ = std::move(on_change);
    subscribed_.notify_all();
  }

  bool wait_subscribed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return subscribed_.wait_for(lk, timeout, [&] { return static_cast<bool>(on_change_); });
  }

 private:
  AccessResult<void> write(Offers offers) {
    std::function<void()> hook;
    {
      std::lock_guard lk(m_);
      ++writes_;
      hook = on_write_;
    }
    if (hook) hook();
    std::optional<AccessFailure> failure;
    {
      std::lock_guard lk(m_);
      failure = write_failure_;
    }
    if (failure) return std::unexpected(AccessError{*failure, "fake"});
    set(std::move(offers));  // our own write is an owner change too
    return {};
  }

  mutable std::mutex m_;
  Offers offers_;
  std::deque<AccessFailure> targets_failures_;
  std::map<std::string, AccessFailure> read_failures_;
  std::optional<AccessFailure> write_failure_;
  std::function<void()> on_write_;
  std::function<void()> on_change_;
  std::condition_variable subscribed_;
  int targets_calls_ = 0;
  std::vector<std::string> reads_;
  std::vector<std::string> picks_;
  int writes_ = 0;
};

}  // namespace brisvane::testing
