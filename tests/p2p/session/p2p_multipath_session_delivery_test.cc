// Receiving, acknowledgements, in-order delivery, retransmission and give-up,
// keep-alives and link retirement of the multipath session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "p2p/session/p2p_peer_state.h"
#include "testing/quic/pool_watch.h"
#include "tests/p2p/session/session_test_support.h"

namespace morvane::p2p::session_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Bytes PayloadFor(std::uint32_t index, std::size_t size = 8) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(index >> (8 * (i % 4)));
  return payload;
}

std::uint32_t IndexOf(ByteSpan payload) {
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < 4 && i < payload.size(); ++i) index |= static_cast<std::uint32_t>(payload[i]) << (8 * i);
  return index;
}

P2PMessage Message(std::uint64_t sequence) {
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(56 + 8);
  const Bytes payload = PayloadFor(static_cast<std::uint32_t>(sequence));
  std::copy(payload.begin(), payload.end(), buffer.Memory().begin() + 56);
  return P2PMessage(std::move(buffer), 7, 8, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal);
}

// What a delivery turn takes from the ready list.
std::vector<std::uint64_t> Drain(P2PPeerState& peer) {
  std::vector<std::uint64_t> indexes;
  P2PMessage message;
  while (peer.TakeReady(message)) indexes.push_back(IndexOf(message.Payload()));
  return indexes;
}

TEST(P2PPeerStateTest, DeliversInOrderWithinTheWindowAndAcknowledgesDuplicates) {
  P2PPeerState peer(7, 16);
  const auto accept = [&](std::uint64_t sequence, std::int32_t window = 4) {
    return peer.AcceptReliable(Message(sequence), sequence, window);
  };
  // 3, 1, 2 come out as 1, 2, 3; each is acknowledged.
  auto acceptance = accept(3);
  EXPECT_TRUE(acceptance.Acknowledge);
  EXPECT_FALSE(acceptance.Deliver);
  acceptance = accept(1);
  EXPECT_TRUE(acceptance.Acknowledge);
  ASSERT_TRUE(acceptance.Deliver);
  EXPECT_THAT(Drain(peer), ElementsAre(1u));
  ASSERT_TRUE(accept(2).Deliver);
  EXPECT_THAT(Drain(peer), ElementsAre(2u, 3u));
  EXPECT_EQ(peer.NextExpectedSequence(), 4u);

  struct Case {
    const char* name;
    std::uint64_t sequence;
    bool acknowledged;
  };
  // Next is 4 and the window 4 messages wide.
  const Case cases[] = {
      {"already delivered", 2, true}, {"next + W", 8, false},     {"next + W - 1", 7, true},
      {"buffered already", 7, true},  {"far ahead", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acceptance = accept(c.sequence);
    EXPECT_EQ(acceptance.Acknowledge, c.acknowledged);
    EXPECT_FALSE(acceptance.Deliver);
  }
  // 4 releases 4 while its loop delivers; 5 and 6, released meanwhile by
  // other loops, join the same turn behind it, with 7.
  ASSERT_TRUE(accept(4).Deliver);
  P2PMessage first;
  ASSERT_TRUE(peer.TakeReady(first));
  EXPECT_EQ(IndexOf(first.Payload()), 4u);
  EXPECT_FALSE(accept(5).Deliver);
  EXPECT_FALSE(accept(6).Deliver);
  EXPECT_THAT(Drain(peer), ElementsAre(5u, 6u, 7u));
  // Ready messages not yet delivered count against the window.
  ASSERT_TRUE(accept(8, 3).Deliver);
  EXPECT_FALSE(accept(9, 3).Deliver);
  EXPECT_TRUE(accept(11, 3).Acknowledge);
  EXPECT_FALSE(accept(12, 3).Acknowledge) << "two ready and one buffered fill a window of 3";
  peer.AbandonReady();
  EXPECT_FALSE(peer.TakeReady(first));
  // With a window of 1 nothing can wait.
  EXPECT_FALSE(accept(12, 1).Acknowledge);
  EXPECT_TRUE(accept(10, 2).Deliver);
  EXPECT_THAT(Drain(peer), ElementsAre(10u, 11u));
  peer.Dispose();
}

// The bytes a peer can make us hold out of order are bounded; the next
// expected message always passes, and what it releases frees its bytes.
TEST(P2PPeerStateTest, HeldMessagesAreBoundedInBytes) {
  test::PoolWatch pool;
  {
    P2PPeerState peer(7, 16);
    const auto sized = [](std::uint64_t sequence, std::size_t size) {
      P2POwnedBuffer buffer = P2POwnedBuffer::Rent(56 + size);
      const Bytes payload = PayloadFor(static_cast<std::uint32_t>(sequence), size);
      std::copy(payload.begin(), payload.end(), buffer.Memory().begin() + 56);
      return P2PMessage(std::move(buffer), 7, static_cast<std::int32_t>(size), P2PDeliveryMode::Reliable,
                        P2PTrafficClass::Normal);
    };
    constexpr std::size_t kBudget = 1000;
    struct Case {
      const char* name;
      std::uint64_t sequence;
      std::size_t size;
      bool acknowledged;
      std::size_t held_after;
    };
    const Case cases[] = {
        {"out of order, fits", 3, 600, true, 600},
        {"fills the budget exactly", 4, 400, true, 1000},
        {"one byte too many", 5, 1, false, 1000},
        {"a buffered one again: acknowledged, not held twice", 4, 400, true, 1000},
        {"larger than the whole budget, far ahead", 9, 5000, false, 1000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto acceptance = peer.AcceptReliable(sized(c.sequence, c.size), c.sequence, 64, kBudget);
      EXPECT_EQ(acceptance.Acknowledge, c.acknowledged);
      EXPECT_FALSE(acceptance.Deliver);
      EXPECT_EQ(peer.HeldBytes(), c.held_after);
    }
    // The next expected message passes over a full budget.
    ASSERT_TRUE(peer.AcceptReliable(sized(1, 5000), 1, 64, kBudget).Deliver);
    EXPECT_EQ(peer.HeldBytes(), 6000u);
    EXPECT_THAT(Drain(peer), ElementsAre(1u));
    EXPECT_EQ(peer.HeldBytes(), 1000u);
    ASSERT_TRUE(peer.AcceptReliable(sized(2, 10), 2, 64, kBudget).Deliver);
    EXPECT_THAT(Drain(peer), ElementsAre(2u, 3u, 4u));
    EXPECT_EQ(peer.HeldBytes(), 0u);
    // The generation reset and disposal let go of what is held.
    EXPECT_TRUE(peer.AcceptReliable(sized(7, 500), 7, 64, kBudget).Acknowledge);
    {
      std::lock_guard lock(peer.Mutex());
      peer.ResetReceiveLocked();
    }
    EXPECT_EQ(peer.HeldBytes(), 0u);
    EXPECT_TRUE(peer.AcceptReliable(sized(3, 500), 3, 64, kBudget).Acknowledge);
    peer.Dispose();
    EXPECT_EQ(peer.HeldBytes(), 0u);
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST(P2PPendingFrameTest, ReturnsItsBufferOnceAndNeverDuringASend) {
  test::PoolWatch pool;
  const auto rto = std::chrono::milliseconds(20);
  {
    // Acknowledged during the first send: the buffer stays until it ends.
    P2PPendingFrame frame(1, P2POwnedBuffer::Rent(64), 0);
    frame.Acknowledge();
    EXPECT_EQ(pool.Outstanding(), 1u);
    EXPECT_EQ(frame.Memory().size(), 64u);
    frame.CompleteSend(0, rto);
    EXPECT_EQ(pool.Outstanding(), 0u);
    EXPECT_THROW(frame.Memory(), ObjectDisposedError);
    frame.FailAndDispose();
    frame.Acknowledge();
  }
  {
    // Failed during a retransmission: returned when the send ends.
    P2PPendingFrame frame(2, P2POwnedBuffer::Rent(64), 0);
    frame.CompleteSend(0, rto);
    std::int32_t retries = 0;
    EXPECT_EQ(frame.TryBeginRetry(Clock::ToTicks(rto) - 1, 3, retries), P2PPendingFrame::RetryOutcome::NotDue);
    ASSERT_EQ(frame.TryBeginRetry(Clock::ToTicks(rto), 3, retries), P2PPendingFrame::RetryOutcome::Retry);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(frame.TryBeginRetry(Clock::ToTicks(rto) * 10, 3, retries), P2PPendingFrame::RetryOutcome::NotDue)
        << "not due while being sent";
    frame.FailAndDispose();
    EXPECT_EQ(pool.Outstanding(), 1u);
    frame.CompleteSend(0, rto);
    EXPECT_EQ(pool.Outstanding(), 0u);
  }
  {
    // Retries run out; an idle frame returns its buffer at once.
    P2PPendingFrame frame(3, P2POwnedBuffer::Rent(64), 0);
    frame.CompleteSend(0, std::chrono::nanoseconds(0));
    std::int32_t retries = 0;
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(frame.TryBeginRetry(0, 2, retries), P2PPendingFrame::RetryOutcome::Retry);
      frame.CompleteSend(0, std::chrono::nanoseconds(0));
    }
    EXPECT_EQ(frame.TryBeginRetry(0, 2, retries), P2PPendingFrame::RetryOutcome::Exhausted);
    frame.CompleteSend(std::numeric_limits<std::int64_t>::max() - 5, rto);
    EXPECT_EQ(frame.NextRetryTime(), std::numeric_limits<std::int64_t>::max()) << "saturates";
    frame.Acknowledge();
    EXPECT_EQ(pool.Outstanding(), 0u);
  }
  EXPECT_EQ(pool.DoubleReturns(), 0u);
}

TEST(P2PMultipathSessionRetryDelayTest, DoublesUpToTheMaximum) {
  using std::chrono::milliseconds;
  const TimeSpan rto = milliseconds(300), maximum = std::chrono::seconds(3);
  EXPECT_EQ(P2PMultipathSession::ComputeRetryDelay(1, rto, maximum), milliseconds(600));
  EXPECT_EQ(P2PMultipathSession::ComputeRetryDelay(2, rto, maximum), milliseconds(1200));
  EXPECT_EQ(P2PMultipathSession::ComputeRetryDelay(3, rto, maximum), milliseconds(2400));
  EXPECT_EQ(P2PMultipathSession::ComputeRetryDelay(4, rto, maximum), milliseconds(3000));
  EXPECT_EQ(P2PMultipathSession::ComputeRetryDelay(500, milliseconds(20), std::chrono::hours(1)),
            milliseconds(20 * 256));
  EXPECT_EQ(P2PMultipathSession::MaintenancePeriod(rto), milliseconds(150));
  EXPECT_EQ(P2PMultipathSession::MaintenancePeriod(milliseconds(20)), milliseconds(20));
}

// ---------------------------------------------------------------------------
// One session, its peer played by the test.

using P2PMultipathSessionUpkeepTest = SessionFixture;

TEST_F(P2PMultipathSessionUpkeepTest, RetransmitsOnTheFormulasScheduleAndGivesUpOnce) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  CallCounter dropped;
  ScopedSubscription subscription(session_->ReliableFrameDropped, [&](std::uint64_t peer, std::uint64_t sequence) {
    EXPECT_EQ(peer, remote_);
    EXPECT_EQ(sequence, 1u);
    dropped.Add();
  });
  const std::int64_t start = timers_.Now();
  Send(PayloadFor(1), P2PDeliveryMode::Reliable, P2PTrafficClass::Interactive);
  std::vector<std::int64_t> sent_at = {0};
  // RTO 20 ms, at most 160 ms, 4 retries: due at 20, 60 (+40), 140 (+80),
  // 300 (+160); given up at the tick of 460.
  for (int tick = 1; tick <= 24; ++tick) {
    Tick();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::FromTicks(timers_.Now() - start)).count();
    while (DataFrames(*stream).size() > sent_at.size()) sent_at.push_back(elapsed);
    if (elapsed == 440) {
      EXPECT_EQ(dropped.Count(), 0);
    }
  }
  EXPECT_THAT(sent_at, ElementsAre(0, 20, 60, 140, 300));
  EXPECT_EQ(dropped.Count(), 1);
  auto peer = session_->FindPeer(remote_);
  EXPECT_EQ(peer->PendingCount(), 0u);
  EXPECT_EQ(peer->InFlightSlots.CurrentCount(), options_->MaxInFlightPackets);
  // Each copy is the same frame.
  const auto frames = DataFrames(*stream);
  ASSERT_EQ(frames.size(), 5u);
  for (const Bytes& frame : frames) EXPECT_EQ(frame, frames[0]);
}

TEST_F(P2PMultipathSessionUpkeepTest, AnAcknowledgementStopsRetransmissionAndFreesTheSlot) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  Send(PayloadFor(1), P2PDeliveryMode::Reliable);
  Inject(*far, Frame(P2PFrameType::Ack, P2PDeliveryMode::Unreliable, 0, 1));
  Inject(*far, Frame(P2PFrameType::Ack, P2PDeliveryMode::Unreliable, 0, 99));  // unknown: ignored
  // A data frame behind them shows that the loop has read both.
  Inject(*far, Frame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, 0, 0, PayloadFor(5)));
  Await(session_->InboundMessages().ReadAsync()).Dispose();
  auto peer = session_->FindPeer(remote_);
  EXPECT_EQ(peer->PendingCount(), 0u);
  EXPECT_EQ(peer->InFlightSlots.CurrentCount(), options_->MaxInFlightPackets);
  Tick(10);
  EXPECT_EQ(DataFrames(*stream).size(), 1u);
}

TEST_F(P2PMultipathSessionUpkeepTest, ARetransmissionMovesToAnotherLinkWhenTheFirstIsRetired) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  stream->SetAction(LinkSendAction::Drop);
  Send(PayloadFor(1), P2PDeliveryMode::Reliable);
  EXPECT_EQ(stream->SendCalls(), 1u);
  stream->Sever();
  ASSERT_TRUE(Reached(removed_, 1));
  Tick();
  P2PReceiveResult holder;
  const P2PDecodedFrame frame = NextFrame(*far_relay, holder);
  EXPECT_EQ(frame.Type, P2PFrameType::Data);
  EXPECT_EQ(frame.Sequence, 1u);
}

TEST_F(P2PMultipathSessionUpkeepTest, KeepAliveOncePerIdleIntervalAndRetirementAfterTheIdleTime) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  const auto state = StateOf(*stream);
  // Keep-alive 50 ms: none at the ticks of 20 and 40, one at 60.
  Tick(2);
  EXPECT_EQ(stream->SendCalls(), 0u);
  Tick();
  ASSERT_EQ(stream->SendCalls(), 1u);
  P2PReceiveResult holder;
  const P2PDecodedFrame keep_alive = NextFrame(*far, holder);
  EXPECT_EQ(keep_alive.Type, P2PFrameType::KeepAlive);
  EXPECT_EQ(keep_alive.TrafficClass, P2PTrafficClass::Interactive);
  EXPECT_EQ(keep_alive.TargetPeerId, remote_);
  // The keep-alive counts as a send: the next is due 50 ms after it.
  Tick(2);
  EXPECT_EQ(stream->SendCalls(), 1u);
  // Failing keep-alives count failures but do not retire the link ...
  stream->SetAction(LinkSendAction::Fail);
  Tick();
  EXPECT_EQ(stream->SendCalls(), 2u);
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_FALSE(state->Retired.load());
  // ... idleness does: 150 ms after the last successful send (at 60 ms),
  // so at the tick of 220 ms.
  Tick(4);
  EXPECT_EQ(removed_.Count(), 0);
  Tick();
  ASSERT_TRUE(Reached(removed_, 1));
  EXPECT_TRUE(state->Retired.load());
  EXPECT_EQ(stream->Disposals(), 1u);
  Tick(3);
  EXPECT_EQ(removed_.Count(), 1);
  // With its last link gone and nothing pending, the peer has no path.
  EXPECT_EQ(session_->FindPeer(remote_), nullptr);
  try {
    Send(PayloadFor(1));
    ADD_FAILURE();
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(), "目标对端没有已附加路径。");
  }
  auto again = Attach(LinkKind::DirectStream, "again");
  EXPECT_NO_THROW(Send(PayloadFor(1), P2PDeliveryMode::Reliable));
  const P2PDecodedFrame first = NextFrame(*again.second, holder);
  EXPECT_EQ(first.Sequence, 1u) << "a fresh peer state starts again at 1";
}

// A keep-alive that never completes would hold the maintenance of every
// peer; it is bounded by the stall time-out and counted as a failure.
TEST_F(P2PMultipathSessionUpkeepTest, AStalledKeepAliveEndsAtTheStallTimeAndUpkeepGoesOn) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  const auto state = StateOf(*stream);
  stream->QueueActions({LinkSendAction::Block});
  Tick(2);
  const auto started = timers_.DelaysStarted();
  executor_.Advance(timers_, kTick);  // 60 ms: the keep-alive blocks
  EXPECT_LT(timers_.DelaysStarted(), started + 1);
  executor_.Advance(timers_, std::chrono::milliseconds(50));
  ASSERT_GE(timers_.DelaysStarted(), started + 1);
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_FALSE(state->KeepAliveInFlight.load());
  EXPECT_FALSE(state->Retired.load());
}

TEST_F(P2PMultipathSessionUpkeepTest, ACloseFrameRetiresTheLinkWithoutAFailure) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  const auto state = StateOf(*stream);
  Inject(*far, Frame(P2PFrameType::Close, P2PDeliveryMode::Unreliable, 0, 0));
  ASSERT_TRUE(Reached(removed_, 1));
  EXPECT_THAT(RemovedIds(), ElementsAre("direct stream"));
  EXPECT_EQ(state->Failures.load(), 0);
  EXPECT_EQ(session_->LinkCount(), 1);
}

// A member opens a gap in its reliable sequence, sends full-size frames
// behind it and leaves: it is refused past the byte bound, and when its
// last link goes its reorder buffer goes too, and so does its entry.
TEST_F(P2PMultipathSessionUpkeepTest, AGappedPeerThatLeavesPinsNoMemory) {
  test::PoolWatch pool;
  std::shared_ptr<P2PPeerState> state;
  {
    auto [stream, far] = Attach(LinkKind::DirectStream);
    state = session_->FindPeer(remote_);
    ASSERT_NE(state, nullptr);
    constexpr std::size_t kSize = 65536;
    const std::size_t budget = P2PMultipathSession::ReceiveWindowBytes(*options_);
    const std::size_t fit = budget / kSize;
    const Bytes payload = PayloadFor(1, kSize);
    for (std::uint64_t sequence = 2; sequence < 2 + fit + 20; ++sequence) {
      Inject(*far, Frame(P2PFrameType::Data, P2PDeliveryMode::Reliable, sequence, 0, payload));
    }
    // The receive loop takes frames in order: once this arrives, all have.
    Inject(*far, Frame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, 0, 0, PayloadFor(99)));
    EXPECT_EQ(IndexOf(Await(session_->InboundMessages().ReadAsync()).Payload()), 99u);
    EXPECT_EQ(state->HeldBytes(), fit * kSize);
    EXPECT_LE(state->HeldBytes(), budget);
    // Each acknowledgement is one send on the link, and nothing else was sent.
    EXPECT_EQ(stream->SendCalls(), fit) << "what did not fit is left for the sender to send again";
    for (std::size_t i = 0; i < fit; ++i) {
      P2PReceiveResult holder;
      EXPECT_EQ(NextFrame(*far, holder).Type, P2PFrameType::Ack);
    }

    Inject(*far, Frame(P2PFrameType::Close, P2PDeliveryMode::Unreliable, 0, 0));
    ASSERT_TRUE(Reached(removed_, 1));
  }
  EXPECT_EQ(session_->FindPeer(remote_), nullptr);
  EXPECT_EQ(state->HeldBytes(), 0u);
  state.reset();
  EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST_F(P2PMultipathSessionUpkeepTest, ForeignAndMalformedFramesAreCountedAndDoNotRefreshTheLink) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  const auto state = StateOf(*stream);
  const std::int64_t attached = state->LastReceive.load();
  timers_.Advance(std::chrono::milliseconds(5));
  const Bytes payload = PayloadFor(1);
  const auto encode = [&](std::uint64_t session, std::uint64_t source, std::uint64_t target) {
    return P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal, session,
                                 source, target, 0, 0, payload);
  };
  // A good frame first, so the link's last receive time is known.
  Inject(*far, Frame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, 0, 0, PayloadFor(9)));
  P2PMessage message = Await(session_->InboundMessages().ReadAsync());
  EXPECT_EQ(IndexOf(message.Payload()), 9u);
  EXPECT_EQ(message.SourcePeerId(), remote_);
  const std::int64_t received = state->LastReceive.load();
  EXPECT_GT(received, attached);
  timers_.Advance(std::chrono::milliseconds(5));
  Inject(*far, encode(session_->SessionHash() + 1, remote_, session_->LocalPeerId()));
  Inject(*far, encode(session_->SessionHash(), remote_ + 1, session_->LocalPeerId()));
  Inject(*far, encode(session_->SessionHash(), remote_, session_->LocalPeerId() + 1));
  const Bytes garbage(60, 0xee);
  Await(far->Inner().SendAsync(garbage, P2PTrafficClass::Normal));
  // Cut the path: the loop reads what was sent, then ends.
  far->Sever();
  ASSERT_TRUE(Reached(removed_, 1));
  EXPECT_EQ(session_->RejectedFrames(), 4u);
  EXPECT_EQ(state->LastReceive.load(), received);
  EXPECT_EQ(session_->InboundMessages().Count(), 0u);
}

TEST_F(P2PMultipathSessionUpkeepTest, ReliableFramesAreAcknowledgedOnTheirLinkDeliveredInOrderAndOnlyOnce) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  const auto data = [&](std::uint64_t sequence) {
    return Frame(P2PFrameType::Data, P2PDeliveryMode::Reliable, sequence, 0, PayloadFor(sequence));
  };
  Inject(*far_relay, data(3));
  Inject(*far_relay, data(1));
  Inject(*far_relay, data(2));
  std::vector<std::uint64_t> delivered;
  for (int i = 0; i < 3; ++i) delivered.push_back(IndexOf(Await(session_->InboundMessages().ReadAsync()).Payload()));
  EXPECT_THAT(delivered, ElementsAre(1u, 2u, 3u));
  // Repeats on the other link: acknowledged again there, not delivered.
  Inject(*far_stream, data(2));
  Inject(*far_stream, data(1));
  Inject(*far_stream, Frame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, 0, 0, PayloadFor(4)));
  EXPECT_EQ(IndexOf(Await(session_->InboundMessages().ReadAsync()).Payload()), 4u);
  const auto acks_on = [&](ScriptedP2PLink& far, int count) {
    std::vector<std::uint64_t> acks;
    for (int i = 0; i < count; ++i) {
      P2PReceiveResult holder;
      const P2PDecodedFrame ack = NextFrame(far, holder);
      EXPECT_EQ(ack.Type, P2PFrameType::Ack);
      EXPECT_EQ(ack.TrafficClass, P2PTrafficClass::Interactive);
      acks.push_back(ack.Acknowledgement);
    }
    return acks;
  };
  EXPECT_THAT(acks_on(*far_relay, 3), ElementsAre(3u, 1u, 2u));
  EXPECT_THAT(acks_on(*far_stream, 2), ElementsAre(2u, 1u));
  EXPECT_EQ(session_->InboundMessages().Count(), 0u);
}

// ---------------------------------------------------------------------------
// Two sessions.

class SessionPairTest : public ::testing::Test {
 protected:
  // Where the sessions run: on the test executor, or on the pool for a test
  // whose sender and reader are threads of their own.
  enum class RunOn { TestExecutor, Pool };

  void Create(std::shared_ptr<P2PConnectionOptions> a, std::shared_ptr<P2PConnectionOptions> b,
              RunOn run_on = RunOn::TestExecutor) {
    on_pool_ = run_on == RunOn::Pool;
    const asio::any_io_executor executor = on_pool_ ? asio::any_io_executor(runtime::ThreadPool::Instance().Executor())
                                                    : asio::any_io_executor(executor_.Executor());
    const auto delays_before = timers_.DelaysStarted();
    a_ = P2PMultipathSession::Create(std::move(a), timers_, executor);
    b_ = P2PMultipathSession::Create(std::move(b), timers_, executor);
    if (on_pool_) {
      ASSERT_TRUE(timers_.WaitForDelaysStarted(delays_before + 2));
    } else {
      executor_.RunUntilIdle();
      ASSERT_GE(timers_.DelaysStarted(), delays_before + 2);
    }
  }
  void TearDown() override {
    if (a_ != nullptr) Await(a_->DisposeAsync());
    if (b_ != nullptr) Await(b_->DisposeAsync());
  }
  // Runs `work` where the sessions run until it ends; from any thread when
  // they run on the pool.
  template <typename T>
  T Await(asio::awaitable<T> work) {
    if (on_pool_) return session_test::Await(std::move(work));
    return executor_.Run(std::move(work));
  }
  std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> Connect(LinkKind kind,
                                                                                        std::string id = {}) {
    auto ends = ScriptedP2PLink::CreatePair(LinkOptions(kind, timers_, std::move(id)));
    a_->AddLink(b_->LocalPeerId(), ends.first);
    b_->AddLink(a_->LocalPeerId(), ends.second);
    return ends;
  }
  // One maintenance tick of both sessions, which run on the pool.
  bool Tick() {
    const auto started = timers_.DelaysStarted();
    timers_.Advance(kTick);
    return timers_.WaitForDelaysStarted(started + 2);
  }

  // First, so that it goes last: what the sessions leave queued on it is
  // dropped after they and the clock are gone.
  test::TestExecutor executor_;
  test::ManualTimerSource timers_;
  std::shared_ptr<P2PMultipathSession> a_, b_;
  bool on_pool_ = false;
};

TEST_F(SessionPairTest, AFullInboundQueuePushesBackWithoutLosingAnything) {
  auto options_b = ShrunkOptions("group", "node-b");
  options_b->ReceiveQueueCapacity = 1;
  Create(ShrunkOptions("group", "node-a"), options_b);
  Connect(LinkKind::DirectStream);
  constexpr std::uint32_t kCount = 40;
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    Await(a_->SendAsync(b_->LocalPeerId(), PayloadFor(i), P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
  }
  std::vector<std::uint64_t> delivered;
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    delivered.push_back(IndexOf(Await(b_->InboundMessages().ReadAsync()).Payload()));
  }
  std::vector<std::uint64_t> expected(kCount);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_THAT(delivered, ElementsAreArray(expected));
}

// Loss, duplication and reordering on the datagram links, failing sends, a
// link cut and new links attached mid-run: every reliable frame arrives once
// and in order, and every buffer goes back to the pool.
TEST_F(SessionPairTest, SeededLossyRunDeliversEveryReliableFrameOnceInOrder) {
  test::PoolWatch pool;
  auto options_a = ShrunkOptions("group", "node-a");
  auto options_b = ShrunkOptions("group", "node-b");
  for (auto* options : {&options_a, &options_b}) {
    // Retries are counted on virtual time, which the tick loop below moves on
    // faster than starved threads deliver on a loaded machine: a cap would
    // turn load into lost frames. Giving a frame up has tests of its own.
    (*options)->MaximumRetries = 1000;  // the most the options allow
    (*options)->MaxInFlightPackets = 64;
    (*options)->ReceiveWindowPackets = 64;
    (*options)->ReceiveQueueCapacity = 16;
    // No keep-alive or idle retirement during the run.
    (*options)->KeepAliveInterval = std::chrono::hours(1);
    (*options)->LinkIdleTimeout = std::chrono::hours(2);
    // No send here can block, so a stall limit could only fire because the
    // ticks outran a thread that was merely slow. Had that failed a first send
    // on every link, its sequence number would be given up for good and b
    // would wait for it forever. Stalled sends have tests of their own.
    (*options)->SendStallTimeout = std::chrono::hours(1);
  }
  Create(options_a, options_b, RunOn::Pool);
  CallCounter dropped;
  ScopedSubscription subscription(a_->ReliableFrameDropped, [&](std::uint64_t, std::uint64_t) { dropped.Add(); });

  std::uint64_t seed = 20261215;
  std::mt19937_64 random(seed);
  const auto lossy = [&](LinkKind kind, std::string id) {
    auto ends = Connect(kind, std::move(id));
    if (kind == LinkKind::DirectDatagram || kind == LinkKind::DatagramRelay) {
      ends.first->SetRandomFaults(++seed, 0.15, 0.05, 0.1);
      ends.second->SetRandomFaults(++seed, 0.15, 0.05, 0.1);
    }
    return ends;
  };
  // One link that never fails keeps both peers' entries, and with them their
  // sequence numbers: a peer whose last link goes while nothing is pending
  // starts again at 1, which only a generation reset on both sides agrees on.
  auto anchor = Connect(LinkKind::StreamRelay, "anchor");
  auto datagram = lossy(LinkKind::DirectDatagram, "datagram");
  auto datagram_relay = lossy(LinkKind::DatagramRelay, "datagram-relay");
  auto stream = lossy(LinkKind::DirectStream, "stream");
  std::vector<decltype(stream)> links = {datagram, datagram_relay, stream};

  constexpr std::uint32_t kCount = 400;
  std::vector<std::uint32_t> delivered;
  CallCounter deliveries;
  std::atomic<bool> reading_done{false};
  std::thread reader([&] {
    try {
      while (delivered.size() < kCount) {
        P2PMessage message = Await(b_->InboundMessages().ReadAsync());
        delivered.push_back(IndexOf(message.Payload()));
        deliveries.Add();
      }
    } catch (...) {
    }
    reading_done = true;
  });
  std::atomic<bool> sending_done{false};
  std::atomic<bool> sending_failed{false};
  std::string send_failure;  // written by the sender before sending_failed
  std::thread sender([&] {
    try {
      for (std::uint32_t i = 1; i <= kCount; ++i) {
        const Bytes payload = PayloadFor(i, 16 + i % 200);
        for (;;) {
          try {
            Await(a_->SendAsync(b_->LocalPeerId(), payload, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
            break;
          } catch (const ObjectDisposedError&) {
            throw;
          } catch (const InvalidOperationError&) {
            // The peer had no link for a moment; no sequence number was taken.
          }
          std::this_thread::yield();
        }
      }
      sending_done = true;
    } catch (const std::exception& error) {
      // A reliable send that fails has given its sequence number up: b cannot
      // deliver anything after it, so sending again could not keep the order.
      send_failure = error.what();
      sending_failed = true;
    }
  });
  // Virtual time runs only so far ahead of the reader: once
  // kTicksWithoutDelivery ticks in a row delivered nothing, each further tick
  // first waits up to kIdleTickWait of real time for a delivery. Starved
  // threads on a loaded machine then slow the clock down instead of watching
  // back-off and retry counts race past them: giving a frame up takes about
  // 8,000 ticks (1000 retries, at most 160 ms apart), so at least 40 s of real
  // time without a delivery, twice the reader's kRunLimit. A frame that needs
  // retransmitting still gets its ticks, only more slowly.
  constexpr int kTicksWithoutDelivery = 50;
  constexpr auto kIdleTickWait = std::chrono::milliseconds(5);
  int seen = 0;
  int ticks_without_delivery = 0;
  const auto paced_tick = [&] {
    if (ticks_without_delivery >= kTicksWithoutDelivery) deliveries.WaitFor(seen + 1, kIdleTickWait);
    const int now_delivered = deliveries.Count();
    ticks_without_delivery = now_delivered == seen ? ticks_without_delivery + 1 : 0;
    seen = now_delivered;
    return Tick();
  };
  const auto running = [&] { return !reading_done && !sending_failed; };
  int next_id = 0;
  bool ticking = true;
  for (int round = 0; round < 4000 && running() && ticking; ++round) {
    ticking = paced_tick();
    const auto choice = random() % 100;
    if (choice < 3) {
      // Every lossy link may have been cut by now.
      if (!links.empty()) links[random() % links.size()].first->QueueActions({LinkSendAction::Fail});
    } else if (choice < 4 && !links.empty()) {
      // Cut one link; attach a new one in its place.
      const std::size_t victim = random() % links.size();
      links[victim].first->Sever();
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(victim));
    } else if (choice < 6 && links.size() < 4 && a_->LinkCount() < 5) {
      const LinkKind kinds[] = {LinkKind::DirectDatagram, LinkKind::DatagramRelay, LinkKind::DirectStream,
                                LinkKind::DirectTcp, LinkKind::StreamRelay};
      links.push_back(lossy(kinds[random() % 5], "new-" + std::to_string(++next_id)));
    }
  }
  // No more faults: the frames still in flight get through on what is left
  // (the anchor at least), however slowly the threads run.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (running() && ticking && std::chrono::steady_clock::now() < drain_deadline) ticking = paced_tick();
  std::string state;
  if (!reading_done) {
    const auto at_a = a_->FindPeer(b_->LocalPeerId());
    const auto at_b = b_->FindPeer(a_->LocalPeerId());
    state = "; b waits for sequence " + (at_b ? std::to_string(at_b->NextExpectedSequence()) : "-") + ", a has " +
            (at_a ? std::to_string(at_a->PendingCount()) : "-") + " pending";
    // Failed: free the threads before reporting it.
    Await(a_->DisposeAsync());
    Await(b_->DisposeAsync());
  }
  sender.join();
  reader.join();
  ASSERT_TRUE(ticking) << "a maintenance pass did not finish";
  ASSERT_EQ(delivered.size(), kCount) << "frames given up: " << dropped.Count() << state
                                      << (sending_failed ? "; a reliable send failed: " + send_failure : "");
  ASSERT_TRUE(sending_done) << send_failure;
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(delivered[i], i + 1);
  EXPECT_EQ(dropped.Count(), 0);

  Await(a_->DisposeAsync());
  Await(b_->DisposeAsync());
  links.clear();
  anchor = {};
  datagram = {};
  datagram_relay = {};
  stream = {};
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.DoubleReturns(), 0u);
}

}  // namespace
}  // namespace morvane::p2p::session_test
