// The engine start: ports, stored sockets, the running "udp" thread, and a
// start that cannot bind. Only inside scripts/in-netns: a started engine
// announces itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "proto/hello.hpp"
#include "engine/start.hpp"
#include "engine/state.hpp"
#include "net/tcp.hpp"
#include "paths.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kKey = "ABCD-EFGH-JKLM";

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
  }
  std::shared_ptr<Engine> fresh_engine(TempDir& dir) {
    auto e = engine_new(dir.path(), {});
    EXPECT_TRUE(set_key_blocking(*e, kKey));
    return e;
  }
};

TEST_F(Start, StoresSocketsAndPortAndReceivesHellos) {
  TempDir dir;
  auto engine = fresh_engine(dir);
  ASSERT_TRUE(start_engine(engine, PortChoice{0, 0}).has_value());

  std::uint16_t tcp = *engine->tcp_port.lock();
  EXPECT_NE(tcp, 0);
  // The accept loop is listening on that port.
  ASSERT_TRUE(tcp_connect(*parse_ipv4("127.0.0.1"), tcp, std::chrono::seconds(2)).has_value());
  int udp_fd = engine->udp_socket.lock()->value().get();
  auto udp_port = local_port(udp_fd);
  ASSERT_TRUE(udp_port.has_value());

  // Hellos carry the port actually bound.
  auto built = deserialize_hello(as_bytes(build_hello(*engine, *engine_keys(*engine), kHelloKindHello)));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->port, tcp);

  // The thread "udp" reads its own handle of the socket and pairs the sender.
  auto tx = bind_udp(0);
  ASSERT_TRUE(tx.has_value());
  std::string hello;
  ASSERT_TRUE(serialize_hello(hello_new(derive_keys(kKey), kHelloKindReply, "peer-1", "desk", 4000, now_ms()), hello));
  ASSERT_TRUE(send_datagram(tx->get(), as_bytes(hello), *parse_ipv4("127.0.0.1"), *udp_port));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!find_peer(*engine, "peer-1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto p = find_peer(*engine, "peer-1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ip, "127.0.0.1");
  EXPECT_EQ(p->port, 4000);
}

TEST_F(Start, PortInUseFailsAndLeavesTheEngineAsBuilt) {
  TempDir a_dir, b_dir;
  auto holder = bind_udp(0);
  ASSERT_TRUE(holder.has_value());
  std::uint16_t taken = *local_port(holder->get());
  auto engine = fresh_engine(b_dir);
  auto r = start_engine(engine, PortChoice{taken, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::AddrInUse);
  EXPECT_FALSE(engine->udp_socket.lock()->has_value());
  EXPECT_EQ(*engine->tcp_port.lock(), kDefaultTcpPort);

  // The same with the TCP port taken: the UDP socket is closed again.
  auto tcp_holder = listen_tcp(0);
  ASSERT_TRUE(tcp_holder.has_value());
  std::uint16_t tcp_taken = *local_port(tcp_holder->get());
  auto second = fresh_engine(a_dir);
  auto r2 = start_engine(second, PortChoice{0, tcp_taken});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, IoKind::AddrInUse);
  EXPECT_FALSE(second->udp_socket.lock()->has_value());
}

TEST_F(Start, PortBaseFromTheEnvironment) {
  // UDP N and TCP N + 1, "+" accepted; hellos carry N + 1.
  ::setenv("BRISVANE_PORT_BASE", "+47960", 1);
  TempDir dir;
  auto engine = fresh_engine(dir);
  ASSERT_TRUE(start_engine(engine).has_value());
  EXPECT_EQ(*engine->tcp_port.lock(), 47961);
  EXPECT_EQ(local_port(engine->udp_socket.lock()->value().get()), 47960);
  auto built = deserialize_hello(as_bytes(build_hello(*engine, *engine_keys(*engine), kHelloKindHello)));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->port, 47961);
}

}  // namespace
}  // namespace brisvane
