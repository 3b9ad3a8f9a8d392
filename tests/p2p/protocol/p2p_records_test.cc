// The pooled receive records and the traversal event.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "p2p/protocol/p2p_message.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "p2p/protocol/p2p_receive_result.h"
#include "p2p/protocol/p2p_traversal_event.h"
#include "quic/memory/pooled_segment.h"
#include "quic/memory/quic_datagram.h"

namespace morvane::p2p {
namespace {

// A rental of length 0 is still backed by a real array, so its data pointer is not null. Length is
// what was asked for, while Capacity is the size of the array behind it.
TEST(P2POwnedBufferTest, RentZeroStillHoldsAnArray) {
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(0);
  EXPECT_TRUE(buffer.Memory().empty());
  EXPECT_GE(buffer.Capacity(), 1u);
  EXPECT_FALSE(buffer.IsDisposed());
  EXPECT_NE(buffer.Memory().data(), nullptr);
}

TEST(P2POwnedBufferTest, NegativeLengthIsRefused) {
  try {
    (void)P2POwnedBuffer::Rent(-1);
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "length");
  }
}

TEST(P2POwnedBufferTest, CopyFromAndDisposal) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  P2POwnedBuffer buffer = P2POwnedBuffer::CopyFrom(bytes);
  ASSERT_EQ(buffer.Length(), 5);
  EXPECT_TRUE(std::equal(buffer.Memory().begin(), buffer.Memory().end(), bytes));
  // After disposal the two size queries answer 0, whereas Memory throws and names the object, so
  // no caller can get at an array that is back in the pool.
  buffer.Dispose();
  EXPECT_EQ(buffer.Length(), 0);
  EXPECT_EQ(buffer.Capacity(), 0u);
  try {
    (void)buffer.Memory();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "P2POwnedBuffer");
  }
}

// An array returned twice would sit in the pool twice and be handed to two
// renters at once; the pool's per-thread cache gives back the most recent
// return first, so two later rentals would share one array.
TEST(P2POwnedBufferTest, DisposingTwiceReturnsTheArrayOnce) {
  for (int round = 0; round < 4; ++round) {
    P2POwnedBuffer buffer = P2POwnedBuffer::Rent(100);
    buffer.Dispose();
    buffer.Dispose();
    // Both rentals are alive when their pointers are compared, so the second Dispose must have
    // done nothing for them to differ.
    P2POwnedBuffer first = P2POwnedBuffer::Rent(100);
    P2POwnedBuffer second = P2POwnedBuffer::Rent(100);
    EXPECT_NE(first.Memory().data(), second.Memory().data());
  }
}

// The pool hands a thread's most recent return out first, so the next
// rental of the same size shows what a disposal left in the array.
TEST(P2POwnedBufferTest, DisposeClearedWipesWhatTheArrayHeld) {
  // The pass without clearing is the control: it must find all 48 bytes of 0xAB, which proves that
  // the next rental really exposes old contents. Only then does a count of 0 in the other pass
  // mean that the bytes were wiped.
  for (bool cleared : {false, true}) {
    SCOPED_TRACE(cleared);
    P2POwnedBuffer secret = P2POwnedBuffer::Rent(48);
    std::fill(secret.Memory().begin(), secret.Memory().end(), 0xAB);
    // Taken before disposal, because Memory throws afterwards. The pointer is only compared, not
    // read through.
    const std::uint8_t* array = secret.Memory().data();
    if (cleared) {
      secret.DisposeCleared();
    } else {
      secret.Dispose();
    }
    P2POwnedBuffer next = P2POwnedBuffer::Rent(48);
    // If the pool gave out a different array, the count below would say nothing about the
    // disposal, so the test stops here.
    ASSERT_EQ(next.Memory().data(), array);
    EXPECT_EQ(std::count(next.Memory().begin(), next.Memory().end(), 0xAB), cleared ? 0 : 48);
  }
}

TEST(P2POwnedBufferTest, ConcurrentDisposalActsOnce) {
  for (int round = 0; round < 200; ++round) {
    P2POwnedBuffer buffer = P2POwnedBuffer::Rent(64);
    // Starting a thread takes far longer than a disposal, so without this gate the three calls
    // would tend to run one after another. A race shows only by chance, hence the 200 rounds.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        buffer.Dispose();
      });
    }
    go = true;
    // The threads hold buffer and go by reference, so they must finish before the round ends and
    // both are destroyed. Joining also ensures that the disposals are over before the new rentals.
    for (auto& t : threads) t.join();
    P2POwnedBuffer a = P2POwnedBuffer::Rent(64);
    P2POwnedBuffer b = P2POwnedBuffer::Rent(64);
    ASSERT_NE(a.Memory().data(), b.Memory().data());
  }
}

TEST(P2POwnedBufferTest, MoveLeavesTheSourceEmpty) {
  P2POwnedBuffer a = P2POwnedBuffer::Rent(8);
  std::uint8_t* array = a.Memory().data();
  // The move hands over the array itself: b has the same pointer and a counts as disposed, so just
  // one of them is left to return it.
  P2POwnedBuffer b = std::move(a);
  EXPECT_TRUE(a.IsDisposed());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(b.Memory().data(), array);
}

TEST(P2PReceiveResultTest, ConstructionChecksOwnerAndLength) {
  try {
    // An owner without memory is refused although a length of 0 would ask nothing of it.
    P2PReceiveResult r(P2PMemoryOwner(), 0, 0);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "owner");
  }
  // One past the end and one below zero. The limit is the 10 bytes that were asked for, not the
  // capacity of the rented array, which may be larger.
  for (std::int32_t length : {11, -1}) {
    SCOPED_TRACE(length);
    try {
      P2PReceiveResult r(P2POwnedBuffer::Rent(10), length, 0);
      FAIL();
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "length");
    }
  }
  P2PReceiveResult r(P2POwnedBuffer::Rent(10), 4, 77);
  EXPECT_EQ(r.Memory().size(), 4u);
  EXPECT_EQ(r.Timestamp(), 77);
}

TEST(P2PReceiveResultTest, DetachedOwnerLeavesTheResultEmpty) {
  const std::uint8_t bytes[] = {9, 8, 7};
  P2PReceiveResult result(P2POwnedBuffer::CopyFrom(bytes), 2, 1);
  // The owner knows nothing of the result's length: the result showed 2 bytes, but the detached
  // owner shows all 3. A caller that needs the received length has to take it before detaching.
  P2PMemoryOwner owner = result.DetachOwner();
  ASSERT_TRUE(owner.HasMemory());
  EXPECT_EQ(owner.Memory()[0], 9);
  EXPECT_THROW((void)result.Memory(), ObjectDisposedError);
  try {
    (void)result.DetachOwner();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "P2PReceiveResult");
  }
  result.Dispose();  // nothing: the owner is the caller's now
  EXPECT_TRUE(owner.HasMemory());
  EXPECT_EQ(owner.Memory().size(), 3u);
}

TEST(P2PReceiveResultTest, HoldsADatagramWithoutCopying) {
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  quic::QuicDatagram datagram(quic::PooledSegment::CopyFrom(bytes));
  // Noted before the move, since the datagram gives up its memory to the result. The same address
  // afterwards shows that the bytes stayed where they were.
  const std::uint8_t* where = datagram.Memory().data();
  P2PReceiveResult result(std::move(datagram), 4, 5);
  EXPECT_EQ(result.Memory().data(), where);
  result.Dispose();
  EXPECT_THROW((void)result.Memory(), ObjectDisposedError);
}

TEST(P2PReceiveResultTest, RacingDetachAndDisposeHandOverOnce) {
  for (int round = 0; round < 200; ++round) {
    P2PReceiveResult result(P2POwnedBuffer::Rent(32), 32, 0);
    std::atomic<int> detached{0};
    std::thread detacher([&] {
      // An exception that leaves a thread function ends the whole program, so the loser's
      // ObjectDisposedError has to be caught here.
      try {
        P2PMemoryOwner owner = result.DetachOwner();
        detached.fetch_add(1);
      } catch (const ObjectDisposedError&) {
      }
    });
    result.Dispose();
    detacher.join();
    // Either side may win. If Dispose comes first, DetachOwner throws and the count stays 0; if
    // the detach comes first, the count is 1 and Dispose finds nothing to release. The result is
    // empty in both cases.
    EXPECT_LE(detached.load(), 1);
    EXPECT_THROW((void)result.Memory(), ObjectDisposedError);
  }
}

TEST(P2PMessageTest, PayloadSitsBehindTheFrameHeader) {
  P2POwnedBuffer frame = P2POwnedBuffer::Rent(56 + 3);
  // Each byte holds its own index, so the first payload byte must read 56, the size of the header
  // in front of it.
  for (int i = 0; i < 59; ++i) frame.Memory()[i] = static_cast<std::uint8_t>(i);
  P2PMessage message(std::move(frame), 42, 3, P2PDeliveryMode::Unreliable, P2PTrafficClass::Bulk);
  ASSERT_EQ(message.Payload().size(), 3u);
  EXPECT_EQ(message.Payload()[0], 56);
  EXPECT_EQ(message.PayloadOffset(), 56);
  EXPECT_EQ(message.SourcePeerId(), 42u);
  EXPECT_EQ(message.TrafficClass(), P2PTrafficClass::Bulk);
  P2PMessage moved = std::move(message);
  EXPECT_THROW((void)message.Payload(), ObjectDisposedError);  // NOLINT(bugprone-use-after-move)
  moved.Dispose();
  // A second disposal is allowed and does nothing.
  moved.Dispose();
  try {
    (void)moved.Payload();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "P2PMessage");
  }
}

TEST(P2PMessageTest, PayloadMustFitTheBuffer) {
  // Behind the 56-byte header a buffer of 60 has room for 4 payload bytes, so 5 is one too many.
  // The next line is the exact fit, a header with no payload.
  EXPECT_THROW(P2PMessage(P2POwnedBuffer::Rent(60), 1, 5, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal),
               ArgumentOutOfRangeError);
  EXPECT_NO_THROW(P2PMessage(P2POwnedBuffer::Rent(56), 1, 0, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
}

TEST(P2PTraversalEventTest, TextFormEqualityAndHash) {
  P2PTraversalEvent event;
  event.Kind = P2PTraversalEventKind::RetryScheduled;
  event.PeerId = "node-1";
  event.NumericPeerId = 42;
  event.Transport = P2PTransportKind::QuicDatagramRelay;
  event.AttemptNumber = 2;
  event.RemoteEndPoint = IpEndPoint(asio::ip::make_address("2001:db8::1"), 5000);
  event.RetryDelay = std::chrono::seconds(5);
  event.Detail = "timed out\r\nforged line";
  EXPECT_EQ(event.ToString(),
            "P2PTraversalEvent { Kind = RetryScheduled, PeerId = node-1, NumericPeerId = 42, "
            "Transport = QuicDatagramRelay, AttemptNumber = 2, RemoteEndPoint = [2001:db8::1]:5000, "
            "RetryDelay = 00:00:05, Detail = timed out\\u000D\\u000Aforged line }");

  // Missing endpoint and delay print as nothing after the equals sign, and the empty Detail leaves
  // the two spaces before the closing brace.
  P2PTraversalEvent bare;
  EXPECT_EQ(bare.ToString(),
            "P2PTraversalEvent { Kind = UdpAttemptStarted, PeerId = , NumericPeerId = 0, Transport = Unknown, "
            "AttemptNumber = 0, RemoteEndPoint = , RetryDelay = , Detail =  }");

  P2PTraversalEvent copy = event;
  EXPECT_EQ(copy, event);
  EXPECT_EQ(std::hash<P2PTraversalEvent>{}(copy), std::hash<P2PTraversalEvent>{}(event));
  // An absent delay is not equal to one of 5 seconds. The set therefore keeps event and copy apart
  // and drops the repeated event, which leaves 2 entries.
  copy.RetryDelay.reset();
  EXPECT_NE(copy, event);
  std::unordered_set<P2PTraversalEvent> set = {event, copy, event};
  EXPECT_EQ(set.size(), 2u);
}

// A value without a member of its own comes back as its decimal digits, so an unknown number still
// gives readable text. Zero is such a value for the traversal event kinds, and 3 is one for the
// traffic classes.
TEST(P2PEnumNamesTest, MemberNamesAreFixed) {
  EXPECT_EQ(P2PTransportKindName(P2PTransportKind::TcpDirect), "TcpDirect");
  EXPECT_EQ(P2PTransportKindName(P2PTransportKind::QuicRelay), "QuicRelay");
  EXPECT_EQ(P2PTransportKindName(static_cast<P2PTransportKind>(200)), "200");
  EXPECT_EQ(P2PTraversalEventKindName(P2PTraversalEventKind::AttemptsExhausted), "AttemptsExhausted");
  EXPECT_EQ(P2PTraversalEventKindName(P2PTraversalEventKind::TcpDirectSucceeded), "TcpDirectSucceeded");
  EXPECT_EQ(P2PTraversalEventKindName(static_cast<P2PTraversalEventKind>(0)), "0");
  EXPECT_EQ(P2PTrafficClassName(P2PTrafficClass::Interactive), "Interactive");
  EXPECT_EQ(P2PTrafficClassName(static_cast<P2PTrafficClass>(3)), "3");
}

}  // namespace
}  // namespace morvane::p2p
