// The multi-host test bed itself: three hosts on one bridge, datagrams sent
// with the engine's socket helpers, processes in a host, clean teardown.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "net/netutil.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane {
namespace {

using std::chrono::milliseconds;
using testbed::TestBed;

// Each test gets a fresh three-host bed from SetUp, owned by bed_. A skipped or failed SetUp
// leaves bed_ null, and the test body does not run.
class TestBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
    auto bed = TestBed::create(3);
    ASSERT_TRUE(bed.has_value()) << bed.error().text;
    bed_ = std::move(*bed);
  }

  // A UDP socket bound to the discovery port inside `host`.
  UniqueFd discovery_socket(int host) {
    // The bind runs inside the host's namespace through in_host, so the port is taken only in that
    // host.
    auto fd = bed_->in_host(host, [] { return bind_udp(kDiscoveryPort); });
    EXPECT_TRUE(fd.has_value()) << fd.error().text;
    // A failed bind is recorded without stopping the test, and an empty UniqueFd is returned.
    // Callers that need a valid socket then fail on their own checks.
    return fd ? std::move(*fd) : UniqueFd();
  }

  // The payload of the next datagram on `fd` and its sender, or nothing within
  // `timeout`.
  static std::optional<std::pair<std::string, Ipv4>> receive(const UniqueFd& fd, milliseconds timeout) {
    auto ready = wait_readable(fd.get(), timeout);
    // Both an error from wait_readable and a plain time-out (a false value) count as nothing
    // received.
    if (!ready || !*ready) return std::nullopt;
    std::array<std::uint8_t, 4096> buf{};
    auto d = receive_datagram(fd.get(), buf);
    if (!d) return std::nullopt;
    auto from = ipv4_of(d->from);
    if (!from) return std::nullopt;
    // The payload is the first d->size bytes of buf. The sender's address is returned so tests can
    // check that a datagram came from host 1.
    return std::pair{std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size)), *from};
  }

  std::unique_ptr<TestBed> bed_;
};

TEST_F(TestBedTest, HostsSeeTheirOwnNetworkOnly) {
  auto addrs = bed_->in_host(2, [] { return list_interface_addresses(); });
  ASSERT_TRUE(addrs.has_value()) << addrs.error().text;
  std::vector<Ipv4> mine;
  for (const auto& a : *addrs) mine.push_back(a.address);
  // Host 2 must see exactly loopback and its own bed address, in this order. An address from any
  // other host would break the equality.
  EXPECT_EQ(mine, (std::vector<Ipv4>{Ipv4::from_octets(127, 0, 0, 1), TestBed::address(2)}));
  // Of the two addresses, only the bed address yields a directed broadcast: the bed's broadcast.
  EXPECT_EQ(directed_broadcasts(*addrs), std::vector<Ipv4>{TestBed::broadcast()});
}

TEST_F(TestBedTest, BroadcastReachesEveryOtherHost) {
  UniqueFd rx2 = discovery_socket(2);
  UniqueFd rx3 = discovery_socket(3);
  auto tx = bed_->in_host(1, [] { return bind_udp(0); });
  ASSERT_TRUE(tx.has_value()) << tx.error().text;

  // Both the limited broadcast and the bed's directed broadcast are tried. The payload names the
  // target, so a failure shows which one was lost.
  for (Ipv4 to : {kLimitedBroadcast, TestBed::broadcast()}) {
    std::string payload = "to " + format_ipv4(to);
    auto sent = send_datagram(tx->get(), as_bytes(payload), to, kDiscoveryPort);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    for (const UniqueFd* rx : {&rx2, &rx3}) {
      auto got = receive(*rx, milliseconds(2000));
      ASSERT_TRUE(got.has_value()) << payload;
      EXPECT_EQ(got->first, payload);
      EXPECT_EQ(got->second, TestBed::address(1));
    }
  }
}

TEST_F(TestBedTest, UnicastReachesOnlyItsTarget) {
  UniqueFd rx2 = discovery_socket(2);
  UniqueFd rx3 = discovery_socket(3);
  auto tx = bed_->in_host(1, [] { return bind_udp(0); });
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(send_datagram(tx->get(), as_bytes("just you"), TestBed::address(3), kDiscoveryPort).has_value());
  auto got = receive(rx3, milliseconds(2000));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "just you");
  // The short wait on rx2 comes only after rx3 has already received the datagram, so a stray copy
  // to host 2 would have arrived by then.
  EXPECT_FALSE(receive(rx2, milliseconds(300)).has_value());
}

TEST_F(TestBedTest, EachHostHasItsOwnPorts) {
  // The same port is free in every host, as on separate machines.
  UniqueFd a = discovery_socket(1);
  UniqueFd b = discovery_socket(2);
  EXPECT_TRUE(a && b);
  // A second bind of the same port in host 1 must fail with AddrInUse, while the bind in host 2
  // above succeeded.
  auto second = bed_->in_host(1, [] { return bind_udp(kDiscoveryPort); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
}

TEST_F(TestBedTest, ProcessInAHostTalksThroughPipes) {
  // The script prints eth0's address, then the environment value, then waits on stdin. The reads
  // and the write below must come in that order.
  auto p = bed_->start(2, {"sh", "-c", "ip -4 -o addr show dev eth0; echo \"$GREETING\"; read line; echo \"got $line\""},
                       {{"GREETING", "hi there"}});
  ASSERT_TRUE(p.has_value()) << p.error().text;
  auto addr = (*p)->read_line(milliseconds(5000));
  ASSERT_TRUE(addr.has_value());
  EXPECT_NE(addr->find("10.77.0.2/24"), std::string::npos) << *addr;
  EXPECT_EQ((*p)->read_line(milliseconds(5000)), "hi there");
  // The third line only comes after this write, because the shell blocks in read until then.
  ASSERT_TRUE((*p)->write_line("ping"));
  EXPECT_EQ((*p)->read_line(milliseconds(5000)), "got ping");
  EXPECT_EQ((*p)->wait_exit(milliseconds(5000)), 0);
}

TEST_F(TestBedTest, TeardownStopsProcessesAndRemovesEveryNamespace) {
  auto p = bed_->start(1, {"sleep", "60"});
  ASSERT_TRUE(p.has_value());
  pid_t pid = (*p)->pid();
  std::string prefix = bed_->prefix();
  EXPECT_EQ(testbed::namespaces_with_prefix(prefix).size(), 4u);  // three hosts and the switch
  ASSERT_TRUE(bed_->teardown().has_value());
  EXPECT_TRUE(testbed::namespaces_with_prefix(prefix).empty());
  // Signal 0 only checks that the process exists, so a nonzero result means it is gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the process still runs";
  bed_.reset();
}

TEST(TestBedScript, RunsACommandInEveryHostAndCleansUpOnFailure) {
  if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
  std::string script = testbed::script_path().string();
  auto before = testbed::namespaces_with_prefix("bvtest-run");
  auto ok = testbed::run_command(
      {script, "run", "2", "sh", "-c", "ip -4 -o addr show dev eth0 | grep -q \"$TESTBED_ADDR/24\""});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 0);
  // Host 1 exits with 5 and host 2 would exit with 6. Expecting 5 means the script reports host
  // 1's status, and the namespace check below shows the failing run still removed its namespaces.
  auto bad = testbed::run_command({script, "run", "2", "sh", "-c", "exit $((TESTBED_HOST + 4))"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, 5);
  EXPECT_EQ(testbed::namespaces_with_prefix("bvtest-run"), before);
}

}  // namespace
}  // namespace brisvane
