/*
 * Checks how the control channel frames, orders and fails messages, using a pair of in-memory byte
 * streams with one channel on each end. Messages go out with a 4-byte big-endian length in front,
 * and the tests either send through one channel and receive through the other or write raw bytes
 * to a stream to break the framing. Coroutines are driven to their end from the test thread, while
 * the concurrency tests also run senders on the thread pool. The last test depends on order: a
 * blocked write, then a second sender, then disposal.
 */
#include "p2p/signaling/p2p_control_channel.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/memory_byte_stream.h"
#include "testing/p2p/run_outcome.h"
#include "tests/runtime/test_util.h"

namespace morvane::p2p {
namespace {

using runtime::RunSync;
using testing::MemoryByteStream;
using testing::RunThrows;
constexpr auto kLimit = std::chrono::seconds(60);

// The streams are kept next to the channels so that a test can go below a channel: write raw
// bytes, limit read sizes, or read the byte count and the disposed state.
struct Ends {
  std::shared_ptr<MemoryByteStream> client_stream;
  std::shared_ptr<MemoryByteStream> server_stream;
  std::shared_ptr<P2PControlChannel> client;
  std::shared_ptr<P2PControlChannel> server;
};

// The options shape the client's stream alone; the server's stream keeps the defaults.
Ends MakeEnds(MemoryByteStream::Options client_options = {}) {
  Ends e;
  std::tie(e.client_stream, e.server_stream) = MemoryByteStream::CreatePair(client_options, {});
  e.client = P2PControlChannel::Create(e.client_stream);
  e.server = P2PControlChannel::Create(e.server_stream);
  return e;
}

// Encodes to 90 bytes: the 45 of an empty message, 6 for the peer id, 6 more for an IPv4 end point
// than for an absent one, 32 for the token and 1 for the payload.
P2PControlMessage Offer() {
  P2PControlMessage m;
  m.Type = P2PControlType::PeerOffer;
  m.PeerId = "node-b";
  m.SourcePeerId = 7;
  m.PublicEndPoint = IpEndPoint(asio::ip::make_address("203.0.113.2"), 4000);
  m.Token = P2PToken(Bytes(32, 0x5C));
  m.Payload = {1};
  m.VirtualAddress = 0x0A000002;
  return m;
}

// What a receive ends with: the message, none, or the error's text.
struct Received {
  // Both members empty means the stream ended cleanly between messages, which is neither a message
  // nor an error.
  std::optional<P2PControlMessage> message;
  std::string error;
};

Received Receive(const std::shared_ptr<P2PControlChannel>& channel) {
  // The channel is passed as a parameter, not captured, so the coroutine frame owns its own
  // shared_ptr and doesn't lean on the lambda object.
  return RunSync(
      [](std::shared_ptr<P2PControlChannel> c) -> asio::awaitable<Received> {
        Received r;
        try {
          r.message = co_await c->ReceiveAsync();
        } catch (const std::exception& e) {
          r.error = e.what();
        }
        co_return r;
      }(channel),
      kLimit);
}

TEST(P2PControlChannelTest, CreationNeedsABidirectionalStream) {
  try {
    (void)P2PControlChannel::Create(nullptr);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "stream");
  }
  // A stream that can't write is refused under the same parameter name as a null one, but with its
  // own text.
  auto [read_only, other] = MemoryByteStream::CreatePair({.CanWrite = false}, {});
  try {
    (void)P2PControlChannel::Create(read_only);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "必须提供双向流。");
    EXPECT_EQ(e.ParamName(), "stream");
  }
}

TEST(P2PControlChannelTest, MessagesCrossInBothDirections) {
  Ends e = MakeEnds();
  // With at most 3 bytes a read, even the 4-byte length prefix takes two reads.
  e.server_stream->SetMaxReadSize(3);  // the reader must gather the pieces
  RunSync(e.client->SendAsync(Offer()), kLimit);
  P2PControlMessage ping;
  RunSync(e.client->SendAsync(ping), kLimit);
  // Two length prefixes and two bodies: 4 + 90 + 4 + 45 = 143 bytes, so nothing else, such as
  // padding, goes on the wire.
  EXPECT_EQ(e.client_stream->BytesWritten(), 4 + P2PControlChannel::EncodedSize(Offer()) + 4 + 45);
  Received first = Receive(e.server);
  ASSERT_TRUE(first.message) << first.error;
  EXPECT_EQ(*first.message, Offer());
  Received second = Receive(e.server);
  ASSERT_TRUE(second.message) << second.error;
  EXPECT_EQ(second.message->Type, P2PControlType::Ping);

  P2PControlMessage error;
  error.Type = P2PControlType::Error;
  error.Error = "拒绝";
  RunSync(e.server->SendAsync(error), kLimit);
  Received back = Receive(e.client);
  ASSERT_TRUE(back.message) << back.error;
  EXPECT_EQ(back.message->Error, "拒绝");
}

TEST(P2PControlChannelTest, StreamEndsAndBadFraming) {
  // The prefixes 7 and 8 mark the lower edge: 7 is refused as a length, while 8 passes that check
  // and its body then fails to decode. The upper edge is 32 MiB, 0x02000000, so the bytes 02 00 00
  // 01 are one too many.
  const struct {
    const char* name;
    Bytes wire;
    std::string expected;  // "" = a clean end (no message)
  } cases[] = {
      {"clean end", {}, ""},
      {"end after 2 prefix bytes", {0, 0}, "协调服务器流在消息读取过程中关闭。"},
      {"end inside the message", {0, 0, 0, 45, 'V', 'K'}, "协调服务器流在消息读取过程中关闭。"},
      {"prefix 7", {0, 0, 0, 7}, "协调服务器消息长度无效。"},
      {"prefix 0", {0, 0, 0, 0}, "协调服务器消息长度无效。"},
      {"prefix 32 MiB + 1", {0x02, 0, 0, 1}, "协调服务器消息长度无效。"},
      {"prefix 8 and 8 bytes", {0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, "协调服务器消息格式错误。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = MakeEnds();
    // The bytes go straight into the stream, past the server's channel, which would write a
    // correct prefix of its own.
    if (!c.wire.empty()) RunSync(e.server_stream->WriteAsync(c.wire), kLimit);
    // Without this end the cut-off cases would leave the receiver waiting for more bytes instead
    // of failing.
    e.server_stream->EndWriting();
    const Received r = Receive(e.client);
    EXPECT_FALSE(r.message);
    EXPECT_EQ(r.error, c.expected);
  }
}

TEST(P2PControlChannelTest, EncodingErrorsComeBeforeAnythingIsSent) {
  Ends e = MakeEnds();
  P2PControlMessage bad = Offer();
  bad.Token = P2PToken(Bytes(16, 1));
  EXPECT_TRUE(RunThrows<ArgumentOutOfRangeError>(e.client->SendAsync(bad)));
  // Not even the length prefix went out, so the stream stays usable for the next message after a
  // refused one.
  EXPECT_EQ(e.client_stream->BytesWritten(), 0u);
}

TEST(P2PControlChannelTest, DisposedChannelRefusesWork) {
  Ends e = MakeEnds();
  RunSync(e.client->DisposeAsync(), kLimit);
  // A second disposal must be harmless.
  RunSync(e.client->DisposeAsync(), kLimit);
  // Disposing the channel disposes the stream beneath it too.
  EXPECT_TRUE(e.client_stream->IsDisposed());
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(e.client->SendAsync(P2PControlMessage{})));
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(e.client->ReceiveAsync()));
  // The other side sees a clean end.
  EXPECT_FALSE(Receive(e.server).message);
}

// Sixteen senders on the pool share one channel; the receiver checks that
// every message arrives whole and each sender's messages in order.
TEST(P2PControlChannelTest, ConcurrentSendersNeverMix) {
  constexpr int kSenders = 16;
  constexpr int kMessages = 1000;
  Ends e = MakeEnds();
  auto sender = [](std::shared_ptr<P2PControlChannel> channel, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      P2PControlMessage m;
      m.Type = P2PControlType::RelayReliable;
      // The two peer ids carry the sender's number and the message's index, from which the
      // receiver works out what it should have got.
      m.SourcePeerId = static_cast<std::uint64_t>(id);
      m.TargetPeerId = static_cast<std::uint64_t>(i);
      // Lengths run from 1 to 300 and the fill byte is the sender's id, so mixed frames show up as
      // a wrong length or a foreign byte. Sender 2's message 250 has 1 + (62 + 250) % 300 = 13
      // bytes, all of value 2.
      m.Payload.assign(static_cast<std::size_t>(1 + (id * 31 + i) % 300), static_cast<std::uint8_t>(id));
      co_await channel->SendAsync(m);
    }
  };
  auto group = std::make_shared<runtime::TaskGroup>();
  for (int id = 0; id < kSenders; ++id) {
    // A strand for each sender lets them run in parallel and compete for the channel; one shared
    // strand would run their steps one at a time.
    group->Spawn(runtime::ThreadPool::Instance().MakeStrand(), sender(e.client, id));
  }
  std::vector<int> next(kSenders, 0);
  int bad = 0;
  for (int n = 0; n < kSenders * kMessages; ++n) {
    Received r = Receive(e.server);
    ASSERT_TRUE(r.message) << r.error;
    const auto id = static_cast<int>(r.message->SourcePeerId);
    // Checked before the id is used as an index into next.
    ASSERT_LT(id, kSenders);
    const auto i = static_cast<int>(r.message->TargetPeerId);
    // Order is required within one sender only; messages of different senders may interleave
    // freely.
    if (i != next[id]++) ++bad;
    const Bytes expected(static_cast<std::size_t>(1 + (id * 31 + i) % 300), static_cast<std::uint8_t>(id));
    if (r.message->Payload != expected) ++bad;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(group->Wait(kLimit));
}

// The outcome stays empty while the send is pending, which is how the test tells a waiting send
// from a finished one. The string must outlive the coroutine, as it is written through a plain
// pointer.
asio::awaitable<void> SendRecordingOutcome(std::shared_ptr<P2PControlChannel> channel, std::string* outcome) {
  // A named message: g++ 12 mishandles temporaries in a co_await expression.
  const P2PControlMessage ping;
  try {
    co_await channel->SendAsync(ping);
    *outcome = "sent";
  } catch (const ObjectDisposedError&) {
    *outcome = "disposed";
  } catch (const IoError&) {
    *outcome = "io";
  }
}

// A send holds the gate while its write waits for a peer that does not
// read; a second send waits at the gate. Disposing the channel (from
// another strand) fails both, and nothing is left waiting.
TEST(P2PControlChannelTest, DisposalWhileASenderWaitsAtTheGate) {
  // Room for one write and no reader: the first send completes and the next one blocks.
  Ends e = MakeEnds({.WriteQueueCapacity = 1});
  RunSync(e.client->SendAsync(P2PControlMessage{}), kLimit);  // fills the queue
  auto strand = runtime::ThreadPool::Instance().MakeStrand();
  runtime::TaskGroup group(strand);
  std::string holder, waiter;
  // On one strand, so that each send has reached its wait before the next
  // step: the holder blocks in its write, the waiter at the gate.
  RunSync(asio::co_spawn(
              strand,
              [&]() -> asio::awaitable<void> {
                group.Spawn(SendRecordingOutcome(e.client, &holder));
                // Gives the holder time to take the gate and block in its write; without this
                // pause the order of the two sends would not be fixed.
                co_await runtime::testing::Settle();
                group.Spawn(SendRecordingOutcome(e.client, &waiter));
                co_await runtime::testing::Settle();
              },
              asio::use_awaitable),
          kLimit);
  EXPECT_TRUE(holder.empty());
  EXPECT_TRUE(waiter.empty());
  RunSync(e.client->DisposeAsync(), kLimit);
  // Must come before the outcomes are read: they are written on the strand, and the wait ensures
  // both sends have ended.
  EXPECT_TRUE(group.Wait(kLimit));
  EXPECT_EQ(holder, "io") << "the blocked write fails when the stream goes";
  // The waiter never reached the stream, so it reports the disposed channel and not a failed
  // write.
  EXPECT_EQ(waiter, "disposed");
}

}  // namespace
}  // namespace morvane::p2p
