// Two punchers on real shared UDP endpoints on loopback, beside QUIC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/secret_bytes.h"
#include "p2p/punching/ip2p_punch_datagram_channel.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane::p2p {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;

constexpr std::uint64_t kIdA = 0x1111;
constexpr std::uint64_t kIdB = 0x2222;
constexpr auto kTestLimit = 30s;

std::optional<P2PPunchResult> Get(test::StartedCoroutine<std::optional<P2PPunchResult>>& future) {
  if (future.wait_for(kTestLimit) != std::future_status::ready) throw TimeoutError("the punch did not end");
  return future.get();
}

class HolePuncherLoopbackTest : public ::testing::Test {
 protected:
  HolePuncherLoopbackTest() {
    Bytes secret(32);
    FillRandom(secret);
    keys_ = std::make_shared<quic::PreSharedKeyProvider>(secret);
    endpoint_a_ = test::MakeLoopbackEndpoint(keys_);
    endpoint_b_ = test::MakeLoopbackEndpoint(keys_);
    FillRandom(token_);
    options_.Timeout = 10s;
  }
  ~HolePuncherLoopbackTest() override {
    for (auto& puncher : {puncher_a_, puncher_b_}) {
      if (puncher != nullptr) RunSync(puncher->DisposeAsync(), kTestLimit);
    }
    RunSync(endpoint_a_->DisposeAsync(), kTestLimit);
    RunSync(endpoint_b_->DisposeAsync(), kTestLimit);
  }

  // Towards the other endpoint: its port is the public one, so the bursts
  // also probe the ports around it, where nothing listens.
  P2PPunchCandidate Towards(std::uint64_t peer, const std::shared_ptr<quic::QuicSharedUdpEndpoint>& endpoint) {
    return P2PPunchCandidate{peer, endpoint->LocalEndPoint(), std::nullopt, P2PToken(token_)};
  }

  std::shared_ptr<quic::PreSharedKeyProvider> keys_;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_a_;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_b_;
  Bytes token_ = Bytes(32);
  P2PHolePunchOptions options_;
  std::shared_ptr<P2PHolePuncher> puncher_a_;
  std::shared_ptr<P2PHolePuncher> puncher_b_;
};

TEST_F(HolePuncherLoopbackTest, TwoPunchersFindEachOther) {
  puncher_a_ = P2PHolePuncher::Create(endpoint_a_, kIdA, options_);
  puncher_b_ = P2PHolePuncher::Create(endpoint_b_, kIdB, options_);
  auto a = test::StartWithFreshErrors(puncher_a_->PunchAsync(Towards(kIdB, endpoint_b_)));
  auto b = test::StartWithFreshErrors(puncher_b_->PunchAsync(Towards(kIdA, endpoint_a_)));
  const std::optional<P2PPunchResult> at_a = Get(a);
  const std::optional<P2PPunchResult> at_b = Get(b);
  ASSERT_TRUE(at_a);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_a->PeerId, kIdB);
  EXPECT_EQ(at_a->RemoteEndPoint, endpoint_b_->LocalEndPoint());
  EXPECT_EQ(at_b->PeerId, kIdA);
  EXPECT_EQ(at_b->RemoteEndPoint, endpoint_a_->LocalEndPoint());
  EXPECT_GE(at_a->RoundTripTime, TimeSpan::zero());
}

TEST_F(HolePuncherLoopbackTest, ALateStarterIsAnsweredByTheEarlyOne) {
  // A's time moves only when the test moves it.
  test::ManualTimerSource time_a;
  puncher_a_ = P2PHolePuncher::Create(endpoint_a_, kIdA, options_, time_a);
  puncher_b_ = P2PHolePuncher::Create(endpoint_b_, kIdB, options_);
  auto a = test::StartWithFreshErrors(puncher_a_->PunchAsync(Towards(kIdB, endpoint_b_)));
  // A's first burst has gone once it pauses.
  ASSERT_TRUE(time_a.WaitForDelaysStarted(1)) << "A's attempt never started";
  // A's bursts reach B while B runs no attempt and are dropped; B's first
  // probe then completes A's attempt and B completes on the answer.
  std::uint64_t pauses = 1;
  for (const auto pause : {40ms, 60ms, 90ms}) {
    time_a.Advance(pause);
    ASSERT_TRUE(time_a.WaitForDelaysStarted(++pauses)) << "A did not burst again";
  }
  time_a.Advance(110ms);
  // Loopback delivers within this; B drops what it gets.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(a.wait_for(0s), std::future_status::timeout) << "A was answered while B ran no attempt";
  auto b = test::StartWithFreshErrors(puncher_b_->PunchAsync(Towards(kIdA, endpoint_a_)));
  const std::optional<P2PPunchResult> at_b = Get(b);
  const std::optional<P2PPunchResult> at_a = Get(a);
  ASSERT_TRUE(at_a);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_a->RemoteEndPoint, endpoint_b_->LocalEndPoint());
  EXPECT_EQ(at_b->RemoteEndPoint, endpoint_a_->LocalEndPoint());
  // Counted from A's own start, not from B's probe.
  EXPECT_EQ(at_a->RoundTripTime, 300ms);
}

}  // namespace
}  // namespace morvane::p2p
