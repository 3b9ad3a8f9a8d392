// The QUIC datagram link: over a real loopback connection for the main
// paths and the close towards the peer, over a fake connection for what a
// real one only shows by chance (a full priority queue, a close between two
// tries of an interactive send).
#include "p2p/links/quic_datagram_p2p_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/post.hpp>

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"
#include "testing/p2p/fake_p2p_quic_connection.h"
#include "testing/p2p/loopback_paths.h"
#include "testing/quic/memory_wire.h"
#include "tests/p2p/links/link_test_support.h"

namespace morvane::p2p {
namespace {

using namespace std::chrono_literals;
using quic::QuicDatagramPriority;
using test_support::Await;
using test_support::AwaitFailure;
using test_support::Failure;
using test_support::Pattern;
using test_support::ToBytes;
using testing::FakeP2PQuicConnection;

// The tests of a closed connection compare the whole message against this text, so a change of
// wording in the link has to be made here too.
constexpr const char* kClosedText = "QUIC 数据报连接已关闭。";

// --- Over a real connection ---

TEST(QuicDatagramP2PLinkTest, FramesOfEveryClassTravelAsDatagrams) {
  auto path = testing::LoopbackQuicPath::Create();
  // The last flag is false, so neither link owns its connection. The peer gets an explicit id as
  // well, which replaces the one built from the endpoints.
  auto link = QuicDatagramP2PLink::Create(path->Client, P2PTransportKind::Quic, false);
  auto peer = QuicDatagramP2PLink::Create(path->Server, P2PTransportKind::Quic, false, "direct-quic-dgram-1");
  EXPECT_FALSE(link->IsReliable());
  EXPECT_TRUE(link->IsConnected());
  EXPECT_EQ(link->Kind(), P2PTransportKind::Quic);
  // With no id given, the link joins a prefix, its own local endpoint and its remote endpoint, in
  // that order. The id is therefore specific to this side of the connection.
  EXPECT_EQ(link->Id(), "quic-dgram-" + FormatEndPoint(path->ClientEndpoint->LocalEndPoint()) + "-" +
                            FormatEndPoint(path->ServerEndpoint->LocalEndPoint()));
  EXPECT_EQ(peer->Id(), "direct-quic-dgram-1");
  EXPECT_EQ(link->LocalEndPoint(), path->ClientEndpoint->LocalEndPoint());
  EXPECT_EQ(link->RemoteEndPoint(), path->ServerEndpoint->LocalEndPoint());
  const std::int32_t largest = link->MaximumPacketSize();
  // The link reports a signed 32-bit size and the connection an unsigned 64-bit one, so the
  // comparison is made in 64 bits.
  EXPECT_EQ(static_cast<std::uint64_t>(largest), path->Client->MaximumDatagramPayloadSize());
  // A fatal check, because the value sizes a buffer below: a negative limit would turn into a huge
  // size_t in that cast.
  ASSERT_GT(largest, 1200);

  const Bytes interactive = Pattern(40, 1);
  // This frame is exactly as large as the limit, so it also shows that the limit itself is still
  // allowed. The three frames differ in length (40, the limit and 1), so none can be taken for
  // another.
  const Bytes bulk = Pattern(static_cast<std::size_t>(largest), 2);
  const Bytes fast = Pattern(1, 3);
  Await(link->SendAsync(interactive, P2PTrafficClass::Interactive));
  Await(link->SendAsync(bulk, P2PTrafficClass::Bulk));
  EXPECT_TRUE(link->TrySend(fast, P2PTrafficClass::Normal));
  // Datagrams may overtake each other (the priority queue does), so compare
  // as a set.
  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) {
    P2PReceiveResult frame = Await(peer->ReceiveAsync());
    EXPECT_EQ(frame.Length(), static_cast<std::int32_t>(frame.Memory().size()));
    got.push_back(ToBytes(frame.Memory()));
  }
  // Sorting both sides drops the order but keeps the counts: a frame that arrived twice in place
  // of a lost one would still fail the comparison.
  std::sort(got.begin(), got.end());
  std::vector<Bytes> sent{interactive, bulk, fast};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);

  // One byte over the limit is refused with an argument error that names the packet, rather than
  // being cut or split over two datagrams.
  const Failure oversized = AwaitFailure(link->SendAsync(Pattern(largest + 1), P2PTrafficClass::Normal));
  EXPECT_EQ(oversized.kind, "ArgumentOutOfRange");
  EXPECT_EQ(oversized.param, "packet");
}

TEST(QuicDatagramP2PLinkTest, BeforeThePeersHelloTheLimitIsZeroAndEveryNonEmptyFrameIsRefused) {
  // A server connection that never gets its client's Initial.
  auto wire = test::MemoryWire::Create(runtime::ThreadPool::Instance().Executor());
  // The receive callback drops what it is given, and no client is bound to the wire, so the
  // handshake cannot begin.
  auto port = wire->Bind(test::EndPoint("10.0.0.2", 49000), [](ByteSpan, const asio::ip::udp::endpoint&) {});
  quic::QuicServerOptions options;
  Bytes secret(32);
  FillRandom(secret);
  auto keys = std::make_shared<quic::PreSharedKeyProvider>(secret);
  options.KeyProvider = keys;
  options.ListenEndPoint = port->Address();
  // No peer will answer this connection, so the time allowed for its shutdown is kept short.
  options.ShutdownTimeout = 300ms;
  auto connection = Await(quic::QuicConnection::CreateServerAsync(
      options, port, test::EndPoint("10.0.0.1", 50000), quic::QuicConnectionId::CreateRandom(12),
      quic::QuicConnectionId::CreateRandom(12), {}, runtime::TimerSource::System()));
  // This link owns the connection, so disposing of the link at the end of the test also closes the
  // connection.
  auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, true);
  EXPECT_EQ(link->MaximumPacketSize(), 0);
  EXPECT_FALSE(link->IsConnected());
  // The link is not connected either, yet the failure names the packet: the size check decides
  // here, since 1 byte is more than the limit of 0.
  EXPECT_EQ(AwaitFailure(link->SendAsync(Pattern(1), P2PTrafficClass::Normal)).param, "packet");
  try {
    // TrySend throws from the call itself, with no awaitable in between. A false result would mean
    // a full queue, which the caller may try again; an oversized frame is an error instead.
    link->TrySend(Pattern(1), P2PTrafficClass::Interactive);
    ADD_FAILURE() << "a one-byte frame was taken";
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "packet");
  }
  // The link goes first because its connection was built with this key provider; the keys are
  // released once the connection has been closed.
  Await(link->DisposeAsync());
  keys->Dispose();
}

TEST(QuicDatagramP2PLinkTest, AnOwningLinkClosesItsConnectionWith514AndThePeerHearsIt) {
  auto path = testing::LoopbackQuicPath::Create();
  auto link = QuicDatagramP2PLink::Create(path->Client, P2PTransportKind::QuicDatagramRelay, true);
  EXPECT_EQ(link->Kind(), P2PTransportKind::QuicDatagramRelay);
  Await(link->DisposeAsync());
  // A second disposal must complete quietly and leave the close code from the first one in place.
  Await(link->DisposeAsync());
  EXPECT_FALSE(link->IsConnected());
  // The 514 in the test's name is 0x202: 2 x 256 + 2.
  EXPECT_EQ(path->Client->CloseCode(), std::optional<std::uint64_t>(0x202));
  // The limit of 25 s lies well below the loopback server's idle time-out of 120 s, so the wait
  // can succeed in time only if the client's close really arrives.
  Await(path->Server->Closed(), 25s);
  EXPECT_EQ(path->Server->CloseCode(), std::optional<std::uint64_t>(0x202));
}

TEST(QuicDatagramP2PLinkTest, ALinkThatSharesItsConnectionLeavesItOpen) {
  auto path = testing::LoopbackQuicPath::Create();
  auto link = QuicDatagramP2PLink::Create(path->Client, P2PTransportKind::Quic, false);
  Await(link->DisposeAsync());
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(path->Client->IsConnected());
  // Closed() follows the connection and not the link: the link is disposed of, but the shared
  // connection lives on, so nothing has completed.
  EXPECT_FALSE(link->Closed().IsCompleted());
  // A disposed link fails with its own kind of error, which lets a caller tell it from a
  // connection that closed underneath the link (kind Io).
  EXPECT_EQ(AwaitFailure(link->SendAsync(Pattern(4), P2PTrafficClass::Normal)).kind, "ObjectDisposed");
  EXPECT_EQ(AwaitFailure(link->ReceiveAsync()).kind, "ObjectDisposed");
  // The connection still carries datagrams both ways.
  Await(path->Server->SendDatagramAsync(Pattern(5)));
  // The datagram is read from the connection directly. A read left pending by the disposed link
  // could take it first, and this wait would then not end with it.
  quic::QuicDatagram datagram = Await(path->Client->ReceiveDatagramAsync());
  EXPECT_EQ(ToBytes(datagram.Memory()), Pattern(5));
}

TEST(QuicDatagramP2PLinkTest, ClosedFollowsTheConnection) {
  auto path = testing::LoopbackQuicPath::Create();
  auto link = QuicDatagramP2PLink::Create(path->Client, P2PTransportKind::Quic, false);
  // The connection is closed here while the link is not disposed of, so the send below must report
  // the closed connection and not a disposed link.
  path->Client->CloseNow(3);
  Await(link->Closed().WaitAsync());
  EXPECT_FALSE(link->IsConnected());
  const Failure failure = AwaitFailure(link->SendAsync(Pattern(4), P2PTrafficClass::Interactive));
  EXPECT_EQ(failure.kind, "Io");
  EXPECT_EQ(failure.message, kClosedText);
}

TEST(QuicDatagramP2PLinkTest, CreateChecksItsArguments) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  try {
    QuicDatagramP2PLink::Create(std::shared_ptr<IP2PQuicConnection>(), P2PTransportKind::Quic, false);
    ADD_FAILURE() << "no connection was taken";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "connection");
  }
  // QuicRelay is refused as well, although Quic and QuicDatagramRelay are accepted in the tests
  // above: being a QUIC kind is not enough.
  for (P2PTransportKind kind : {P2PTransportKind::Unknown, P2PTransportKind::TcpDirect, P2PTransportKind::QuicRelay}) {
    SCOPED_TRACE(static_cast<int>(kind));
    try {
      QuicDatagramP2PLink::Create(connection, kind, false);
      ADD_FAILURE() << "the kind was taken";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "kind");
    }
  }
}

// --- Over a fake connection ---

TEST(QuicDatagramP2PLinkTest, WithThePriorityQueueFullTrySendRefusesInteractiveButNotOtherFrames) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, false);
  connection->FillPriorityQueue();
  // The count is taken from the fake rather than written as a number, so the test holds whatever
  // capacity its priority queue has.
  const std::size_t full = connection->QueuedCount(QuicDatagramPriority::High);

  // A full queue gives false and no exception. The frame is not moved to the normal queue either:
  // the first entry found there below is the 11-byte frame.
  EXPECT_FALSE(link->TrySend(Pattern(10), P2PTrafficClass::Interactive));
  // Normal and Bulk frames share one queue and leave it in the order they were sent, 11 bytes
  // before 12.
  EXPECT_TRUE(link->TrySend(Pattern(11), P2PTrafficClass::Normal));
  EXPECT_TRUE(link->TrySend(Pattern(12), P2PTrafficClass::Bulk));
  EXPECT_EQ(connection->QueuedCount(QuicDatagramPriority::High), full);
  EXPECT_EQ(connection->TakeQueued(QuicDatagramPriority::Normal), std::optional<Bytes>(Pattern(11)));
  EXPECT_EQ(connection->TakeQueued(QuicDatagramPriority::Normal), std::optional<Bytes>(Pattern(12)));

  // With room again, an interactive frame takes the priority queue.
  connection->TakeQueued(QuicDatagramPriority::High);
  // One entry was taken, so the queue stood at one below full; this frame brings it back to the
  // full count.
  EXPECT_TRUE(link->TrySend(Pattern(13), P2PTrafficClass::Interactive));
  EXPECT_EQ(connection->QueuedCount(QuicDatagramPriority::High), full);
}

TEST(QuicDatagramP2PLinkTest, SizesAreCheckedAgainstTheConnectionsCurrentLimit) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, false);
  // The limit changes after the link was created, so the link has to ask the connection on each
  // call and may not keep a copy.
  connection->SetMaximumDatagramPayloadSize(100);
  EXPECT_EQ(link->MaximumPacketSize(), 100);
  EXPECT_TRUE(link->TrySend(Pattern(100), P2PTrafficClass::Normal));
  EXPECT_THROW(link->TrySend(Pattern(101), P2PTrafficClass::Normal), ArgumentOutOfRangeError);
  EXPECT_EQ(AwaitFailure(link->SendAsync(Pattern(101), P2PTrafficClass::Interactive)).param, "packet");
  // A limit beyond 32 bits is reported as the largest 32-bit size.
  connection->SetMaximumDatagramPayloadSize(std::uint64_t{1} << 40);
  // 2^40 is clamped to 2^31 - 1. A plain cast to 32 bits would keep just the low bits, which are
  // zero here, and the link would then refuse each frame that is not empty.
  EXPECT_EQ(link->MaximumPacketSize(), 2147483647);
}

TEST(QuicDatagramP2PLinkTest, AnInteractiveSendWaitsForRoomInThePriorityQueue) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, false);
  connection->FillPriorityQueue();
  // The first try finds the queue full; room comes just before the second.
  connection->BeforeTrySend = [c = connection.get()](int attempt) {
    // The callback is stored in the connection itself, so it captures a raw pointer; a shared
    // pointer would make the connection keep itself alive.
    if (attempt == 2) c->TakeQueued(QuicDatagramPriority::High);
  };
  // The frame is declared before the task group, so it is destroyed after it and outlives the send
  // that was spawned with it.
  const Bytes frame = Pattern(20);
  runtime::TaskGroup sender;
  sender.Spawn(link->SendAsync(frame, P2PTrafficClass::Interactive));
  // The bounded wait turns a send that never finds room into a failed test instead of a hang.
  ASSERT_TRUE(sender.Wait(20s));
  EXPECT_EQ(sender.FirstException(), nullptr);
  // Two is the smallest count that can succeed: one try that meets the full queue and one after
  // the slot was freed.
  EXPECT_GE(connection->TrySendCalls(), 2);
  // The frames that filled the queue are still ahead of the sent one, so the queue is drained and
  // its last entry compared.
  std::optional<Bytes> last;
  while (auto queued = connection->TakeQueued(QuicDatagramPriority::High)) last = queued;
  EXPECT_EQ(last, std::optional<Bytes>(Pattern(20)));
}

TEST(QuicDatagramP2PLinkTest, AConnectionThatClosesDuringAnInteractiveSendGivesTheClosedText) {
  enum class When { kBefore, kAtATry, kBetweenTries };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"closed before the send", When::kBefore},
      // The connection's own try would say "not established".
      {"closes as it tries again", When::kAtATry},
      {"closes while it waits", When::kBetweenTries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, because the attempt numbers below count from its first
    // try.
    auto connection = std::make_shared<FakeP2PQuicConnection>();
    connection->FillPriorityQueue();
    FakeP2PQuicConnection* raw = connection.get();
    if (c.when == When::kBefore) connection->Close(0);
    // By the third try the send has met the full queue twice and is in its retry loop. The close
    // lands just before the connection handles the try, and the caller must still get the link's
    // closed text.
    if (c.when == When::kAtATry) {
      connection->BeforeTrySend = [raw](int attempt) {
        if (attempt == 3) raw->Close(1);
      };
    }
    if (c.when == When::kBetweenTries) {
      // The callback lives inside the connection, so it holds a weak pointer to avoid a cycle. The
      // posted task holds a strong one, which keeps the connection alive until its close has run.
      std::weak_ptr<FakeP2PQuicConnection> weak = connection;
      connection->BeforeTrySend = [weak](int attempt) {
        // The close is posted to the pool rather than made here, so that it comes from outside the
        // try, as a close from the network would.
        if (attempt != 2) return;
        if (auto c = weak.lock()) asio::post(runtime::ThreadPool::Instance().Executor(), [c] { c->Close(1); });
      };
    }
    // The static function takes the connection by reference and needs no link, so the caller has
    // to keep the connection alive until the send is done.
    const Failure failure =
        AwaitFailure(QuicDatagramP2PLink::SendPrioritizedAsync(*connection, Pattern(8), P2PTrafficClass::Interactive));
    EXPECT_EQ(failure.kind, "Io");
    EXPECT_EQ(failure.message, kClosedText);
  }
}

TEST(QuicDatagramP2PLinkTest, ACancelledInteractiveSendStopsTrying) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  // Nothing drains this queue, so the send has no way to succeed and the cancellation has to end
  // it.
  connection->FillPriorityQueue();
  const Failure failure = AwaitFailure([](std::shared_ptr<FakeP2PQuicConnection> c) -> asio::awaitable<void> {
    // The source is a local of the coroutine, so it outlives the send that watches its token.
    runtime::CancellationSource cancel;
    cancel.CancelAfter(30ms);
    co_await QuicDatagramP2PLink::SendPrioritizedAsync(*c, Pattern(8), P2PTrafficClass::Interactive, cancel.Token());
  }(connection));
  EXPECT_EQ(failure.kind, "Canceled");
  EXPECT_GE(connection->TrySendCalls(), 1);
  // Giving up on one frame must not close the connection, which other senders may share.
  EXPECT_TRUE(connection->IsConnected());
}

TEST(QuicDatagramP2PLinkTest, OtherClassesWaitOnTheNormalQueueAndAlsoReportAClose) {
  FakeP2PQuicConnection::Options options;
  // With room for a single frame, the bulk send below is enough to fill the normal queue.
  options.NormalQueueCapacity = 1;
  auto connection = std::make_shared<FakeP2PQuicConnection>(options);
  Await(QuicDatagramP2PLink::SendPrioritizedAsync(*connection, Pattern(3), P2PTrafficClass::Bulk));
  EXPECT_EQ(connection->QueuedCount(QuicDatagramPriority::Normal), 1u);
  // Frames that are not interactive go through the connection's own waiting send, so the
  // try-and-retry path is not touched.
  EXPECT_EQ(connection->TrySendCalls(), 0);

  // The queue is full: the next send waits, and the close ends the wait.
  runtime::TaskGroup sender;
  std::optional<Failure> failure;
  // The connection and the result are parameters and not captures: captures live in the lambda
  // object, a temporary that is gone after this statement, while parameters stay with the
  // coroutine.
  sender.Spawn([](std::shared_ptr<FakeP2PQuicConnection> c, std::optional<Failure>& failure) -> asio::awaitable<void> {
    auto outcome = co_await test_support::CaptureAsync(
        QuicDatagramP2PLink::SendPrioritizedAsync(*c, Pattern(4), P2PTrafficClass::Normal));
    failure = outcome.failure;
  }(connection, failure));
  // The close may come before the send starts waiting or while it waits; the failure expected is
  // the same for both.
  connection->Close(0);
  ASSERT_TRUE(sender.Wait(20s));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, "Io");
  EXPECT_EQ(failure->message, kClosedText);
}

TEST(QuicDatagramP2PLinkTest, EachReceivedDatagramIsOneFrame) {
  auto connection = std::make_shared<FakeP2PQuicConnection>();
  auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, false);
  connection->Deliver(Pattern(30, 4));
  // An empty datagram is a valid frame of length 0 and must come out as one, neither skipped nor
  // taken for the end.
  connection->Deliver(Pattern(0));
  P2PReceiveResult first = Await(link->ReceiveAsync());
  EXPECT_EQ(ToBytes(first.Memory()), Pattern(30, 4));
  P2PReceiveResult empty = Await(link->ReceiveAsync());
  EXPECT_EQ(empty.Length(), 0);
  connection->Close(0);
  // The test asks only that the receive fails once the connection is closed, and leaves the kind
  // of error open.
  EXPECT_NE(AwaitFailure(link->ReceiveAsync()).kind, "");
}

TEST(QuicDatagramP2PLinkTest, DisposeTellsThePeerOnlyWhenTheLinkOwnsTheConnection) {
  for (const bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owns" : "shares");
    auto connection = std::make_shared<FakeP2PQuicConnection>();
    auto link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, owns);
    Await(link->DisposeAsync());
    // Disposing twice must reach the connection once; DisposeCalls is checked below for that.
    Await(link->DisposeAsync());
    EXPECT_FALSE(link->IsConnected());
    if (owns) {
      // The code has to appear in both places: in the notice meant for the peer and in the
      // connection's own close state.
      EXPECT_EQ(connection->NoticeCode(), std::optional<std::uint64_t>(0x202));
      EXPECT_EQ(connection->CloseCode(), std::optional<std::uint64_t>(0x202));
      EXPECT_EQ(connection->DisposeCalls(), 1);
    } else {
      EXPECT_TRUE(connection->IsConnected());
      // A sharing link sends no notice, because the connection's other users would lose it too.
      EXPECT_EQ(connection->NoticeCode(), std::nullopt);
      EXPECT_EQ(connection->DisposeCalls(), 0);
    }
  }
}

}  // namespace
}  // namespace morvane::p2p
