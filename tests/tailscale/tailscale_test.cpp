/*
 * Tests for the Tailscale status reader: how parse_tailscale_status picks peer addresses from the
 * tool's JSON, how tailscale_status runs the tool through PATH, and how run_tool_with_deadline
 * enforces its deadline and output cap. The TailscaleRun fixture makes a per-test folder holding a
 * symlink named tailscale to the fake tool, puts that folder first on PATH, and writes kSample
 * beside it. Each test then steers the fake through FAKE_TAILSCALE_* variables, which TearDown
 * unsets while restoring PATH. process_gone checks through /proc that children the tool left
 * behind were killed.
 */
#include "tailscale/tailscale.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Dereferences the parse result without checking it, so it is only for literal addresses that are
// known to be valid.
Ipv4 ip(const char* dotted) { return *parse_ipv4(dotted); }

// Peers are read in the order of their keys.
const char* kSample = R"({
  "Version": "1.60.0",
  "Self": {"UserID": 4242, "TailscaleIPs": ["100.101.1.1"], "Online": true},
  "Peer": {
    "nodekey:a": {"UserID": 4242, "Online": true,
                  "TailscaleIPs": ["100.101.2.2", "fd7a:115c:a1e0::2"]},
    "nodekey:b": {"UserID": 4242, "Online": false, "TailscaleIPs": ["100.101.3.3"]},
    "nodekey:c": {"UserID": 7, "Online": true, "TailscaleIPs": ["100.101.4.4"]},
    "nodekey:d": {"UserID": 4242, "Online": true,
                  "TailscaleIPs": ["100.63.0.1", "100.128.0.1", "192.168.1.9", 5, null,
                                   " 100.101.5.5", "100.127.0.9", "100.64.0.1"]},
    "nodekey:e": {"UserID": 4242, "Online": "true", "TailscaleIPs": ["100.101.6.6"]},
    "nodekey:f": {"UserID": 4242, "Online": true, "TailscaleIPs": "100.101.7.7"},
    "nodekey:g": {"UserID": "4242", "Online": true, "TailscaleIPs": ["100.101.8.8"]},
    "nodekey:h": {"UserID": 4242.0, "Online": true, "TailscaleIPs": ["100.101.9.9"]},
    "nodekey:i": {"Online": true, "TailscaleIPs": ["100.101.10.10"]},
    "nodekey:j": [1, 2]
  }
})";

TEST(TailscaleJson, KeepsOnlineIpv4PeersOfTheSameUser) {
  std::vector<Ipv4> want = {ip("100.101.2.2"), ip("100.127.0.9"), ip("100.64.0.1")};
  EXPECT_EQ(parse_tailscale_status(kSample), want);
}

TEST(TailscaleJson, NothingWithoutAUsableSelfOrPeer) {
  // Wraps a Self object and a Peer map into a status document. The default peer is online with
  // UserID -3, so only Self decides the result.
  auto with_self = [](const std::string& self, const std::string& peer = R"({"p":{"UserID":-3,"Online":true,)"
                                                                        R"("TailscaleIPs":["100.64.1.2"]}})") {
    return R"({"Self":)" + self + R"(,"Peer":)" + peer + "}";
  };
  // The base case works, negative user ids included.
  ASSERT_EQ(parse_tailscale_status(with_self(R"({"UserID":-3})")), std::vector<Ipv4>{ip("100.64.1.2")});
  // Each case must yield nothing. The Self ids here are a float, a string, 2^63 (one past int64),
  // missing, or null. Others have a null or array Peer, no Self, a non-object root, empty or plain
  // text, or text after the JSON.
  const std::string cases[] = {
      with_self(R"({"UserID":-3.0})"),
      with_self(R"({"UserID":"-3"})"),
      with_self(R"({"UserID":9223372036854775808})"),
      with_self(R"({})"),
      with_self("null"),
      with_self(R"({"UserID":-3})", "null"),  // what the tool prints without peers
      with_self(R"({"UserID":-3})", "[]"),
      R"({"Peer":{}})",
      "[]",
      "",
      "Tailscale is stopped.",
      with_self(R"({"UserID":-3})") + " trailing",
  };
  for (const auto& c : cases) EXPECT_TRUE(parse_tailscale_status(c).empty()) << c;
  // 2^63-1 still fits as Self's id. The list is empty only because the peer's id -3 differs from
  // it.
  EXPECT_EQ(parse_tailscale_status(with_self(R"({"UserID":9223372036854775807})")), std::vector<Ipv4>{});
}

TEST(TailscaleJson, IpValue) {
  EXPECT_EQ(tailscale_ip_value(Json("100.100.100.100")), ip("100.100.100.100"));
  EXPECT_FALSE(tailscale_ip_value(Json("fd7a:115c:a1e0::1")).has_value());
  EXPECT_FALSE(tailscale_ip_value(Json("10.0.0.1")).has_value());
  // A number is refused even if it could be read as an address; only strings count.
  EXPECT_FALSE(tailscale_ip_value(Json(1684275457)).has_value());
}

// --- Running the tool ---------------------------------------------------------

class TailscaleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("BRISVANE_TEST_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "BRISVANE_TEST_SOURCE_DIR is not set";
    fake_ = fs::path(src) / "tests/support/fake-tailscale";
    ASSERT_TRUE(fs::exists(fake_)) << fake_;
    // The pid and test name keep concurrent runs apart, and remove_all clears what an earlier
    // crashed run left.
    dir_ = fs::temp_directory_path() / ("bv-tailscale-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(fake_, dir_ / "bin" / "tailscale");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    sample_ = dir_ / "status.json";
    std::ofstream(sample_) << kSample;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Cleared so that one test's settings for the fake never reach the next test.
    for (const char* v : {"FAKE_TAILSCALE_FILE", "FAKE_TAILSCALE_GARBAGE", "FAKE_TAILSCALE_SLEEP",
                          "FAKE_TAILSCALE_ORPHAN", "FAKE_TAILSCALE_PID_FILE"}) {
      ::unsetenv(v);
    }
    fs::remove_all(dir_);
  }

  // Runs the query and returns how long it took.
  milliseconds timed(TailscaleStatus& out, const TailscaleOptions& options = {}) {
    auto start = Clock::now();
    out = tailscale_status(options);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  fs::path fake_, dir_, sample_;
  std::string old_path_;
};

const std::vector<Ipv4> kSampleIps = {ip("100.101.2.2"), ip("100.127.0.9"), ip("100.64.0.1")};

TEST_F(TailscaleRun, ReadsThePrintedStatus) {
  ::setenv("FAKE_TAILSCALE_FILE", sample_.c_str(), 1);
  TailscaleStatus st;
  auto took = timed(st);
  EXPECT_FALSE(st.missing);
  EXPECT_EQ(st.ips, kSampleIps);
  EXPECT_LT(took, milliseconds(3000));
  // A tool that was found is asked again after 60 seconds, whatever it printed.
  EXPECT_EQ(tailscale_retry_after(st), std::chrono::seconds(60));
}

TEST_F(TailscaleRun, GarbageGivesNoAddressesButIsNotMissing) {
  ::setenv("FAKE_TAILSCALE_GARBAGE", "1", 1);
  TailscaleStatus st;
  timed(st);
  EXPECT_FALSE(st.missing);
  EXPECT_TRUE(st.ips.empty());
  EXPECT_EQ(tailscale_retry_after(st), std::chrono::seconds(60));
}

TEST_F(TailscaleRun, MissingToolIsReportedAsMissing) {
  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  TailscaleStatus st;
  timed(st);
  EXPECT_TRUE(st.missing);
  EXPECT_TRUE(st.ips.empty());
  EXPECT_EQ(tailscale_retry_after(st), std::chrono::seconds(600));
}

TEST_F(TailscaleRun, ToolThatCannotRunIsNotMissing) {
  fs::create_directories(dir_ / "noexec");
  std::ofstream(dir_ / "noexec" / "tailscale") << "#!/bin/sh\n";
  fs::permissions(dir_ / "noexec" / "tailscale", fs::perms::owner_read);
  // Read-only without execute permission. Where access still reports the file as executable, the
  // test cannot build the case and skips.
  if (::access((dir_ / "noexec" / "tailscale").c_str(), X_OK) == 0) GTEST_SKIP() << "the file is executable here";
  ::setenv("PATH", (dir_ / "noexec").c_str(), 1);
  TailscaleStatus st;
  timed(st);
  EXPECT_FALSE(st.missing);
  EXPECT_TRUE(st.ips.empty());
}

// The tool hangs after printing: it is cut off at the time limit and what it
// printed is used.
TEST_F(TailscaleRun, SlowToolIsCutOffAndItsOutputUsed) {
  ::setenv("FAKE_TAILSCALE_FILE", sample_.c_str(), 1);
  ::setenv("FAKE_TAILSCALE_SLEEP", "30", 1);
  TailscaleStatus st;
  auto took = timed(st);
  // The bounds expect the default time limit to be about five seconds, with slack for slow
  // machines. The fake's 30-second sleep would otherwise dominate.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(7000));
  EXPECT_FALSE(st.missing);
  EXPECT_EQ(st.ips, kSampleIps);
}

bool process_gone(pid_t pid) {
  // Killed and reaped by its new parent, or at least dead (a zombie).
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself contain ')', so the last one is used. The state
    // letter sits two characters after it, and 'Z' marks a zombie. The loop allows about 100 × 20
    // ms = 2 s.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The tool exits at once but leaves a child that holds the output pipe: the
// query still ends at the time limit, and the child is killed with its group.
TEST_F(TailscaleRun, OrphanHoldingThePipeDoesNotHang) {
  auto pid_file = dir_ / "orphan.pid";
  ::setenv("FAKE_TAILSCALE_FILE", sample_.c_str(), 1);
  ::setenv("FAKE_TAILSCALE_ORPHAN", "30", 1);
  ::setenv("FAKE_TAILSCALE_PID_FILE", pid_file.c_str(), 1);
  TailscaleStatus st;
  auto took = timed(st);
  // The orphan keeps the pipe open, so no end of output arrives. Only the time limit can end the
  // query, and well before the orphan's 30 seconds.
  EXPECT_LT(took, milliseconds(7000));
  EXPECT_EQ(st.ips, kSampleIps);
  pid_t orphan = 0;
  std::ifstream(pid_file) >> orphan;
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(process_gone(orphan)) << "the orphan of the tool still runs";
}

TEST(ToolRun, ShortProgramIsReapedAndNotTimedOut) {
  // Standard output is closed before exit 3, so "abc" is all there is. The later waitpid(-1,
  // WNOHANG) returns -1 only when no child is left unreaped.
  auto run = run_tool_with_deadline("/bin/sh", {"-c", "printf abc; exec 1>&-; exit 3"}, milliseconds(5000));
  EXPECT_EQ(run.start, ToolStart::Ran);
  EXPECT_EQ(run.output, "abc");
  EXPECT_FALSE(run.timed_out);
  // Reaped: no child is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ToolRun, ClosedOutputButStillRunningIsCutOff) {
  auto start = Clock::now();
  // Closing standard output is not enough to end the run. The shell keeps running as sleep, so
  // only the 300 ms deadline stops it, and the process must still be reaped.
  auto run = run_tool_with_deadline("/bin/sh", {"-c", "printf abc; exec 1>&-; exec sleep 30"}, milliseconds(300));
  auto took = Clock::now() - start;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.output, "abc");
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A program that writes without end is stopped at the output cap, long
// before its deadline, and leaves nothing behind: no output kept, no process.
TEST(ToolRun, EndlessWriterIsStoppedAtTheCap) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  auto start = Clock::now();
  // yes never stops writing. The 120-second deadline is far off, so only the 4 MiB cap can end it
  // before the 60-second check below.
  auto run = run_tool_with_deadline("yes", {"endless"}, milliseconds(120'000), kCap);
  auto took = Clock::now() - start;
  EXPECT_EQ(run.start, ToolStart::Ran);
  EXPECT_TRUE(run.too_much_output);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.output.empty());
  // A capacity below the cap shows that the kept output was freed rather than merely cleared.
  EXPECT_LT(run.output.capacity(), kCap);
  EXPECT_LT(took, milliseconds(60'000));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // Exactly at the cap is still fine.
  auto at_cap = run_tool_with_deadline("/bin/sh", {"-c", "head -c 4096 /dev/zero"},
                                       milliseconds(30'000), 4096);
  // 4096 bytes against a cap of 4096 passes; 4097 below is over and yields empty output.
  EXPECT_FALSE(at_cap.too_much_output);
  EXPECT_EQ(at_cap.output.size(), 4096u);
  auto over = run_tool_with_deadline("/bin/sh", {"-c", "head -c 4097 /dev/zero"},
                                     milliseconds(30'000), 4096);
  EXPECT_TRUE(over.too_much_output);
  EXPECT_TRUE(over.output.empty());
}

// A tool whose output is a valid status padded past 16 MiB gives no
// addresses, and its whole process group is gone at once.
TEST_F(TailscaleRun, OutputPastTheCapGivesNoAddresses) {
  auto pid_file = dir_ / "writer.pid";
  fs::remove(dir_ / "bin" / "tailscale");
  // The script starts a background sleep 600, records its pid, and writes kTailscaleOutputCap + 1
  // spaces before the valid sample. It then waits. Spaces keep the JSON valid, so only the cap can
  // make it fail.
  std::ofstream(dir_ / "bin" / "tailscale") << "#!/bin/sh\n"
                                               "sleep 600 & echo $! > '"
                                            << pid_file.string()
                                            << "'\n"
                                               "head -c "
                                            << (kTailscaleOutputCap + 1)
                                            << " /dev/zero | tr '\\000' ' '\n"
                                               "cat '"
                                            << sample_.string()
                                            << "'\n"
                                               "wait\n";
  fs::permissions(dir_ / "bin" / "tailscale", fs::perms::owner_all);
  TailscaleStatus st;
  TailscaleOptions options;
  // Far beyond the checks below, so only the cap can end the run early.
  options.time_limit = milliseconds(120'000);
  auto took = timed(st, options);
  EXPECT_FALSE(st.missing);
  EXPECT_TRUE(st.ips.empty());
  EXPECT_LT(took, milliseconds(60'000));
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The background sleep shares the tool's process group, so it is gone only if the whole group
  // was killed.
  EXPECT_TRUE(process_gone(sleeper)) << "the tool's group was not killed";

  // The same status without the padding is read.
  std::ofstream(dir_ / "bin" / "tailscale", std::ios::trunc)
      << "#!/bin/sh\ncat '" << sample_.string() << "'\n";
  // Opening the existing file with trunc keeps the owner_all mode set above, so the short script
  // still runs under the default options.
  EXPECT_EQ(tailscale_status().ips, kSampleIps);
}

}  // namespace
}  // namespace brisvane
