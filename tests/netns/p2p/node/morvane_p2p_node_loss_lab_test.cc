// Two nodes behind port-preserving NATs whose wan links each lose 1 % of
// the packets, in both directions (nft drops them at the routers; these
// machines have no netem): registration, the relay and the direct path all
// cross the lossy links, and ping and a TCP transfer over the tunnel still
// complete, the transfer byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/bytes.h"
#include "runtime/thread_pool.h"
#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p::node_lab {
namespace {

using asio::ip::tcp;
using test::NatLab;
using test::NatLabNode;

constexpr int kLossPercent = 1;
constexpr std::size_t kTransferBytes = 1024 * 1024;
constexpr auto kTransferLimit = std::chrono::seconds(120);

Bytes Pattern(std::size_t size) {
  std::mt19937 random(19);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

asio::awaitable<Bytes> ReceiveAllAsync(std::shared_ptr<tcp::acceptor> acceptor) {
  tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
  Bytes received;
  std::uint8_t chunk[16384];
  for (;;) {
    std::error_code error;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    received.insert(received.end(), chunk, chunk + n);
    if (error == asio::error::eof) break;
    if (error) throw std::system_error(error);
  }
  co_return received;
}

asio::awaitable<void> ConnectAsync(std::shared_ptr<tcp::socket> socket, tcp::endpoint to) {
  co_await socket->async_connect(to, asio::use_awaitable);
}

asio::awaitable<void> SendAllAsync(std::shared_ptr<tcp::socket> socket, const Bytes& data) {
  co_await asio::async_write(*socket, asio::buffer(data), asio::use_awaitable);
  socket->shutdown(tcp::socket::shutdown_send);
}

TEST(MorvaneP2PNodeLossLabTest, PingAndATransferCrossTheTunnelDespiteLossOnTheWan) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(RequireLabTools());
  NatLab lab({.WanLossPercent = kLossPercent});
  NodePair pair;
  ASSERT_NO_FATAL_FAILURE(StartPair(lab, pair));
  auto& coordinator = pair.coordinator;
  LabNode& a = pair.a;
  LabNode& b = pair.b;

  // A round trip crosses a lossy link four times (relayed) or twice
  // (direct): a few answers may be missing, never most of them.
  EXPECT_GE(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 20), 10);
  EXPECT_GE(PingAnswers(lab, NatLabNode::kHostB, a.virtual_address, 20), 10);

  auto& pool = runtime::ThreadPool::Instance();
  auto acceptor = lab.Run(NatLabNode::kHostB, [&pool] {
    auto listener = std::make_shared<tcp::acceptor>(pool.Executor());
    listener->open(tcp::v4());
    listener->bind({asio::ip::address_v4::any(), 0});
    listener->listen();
    return listener;
  });
  auto socket = lab.Run(NatLabNode::kHostA, [&pool] {
    auto s = std::make_shared<tcp::socket>(pool.Executor());
    s->open(tcp::v4());
    return s;
  });
  const tcp::endpoint to(asio::ip::make_address_v4(b.virtual_address), acceptor->local_endpoint().port());
  // Connected before the receiver starts, so that it never waits for a
  // connection that will not come; it runs on a thread of its own and hands
  // back plain data.
  ASSERT_NO_THROW(runtime::RunSync(ConnectAsync(socket, to), kTransferLimit));
  const Bytes sent = Pattern(kTransferBytes);
  Bytes received;
  std::string receive_error;
  std::thread receiver([&] {
    try {
      received = runtime::RunSync(ReceiveAllAsync(acceptor), kTransferLimit);
    } catch (const std::exception& error) {
      receive_error = error.what();
    }
  });
  std::string send_error;
  try {
    runtime::RunSync(SendAllAsync(socket, sent), kTransferLimit);
  } catch (const std::exception& error) {
    send_error = error.what();
    std::error_code ignored;
    socket->close(ignored);  // the receiver sees the end
  }
  receiver.join();
  EXPECT_EQ(send_error, "");
  EXPECT_EQ(receive_error, "");
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the transfer arrived changed";

  for (LabNode* node : {&a, &b}) EXPECT_EQ(node->process->Stop(), 0) << node->Dump();
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace
}  // namespace morvane::p2p::node_lab
