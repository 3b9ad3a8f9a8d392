/*
 * Checks a connected pair of in-memory links that carry whole frames and keep their boundaries,
 * unlike a byte stream. Frames sent on one end wait in a bounded queue until the other end
 * receives them. The tests cover order, timestamps, the size limit and back-pressure, then
 * contrast disposal, which lets the peer drain the queue, with severing, which fails both ends.
 */
#include "testing/p2p/memory_p2p_link.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/run_outcome.h"

namespace morvane::p2p::testing {
namespace {

using runtime::RunSync;
constexpr auto kLimit = std::chrono::seconds(30);

TEST(MemoryP2PLinkTest, CarriesWholeFramesInOrderWithTimestamps) {
  ManualClock clock;
  MemoryP2PLink::Options options;
  options.TimeSource = &clock;
  options.LocalEndPoint = IpEndPoint(asio::ip::make_address("10.0.0.1"), 1);
  options.RemoteEndPoint = IpEndPoint(asio::ip::make_address("10.0.0.2"), 2);
  auto [a, b] = MemoryP2PLink::CreatePair(options);
  // The options describe the first end; the second has the two addresses swapped.
  EXPECT_EQ(b->LocalEndPoint(), options.RemoteEndPoint);
  // The lambda takes its state as parameters, which are kept in the coroutine frame, while
  // captures would live only as long as the closure object.
  RunSync(
      [](std::shared_ptr<MemoryP2PLink> a, std::shared_ptr<MemoryP2PLink> b,
         ManualClock& clock) -> asio::awaitable<void> {
        const std::uint8_t one[] = {1};
        const std::uint8_t two[] = {2, 2};
        co_await a->SendAsync(one, P2PTrafficClass::Bulk);
        // Both frames are received after this step, so the 5 ms gap checked below shows that a
        // frame is stamped when sent, not when received.
        clock.Advance(std::chrono::milliseconds(5));
        co_await a->SendAsync(two, P2PTrafficClass::Interactive);
        P2PReceiveResult first = co_await b->ReceiveAsync();
        P2PReceiveResult second = co_await b->ReceiveAsync();
        EXPECT_EQ(first.Length(), 1);
        EXPECT_EQ(second.Length(), 2);
        EXPECT_EQ(second.Timestamp() - first.Timestamp(), Clock::ToTicks(std::chrono::milliseconds(5)));
        EXPECT_EQ(a->SentFrames(), 2u);
        EXPECT_EQ(a->LastTrafficClass(), P2PTrafficClass::Interactive);
      }(a, b, clock),
      kLimit);
}

TEST(MemoryP2PLinkTest, RefusesOversizedFrames) {
  MemoryP2PLink::Options options;
  options.MaximumPacketSize = 4;
  auto [a, b] = MemoryP2PLink::CreatePair(options);
  const Bytes frame(5);
  EXPECT_TRUE(RunThrows<ArgumentOutOfRangeError>(a->SendAsync(frame, P2PTrafficClass::Normal)));
  // The limit is inclusive: with a maximum of 4, a frame of 5 bytes is refused and one of 4 goes
  // through.
  EXPECT_NO_THROW(RunSync(a->SendAsync(ByteSpan(frame).first(4), P2PTrafficClass::Normal), kLimit));
}

TEST(MemoryP2PLinkTest, DisposalClosesBothEndsAndDrainsThePeer) {
  auto [a, b] = MemoryP2PLink::CreatePair();
  const std::uint8_t frame[] = {7};
  RunSync(a->SendAsync(frame, P2PTrafficClass::Normal), kLimit);
  RunSync(a->DisposeAsync(), kLimit);
  // A second disposal must complete without an error.
  RunSync(a->DisposeAsync(), kLimit);
  EXPECT_FALSE(a->IsConnected());
  EXPECT_FALSE(b->IsConnected());
  EXPECT_TRUE(a->Closed().IsCompleted());
  EXPECT_TRUE(b->Closed().IsCompleted());
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(a->SendAsync(frame, P2PTrafficClass::Normal)));
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(a->ReceiveAsync()));
  EXPECT_EQ(RunSync(b->ReceiveAsync(), kLimit).Length(), 1) << "what was sent is still delivered";
  // Once the queued frame is read, the peer gets an end-of-stream error, not the disposed error
  // that the disposed end itself reports.
  EXPECT_TRUE(RunThrows<EndOfStreamError>(b->ReceiveAsync()));
  EXPECT_TRUE(RunThrows<IoError>(b->SendAsync(frame, P2PTrafficClass::Normal)));
}

TEST(MemoryP2PLinkTest, SeverFailsBothSides) {
  auto [a, b] = MemoryP2PLink::CreatePair();
  // Unlike disposal, this leaves the calling end with an I/O error too.
  a->Sever();
  EXPECT_TRUE(a->Closed().IsCompleted());
  EXPECT_TRUE(b->Closed().IsCompleted());
  EXPECT_TRUE(RunThrows<IoError>(b->ReceiveAsync()));
  EXPECT_TRUE(RunThrows<IoError>(a->ReceiveAsync()));
}

TEST(MemoryP2PLinkTest, FullQueuePushesBackUntilRead) {
  MemoryP2PLink::Options options;
  options.QueueCapacity = 1;
  auto [a, b] = MemoryP2PLink::CreatePair(options);
  RunSync(
      [](std::shared_ptr<MemoryP2PLink> a, std::shared_ptr<MemoryP2PLink> b) -> asio::awaitable<void> {
        const std::uint8_t frame[] = {1};
        co_await a->SendAsync(frame, P2PTrafficClass::Normal);
        runtime::CancellationSource timeout;
        timeout.CancelAfter(std::chrono::milliseconds(50));
        bool cancelled = false;
        try {
          // The first frame fills the one-frame queue, so this send can only end through the 50 ms
          // cancellation. Without back-pressure it would complete and leave the flag false.
          co_await a->SendAsync(frame, P2PTrafficClass::Normal, timeout.Token());
        } catch (const OperationCanceledError&) {
          cancelled = true;
        }
        EXPECT_TRUE(cancelled) << "the second frame waits for room";
        (void)co_await b->ReceiveAsync();
        co_await a->SendAsync(frame, P2PTrafficClass::Normal);
        // Three sends were started but two count: the cancelled one was not queued.
        EXPECT_EQ(a->SentFrames(), 2u);
      }(a, b),
      kLimit);
}

}  // namespace
}  // namespace morvane::p2p::testing
