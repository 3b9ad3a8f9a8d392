// The two stream links, QUIC stream and TCP, over real loopback paths: one
// suite for what they share (framing, limits, bad input from the peer,
// concurrent senders, disposal), then what each kind adds.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/bytes.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "testing/p2p/loopback_paths.h"
#include "tests/p2p/links/link_test_support.h"

namespace morvane::p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test_support::Await;
using test_support::AwaitFailure;
using test_support::Failure;
using test_support::Pattern;
using test_support::ToBytes;

// Above 64 KiB, so that the largest frame spans many stream chunks.
constexpr std::int32_t kMax = 70000;

// A link under test at the client end of a loopback QUIC connection; the
// server end is raw (the stream itself) or a link of its own.
class QuicStreamPath {
 public:
  // The typed suite reaches both path classes through the same names, so each of them has to offer
  // the same constants and methods. A new kind of path needs the full set.
  static constexpr const char* kName = "Quic";
  static constexpr const char* kInvalidLength = "QUIC P2P 帧长度无效。";
  static constexpr const char* kStreamEnded = "QUIC P2P 流已关闭。";
  // A QUIC stream link stays up after a bad frame; its connection decides.
  static constexpr bool kFailureClosesTheLink = false;

  QuicStreamPath() : path_(testing::LoopbackQuicPath::Create()) {}

  std::shared_ptr<IP2PLink> MakeLink(std::int32_t maximum) {
    return QuicP2PLink::Create(path_->Client, path_->ClientStream, maximum);
  }
  // The link and the raw Peer helpers below use the same server stream. A test should take one or
  // the other, since two readers would steal bytes from each other.
  std::shared_ptr<IP2PLink> MakePeerLink(std::int32_t maximum) {
    return QuicP2PLink::Create(path_->Server, path_->ServerStream, maximum);
  }
  // The bytes are taken by value, so they live in the coroutine's frame and a temporary argument
  // stays valid while the write is suspended.
  asio::awaitable<void> PeerWriteAsync(Bytes bytes) { co_await path_->ServerStream->WriteAsync(bytes); }
  asio::awaitable<Bytes> PeerReadAsync(std::size_t count) {
    Bytes bytes(count);
    // One read may return less than was asked for. For 11 bytes, a first read of 4 leaves got at
    // 4, and the next read is offered the remaining 7.
    for (std::size_t got = 0; got < count;) {
      const std::size_t n = co_await path_->ServerStream->ReadAsync(MutableByteSpan(bytes).subspan(got));
      // A read of 0 bytes means the stream has ended. Without this check the loop would go round
      // forever with got unchanged.
      if (n == 0) throw EndOfStreamError();
      got += n;
    }
    co_return bytes;
  }
  // The peer stops sending for good: it closes its connection, telling the
  // link's side, which ends the stream after what was already received.
  asio::awaitable<void> PeerEndAsync() { co_await path_->Server->CloseAsync(0, "done"); }

 private:
  std::unique_ptr<testing::LoopbackQuicPath> path_;
};

// A link under test on one end of a loopback TCP connection.
class TcpPath {
 public:
  static constexpr const char* kName = "Tcp";
  static constexpr const char* kInvalidLength = "TCP P2P 帧长度无效。";
  // The TCP link uses this same text when its stream ends and when it is used after closing; the
  // kind of failure, EndOfStream or Io, tells the two apart.
  static constexpr const char* kStreamEnded = "TCP P2P 链路已关闭。";
  static constexpr bool kFailureClosesTheLink = true;

  TcpPath() { std::tie(local_, peer_) = testing::MakeTcpSocketPair(); }

  // Making a link moves the socket out of the path, so each of these two can be called once, and
  // after MakePeerLink the raw Peer helpers no longer have a socket to use.
  std::shared_ptr<IP2PLink> MakeLink(std::int32_t maximum) { return TcpP2PLink::Create(std::move(local_), maximum); }
  std::shared_ptr<IP2PLink> MakePeerLink(std::int32_t maximum) { return TcpP2PLink::Create(std::move(peer_), maximum); }
  asio::awaitable<void> PeerWriteAsync(Bytes bytes) {
    // async_write completes when the whole buffer has been sent, so this needs no loop of its own.
    co_await asio::async_write(*peer_, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<Bytes> PeerReadAsync(std::size_t count) {
    Bytes bytes(count);
    co_await asio::async_read(*peer_, asio::buffer(bytes), asio::use_awaitable);
    co_return bytes;
  }
  asio::awaitable<void> PeerEndAsync() {
    // Only the sending half is shut down: what was already written is still delivered, and the
    // link then reads the end of the stream.
    peer_->shutdown(tcp::socket::shutdown_send);
    co_return;
  }

 private:
  std::unique_ptr<tcp::socket> local_;
  std::unique_ptr<tcp::socket> peer_;
};

// The frame header as it stands on the wire, 4 bytes with the highest first: Prefix(5) is 00 00 00
// 05. The argument is unsigned so that tests can also write lengths that are negative as a signed
// number.
Bytes Prefix(std::uint32_t length) {
  Bytes prefix(4);
  WriteU32BE(prefix.data(), length);
  return prefix;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Waits for the link to close, but for 20 s at most: the token then cancels the wait and the test
// fails instead of hanging. The link is taken by value, which keeps it alive meanwhile.
asio::awaitable<void> WaitClosedAsync(std::shared_ptr<IP2PLink> link) {
  runtime::CancellationSource limit;
  limit.CancelAfter(20s);
  co_await link->Closed().WaitAsync(limit.Token());
}

template <typename Path>
class StreamLinkTest : public ::testing::Test {
 protected:
  Path path_;
};

// GoogleTest calls GetName for each type in the list, so the suites appear as StreamLinkTest/Quic
// and StreamLinkTest/Tcp instead of with a bare index.
struct PathNames {
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};

using PathKinds = ::testing::Types<QuicStreamPath, TcpPath>;
TYPED_TEST_SUITE(StreamLinkTest, PathKinds, PathNames);

TYPED_TEST(StreamLinkTest, TheLargestFramePassesAndOneByteMoreIsRefusedWithNothingSent) {
  auto link = this->path_.MakeLink(kMax);
  auto peer = this->path_.MakePeerLink(kMax);
  EXPECT_TRUE(link->IsReliable());
  EXPECT_EQ(link->MaximumPacketSize(), kMax);
  const Bytes largest = Pattern(kMax, 7);
  const Bytes next = Pattern(100, 3);

  Await(link->SendAsync(largest, P2PTrafficClass::Bulk));
  // The refusal has to come before anything is written. If even the 4-byte prefix had gone out,
  // the peer would read the following frame as part of this one, and the comparison with next
  // below would fail.
  const Failure refused = AwaitFailure(link->SendAsync(Pattern(kMax + 1), P2PTrafficClass::Bulk));
  EXPECT_EQ(refused.kind, "ArgumentOutOfRange");
  EXPECT_EQ(refused.param, "packet");
  Await(link->SendAsync(next, P2PTrafficClass::Normal));

  P2PReceiveResult first = Await(peer->ReceiveAsync());
  EXPECT_EQ(first.Length(), kMax);
  EXPECT_EQ(ToBytes(first.Memory()), largest);
  P2PReceiveResult second = Await(peer->ReceiveAsync());
  EXPECT_EQ(ToBytes(second.Memory()), next);
  EXPECT_TRUE(link->IsConnected());
}

TYPED_TEST(StreamLinkTest, AZeroLengthFrameIsJustItsPrefix) {
  auto link = this->path_.MakeLink(kMax);
  Await(link->SendAsync(ByteSpan(), P2PTrafficClass::Interactive));
  Await(link->SendAsync(Pattern(3), P2PTrafficClass::Interactive));
  // The raw bytes are read without a link at the far end: four zero bytes for the empty frame,
  // then 00 00 00 03 and its three bytes, 11 in all.
  EXPECT_EQ(Await(this->path_.PeerReadAsync(4 + 4 + 3)), Concat(Concat(Prefix(0), Prefix(3)), Pattern(3)));

  // Both frames go out in a single write, so the link has to find the boundary from the prefixes
  // and not from how the bytes arrive.
  Await(this->path_.PeerWriteAsync(Concat(Prefix(0), Concat(Prefix(2), Pattern(2)))));
  P2PReceiveResult empty = Await(link->ReceiveAsync());
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_TRUE(empty.Memory().empty());
  P2PReceiveResult two = Await(link->ReceiveAsync());
  EXPECT_EQ(ToBytes(two.Memory()), Pattern(2));
}

TYPED_TEST(StreamLinkTest, APeerLengthOutsideTheLimitFailsTheReceive) {
  const struct {
    const char* name;
    // Read as signed 32-bit numbers, 0x80000000 is -2147483648 and 0xFFFFFFFF is -1. Both lie
    // below the maximum, so an upper bound on a signed length would let them through; they need a
    // check of their own.
    std::uint32_t length;
  } cases[] = {
      {"one above the maximum", kMax + 1},
      {"negative", 0x80000000u},
      {"minus one", 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own path instead of using the fixture's, because a bad length leaves
    // the stream at no known frame boundary.
    TypeParam path;
    auto link = path.MakeLink(kMax);
    Await(path.PeerWriteAsync(Concat(Prefix(c.length), Pattern(16))));
    const Failure failure = AwaitFailure(link->ReceiveAsync());
    EXPECT_EQ(failure.kind, "InvalidData");
    EXPECT_EQ(failure.message, TypeParam::kInvalidLength);
    // The state of the link is checked just for the kind that closes itself; for the QUIC stream
    // link the test makes no claim here.
    if (TypeParam::kFailureClosesTheLink) {
      EXPECT_TRUE(link->Closed().IsCompleted());
      EXPECT_FALSE(link->IsConnected());
    }
  }
}

TYPED_TEST(StreamLinkTest, AStreamThatEndsGivesEndOfStreamNeverAnEmptyFrame) {
  const struct {
    const char* name;
    Bytes sent;  // what the peer sends before it stops
    // How many complete frames the link must still hand over before it reports the end. The cut
    // cases have none: 2 of 4 prefix bytes, or 3 of the 10 bytes announced.
    int whole_frames;
  } cases[] = {
      {"between frames", Concat(Prefix(5), Pattern(5)), 1},
      {"inside a prefix", Bytes{0, 0}, 0},
      {"inside a frame", Concat(Prefix(10), Pattern(3)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam path;
    auto link = path.MakeLink(kMax);
    Await(path.PeerWriteAsync(c.sent));
    Await(path.PeerEndAsync());
    // Frames that arrived whole before the end must not be lost because of it.
    for (int i = 0; i < c.whole_frames; ++i) {
      P2PReceiveResult frame = Await(link->ReceiveAsync());
      EXPECT_EQ(ToBytes(frame.Memory()), Pattern(5));
    }
    const Failure failure = AwaitFailure(link->ReceiveAsync());
    // An end between frames and one in the middle of a frame give the same failure, so a caller
    // cannot tell from it whether data was cut off.
    EXPECT_EQ(failure.kind, "EndOfStream");
    EXPECT_EQ(failure.message, TypeParam::kStreamEnded);
    if (TypeParam::kFailureClosesTheLink) {
      EXPECT_TRUE(link->Closed().IsCompleted());
    }
  }
}

// Each frame says who sent it and its number, and its body is a pattern of
// both, so a frame cut by another sender's bytes cannot pass.
Bytes SenderFrame(int sender, int number) {
  // Sizes run from 8 to 3007 bytes, and the 8 leaves room for the two numbers written below. For
  // sender 7 and frame 149: 6979 + 19519 = 26498, modulo 3000 is 2498, so 2506 bytes.
  const std::size_t size = 8 + static_cast<std::size_t>((sender * 997 + number * 131) % 3000);
  // The seed wraps at 256 (7 x 31 + 149 = 366 becomes 110), so two frames may share a pattern; the
  // sender and number written over its start still tell them apart.
  Bytes frame = Pattern(size, static_cast<std::uint8_t>(sender * 31 + number));
  WriteU32BE(frame.data(), static_cast<std::uint32_t>(sender));
  WriteU32BE(frame.data() + 4, static_cast<std::uint32_t>(number));
  return frame;
}

TYPED_TEST(StreamLinkTest, EightConcurrentSendersNeverInterleaveFrames) {
  constexpr int kSenders = 8;
  constexpr int kFrames = 150;
  auto link = this->path_.MakeLink(kMax);
  auto peer = this->path_.MakePeerLink(kMax);

  runtime::TaskGroup senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each on the pool itself, so the senders really run on several threads.
    senders.Spawn([](std::shared_ptr<IP2PLink> link, int sender) -> asio::awaitable<void> {
      for (int n = 0; n < kFrames; ++n) {
        // The frame is a local of the coroutine and stays alive until its send has completed.
        const Bytes frame = SenderFrame(sender, n);
        co_await link->SendAsync(frame, P2PTrafficClass::Normal);
      }
    }(link, s));
  }
  // The number expected next from each sender. A sender awaits one send before it starts another,
  // so its own frames must arrive in order, while frames of different senders may mix freely.
  std::vector<int> next(kSenders, 0);
  int bad = 0;
  // The main thread reads while the senders run, so they are not left stuck on full buffers. It
  // expects 8 x 150 = 1200 frames.
  for (int i = 0; i < kSenders * kFrames; ++i) {
    P2PReceiveResult frame = Await(peer->ReceiveAsync());
    const ByteSpan bytes = frame.Memory();
    ASSERT_GE(bytes.size(), 8u);
    const auto sender = static_cast<int>(ReadU32BE(bytes.data()));
    const auto number = static_cast<int>(ReadU32BE(bytes.data() + 4));
    // The sender number is used as an index below, and a damaged frame could hold any value, so
    // these checks are fatal.
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, kSenders);
    // Building the expected frame again compares each byte, the size included, so bytes mixed in
    // from another sender show up even when the header is intact.
    if (number != next[sender] || ToBytes(bytes) != SenderFrame(sender, number)) ++bad;
    // Counting goes on from the number received, so one gap is counted once: if 5 is missing, 6 is
    // bad, and 7 is then expected and fine.
    next[sender] = number + 1;
  }
  EXPECT_EQ(bad, 0);
  ASSERT_TRUE(senders.Wait(30s));
  EXPECT_EQ(senders.FirstException(), nullptr);
}

TYPED_TEST(StreamLinkTest, DisposeActsOnceAndLaterUseFailsAsDisposed) {
  auto link = this->path_.MakeLink(kMax);
  Await(link->DisposeAsync());
  Await(link->DisposeAsync());
  EXPECT_FALSE(link->IsConnected());
  // Disposing of a stream link completes Closed(), for both kinds.
  Await(WaitClosedAsync(link));

  const Failure send = AwaitFailure(link->SendAsync(Pattern(8), P2PTrafficClass::Normal));
  // Use after disposal is reported as ObjectDisposed, even though the link is closed by then as
  // well.
  EXPECT_EQ(send.kind, "ObjectDisposed");
  const Failure receive = AwaitFailure(link->ReceiveAsync());
  EXPECT_EQ(receive.kind, "ObjectDisposed");
}

TYPED_TEST(StreamLinkTest, DisposeEndsAReceiveThatIsWaiting) {
  auto link = this->path_.MakeLink(kMax);
  runtime::TaskGroup reader;
  std::optional<Failure> failure;
  // The link and the result are passed as parameters because the lambda is a temporary: captures
  // would be gone while the coroutine still runs.
  reader.Spawn([](std::shared_ptr<IP2PLink> link, std::optional<Failure>& failure) -> asio::awaitable<void> {
    auto outcome = co_await test_support::CaptureAsync(link->ReceiveAsync());
    failure = outcome.failure;
  }(link, failure));
  // Whether the read has started or not when the disposal comes, it must
  // end, with an error.
  Await(link->DisposeAsync());
  ASSERT_TRUE(reader.Wait(20s));
  // Which error it is depends on how far the receive had come, so the test checks only that there
  // is one.
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(link->IsConnected());
}

TYPED_TEST(StreamLinkTest, TheFarEndSeesTheDisposal) {
  auto link = this->path_.MakeLink(kMax);
  auto peer = this->path_.MakePeerLink(kMax);
  Await(link->DisposeAsync());
  // The peer's reads end long before any idle time-out could end them.
  const Failure failure = AwaitFailure(peer->ReceiveAsync());
  // The far end sees an orderly end of the stream and not some transport error, whichever
  // transport carries the link.
  EXPECT_EQ(failure.kind, "EndOfStream");
  EXPECT_EQ(failure.message, TypeParam::kStreamEnded);
  Await(WaitClosedAsync(peer));
}

// How a synchronous call failed.
template <typename F>
Failure FailureOfCall(F call) {
  // Any exception is caught and turned into the same Failure record as for awaited calls, so both
  // can be compared by kind, parameter and message.
  try {
    call();
  } catch (...) {
    return test_support::Describe(std::current_exception());
  }
  ADD_FAILURE() << "succeeded where a failure was expected";
  // The empty record makes the caller's comparison of the kind fail too, so a call that wrongly
  // succeeds is reported under its case name.
  return {};
}

// One way a Create call must fail.
struct CreateCase {
  const char* name;
  // Runs when the case is checked and not when the table is built, so whatever it captures by
  // reference has to live until then.
  std::function<void()> create;
  const char* kind;
  const char* param;
  const char* message;  // null: any text
};

void ExpectCreateFailures(const std::vector<CreateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = FailureOfCall(c.create);
    // The comparisons are not fatal, so one failing case does not hide those after it.
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.param, c.param);
    if (c.message != nullptr) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

// --- QUIC stream link ---

std::shared_ptr<quic::QuicStream> ReadOnlyStream() {
  // Both callbacks do nothing: the stream is built to be refused by Create, so no data passes
  // through it.
  quic::QuicStream::SendCallback send = [](quic::QuicStream&, ByteSpan, bool,
                                           runtime::CancellationToken) -> asio::awaitable<void> { co_return; };
  quic::QuicStream::ConsumedCallback consumed = [](quic::QuicStream&, std::int64_t) {};
  return std::make_shared<quic::QuicStream>(3, true, false, 16, 65536, std::move(send), std::move(consumed));
}

TEST(QuicP2PLinkTest, CreateChecksItsArgumentsAndNamesTheLink) {
  auto path = testing::LoopbackQuicPath::Create();
  // The two size cases lie one step outside the allowed range of 64 to 33554432 bytes (32 x 1024 x
  // 1024); the links made further down show that both bounds themselves are accepted.
  const std::vector<CreateCase> cases = {
      {"no connection", [&] { QuicP2PLink::Create(std::shared_ptr<IP2PQuicConnection>(), path->ClientStream, kMax); },
       "Argument", "connection", nullptr},
      {"no stream", [&] { QuicP2PLink::Create(path->Client, nullptr, kMax); }, "Argument", "stream", nullptr},
      {"read-only stream", [&] { QuicP2PLink::Create(path->Client, ReadOnlyStream(), kMax); }, "Argument", "stream",
       "必须提供双向流。"},
      {"maximum 63", [&] { QuicP2PLink::Create(path->Client, path->ClientStream, 63); }, "ArgumentOutOfRange",
       "maximumPacketSize", nullptr},
      {"maximum 32 MiB + 1", [&] { QuicP2PLink::Create(path->Client, path->ClientStream, 33554433); },
       "ArgumentOutOfRange", "maximumPacketSize", nullptr},
  };
  ExpectCreateFailures(cases);

  // Both links wrap the same stream, which is fine here because they are asked for their
  // properties and carry no frames.
  auto smallest = QuicP2PLink::Create(path->Client, path->ClientStream, 64);
  auto largest = QuicP2PLink::Create(path->Client, path->ClientStream, 33554432, "direct-quic-stream-1");
  EXPECT_EQ(smallest->Kind(), P2PTransportKind::Quic);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(smallest->LocalEndPoint().has_value());
  EXPECT_EQ(*smallest->LocalEndPoint(), path->ClientEndpoint->LocalEndPoint());
  EXPECT_EQ(smallest->RemoteEndPoint(), path->ServerEndpoint->LocalEndPoint());
  EXPECT_EQ(smallest->Id(), "quic-" + FormatEndPoint(path->ClientEndpoint->LocalEndPoint()) + "-" +
                                FormatEndPoint(path->ServerEndpoint->LocalEndPoint()));
  EXPECT_EQ(largest->Id(), "direct-quic-stream-1");
  EXPECT_EQ(largest->MaximumPacketSize(), 33554432);
}

TEST(QuicP2PLinkTest, DisposeClosesTheConnectionWith514AndThePeerHearsItAtOnce) {
  auto path = testing::LoopbackQuicPath::Create();
  auto link = QuicP2PLink::Create(path->Client, path->ClientStream, kMax);
  Await(link->DisposeAsync());
  // 0x202 is the 514 in the test's name. Create takes no ownership flag here: disposing of the
  // stream link closes the connection under it.
  EXPECT_EQ(path->Client->CloseCode(), std::optional<std::uint64_t>(0x202));
  // Without the CONNECTION_CLOSE the server would only notice at its idle
  // time-out (120 s).
  Await(path->Server->Closed(), 25s);
  EXPECT_EQ(path->Server->CloseCode(), std::optional<std::uint64_t>(0x202));
}

TEST(QuicP2PLinkTest, TheConnectionClosingEndsTheLink) {
  auto path = testing::LoopbackQuicPath::Create();
  auto link = QuicP2PLink::Create(path->Client, path->ClientStream, kMax);
  EXPECT_TRUE(link->IsConnected());
  Await(path->Server->CloseAsync(9, "gone"));
  Await(WaitClosedAsync(link));
  EXPECT_FALSE(link->IsConnected());
  // The code the server gave must arrive unchanged at the client, which shows that the close came
  // from the peer and not from the link.
  EXPECT_EQ(path->Client->CloseCode(), std::optional<std::uint64_t>(9));
  EXPECT_NE(AwaitFailure(link->SendAsync(Pattern(10), P2PTrafficClass::Normal)).kind, "");
}

// --- TCP link ---

int IntOption(int fd, int level, int option) {
  // Starts at -1, so that a failed call does not leave a value that looks like a real setting.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

TEST(TcpP2PLinkTest, CreateChecksItsArgumentsAndNamesTheLink) {
  const auto executor = runtime::ThreadPool::Instance().Executor();
  auto unconnected = std::make_unique<tcp::socket>(executor);
  // An opened socket has a descriptor but no peer. It is a separate case from the socket that was
  // never opened, and both must give the same message.
  unconnected->open(tcp::v4());
  const std::vector<CreateCase> cases = {
      {"no socket", [] { TcpP2PLink::Create(nullptr, kMax); }, "Argument", "socket", nullptr},
      {"never opened", [&] { TcpP2PLink::Create(std::make_unique<tcp::socket>(executor), kMax); }, "Argument", "socket",
       "TCP 套接字必须处于已连接状态。"},
      {"not connected", [&] { TcpP2PLink::Create(std::move(unconnected), kMax); }, "Argument", "socket",
       "TCP 套接字必须处于已连接状态。"},
      {"maximum 63", [] { TcpP2PLink::Create(testing::MakeTcpSocketPair().first, 63); }, "ArgumentOutOfRange",
       "maximumPacketSize", nullptr},
      {"maximum 32 MiB + 1", [] { TcpP2PLink::Create(testing::MakeTcpSocketPair().first, 33554433); },
       "ArgumentOutOfRange", "maximumPacketSize", nullptr},
  };
  ExpectCreateFailures(cases);

  auto [a, b] = testing::MakeTcpSocketPair();
  // The endpoints are read before the socket is moved into the link, since a is null afterwards.
  const IpEndPoint local = FromTcp(a->local_endpoint());
  const IpEndPoint remote = FromTcp(a->remote_endpoint());
  auto link = TcpP2PLink::Create(std::move(a), 64);
  EXPECT_EQ(link->Kind(), P2PTransportKind::TcpDirect);
  EXPECT_EQ(link->LocalEndPoint(), local);
  EXPECT_EQ(link->RemoteEndPoint(), remote);
  EXPECT_EQ(link->Id(), "tcp-" + FormatEndPoint(local) + "-" + FormatEndPoint(remote));
  EXPECT_EQ(TcpP2PLink::Create(std::move(b), 33554432, "direct-tcp-1")->Id(), "direct-tcp-1");
}

TEST(TcpP2PLinkTest, TheSocketIsSetUpToNoticeAVanishedPeerWithinAboutThirtySeconds) {
  auto [a, b] = testing::MakeTcpSocketPair();
  // The descriptor is noted before the move for the same reason; it stays valid while the link
  // holds the socket.
  const int fd = a->native_handle();
  auto link = TcpP2PLink::Create(std::move(a), kMax);
  // Switches are compared with 0 and not with 1, because the system may report an option that is
  // on as any value other than zero.
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  // This option is in milliseconds, so 30000 is 30 s. It covers data that stays unacknowledged,
  // while the keepalive probes below cover a connection with nothing to send.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  EXPECT_NE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Idle time plus every probe: 10 s + 4 x 5 s.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) +
                IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT) * IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
            30);
}

TEST(TcpP2PLinkTest, ASendCancelledMidWriteClosesTheLinkAndItSendsNoMore) {
  // Small buffers and a peer that never reads: the frame cannot leave whole.
  auto [a, b] = testing::MakeTcpSocketPair(64 * 1024);
  // The maximum is set high so that the 8 MiB frame passes the size check and the send gets as far
  // as writing. The other end, b, stays open in this scope: closing it would fail the write
  // instead of stalling it.
  auto link = TcpP2PLink::Create(std::move(a), 33554432);
  const Bytes frame = Pattern(8 * 1024 * 1024);
  const Failure cancelled =
      AwaitFailure([](std::shared_ptr<TcpP2PLink> link, const Bytes& frame) -> asio::awaitable<void> {
        runtime::CancellationSource cancel;
        // Leaves time for the first part of the frame to fill the buffers, so the cancellation
        // meets a write that is already under way.
        cancel.CancelAfter(300ms);
        co_await link->SendAsync(frame, P2PTrafficClass::Bulk, cancel.Token());
      }(link, frame));
  EXPECT_EQ(cancelled.kind, "Canceled");
  // The caller sees the cancellation as such, but the link has closed itself as well by the time
  // the send returns.
  EXPECT_TRUE(link->Closed().IsCompleted());
  EXPECT_FALSE(link->IsConnected());

  // Part of a frame is on the wire: another frame behind it would be read
  // as the rest of it.
  const Failure later = AwaitFailure(link->SendAsync(Pattern(10), P2PTrafficClass::Normal));
  // The link closed itself and was not disposed of, so the later send reports Io and not
  // ObjectDisposed.
  EXPECT_EQ(later.kind, "Io");
  EXPECT_EQ(later.message, "TCP P2P 链路已关闭。");
}

TEST(TcpP2PLinkTest, AfterAnInvalidLengthTheLinkReadsNoMore) {
  auto [a, b] = testing::MakeTcpSocketPair();
  auto link = TcpP2PLink::Create(std::move(a), kMax);
  // A well-formed 3-byte frame follows the bad prefix. A link that went on reading after the error
  // could return it as if nothing had happened, which the second receive below would show.
  const Bytes bad = Concat(Prefix(kMax + 1), Concat(Prefix(3), Pattern(3)));
  asio::write(*b, asio::buffer(bad));
  EXPECT_EQ(AwaitFailure(link->ReceiveAsync()).kind, "InvalidData");
  EXPECT_TRUE(link->Closed().IsCompleted());
  // The bytes after the bad length are not a frame boundary any more.
  const Failure later = AwaitFailure(link->ReceiveAsync());
  // The second receive fails because the link is closed; another InvalidData would mean that it
  // had read on.
  EXPECT_EQ(later.kind, "Io");
  EXPECT_EQ(later.message, "TCP P2P 链路已关闭。");
}

}  // namespace
}  // namespace morvane::p2p
