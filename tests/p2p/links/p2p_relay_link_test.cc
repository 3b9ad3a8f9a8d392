// The relay link: sends through its delegate, delivers copies through its
// bounded queue with back-pressure, drops what it cannot take, and releases
// what is queued at disposal, also when disposal races with a delivery.
#include "p2p/links/p2p_relay_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "quic/memory/byte_array_pool.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "tests/p2p/links/link_test_support.h"

namespace morvane::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::Await;
using test_support::AwaitFailure;
using test_support::Failure;
using test_support::Pattern;
using test_support::ToBytes;

// What the send delegate was given.
struct Sent {
  std::mutex mutex;
  std::vector<Bytes> frames;
  std::vector<P2PTrafficClass> classes;
  bool token_could_cancel = false;
  bool fail = false;
};

P2PRelayLink::SendDelegate Recorder(std::shared_ptr<Sent> sent) {
  return [sent](ByteSpan frame, P2PTrafficClass traffic_class,
                runtime::CancellationToken cancel) -> asio::awaitable<void> {
    std::lock_guard lock(sent->mutex);
    if (sent->fail) throw IoError("control stream gone");
    sent->frames.push_back(ToBytes(frame));
    sent->classes.push_back(traffic_class);
    sent->token_could_cancel = cancel.CanBeCanceled();
    co_return;
  };
}

std::shared_ptr<P2PRelayLink> MakeLink(std::int32_t maximum = 1000, std::int32_t capacity = 8,
                                       std::shared_ptr<Sent> sent = std::make_shared<Sent>()) {
  return P2PRelayLink::Create("relay-stream-0000000000000001", P2PTransportKind::QuicRelay, maximum, capacity,
                              Recorder(std::move(sent)));
}

TEST(P2PRelayLinkTest, KindDecidesReliabilityAndOtherKindsAreRefused) {
  auto stream = MakeLink();
  auto datagram = P2PRelayLink::Create("relay-dgram-1", P2PTransportKind::QuicDatagramRelay, 1168, 4, nullptr);
  EXPECT_TRUE(stream->IsReliable());
  EXPECT_FALSE(datagram->IsReliable());
  EXPECT_EQ(datagram->Id(), "relay-dgram-1");
  EXPECT_EQ(datagram->MaximumPacketSize(), 1168);
  EXPECT_EQ(stream->LocalEndPoint(), std::nullopt);
  EXPECT_EQ(stream->RemoteEndPoint(), std::nullopt);
  EXPECT_TRUE(stream->IsConnected());
  for (P2PTransportKind kind : {P2PTransportKind::Unknown, P2PTransportKind::Quic, P2PTransportKind::TcpDirect}) {
    SCOPED_TRACE(static_cast<int>(kind));
    try {
      P2PRelayLink::Create("x", kind, 1000, 4, nullptr);
      ADD_FAILURE() << "the kind was taken";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "kind");
    }
  }
  EXPECT_THROW(P2PRelayLink::Create("x", P2PTransportKind::QuicRelay, 1000, 0, nullptr), ArgumentOutOfRangeError);
}

TEST(P2PRelayLinkTest, SendHandsTheFrameToTheDelegateAndPassesItsErrorsOn) {
  auto sent = std::make_shared<Sent>();
  auto link = MakeLink(1000, 8, sent);
  runtime::CancellationSource cancel;
  Await(link->SendAsync(Pattern(1000), P2PTrafficClass::Interactive, cancel.Token()));
  {
    std::lock_guard lock(sent->mutex);
    ASSERT_EQ(sent->frames.size(), 1u);
    EXPECT_EQ(sent->frames[0], Pattern(1000));
    EXPECT_EQ(sent->classes[0], P2PTrafficClass::Interactive);
    EXPECT_TRUE(sent->token_could_cancel);
  }
  const Failure oversized = AwaitFailure(link->SendAsync(Pattern(1001), P2PTrafficClass::Normal));
  EXPECT_EQ(oversized.kind, "ArgumentOutOfRange");
  EXPECT_EQ(oversized.param, "packet");
  {
    std::lock_guard lock(sent->mutex);
    sent->fail = true;
  }
  const Failure failed = AwaitFailure(link->SendAsync(Pattern(5), P2PTrafficClass::Normal));
  EXPECT_EQ(failed.kind, "Io");
  EXPECT_EQ(failed.message, "control stream gone");

  Await(link->DisposeAsync());
  EXPECT_EQ(AwaitFailure(link->SendAsync(Pattern(5), P2PTrafficClass::Normal)).kind, "ObjectDisposed");
  std::lock_guard lock(sent->mutex);
  EXPECT_EQ(sent->frames.size(), 1u);
}

TEST(P2PRelayLinkTest, DeliveryCopiesTheFrameAndDropsWhatIsTooLarge) {
  auto link = MakeLink(100);
  Bytes buffer = Pattern(101, 9);
  Await(link->DeliverAsync(buffer));  // one byte too many: dropped, no error
  buffer.resize(100);
  const Bytes original = buffer;
  Await(link->DeliverAsync(buffer));
  // The caller reuses its buffer at once.
  std::fill(buffer.begin(), buffer.end(), 0);
  Await(link->DeliverAsync(ByteSpan()));

  P2PReceiveResult first = Await(link->ReceiveAsync());
  EXPECT_EQ(ToBytes(first.Memory()), original);
  P2PReceiveResult empty = Await(link->ReceiveAsync());
  EXPECT_EQ(empty.Length(), 0);
}

TEST(P2PRelayLinkTest, AFullQueueMakesTheDelivererWaitForTheReader) {
  auto link = MakeLink(1000, 1);
  Await(link->DeliverAsync(Pattern(1, 1)));

  // Back-pressure: the second frame does not fit until the reader takes one.
  const Failure waited = AwaitFailure([](std::shared_ptr<P2PRelayLink> link) -> asio::awaitable<void> {
    runtime::CancellationSource cancel;
    cancel.CancelAfter(50ms);
    co_await link->DeliverAsync(Pattern(2, 2), cancel.Token());
  }(link));
  EXPECT_EQ(waited.kind, "Canceled");

  runtime::TaskGroup deliverer;
  const Bytes third = Pattern(3, 3);
  deliverer.Spawn(link->DeliverAsync(third));
  P2PReceiveResult first = Await(link->ReceiveAsync());
  EXPECT_EQ(ToBytes(first.Memory()), Pattern(1, 1));
  P2PReceiveResult next = Await(link->ReceiveAsync());
  EXPECT_EQ(ToBytes(next.Memory()), third);  // the cancelled frame was not queued
  ASSERT_TRUE(deliverer.Wait(20s));
  EXPECT_EQ(deliverer.FirstException(), nullptr);
}

// Frames above the pool's largest class are plain allocations, counted in
// the pool's statistics when rented and when returned: the difference is
// the number of such buffers alive.
constexpr std::size_t kUnpooledFrame = quic::ByteArrayPool::kMaximumPooledArraySize + 1;

std::int64_t UnpooledBuffersAlive() {
  const auto statistics = quic::ByteArrayPool::Shared().GetStatistics();
  return static_cast<std::int64_t>(statistics.arrays_allocated) - static_cast<std::int64_t>(statistics.arrays_freed);
}

TEST(P2PRelayLinkTest, DisposeReleasesEveryQueuedFrameAndEndsTheLink) {
  const std::int64_t before = UnpooledBuffersAlive();
  auto link = MakeLink(static_cast<std::int32_t>(kUnpooledFrame), 4);
  const Bytes frame(kUnpooledFrame, 0x42);
  for (int i = 0; i < 3; ++i) Await(link->DeliverAsync(frame));
  EXPECT_EQ(UnpooledBuffersAlive() - before, 3);

  Await(link->DisposeAsync());
  EXPECT_EQ(UnpooledBuffersAlive() - before, 0);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(link->Closed().IsCompleted());
  EXPECT_EQ(AwaitFailure(link->ReceiveAsync()).kind, "ChannelClosed");
  // A delivery after disposal is dropped without an error.
  Await(link->DeliverAsync(frame));
  EXPECT_EQ(UnpooledBuffersAlive() - before, 0);
  Await(link->DisposeAsync());
}

// One round: a deliverer fills the one-frame queue and then waits to add a
// second frame, a reader (every other round) takes frames, and a disposal
// runs, all at once on the pool. Each frame leaves by being read, released
// by the disposal, or released by its own refused delivery.
asio::awaitable<void> DeliverTwiceAsync(std::shared_ptr<P2PRelayLink> link, const Bytes& frame,
                                        std::atomic<int>& refused) {
  try {
    co_await link->DeliverAsync(frame);
    co_await link->DeliverAsync(frame);
  } catch (const ChannelClosedError&) {
    refused.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> ReadUntilDisposedAsync(std::shared_ptr<P2PRelayLink> link, std::size_t size) {
  for (;;) {
    try {
      P2PReceiveResult result = co_await link->ReceiveAsync();
      if (static_cast<std::size_t>(result.Length()) != size) throw Error("a frame came out damaged");
    } catch (const ChannelClosedError&) {
      co_return;
    }
  }
}

TEST(P2PRelayLinkTest, DeliveryRacingDisposalNeitherLeaksNorReleasesTwice) {
  constexpr int kRounds = 10000;
  // A size class nothing else here uses. The pool is first given far more
  // arrays of it than the threads can hold in their caches, so that from
  // then on it creates one only if arrays stop coming back: a frame that
  // leaks shows as a new array. (AddressSanitizer reports any use of an
  // array after its return, which a double release would lead to.)
  const Bytes frame(3000, 0x17);
  {
    std::vector<P2POwnedBuffer> warm;
    const std::size_t count = runtime::ThreadPool::Instance().ThreadCount() * 32 + 256;
    for (std::size_t i = 0; i < count; ++i) warm.push_back(P2POwnedBuffer::Rent(3000));
  }
  const std::uint64_t created_before = quic::ByteArrayPool::Shared().GetStatistics().arrays_allocated;
  std::atomic<int> refused{0};
  for (int round = 0; round < kRounds; ++round) {
    auto link = MakeLink(static_cast<std::int32_t>(frame.size()), 1);
    runtime::TaskGroup tasks;
    tasks.Spawn(DeliverTwiceAsync(link, frame, refused));
    if (round % 2 == 0) tasks.Spawn(ReadUntilDisposedAsync(link, frame.size()));
    tasks.Spawn(link->DisposeAsync());
    ASSERT_TRUE(tasks.Wait(20s)) << "round " << round;
    ASSERT_EQ(tasks.FirstException(), nullptr) << "round " << round;
  }
  EXPECT_EQ(quic::ByteArrayPool::Shared().GetStatistics().arrays_allocated - created_before, 0u);
  // The races did happen: some deliveries were waiting when the disposal
  // came and were refused.
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace morvane::p2p
