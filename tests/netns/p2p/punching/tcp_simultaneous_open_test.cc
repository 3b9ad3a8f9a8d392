// TCP simultaneous open where it is the only way in: inside a namespace
// whose loopback drops every new inbound connection, and through the NAT lab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "p2p/punching/tcp_hole_punch_client.h"
#include "runtime/thread_pool.h"
#include "testing/nat_lab.h"
#include "testing/netns.h"

namespace morvane::p2p {
namespace {

using asio::ip::tcp;
using runtime::CancellationToken;
using test::NatKind;
using test::NatLab;
using test::NatLabNode;
using Socket = TcpHolePunchClient::Socket;

constexpr auto kTestLimit = std::chrono::seconds(60);

int OpenIn(const std::string& ns, const tcp& protocol) {
  int fd = test::RunInNamespace(ns, [&] { return ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

TcpHolePunchClient::SocketFactory OpenSocketsIn(std::string ns) {
  return [ns](const tcp& protocol) {
    Socket socket(runtime::ThreadPool::Instance().Executor());
    socket.assign(protocol, OpenIn(ns, protocol));
    return socket;
  };
}

// The node's own listener on its TCP port, which the outgoing attempts share.
std::unique_ptr<tcp::acceptor> ListenIn(const std::string& ns, const tcp::endpoint& at) {
  auto listener = std::make_unique<tcp::acceptor>(runtime::ThreadPool::Instance().Executor());
  listener->assign(at.protocol(), OpenIn(ns, at.protocol()));
  TcpHolePunchClient::ConfigureReusablePort(*listener);
  listener->bind(at);
  listener->listen();
  return listener;
}

// Each side writes its own id and accepts the connection when the other
// side's id comes back.
TcpHolePunchClient::Validator Hello(std::uint8_t own, std::uint8_t peer) {
  return [own, peer](Socket& socket, CancellationToken) -> asio::awaitable<bool> {
    std::uint8_t byte = own;
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_return byte == peer;
  };
}

struct Side {
  std::string ns;
  tcp::endpoint local;
  std::vector<tcp::endpoint> candidates;
  std::uint8_t id;
  std::uint8_t peer_id;
};

// Both sides punch at once, each from the port of its own listener.
std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> PunchBothWays(const Side& a, const Side& b,
                                                                          std::int32_t timeout_ms) {
  auto listener_a = ListenIn(a.ns, a.local);
  auto listener_b = ListenIn(b.ns, b.local);
  auto run = [timeout_ms](const Side& side) {
    TcpHolePunchClient client(OpenSocketsIn(side.ns));
    return runtime::RunSync(
        client.ConnectAuthenticatedSocketAsync(side.local, side.candidates, timeout_ms, Hello(side.id, side.peer_id)),
        kTestLimit);
  };
  std::unique_ptr<Socket> from_b;
  std::thread other([&] { from_b = run(b); });
  std::unique_ptr<Socket> from_a = run(a);
  other.join();
  return {std::move(from_a), std::move(from_b)};
}

class TcpSimultaneousOpenTest : public test::NetnsTest {};

TEST_F(TcpSimultaneousOpenTest, BothSidesGetTheSameValidatedConnectionOnLoopback) {
  // New inbound connections are dropped, as at a NAT: a connection comes up
  // only by both sides opening it at once.
  test::NetworkNamespace& ns = AddNamespace();
  ns.Exec({"nft", "add table inet fw"});
  ns.Exec({"nft", "add chain inet fw inp { type filter hook input priority filter ; }"});
  ns.Exec({"nft", "add rule inet fw inp tcp flags & (syn | ack) == syn ct state new drop"});
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const tcp::endpoint a(loopback, 41001);
  const tcp::endpoint b(loopback, 41002);
  auto [from_a, from_b] = PunchBothWays({ns.Name(), a, {b}, 1, 2}, {ns.Name(), b, {a}, 2, 1}, 10000);
  ASSERT_NE(from_a, nullptr);
  ASSERT_NE(from_b, nullptr);
  EXPECT_EQ(from_a->local_endpoint(), a);
  EXPECT_EQ(from_a->remote_endpoint(), b);
  EXPECT_EQ(from_b->local_endpoint(), b);
  EXPECT_EQ(from_b->remote_endpoint(), a);
}

class TcpThroughNatTest : public ::testing::Test {
 protected:
  void SetUp() override { MORVANE_SKIP_WITHOUT_NAT_LAB(); }

  // Host A and host B punch towards each other's public address, trying the
  // ports around the one each expects.
  static std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> Punch(const NatLab& lab, int fanout,
                                                                           std::int32_t timeout_ms) {
    const std::uint16_t port_a = 40001;
    const std::uint16_t port_b = 40002;
    auto around = [fanout](asio::ip::address_v4 address, std::uint16_t port) {
      std::vector<tcp::endpoint> candidates = {{address, port}};
      for (int i = 1; i <= fanout; ++i) {
        candidates.emplace_back(address, static_cast<std::uint16_t>(port - i));
        candidates.emplace_back(address, static_cast<std::uint16_t>(port + i));
      }
      return candidates;
    };
    return PunchBothWays(
        {lab.NamespaceOf(NatLabNode::kHostA), {NatLab::kHostA, port_a}, around(NatLab::kRouterBPublic, port_b), 1, 2},
        {lab.NamespaceOf(NatLabNode::kHostB), {NatLab::kHostB, port_b}, around(NatLab::kRouterAPublic, port_a), 2, 1},
        timeout_ms);
  }
};

TEST_F(TcpThroughNatTest, PortPreservingNatsLetSimultaneousOpenThrough) {
  NatLab lab;
  auto [from_a, from_b] = Punch(lab, 2, 20000);
  ASSERT_NE(from_a, nullptr);
  ASSERT_NE(from_b, nullptr);
  // Each side sees the other's router, at the port its host chose.
  EXPECT_EQ(from_a->remote_endpoint(), tcp::endpoint(NatLab::kRouterBPublic, 40002));
  EXPECT_EQ(from_b->remote_endpoint(), tcp::endpoint(NatLab::kRouterAPublic, 40001));
}

TEST_F(TcpThroughNatTest, SymmetricNatsGiveNothingWithinTheTimeLimit) {
  NatLab lab({.SiteA = NatKind::kSymmetric, .SiteB = NatKind::kSymmetric});
  auto [from_a, from_b] = Punch(lab, 2, 1500);
  EXPECT_EQ(from_a, nullptr);
  EXPECT_EQ(from_b, nullptr);
}

}  // namespace
}  // namespace morvane::p2p
