// The send path: what leaves, in which order, in which packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "common/errors.h"
#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_frame_writer.h"
#include "quic/quic_connection.h"
#include "testing/manual_timer_source.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic {
namespace {

using test::ConnectionPair;
using test::DecodedPacket;
using test::ManualTimerSource;
using test::WireAction;
using test::WireDatagram;
using Access = QuicConnectionTestAccess;
using namespace test_support;
using namespace std::chrono_literals;

// The first payload byte of every DATAGRAM frame the client sent, in order.
std::vector<std::uint8_t> ClientDatagramTags(const ConnectionPair& pair) {
  std::vector<std::uint8_t> tags;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient) continue;
    for (const QuicFrameView& f : FramesOf(p)) {
      if (f.Type == QuicFrameType::Datagram && !f.Data.empty()) tags.push_back(f.Data[0]);
    }
  }
  return tags;
}

Bytes Tagged(std::uint8_t tag, std::size_t size) {
  Bytes data(size, 0);
  data[0] = tag;
  return data;
}

// Drops the server's small packets: its acknowledgements.
void DropServerAcks(ConnectionPair& pair) {
  const auto server = pair.ServerPort().Address();
  pair.Wire().SetFilter([server](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == server && d.Data.size() < 100) return WireAction::Drop;
    return std::nullopt;
  });
}

// A pair on virtual time, connected with the handshake acknowledged:
// nothing in flight. The time then stands still until the test runs it, so
// no probe time-out changes what is in flight while acknowledgements are
// held back.
struct QuietPair {
  explicit QuietPair(ConnectionPair::Settings settings = ConnectionPair::DefaultSettings())
      : pair(OnVirtualTime(std::move(settings), time)) {
    ConnectAndSettle(pair);
  }
  static ConnectionPair::Settings OnVirtualTime(ConnectionPair::Settings settings, ManualTimerSource& time) {
    settings.VirtualTime = &time;
    return settings;
  }
  ManualTimerSource time;
  ConnectionPair pair;
};

// A 1-RTT DATAGRAM packet of `packet_size` bytes (at least 100): 33 bytes of
// packet around 1 byte of frame type, 2 of length and the payload.
Bytes PayloadForPacket(std::uint8_t tag, std::size_t packet_size) { return Tagged(tag, packet_size - 36); }

// Sends priority datagrams (tag 0x10) until `target` bytes are in flight;
// returns how many it sent. Acknowledgements must be held back.
int FillFlightTo(ConnectionPair& pair, std::int64_t target) {
  auto client = pair.Client();
  std::int64_t remaining = target - Access::BytesInFlight(*client);
  int sent = 0;
  while (remaining > 0) {
    const std::int64_t size = remaining > 1250 ? 1150 : remaining > 1150 ? remaining - 100 : remaining;
    EXPECT_GE(size, 100);
    EXPECT_TRUE(
        client->TrySendDatagram(PayloadForPacket(0x10, static_cast<std::size_t>(size)), QuicDatagramPriority::High));
    remaining -= size;
    ++sent;
  }
  EXPECT_TRUE(AtRest(pair, [&] { return Access::BytesInFlight(*client) == target; }));
  return sent;
}

TEST(QuicConnectionSendTest, CapturedPacketsShowNumberingSizesAndFrameOrder) {
  for (std::int32_t max_udp : {1200, 1400}) {
    ManualTimerSource time;
    auto settings = VirtualSettings(time);
    settings.Client.MaxUdpPayloadSize = max_udp;
    settings.Server.MaxUdpPayloadSize = max_udp;
    ConnectionPair pair(settings);
    pair.Connect();
    auto client = pair.Client();
    auto server = pair.Server();
    EXPECT_TRUE(client->TrySendDatagram(Bytes(200, 1), QuicDatagramPriority::Normal));
    EXPECT_TRUE(server->TrySendDatagram(Bytes(300, 2), QuicDatagramPriority::High));
    auto stream = client->OpenBidirectionalStream();
    ConnectionPair::Run(stream->WriteAsync(Pattern(5000, 3)));
    auto accepted = ConnectionPair::Run(server->AcceptStreamAsync());
    ReadExactly(*accepted, 5000);
    // Both sides have acknowledged something before the close.
    ASSERT_TRUE(pair.RunVirtualUntil(
        [&] {
          std::size_t acks_seen[2] = {0, 0};
          for (const DecodedPacket& p : pair.DecodeCaptured()) acks_seen[p.FromClient ? 0 : 1] += IsAckOnly(p);
          return acks_seen[0] > 0 && acks_seen[1] > 0;
        },
        1s));
    ConnectionPair::Run(client->DisposeAsync());
    ConnectionPair::Run(server->Closed());
    pair.Settle();

    const auto packets = pair.DecodeCaptured();
    std::uint64_t next[2] = {0, 0};
    std::size_t initials[2] = {0, 0};
    std::size_t acks[2] = {0, 0};
    for (const DecodedPacket& p : packets) {
      SCOPED_TRACE("max_udp " + std::to_string(max_udp) + ", datagram " + std::to_string(p.Sequence));
      ASSERT_TRUE(p.Decoded);
      const int side = p.FromClient ? 0 : 1;
      // Numbers start at 0 and follow one another across every kind.
      EXPECT_EQ(p.PacketNumber, next[side]++);
      EXPECT_LE(p.Size, static_cast<std::size_t>(max_udp));
      EXPECT_EQ(p.DestinationId, p.FromClient ? pair.ServerId() : pair.ClientId());
      if (p.Type == QuicPacketType::Initial) {
        ++initials[side];
        EXPECT_EQ(p.PacketNumber, 0u);  // the hello goes first
        EXPECT_EQ(p.Size, 1200u);
        EXPECT_EQ(p.SourceId, p.FromClient ? pair.ClientId() : pair.ServerId());
        ASSERT_EQ(p.Frames.size(), 2u);
        EXPECT_EQ(p.Frames[0], QuicFrameType::Crypto);
        EXPECT_EQ(p.Frames[1], QuicFrameType::Padding);
        // The whole hello, at offset 0, with the sender's own values.
        QuicTransportParameters own = DefaultParameters();
        own.MaxDatagramPayloadSize = static_cast<std::uint64_t>(max_udp - 64);
        const auto frames = FramesOf(p);
        EXPECT_EQ(frames[0].Value1, 0u);
        EXPECT_EQ(Bytes(frames[0].Data.begin(), frames[0].Data.end()), Hello(!p.FromClient, own));
      } else {
        EXPECT_EQ(p.Type, QuicPacketType::OneRtt);
        // One frame per packet; acknowledgements never ride along.
        EXPECT_EQ(p.Frames.size(), 1u);
        if (IsAckOnly(p)) ++acks[side];
      }
    }
    EXPECT_EQ(initials[0], 1u);
    EXPECT_EQ(initials[1], 1u);
    EXPECT_GT(acks[0], 0u);
    EXPECT_GT(acks[1], 0u);
  }
}

// Holds the client's send loop inside the send of a first datagram, so that
// the test can line up the queues before the loop looks at them.
class HeldSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = pair_.Client();
    pair_.ClientPort().PauseSends();
    ASSERT_TRUE(client_->TrySendDatagram(Tagged(0xF0, 10), QuicDatagramPriority::Normal));
    ASSERT_TRUE(AtRest(pair_, [&] { return pair_.ClientPort().BlockedSends() == 1; }));
  }
  void ResumeAndWaitFor(std::size_t tags) {
    pair_.ClientPort().ResumeSends();
    ASSERT_TRUE(AtRest(pair_, [&] { return ClientDatagramTags(pair_).size() >= tags; }));
  }

  QuietPair quiet_;
  ConnectionPair& pair_ = quiet_.pair;
  std::shared_ptr<QuicConnection> client_;
};

TEST_F(HeldSenderTest, HighDatagramsOvertakeNormalOnesEightAtATime) {
  ASSERT_TRUE(client_->TrySendDatagram(Tagged(0x00, 10), QuicDatagramPriority::Normal));
  for (std::uint8_t i = 1; i <= 9; ++i)
    ASSERT_TRUE(client_->TrySendDatagram(Tagged(i, 10), QuicDatagramPriority::High));
  ResumeAndWaitFor(11);
  const std::vector<std::uint8_t> expected = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 9};
  EXPECT_EQ(ClientDatagramTags(pair_), expected);
  // The server received them in that order too.
  auto server = pair_.Server();
  for (std::uint8_t tag : expected) {
    QuicDatagram d = ConnectionPair::Run(server->ReceiveDatagramAsync());
    EXPECT_EQ(d.Memory()[0], tag);
  }
}

TEST_F(HeldSenderTest, ControlCommandsGoFirst) {
  ASSERT_TRUE(client_->TrySendDatagram(Tagged(0x00, 10), QuicDatagramPriority::Normal));
  ASSERT_TRUE(client_->TrySendDatagram(Tagged(0x01, 10), QuicDatagramPriority::High));
  QuicConnection::SendCommand ping{.Kind = QuicConnection::SendCommand::Ping{}, .Priority = true};
  ASSERT_TRUE(Access::PostControl(*client_, std::move(ping)));
  ResumeAndWaitFor(3);
  std::vector<QuicFrameType> order;
  for (const DecodedPacket& p : pair_.DecodeCaptured()) {
    if (p.FromClient && p.Type == QuicPacketType::OneRtt && !IsAckOnly(p)) order.push_back(p.Frames.at(0));
  }
  // The held datagram, then the PING, then priority before normal.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], QuicFrameType::Datagram);
  EXPECT_EQ(order[1], QuicFrameType::Ping);
  EXPECT_EQ(ClientDatagramTags(pair_), (std::vector<std::uint8_t>{0xF0, 0x01, 0x00}));
}

TEST_F(HeldSenderTest, FullPriorityQueueRefusesEvenWithRoomInTheNormalQueue) {
  std::size_t accepted = 0;
  while (client_->TrySendDatagram(Tagged(1, 10), QuicDatagramPriority::High)) ++accepted;
  EXPECT_EQ(accepted, QuicConnection::PriorityQueueCapacity(pair_.Options().Client.ConnectionQueueCapacity));
  EXPECT_TRUE(client_->TrySendDatagram(Tagged(2, 10), QuicDatagramPriority::Normal));
  pair_.ClientPort().ResumeSends();
}

// Datagrams queued in a row wait for the flush and then leave in order; a
// queue that refuses one wakes the send loop itself, so what it holds leaves
// even when the caller never flushes.
TEST(QuicConnectionSendTest, QueuedDatagramsLeaveOnTheFlushOrWhenTheQueueRefusesOne) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Client.ConnectionQueueCapacity = 8;
  QuietPair quiet(settings);
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  for (std::uint8_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(client->TryQueueDatagram(Tagged(i, 10), QuicDatagramPriority::Normal));
  pair.Settle();
  EXPECT_TRUE(ClientDatagramTags(pair).empty()) << "nothing leaves before the flush";
  client->FlushQueuedDatagrams();
  ASSERT_TRUE(AtRest(pair, [&] { return ClientDatagramTags(pair).size() == 5; }));
  EXPECT_EQ(ClientDatagramTags(pair), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  pair.Settle();
  std::uint8_t queued = 0;
  while (queued < 64 &&
         client->TryQueueDatagram(Tagged(static_cast<std::uint8_t>(0x40 + queued), 10), QuicDatagramPriority::Normal)) {
    ++queued;
  }
  EXPECT_EQ(queued, 8);
  ASSERT_TRUE(AtRest(pair, [&] { return ClientDatagramTags(pair).size() == 5u + queued; }));
  const std::vector<std::uint8_t> tags = ClientDatagramTags(pair);
  for (std::uint8_t i = 0; i < queued; ++i) EXPECT_EQ(tags[5 + i], 0x40 + i);
}

TEST(QuicConnectionSendTest, NearlyFullWindowHoldsNormalTrafficButLetsPriorityPass) {
  QuietPair quiet;
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  // 12000 at the start, grown by the acknowledged hello.
  const std::int64_t window = Access::CongestionWindow(*client);
  EXPECT_GE(window, 12000);
  DropServerAcks(pair);
  // 500 bytes of room: a 1000-byte normal packet waits, a 1000-byte
  // priority packet goes (it may use four more packets' worth).
  FillFlightTo(pair, window - 500);
  ASSERT_TRUE(client->TrySendDatagram(PayloadForPacket(0x20, 1000), QuicDatagramPriority::Normal));
  ASSERT_TRUE(client->TrySendDatagram(PayloadForPacket(0x30, 1000), QuicDatagramPriority::High));
  ASSERT_TRUE(AtRest(pair, [&] { return Access::BytesInFlight(*client) == window + 500; }));
  pair.Settle();
  auto tags = ClientDatagramTags(pair);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0x30), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0x20), 0);

  // Once acknowledgements flow again the normal one leaves.
  // Two packets, so that the server acknowledges at once: with the clock
  // standing still no delayed acknowledgement comes.
  pair.Wire().SetFilter(nullptr);
  ASSERT_TRUE(client->TrySendDatagram(Tagged(0x40, 10), QuicDatagramPriority::High));
  ASSERT_TRUE(client->TrySendDatagram(Tagged(0x41, 10), QuicDatagramPriority::High));
  EXPECT_TRUE(AtRest(pair, [&] {
    auto t = ClientDatagramTags(pair);
    return std::count(t.begin(), t.end(), 0x20) == 1;
  }));
}

TEST(QuicConnectionSendTest, NinePriorityPacketsPassAWindowThatHoldsANormalOne) {
  QuietPair quiet;
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  DropServerAcks(pair);
  // Less than a full packet of room: the normal queue is left alone.
  const int fills = FillFlightTo(pair, Access::CongestionWindow(*client) - 1000);
  ASSERT_TRUE(client->TrySendDatagram(Tagged(0x00, 10), QuicDatagramPriority::Normal));
  for (std::uint8_t i = 1; i <= 9; ++i) ASSERT_TRUE(client->TrySendDatagram(Tagged(i, 10), QuicDatagramPriority::High));
  const std::size_t total = static_cast<std::size_t>(fills) + 9;
  ASSERT_TRUE(AtRest(pair, [&] { return ClientDatagramTags(pair).size() == total; }));
  pair.Settle();
  auto tags = ClientDatagramTags(pair);
  ASSERT_EQ(tags.size(), total);
  EXPECT_EQ(std::vector<std::uint8_t>(tags.begin() + fills, tags.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(QuicConnectionSendTest, ACloseHeldByTheWindowEndsWhenTheConnectionClosesMeanwhile) {
  QuietPair quiet;
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  DropServerAcks(pair);
  // Less than a full packet of room: the close command waits in the normal
  // queue, and nothing will answer it once the loops have ended.
  FillFlightTo(pair, Access::CongestionWindow(*client) - 1000);
  auto closing = std::async(std::launch::async, [&] { ConnectionPair::Run(client->CloseAsync(0x203, "bye")); });
  pair.Settle();
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  client->CloseNow(0x204);
  closing.get();
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0x204));
}

// Fills the window and its priority extra so that one more 1100-byte
// priority packet has to wait at the gate; returns the datagrams sent.
int BlockTheGate(ConnectionPair& pair) {
  auto client = pair.Client();
  const std::int64_t limit = Access::CongestionWindow(*client) + 4 * 1200;
  const int fills = FillFlightTo(pair, limit - 500);
  EXPECT_TRUE(client->TrySendDatagram(PayloadForPacket(0x60, 1100), QuicDatagramPriority::High));
  return fills;
}

std::size_t ClientAckOnlyPackets(const ConnectionPair& pair) {
  std::size_t n = 0;
  for (const auto& p : pair.DecodeCaptured()) n += p.FromClient && IsAckOnly(p);
  return n;
}

TEST(QuicConnectionSendTest, GatedPacketIsNumberedAfterTheAcknowledgementsSentWhileItWaited) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Client.SendStallTimeout = 5s;
  QuietPair quiet(settings);
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  auto server = pair.Server();
  DropServerAcks(pair);
  const int fills = BlockTheGate(pair);
  pair.Settle();
  // While it waits, the client still acknowledges what the server sends.
  const std::size_t acks_before = ClientAckOnlyPackets(pair);
  ASSERT_TRUE(server->TrySendDatagram(Tagged(0x50, 500), QuicDatagramPriority::Normal));
  ASSERT_TRUE(server->TrySendDatagram(Tagged(0x51, 500), QuicDatagramPriority::Normal));
  ASSERT_TRUE(AtRest(pair, [&] { return ClientAckOnlyPackets(pair) > acks_before; }));
  EXPECT_EQ(ClientDatagramTags(pair).size(), static_cast<std::size_t>(fills));

  // A forged acknowledgement of everything the client sent opens the gate.
  std::uint64_t largest = 0;
  for (const auto& p : pair.DecodeCaptured()) {
    if (p.FromClient) largest = std::max(largest, p.PacketNumber);
  }
  // Padded, so that the filter that drops the server's small packets lets it
  // through.
  const Bytes ack = FrameBuilder().Var(0x02).Var(largest).Var(0).Var(0).Var(largest).Zeros(100).Get();
  ConnectionPair::Inject(pair.ServerPort(), pair.SealAsServer(1000, ack), pair.ClientPort().Address());
  ASSERT_TRUE(AtRest(pair, [&] { return ClientDatagramTags(pair).size() == static_cast<std::size_t>(fills) + 1; }));

  // In sending order the numbers still follow one another: the waiting
  // packet took its number after the acknowledgements sent meanwhile.
  std::uint64_t expected = 0;
  std::uint64_t gated_number = 0;
  for (const auto& p : pair.DecodeCaptured()) {
    if (!p.FromClient) continue;
    EXPECT_EQ(p.PacketNumber, expected++);
    for (const QuicFrameView& f : FramesOf(p)) {
      if (f.Type == QuicFrameType::Datagram && f.Data[0] == 0x60) gated_number = p.PacketNumber;
    }
  }
  EXPECT_GT(gated_number, largest);
}

TEST(QuicConnectionSendTest, WindowThatNeverOpensEndsTheConnectionAfterTheStallTimeout) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Client.SendStallTimeout = 300ms;
  QuietPair quiet(settings);
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  DropServerAcks(pair);
  const int fills = BlockTheGate(pair);
  // While the time stands still the packet just waits.
  pair.Settle();
  EXPECT_TRUE(client->IsConnected());
  // The stall is counted from when the packet reached the gate, which was
  // now: probe time-outs on the way do not open the window.
  pair.RunVirtualFor(299ms);
  EXPECT_TRUE(client->IsConnected());
  pair.RunVirtualFor(1ms);
  EXPECT_FALSE(client->IsConnected());
  ConnectionPair::Run(client->Closed());
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kInternalError));
  EXPECT_EQ(ClientDatagramTags(pair).size(), static_cast<std::size_t>(fills));
}

TEST(QuicConnectionSendTest, ProbeLeavesWithoutWaitingForTheWindow) {
  QuietPair quiet;
  ConnectionPair& pair = quiet.pair;
  auto client = pair.Client();
  DropServerAcks(pair);
  // 20 bytes left even of the priority extra: a PING packet (34 bytes)
  // does not fit.
  const std::int64_t limit = Access::CongestionWindow(*client) + 4 * 1200;
  FillFlightTo(pair, limit - 20);
  const auto pings = [&] {
    std::size_t n = 0;
    for (const auto& p : pair.DecodeCaptured()) n += p.FromClient && Carries(p, QuicFrameType::Ping);
    return n;
  };
  QuicConnection::SendCommand probe{.Kind = QuicConnection::SendCommand::Ping{}, .Probe = true, .Priority = true};
  ASSERT_TRUE(Access::PostControl(*client, std::move(probe)));
  pair.Settle();
  ASSERT_EQ(pings(), 1u);
  EXPECT_GT(Access::BytesInFlight(*client), limit);
  // The same PING without the probe flag waits.
  QuicConnection::SendCommand ping{.Kind = QuicConnection::SendCommand::Ping{}, .Priority = true};
  ASSERT_TRUE(Access::PostControl(*client, std::move(ping)));
  pair.Settle();
  EXPECT_EQ(pings(), 1u);
}

TEST(QuicConnectionSendTest, FailedStreamWriteClosesTheConnection) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Server.InitialConnectionWindow = 65536;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  auto stream = client->OpenBidirectionalStream();
  // More than the peer's credit: the write waits for credit that the
  // server, which reads nothing, never grants; then it is cancelled.
  runtime::CancellationSource cancel;
  cancel.CancelAfter(100ms);
  EXPECT_THROW(ConnectionPair::Run(stream->WriteAsync(Pattern(100000, 1), cancel.Token())), OperationCanceledError);
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kInternalError));
  ExpectError<InvalidOperationError>([&] { ConnectionPair::Run(stream->WriteAsync(Bytes{1})); },
                                     "Writes are completed.");
  // The credit wait is bounded by the send-stall time-out too.
  auto stalled_settings = settings;
  stalled_settings.Client.SendStallTimeout = 200ms;
  ConnectionPair stalled(stalled_settings);
  stalled.Connect();
  auto other = stalled.Client()->OpenBidirectionalStream();
  EXPECT_THROW(ConnectionPair::Run(other->WriteAsync(Pattern(100000, 2))), TimeoutError);
  EXPECT_EQ(stalled.Client()->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kInternalError));
}

// A send the socket refuses ends the connection, whether the socket refuses
// it in the send that does not wait or in the one that does.
TEST(QuicConnectionSendTest, ASendTheSocketRefusesEndsTheConnection) {
  for (const std::size_t taken_at_once : {SIZE_MAX, std::size_t{0}}) {
    SCOPED_TRACE(taken_at_once);
    ConnectionPair pair;
    pair.Connect();
    auto client = pair.Client();
    pair.ClientPort().SetTakenAtOnce(taken_at_once);
    pair.ClientPort().Close();
    ASSERT_TRUE(client->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal));
    ConnectionPair::Run(client->Closed());
    EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kInternalError));
  }
}

// A write cancelled while it waits, before any of its bytes entered the
// stream, leaves the stream whole: the connection stays open (a direct link
// carries datagrams over it too) and the stream's next write goes out.
TEST(QuicConnectionSendTest, AWriteCancelledBeforeAnyOfItsBytesKeepsTheConnection) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Server.InitialConnectionWindow = 65536;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  auto stream = client->OpenBidirectionalStream();
  // All of the peer's credit, then a write that finds none left.
  ConnectionPair::Run(stream->WriteAsync(Pattern(65536, 1)));
  runtime::CancellationSource cancel;
  cancel.CancelAfter(100ms);
  EXPECT_THROW(ConnectionPair::Run(stream->WriteAsync(Pattern(100, 2), cancel.Token())), OperationCanceledError);
  EXPECT_EQ(client->CloseCode(), std::nullopt);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(stream->WrittenBytes(), 65536);
}

TEST(QuicConnectionSendTest, AckFrameIsTrimmedToFitItsPacket) {
  auto connection = Access::MakeIdle();
  // 256 ranges with gaps that take four bytes each: the whole record would
  // need about 1290 bytes, more than a 1200-byte packet has room for.
  std::vector<std::int64_t> numbers;
  for (std::int64_t i = 0; i < 256; ++i) numbers.push_back(i * 20000);
  Access::Receive(*connection, numbers);
  AckRangeSet all;
  for (std::int64_t n : numbers) all.Add(n);
  Bytes roomy(4000);
  QuicFrameWriter whole(roomy);
  ASSERT_TRUE(whole.WriteAck(all));
  ASSERT_GT(whole.BytesWritten(), 1200u - 33u);

  Bytes scratch(1200);
  PooledDatagram packet = Access::BuildAckPacket(*connection, scratch);
  ASSERT_FALSE(packet.IsDisposed());
  EXPECT_LE(packet.Length(), 1200u);
  // The frame in the scratch area keeps the newest ranges.
  QuicFrameReader reader(ByteSpan(scratch.data(), packet.Length() - 33));
  QuicFrameView frame;
  ASSERT_TRUE(reader.TryRead(frame));
  EXPECT_EQ(frame.Type, QuicFrameType::Ack);
  EXPECT_EQ(frame.Value1, 255u * 20000u);
  EXPECT_EQ(frame.Value3, 0u);
  EXPECT_GT(frame.Data.size(), 200u);
  EXPECT_EQ(reader.Remaining(), 0u);
  // The request is used up.
  EXPECT_TRUE(Access::BuildAckPacket(*connection, scratch).IsDisposed());
}

TEST(QuicConnectionSendTest, StreamWritesAreCutIntoChunksAtTheirOffsets) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto stream = client->OpenBidirectionalStream();
  ConnectionPair::Run(stream->WriteAsync(Pattern(10, 1)));
  ConnectionPair::Run(stream->WriteAsync(Pattern(3000, 2)));
  ConnectionPair::Run(stream->WriteAsync(Bytes()));
  EXPECT_EQ(Access::ConnectionCreditSent(*client), 3010u);  // the empty write reserved nothing
  auto accepted = ConnectionPair::Run(pair.Server()->AcceptStreamAsync());
  ReadExactly(*accepted, 3010);
  pair.Settle();

  struct Chunk {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint8_t type;
  };
  std::vector<Chunk> chunks;
  for (const auto& p : pair.DecodeCaptured()) {
    if (!p.FromClient) continue;
    for (const QuicFrameView& f : FramesOf(p)) {
      if (f.Type == QuicFrameType::Stream) {
        EXPECT_EQ(f.Value1, stream->Id());
        EXPECT_FALSE(f.Flag);  // writes never end the stream
        chunks.push_back({f.Value2, f.Value3, p.Plaintext[0]});
      }
    }
  }
  ASSERT_EQ(chunks.size(), 5u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 10}, {10, 1072}, {1082, 1072}, {2154, 856}, {3010, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, expected[i].first) << i;
    EXPECT_EQ(chunks[i].length, expected[i].second) << i;
    EXPECT_EQ(chunks[i].type, 0x0E) << i;
  }
}

// STREAM frames the client sent, in wire order: offset, data, FIN, whether
// the wire dropped the packet.
struct SentChunk {
  std::uint64_t offset;
  Bytes data;
  bool fin;
  bool dropped;
};

std::vector<SentChunk> ClientStreamChunks(const ConnectionPair& pair) {
  std::vector<SentChunk> chunks;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient) continue;
    for (const QuicFrameView& f : FramesOf(p)) {
      if (f.Type != QuicFrameType::Stream) continue;
      chunks.push_back({f.Value2, Bytes(f.Data.begin(), f.Data.end()), f.Flag, p.Action == WireAction::Drop});
    }
  }
  return chunks;
}

TEST(QuicConnectionSendTest, LostChunkIsReadAgainFromTheSendBufferAfterLaterOnesWereAcknowledged) {
  // The wire drops the first chunk of a 3000-byte write once; the two after
  // it arrive and are acknowledged first, which releases nothing, since
  // the buffer lets bytes go only from the front.
  auto dropped = std::make_shared<std::atomic<int>>(0);
  ManualTimerSource time;
  ConnectionPair pair(QuietPair::OnVirtualTime(ConnectionPair::DefaultSettings(), time));
  ConnectAndSettle(pair);
  const auto client_address = pair.ClientPort().Address();
  pair.Wire().SetFilter([client_address, dropped](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == client_address && d.Data.size() > 1000 && dropped->fetch_add(1) == 0) return WireAction::Drop;
    return std::nullopt;
  });
  auto client = pair.Client();
  auto stream = client->OpenBidirectionalStream();
  const Bytes data = Pattern(3000, 5);
  ConnectionPair::Run(stream->WriteAsync(data));
  // Everything acknowledged in the end releases the whole buffer.
  EXPECT_TRUE(pair.RunVirtualUntil([&] { return stream->SendReleasedOffset() == data.size(); }, 10s));
  auto accepted = ConnectionPair::Run(pair.Server()->AcceptStreamAsync());
  EXPECT_EQ(ReadExactly(*accepted, data.size()), data);
  EXPECT_EQ(stream->SendBufferedBytes(), 0u);

  const std::vector<SentChunk> chunks = ClientStreamChunks(pair);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].offset, 0u);
  EXPECT_TRUE(chunks[0].dropped);
  EXPECT_EQ(chunks[1].offset, 1072u);
  EXPECT_EQ(chunks[2].offset, 2144u);
  // Sent again later with the same bytes, read from the buffer.
  bool again = false;
  for (std::size_t i = 3; i < chunks.size(); ++i) {
    if (chunks[i].offset != 0 || chunks[i].dropped) continue;
    EXPECT_EQ(chunks[i].data, Bytes(data.begin(), data.begin() + 1072));
    again = true;
  }
  EXPECT_TRUE(again);
}

TEST(QuicConnectionSendTest, EmptyWriteWithFinEndsThePeersStream) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto stream = client->OpenBidirectionalStream();
  ConnectionPair::Run(stream->WriteAsync(Pattern(10, 1)));
  ConnectionPair::Run(Access::SendStream(*client, *stream, {}, true));
  auto accepted = ConnectionPair::Run(pair.Server()->AcceptStreamAsync());
  EXPECT_EQ(ReadExactly(*accepted, 10), Pattern(10, 1));
  Bytes buffer(10);
  EXPECT_EQ(ConnectionPair::Run(accepted->ReadAsync(buffer)), 0u);  // the end of the stream
  EXPECT_EQ(Access::ConnectionCreditSent(*client), 10u);
  pair.Settle();
  // The 10 bytes, then an empty frame with the FIN at offset 10 (either
  // may have been sent again by a probe on a slow machine).
  bool end_seen = false;
  for (const SentChunk& c : ClientStreamChunks(pair)) {
    if (c.offset == 0) {
      EXPECT_EQ(c.data, Pattern(10, 1));
      EXPECT_FALSE(c.fin);
    } else {
      EXPECT_EQ(c.offset, 10u);
      EXPECT_TRUE(c.data.empty());
      EXPECT_TRUE(c.fin);
      end_seen = true;
    }
  }
  EXPECT_TRUE(end_seen);
}

// The send loop hands its datagrams to the socket in batches of 64 and
// gives the strand to the other loops after each full one. A close queued
// behind `queued` datagrams lands anywhere in a batch: as its last packet
// (63, 127), right after a full one (64), or in the middle (10); each time
// every datagram leaves in order before it, the close is the client's last
// packet, and CloseAsync returns once that packet is with the socket.
// Also when the socket takes only part of a batch at once (or none of it),
// and the rest leaves through the waiting send.
TEST(QuicConnectionSendTest, ACloseAnywhereInABatchLeavesLastAfterEveryDatagramQueuedBeforeIt) {
  struct Case {
    int queued;
    std::size_t taken_at_once;
  };
  for (const Case c : {Case{10, SIZE_MAX}, Case{63, SIZE_MAX}, Case{64, SIZE_MAX}, Case{127, SIZE_MAX}, Case{10, 0},
                       Case{64, 1}, Case{127, 5}}) {
    const int queued = c.queued;
    SCOPED_TRACE(testing::Message() << queued << " queued, " << c.taken_at_once << " taken at once");
    auto settings = ConnectionPair::DefaultSettings();
    settings.Client.ConnectionQueueCapacity = 256;
    QuietPair quiet(settings);
    ConnectionPair& pair = quiet.pair;
    pair.ClientPort().SetTakenAtOnce(c.taken_at_once);
    auto client = pair.Client();
    for (int i = 0; i < queued; ++i) {
      ASSERT_TRUE(client->TryQueueDatagram(Tagged(static_cast<std::uint8_t>(i), 10), QuicDatagramPriority::Normal));
    }
    ConnectionPair::Run(client->CloseAsync(0x204, "done"));
    // CloseAsync returns once its packet is with the socket.
    const auto sent = pair.DecodeCaptured();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const DecodedPacket& p) {
      return p.FromClient && Carries(p, QuicFrameType::ConnectionClose);
    }));
    pair.Settle();
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(queued));
    for (int i = 0; i < queued; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(ClientDatagramTags(pair), expected);
    bool closed = false;
    for (const auto& p : pair.DecodeCaptured()) {
      if (!p.FromClient) continue;
      EXPECT_FALSE(closed) << "client packet " << p.PacketNumber << " after its close";
      if (Carries(p, QuicFrameType::ConnectionClose)) closed = true;
    }
    EXPECT_TRUE(closed);
  }
}

TEST(QuicConnectionSendTest, NothingLeavesAfterTheClosePacket) {
  ManualTimerSource time;
  ConnectionPair pair(VirtualSettings(time));
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  ConnectionPair::Run(client->CloseAsync(0x202, "bye"));
  ConnectionPair::Run(server->Closed());
  // The closed server neither answers nor sends; the closed client does
  // not acknowledge what the wire still brings.
  ConnectionPair::Inject(pair.ServerPort(), pair.SealAsServer(500, Bytes{0x01}), pair.ClientPort().Address());
  // Time for anything either side might still send.
  pair.RunVirtualFor(30ms);
  const auto packets = pair.DecodeCaptured();
  bool closed = false;
  for (const auto& p : packets) {
    if (!p.FromClient) continue;
    EXPECT_FALSE(closed) << "client packet " << p.PacketNumber << " after its close";
    if (Carries(p, QuicFrameType::ConnectionClose)) closed = true;
  }
  EXPECT_TRUE(closed);
  ExpectError<InvalidOperationError>([&] { client->TrySendDatagram(Bytes{1}, QuicDatagramPriority::High); },
                                     "The connection is not established.");
}

}  // namespace
}  // namespace morvane::quic
