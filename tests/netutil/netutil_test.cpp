/*
 * Exercises the IPv4 and socket helpers with GoogleTest. It covers parsing and formatting of
 * dotted addresses, the port pair chosen from an optional base string or BRISVANE_PORT_BASE,
 * directed-broadcast and hello-destination lists, and loopback socket behaviour. The pure-function
 * tests are table driven: each row is checked on its own, with its input streamed into the failure
 * message. The socket tests bind port 0 so the kernel picks a free port, read that port back with
 * local_port, and reuse it to provoke the conflict or traffic under test. Descriptors are held in
 * UniqueFd, whose close-on-destroy and move behaviour is checked last.
 */
#include "net/netutil.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace brisvane {
namespace {

// Parses a literal the tests expect to be valid. A failure is recorded as a non-fatal expectation
// naming the text, and a default Ipv4 is returned so the calling test keeps running.
Ipv4 ip(const char* dotted) {
  auto a = parse_ipv4(dotted);
  EXPECT_TRUE(a.has_value()) << dotted;
  return a.value_or(Ipv4{});
}

TEST(Ipv4Text, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"10.1.2.3", 0x0A010203u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"100.64.0.1", 0x64400001u},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..3.4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
      {"fd7a:115c::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_ipv4(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->value, *c.want) << c.text;
      // The round trip holds because every accepted row is already canonical; text with leading
      // zeros is rejected outright, so no normalised form is ever compared.
      EXPECT_EQ(format_ipv4(*got), c.text);
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(Ipv4Text, TailscaleRangeEdges) {
  EXPECT_FALSE(in_tailscale_range(ip("100.63.255.255")));
  EXPECT_TRUE(in_tailscale_range(ip("100.64.0.0")));
  EXPECT_TRUE(in_tailscale_range(ip("100.127.255.255")));
  EXPECT_FALSE(in_tailscale_range(ip("100.128.0.0")));
  EXPECT_FALSE(in_tailscale_range(ip("101.64.0.1")));
  EXPECT_FALSE(in_tailscale_range(ip("10.100.64.1")));
}

TEST(Ipv4Text, SockaddrRoundTrip) {
  // The port is checked through a sockaddr_in copy with ntohs, so make_sockaddr must store it in
  // network byte order.
  sockaddr_storage s = make_sockaddr(ip("10.77.0.2"), 47820);
  EXPECT_EQ(ipv4_of(s), ip("10.77.0.2"));
  sockaddr_in sin;
  std::memcpy(&sin, &s, sizeof sin);
  EXPECT_EQ(ntohs(sin.sin_port), 47820);
  // A zeroed storage marked AF_INET6 has no IPv4 address to extract, so ipv4_of returns no value.
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  EXPECT_FALSE(ipv4_of(v6).has_value());
}

TEST(PortBase, Table) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t udp, tcp;
  };
  // A valid base puts UDP on the base and TCP one above, except that 65535 keeps TCP at 65535
  // instead of wrapping to 0. Values above 65535, overflow, a minus sign, padding, hexadecimal,
  // repeated signs and non-digit bytes all fall back to the default pair 47820/47821. One leading
  // plus and leading zeros are accepted, so "000050000" gives 50000.
  const Case cases[] = {
      {std::nullopt, 47820, 47821},
      {"50000", 50000, 50001},
      {"+50000", 50000, 50001},
      {"0", 0, 1},
      {"65534", 65534, 65535},
      {"65535", 65535, 65535},
      {"65536", 47820, 47821},
      {"70000", 47820, 47821},
      {"99999999999999999999", 47820, 47821},
      {"000050000", 50000, 50001},
      {"", 47820, 47821},
      {"+", 47820, 47821},
      {"-", 47820, 47821},
      {"-0", 47820, 47821},
      {"++5", 47820, 47821},
      {"abc", 47820, 47821},
      {"5000a", 47820, 47821},
      {" 5000", 47820, 47821},
      {"5000 ", 47820, 47821},
      {"0x10", 47820, 47821},
      {"5\xC3\xA9", 47820, 47821},
  };
  for (const auto& c : cases) {
    // An unset row passes nullopt rather than an empty view, so it checks the no-variable path
    // separately from the empty-string row.
    auto got = choose_ports(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(got, (PortChoice{c.udp, c.tcp})) << (c.text ? *c.text : "<unset>");
  }
}

TEST(PortBase, ReadsTheEnvironment) {
  ::setenv("BRISVANE_PORT_BASE", "+40000", 1);
  // The environment is process-wide; the leading plus shows the variable goes through the same
  // parsing as the table above.
  EXPECT_EQ(choose_ports_from_env(), (PortChoice{40000, 40001}));
  ::unsetenv("BRISVANE_PORT_BASE");
  EXPECT_EQ(choose_ports_from_env(), (PortChoice{47820, 47821}));
}

TEST(Broadcasts, DirectedBroadcastTable) {
  const InterfaceAddress in[] = {
      {ip("10.1.2.3"), ip("255.255.0.0")},      // -> 10.1.255.255
      {ip("127.0.0.1"), ip("255.0.0.0")},       // loopback: nothing
      {ip("169.254.7.7"), ip("255.255.0.0")},   // link-local: nothing
      {ip("192.168.1.20"), ip("255.255.255.255")},  // host route: nothing
      {ip("172.16.5.4"), ip("0.0.0.0")},        // no mask: nothing
      {ip("192.168.1.20"), ip("255.255.255.0")},  // -> 192.168.1.255
      {ip("100.101.1.2"), ip("255.192.0.0")},   // -> 100.127.255.255
      {ip("169.253.1.1"), ip("255.255.255.0")},  // just outside link-local
      {ip("10.0.0.5"), ip("255.255.255.254")},  // /31 -> 10.0.0.5
  };
  std::vector<Ipv4> want = {ip("10.1.255.255"), ip("192.168.1.255"), ip("100.127.255.255"), ip("169.253.1.255"),
                            ip("10.0.0.5")};
  EXPECT_EQ(directed_broadcasts(in), want);
  EXPECT_TRUE(directed_broadcasts({}).empty());
}

TEST(Broadcasts, InterfaceListHasLoopback) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list.has_value()) << list.error().text;
  bool lo = false;
  for (const auto& a : *list) {
    if (a.address == ip("127.0.0.1")) {
      lo = true;
      EXPECT_EQ(a.netmask, ip("255.0.0.0"));
    }
  }
  EXPECT_TRUE(lo);
}

TEST(Broadcasts, DestinationsSortedAndUnique) {
  const Ipv4 bc[] = {ip("192.168.1.255"), ip("10.1.255.255")};
  const std::string peers[] = {"10.1.0.7", "", "not an address", "10.1.0.7", "192.168.1.255", "fe80::1",
                               " 10.1.0.8"};
  const Ipv4 extra[] = {ip("100.100.1.1"), ip("10.1.0.7")};
  std::vector<Ipv4> want = {ip("10.1.0.7"), ip("10.1.255.255"), ip("100.100.1.1"), ip("192.168.1.255"),
                            ip("255.255.255.255")};
  EXPECT_EQ(hello_destinations(bc, peers, extra), want);
  EXPECT_EQ(hello_destinations({}, {}, {}), std::vector<Ipv4>{kLimitedBroadcast});
}

// --- Sockets (loopback only; the whole run is in its own namespace) -----------

TEST(Sockets, SecondUdpBindFailsWithAddressInUse) {
  // Port 0 lets the kernel choose. The second bind to the chosen port must fail as AddrInUse with
  // the port number in its message.
  auto a = bind_udp(0);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  auto port = local_port(a->get());
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  auto b = bind_udp(*port);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, IoKind::AddrInUse);
  EXPECT_NE(b.error().text.find(std::to_string(*port)), std::string::npos) << b.error().text;
}

TEST(Sockets, UdpSocketMaySendBroadcasts) {
  auto a = bind_udp(0);
  ASSERT_TRUE(a.has_value());
  // on starts at 0, so a nonzero result can only come from getsockopt, which shows bind_udp
  // enabled SO_BROADCAST.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(a->get(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST(Sockets, TcpListenerRebindsWhileOldConnectionLingers) {
  auto l = listen_tcp(0);
  ASSERT_TRUE(l.has_value()) << l.error().text;
  auto port = local_port(l->get());
  ASSERT_TRUE(port.has_value());
  // A second listener on the same port still fails.
  auto dup = listen_tcp(*port);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, IoKind::AddrInUse);

  // Make a connection and close the server side first, so that it lingers in
  // TIME_WAIT on the listening port.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage to = make_sockaddr(ip("127.0.0.1"), *port);
  // The length passed is that of sockaddr_in, not the whole storage, since make_sockaddr built an
  // IPv4 address.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 0);
  UniqueFd server(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  server.reset();
  char byte;
  // Reading end-of-file before closing the client confirms the server's close completed first.
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  client.reset();
  l->reset();

  // Must succeed while the old connection lingers, even though the duplicate listener above was
  // refused while the first listener was open.
  auto again = listen_tcp(*port);
  EXPECT_TRUE(again.has_value()) << again.error().text;
}

TEST(Sockets, OversizedDatagramIsAnErrorAndTheNextOneArrives) {
  auto rx = bind_udp(0);
  auto tx = bind_udp(0);
  ASSERT_TRUE(rx && tx);
  auto port = local_port(rx->get());
  ASSERT_TRUE(port.has_value());
  // Sends one byte more than the 4096-byte receive buffer, exactly the buffer size, then two
  // bytes, in that order.
  std::vector<std::uint8_t> big(4097, 'x'), exact(4096, 'y'), small = {'h', 'i'};
  ASSERT_TRUE(send_datagram(tx->get(), big, ip("127.0.0.1"), *port).has_value());
  ASSERT_TRUE(send_datagram(tx->get(), exact, ip("127.0.0.1"), *port).has_value());
  ASSERT_TRUE(send_datagram(tx->get(), small, ip("127.0.0.1"), *port).has_value());

  std::vector<std::uint8_t> buf(4096);
  ASSERT_EQ(wait_readable(rx->get(), std::chrono::seconds(2)), Result<bool>(true));
  auto r1 = receive_datagram(rx->get(), buf);
  // The oversized datagram is reported as InvalidData. The reads after it show that it was
  // consumed and does not block the queue.
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().kind, IoKind::InvalidData);

  auto r2 = receive_datagram(rx->get(), buf);
  ASSERT_TRUE(r2.has_value()) << r2.error().text;
  // A datagram that exactly fills the buffer is not treated as truncated.
  EXPECT_EQ(r2->size, 4096u);
  EXPECT_EQ(buf[4095], 'y');

  auto r3 = receive_datagram(rx->get(), buf);
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->size, 2u);
  EXPECT_EQ(ipv4_of(r3->from), ip("127.0.0.1"));
  auto tx_port = local_port(tx->get());
  sockaddr_in sin;
  std::memcpy(&sin, &r3->from, sizeof sin);
  // from carries the sender's port in network byte order, matching the port the sending socket was
  // bound to.
  EXPECT_EQ(ntohs(sin.sin_port), *tx_port);
}

TEST(Sockets, DuplicateReadsTheSameSocket) {
  auto rx = bind_udp(0);
  ASSERT_TRUE(rx.has_value());
  // The duplicate is a distinct descriptor for the same socket. Closing the original leaves the
  // binding alive, so a datagram sent afterwards is read through the copy.
  auto copy = duplicate_fd(rx->get());
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->get(), rx->get());
  auto port = local_port(rx->get());
  rx->reset();  // the duplicate keeps the socket open and bound
  auto tx = bind_udp(0);
  const std::uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE(send_datagram(tx->get(), msg, ip("127.0.0.1"), *port).has_value());
  std::vector<std::uint8_t> buf(16);
  ASSERT_EQ(wait_readable(copy->get(), std::chrono::seconds(2)), Result<bool>(true));
  auto r = receive_datagram(copy->get(), buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 3u);
}

TEST(Sockets, WaitReadableTimesOut) {
  auto rx = bind_udp(0);
  ASSERT_TRUE(rx.has_value());
  // An idle socket yields a successful Result holding false, which keeps a timeout distinct from
  // an error.
  EXPECT_EQ(wait_readable(rx->get(), std::chrono::milliseconds(20)), Result<bool>(false));
}

TEST(Sockets, SocketFdClosesAndMoves) {
  int fds[2];
  // A pipe supplies a descriptor without network setup; only the read end is needed, so the write
  // end is closed at once.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  {
    UniqueFd a(fds[0]);
    // Moving leaves the source invalid and the target holding the same number, so the number is
    // closed once.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
  }
  // After the scope ends, fcntl on the number fails, showing that b's destructor closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace brisvane
