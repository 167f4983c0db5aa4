// The progress of each file's send and receive: one transfer id on all of
// its events, and exactly one finished event at its end, however it ends.
// The page shows a transfer until that event comes, and tells transfers of
// one label apart by the id.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "loopback.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

void write_bytes(const fs::path& p, std::size_t size, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  const std::string block(65536, fill);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Every Progress a node's handler was given, the ones it threw on included.
class SeenProgress {
 public:
  void add(const events::Progress& p) {
    std::lock_guard lk(m_);
    all_.push_back(p);
  }
  std::vector<events::Progress> of(const std::string& label) {
    std::lock_guard lk(m_);
    std::vector<events::Progress> out;
    for (const auto& p : all_)
      if (p.label == label) out.push_back(p);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<events::Progress> all_;
};

// Until no receive of `node` runs any more.
bool receives_ended(Node& node) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (node.engine->active_receives.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A progress handler throws once while the file moves: the transfer still
// ends with one finished event, the last of its label, at the full size.
// The exception goes where it went before: out of the send call, or it
// ends the receive, which keeps nothing.
TEST(TransferProgress, AThrowingHandlerStillEndsTheFileWithOneFinishedEvent) {
  enum class Side { Send, Receive };
  struct Row {
    std::string why;
    Side throwing_side;
    std::function<bool(const events::Progress&)> throws_on;
  };
  const Row rows[] = {
      {"send, the start event", Side::Send,
       [](const events::Progress& p) { return !p.finished && p.done == 0; }},
      {"send, an event mid-file", Side::Send,
       [](const events::Progress& p) { return !p.finished && p.done > 0; }},
      {"receive, an event mid-file", Side::Receive,
       [](const events::Progress& p) { return !p.finished && p.done > 0 && p.done < p.total; }},
  };
  const std::uint64_t size = 9 * 1048576 + 3;  // two events due on each side before the end
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Node a("Alpha"), b("Beta");
    pair(a, b);
    write_bytes(a.tmp / "big.bin", size, 'x');
    Node& thrower = row.throwing_side == Side::Send ? a : b;
    SeenProgress seen;
    std::atomic<bool> thrown{false};
    thrower.recorder.set_hook([&](const EngineEvent& e) {
      const auto* p = std::get_if<events::Progress>(&e);
      if (!p) return;
      seen.add(*p);
      if (row.throws_on(*p) && !thrown.exchange(true)) throw std::runtime_error("handler failed");
    });

    std::string label;
    if (row.throwing_side == Side::Send) {
      EXPECT_THROW(send_files_to_peer(*a.engine, {a.tmp / "big.bin"}, b.id()), std::runtime_error);
      label = "Sending big.bin to Beta";
    } else {
      EXPECT_EQ(send_files_to_peer(*a.engine, {a.tmp / "big.bin"}, b.id()).failed_count, 1u);
      ASSERT_TRUE(receives_ended(b));
      label = "Receiving big.bin from Alpha";
      EXPECT_TRUE(fs::is_empty(b.downloads())) << "nothing kept";
    }
    thrower.recorder.set_hook({});
    EXPECT_TRUE(thrown.load());

    const auto progress = seen.of(label);
    EXPECT_GE(progress.size(), 2u);
    if (progress.empty()) continue;
    int finished = 0;
    for (const auto& p : progress) {
      finished += p.finished ? 1 : 0;
      EXPECT_EQ(p.id, progress.front().id);
    }
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(progress.back().finished);
    EXPECT_EQ(progress.back().done, size);
    EXPECT_EQ(progress.back().total, size);
  }
}

// Two files of one name (from two folders) sent at once to one device: the
// sends show the same label, and so do the receives. Each transfer keeps one
// id on all of its events, and no two transfers share one. The two files
// differ in size, which tells the transfers apart here.
TEST(TransferProgress, TransfersOfOneLabelAtOnceCarryTheirOwnIds) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  const std::uint64_t sizes[2] = {9 * 1048576 + 1, 9 * 1048576 + 2};
  const fs::path files[2] = {a.tmp / "one" / "IMG_0001.JPG", a.tmp / "two" / "IMG_0001.JPG"};
  write_bytes(files[0], sizes[0], '1');
  write_bytes(files[1], sizes[1], '2');

  // Each side holds the first event of each transfer until the other
  // transfer has reported too: the two run at once on both sides.
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::uint64_t> arrived;  // totals
    bool met = false;
    void arrive(std::uint64_t total) {
      std::unique_lock lk(m);
      if (!arrived.insert(total).second) return;
      cv.notify_all();
      met = cv.wait_for(lk, 20s, [&] { return arrived.size() == 2; }) || met;
    }
  };
  Meeting sending, receiving;
  SeenProgress sent, received;
  a.recorder.set_hook([&](const EngineEvent& e) {
    if (const auto* p = std::get_if<events::Progress>(&e)) {
      sent.add(*p);
      sending.arrive(p->total);
    }
  });
  b.recorder.set_hook([&](const EngineEvent& e) {
    if (const auto* p = std::get_if<events::Progress>(&e)) {
      received.add(*p);
      receiving.arrive(p->total);
    }
  });

  std::vector<std::jthread> senders;
  std::atomic<unsigned> sent_count{0};
  for (const fs::path& file : files) {
    senders.emplace_back([&, file] {
      sent_count += static_cast<unsigned>(send_files_to_peer(*a.engine, {file}, b.id()).sent_count);
    });
  }
  senders.clear();  // joined
  ASSERT_EQ(sent_count.load(), 2u);
  ASSERT_TRUE(receives_ended(b));
  a.recorder.set_hook({});
  b.recorder.set_hook({});
  EXPECT_TRUE(sending.met) << "the sends ran at once";
  EXPECT_TRUE(receiving.met) << "the receives ran at once";

  for (auto [seen, label] : {std::pair{&sent, "Sending IMG_0001.JPG to Beta"},
                             std::pair{&received, "Receiving IMG_0001.JPG from Alpha"}}) {
    SCOPED_TRACE(label);
    std::map<std::uint64_t, std::set<std::uint64_t>> ids_by_total;
    std::map<std::uint64_t, int> events_by_total;
    for (const auto& p : seen->of(label)) {
      ids_by_total[p.total].insert(p.id);
      ++events_by_total[p.total];
    }
    ASSERT_EQ(ids_by_total.size(), 2u);
    for (std::uint64_t total : sizes) {
      EXPECT_GE(events_by_total[total], 3) << total;
      EXPECT_EQ(ids_by_total[total].size(), 1u) << "one id for every event of one transfer";
    }
    EXPECT_NE(*ids_by_total[sizes[0]].begin(), *ids_by_total[sizes[1]].begin());
  }
}

}  // namespace
}  // namespace brisvane
