#include "p2p/punching/tcp_hole_punch_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"

namespace morvane::p2p::tcp_hole_punch_client_test {
namespace {

using asio::ip::tcp;
using runtime::CancellationToken;
using runtime::RunSync;
using Socket = TcpHolePunchClient::Socket;

constexpr auto kTestLimit = std::chrono::seconds(30);
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A listener on loopback that answers every connection's one-byte hello
// with `answer` and then records how the connection ended.
class HelloServer {
 public:
  explicit HelloServer(std::uint8_t answer)
      : strand_(runtime::ThreadPool::Instance().MakeStrand()),
        acceptor_(std::make_shared<tcp::acceptor>(strand_)),
        answer_(answer) {
    const tcp::endpoint at(kLoopback, 0);
    acceptor_->open(at.protocol());
    TcpHolePunchClient::ConfigureReusablePort(*acceptor_);
    acceptor_->bind(at);
    acceptor_->listen();
    end_point_ = acceptor_->local_endpoint();
    asio::co_spawn(strand_, Serve(acceptor_, answer_, state_), asio::detached);
  }
  // The acceptor is closed on the strand that accepts on it: closing it from
  // the test thread raced with an accept being started there.
  ~HelloServer() {
    std::promise<void> closed;
    asio::post(strand_, [&] {
      asio::error_code ignored;
      acceptor_->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }

  tcp::endpoint EndPoint() const { return end_point_; }
  // How the first connection ended once the client let go of it: true for
  // a reset, false for an orderly close.
  bool WaitFirstEndWasReset() { return RunSync(state_->first_end.WaitAsync(), kTestLimit); }
  int Accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    std::atomic<int> accepted{0};
    runtime::OneShot<bool> first_end;
  };

  static asio::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> acceptor, std::uint8_t answer,
                                     std::shared_ptr<State> state) {
    for (;;) {
      tcp::socket socket(runtime::ThreadPool::Instance().Executor());
      try {
        socket = co_await acceptor->async_accept(asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;
      }
      state->accepted.fetch_add(1);
      asio::co_spawn(acceptor->get_executor(), Answer(std::move(socket), answer, state), asio::detached);
    }
  }

  static asio::awaitable<void> Answer(tcp::socket socket, std::uint8_t answer, std::shared_ptr<State> state) {
    std::uint8_t byte = 0;
    try {
      co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(&answer, 1), asio::use_awaitable);
      co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      state->first_end.TrySetResult(e.code() == asio::error::connection_reset);
    }
  }

  runtime::ThreadPool::StrandType strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint8_t answer_;
  tcp::endpoint end_point_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends a hello and accepts the connection when the answer is `expected`.
TcpHolePunchClient::Validator ExpectAnswer(std::uint8_t expected) {
  return [expected](Socket& socket, CancellationToken) -> asio::awaitable<bool> {
    std::uint8_t byte = 1;
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_return byte == expected;
  };
}

// A loopback port nothing listens on (connections to it are refused).
tcp::endpoint ClosedPort() {
  tcp::acceptor probe(runtime::ThreadPool::Instance().Executor(), tcp::endpoint(kLoopback, 0));
  return probe.local_endpoint();
}

std::unique_ptr<Socket> Connect(TcpHolePunchClient& client, std::optional<tcp::endpoint> local,
                                std::vector<tcp::endpoint> candidates, TcpHolePunchClient::Validator validator,
                                std::int32_t timeout_ms = 5000, CancellationToken cancel = {}) {
  return test::RunWithFreshErrors(
      client.ConnectAuthenticatedSocketAsync(local, candidates, timeout_ms, std::move(validator), cancel), kTestLimit);
}

TEST(TcpHolePunchClientTest, ArgumentsAreCheckedFirst) {
  TcpHolePunchClient client;
  std::vector<tcp::endpoint> candidates = {ClosedPort()};
  try {
    Connect(client, std::nullopt, candidates, nullptr);
    ADD_FAILURE() << "an empty validator was accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "validator");
  }
  try {
    Connect(client, std::nullopt, candidates, ExpectAnswer(7), 99);
    ADD_FAILURE() << "99 ms was accepted";
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "timeoutMs");
  }
  // 100 ms is enough to be refused by a closed port.
  EXPECT_EQ(Connect(client, std::nullopt, candidates, ExpectAnswer(7), 100), nullptr);
  // Without candidates there is nothing to wait for.
  EXPECT_EQ(Connect(client, std::nullopt, {}, ExpectAnswer(7), 100), nullptr);
}

TEST(TcpHolePunchClientTest, ValidatedSocketIsReturnedAndFailedValidationsAreClosed) {
  HelloServer peer(7);
  HelloServer stranger(9);
  HelloServer thrower(5);
  TcpHolePunchClient client;
  auto throwing = [](Socket& socket, CancellationToken token) -> asio::awaitable<bool> {
    co_await ExpectAnswer(5)(socket, token);
    throw std::runtime_error("hello failed");
  };
  // Each alone: only the peer's connection passes.
  std::unique_ptr<Socket> socket = Connect(client, std::nullopt, {peer.EndPoint()}, ExpectAnswer(7));
  ASSERT_NE(socket, nullptr);
  EXPECT_TRUE(socket->is_open());
  EXPECT_EQ(socket->remote_endpoint(), peer.EndPoint());
  EXPECT_EQ(Connect(client, std::nullopt, {stranger.EndPoint()}, ExpectAnswer(7)), nullptr);
  EXPECT_EQ(Connect(client, std::nullopt, {thrower.EndPoint()}, throwing), nullptr);
  // Both refused connections were closed by resetting them.
  EXPECT_TRUE(stranger.WaitFirstEndWasReset());
  EXPECT_TRUE(thrower.WaitFirstEndWasReset());
}

TEST(TcpHolePunchClientTest, FirstValidatedSocketWinsAndTheOthersAreClosed) {
  HelloServer fast(7);
  HelloServer slow(7);
  TcpHolePunchClient client;
  // The slow candidate validates too, but only once the call has stopped
  // waiting for it.
  auto validator = [&](Socket& socket, CancellationToken token) -> asio::awaitable<bool> {
    const bool valid = co_await ExpectAnswer(7)(socket, token);
    if (socket.remote_endpoint() == slow.EndPoint()) {
      runtime::OneShot<void> never;
      try {
        co_await never.WaitAsync(token);
      } catch (const OperationCanceledError&) {
      }
    }
    co_return valid;
  };
  std::unique_ptr<Socket> socket =
      Connect(client, std::nullopt, {slow.EndPoint(), ClosedPort(), fast.EndPoint()}, validator);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->remote_endpoint(), fast.EndPoint());
  EXPECT_TRUE(slow.WaitFirstEndWasReset());
}

TEST(TcpHolePunchClientTest, DuplicatesAreTriedOnceAndCandidatesAreCapped) {
  std::atomic<int> opened{0};
  TcpHolePunchClient client([&](const tcp& protocol) {
    opened.fetch_add(1);
    Socket socket(runtime::ThreadPool::Instance().Executor());
    socket.open(protocol);
    return socket;
  });
  HelloServer peer(7);
  EXPECT_NE(Connect(client, std::nullopt, {peer.EndPoint(), peer.EndPoint(), peer.EndPoint()}, ExpectAnswer(7)),
            nullptr);
  EXPECT_EQ(opened.exchange(0), 1);
  EXPECT_EQ(peer.Accepted(), 1);

  // 600 distinct candidates: the first 512 are tried. Connections to port 1
  // up are refused at once on loopback (unless something listens there,
  // which the validator then refuses).
  std::vector<tcp::endpoint> many;
  for (int i = 0; i < 600; ++i) many.emplace_back(kLoopback, static_cast<std::uint16_t>(61000 + i));
  EXPECT_EQ(Connect(client, std::nullopt, many, ExpectAnswer(200), 3000), nullptr);
  EXPECT_EQ(opened.load(), 512);
}

TEST(TcpHolePunchClientTest, SharesThePortOfItsOwnListenerAndRetriesAtOnce) {
  HelloServer own_listener(3);
  HelloServer peer(7);
  TcpHolePunchClient client;
  const tcp::endpoint local = own_listener.EndPoint();
  // Given up after connecting: closed by a reset, so the same four-tuple
  // is free again at once rather than held in TIME_WAIT.
  EXPECT_EQ(Connect(client, local, {peer.EndPoint()}, ExpectAnswer(8)), nullptr);
  EXPECT_TRUE(peer.WaitFirstEndWasReset());
  std::unique_ptr<Socket> socket = Connect(client, local, {peer.EndPoint()}, ExpectAnswer(7));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->local_endpoint(), local);
}

TEST(TcpHolePunchClientTest, CancellationAndTimeLimitGiveNone) {
  HelloServer peer(7);
  // The call's time limit passes only when the test moves the time.
  test::ManualTimerSource timers;
  TcpHolePunchClient client({}, timers);
  // The validator hangs until the call stops it, and says when it has begun.
  auto validating = std::make_shared<runtime::OneShot<void>>();
  auto hanging = [validating](Socket&, CancellationToken token) -> asio::awaitable<bool> {
    validating->TrySetResult();
    runtime::OneShot<void> never;
    co_await never.WaitAsync(token);
    co_return true;
  };
  const std::vector<tcp::endpoint> candidates = {peer.EndPoint()};
  auto limited =
      test::StartWithFreshErrors(client.ConnectAuthenticatedSocketAsync(std::nullopt, candidates, 200, hanging));
  RunSync(validating->WaitAsync(), kTestLimit);
  timers.Advance(std::chrono::milliseconds(200));
  ASSERT_EQ(limited.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(limited.get(), nullptr);

  // The caller gives up while the connection is being validated.
  runtime::CancellationSource caller;
  auto cancels = [&](Socket& socket, CancellationToken token) -> asio::awaitable<bool> {
    caller.Cancel();
    co_return co_await hanging(socket, token);
  };
  EXPECT_EQ(Connect(client, std::nullopt, {peer.EndPoint()}, cancels, 60000, caller.Token()), nullptr);
}

TEST(TcpHolePunchClientTest, ConnectOneWithoutValidatorCountsAsValid) {
  HelloServer peer(7);
  TcpHolePunchClient client;
  std::unique_ptr<Socket> socket =
      test::RunWithFreshErrors(client.ConnectOneAsync(std::nullopt, peer.EndPoint(), nullptr, {}), kTestLimit);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(RunSync(client.ConnectOneAsync(std::nullopt, ClosedPort(), nullptr, {}), kTestLimit), nullptr);
}

}  // namespace
}  // namespace morvane::p2p::tcp_hole_punch_client_test
