// The receive path: duplicates, acknowledgements, migration, stream limits
// and receive flow control.
#include <gtest/gtest.h>
#include <atomic>

#include <set>

#include "common/clock.h"
#include "common/errors.h"
#include "quic/quic_connection.h"
#include "testing/manual_timer_source.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic {
namespace {

using test::ConnectionPair;
using test::DecodedPacket;
using test::EndPoint;
using test::ManualTimerSource;
using test::WireAction;
using test::WireDatagram;
using Access = QuicConnectionTestAccess;
using namespace test_support;
using namespace std::chrono_literals;

Bytes ToBytes(const QuicDatagram& datagram) { return Bytes(datagram.Memory().begin(), datagram.Memory().end()); }

// True when nothing arrives within `wait`.
bool NoDatagramWithin(QuicConnection& connection, std::chrono::milliseconds wait) {
  runtime::CancellationSource cancel;
  cancel.CancelAfter(wait);
  try {
    ConnectionPair::Run(connection.ReceiveDatagramAsync(cancel.Token()));
    return false;
  } catch (const OperationCanceledError&) {
    return true;
  }
}

std::vector<DecodedPacket> ServerAckOnlyPackets(const ConnectionPair& pair) {
  std::vector<DecodedPacket> acks;
  for (auto& p : pair.DecodeCaptured()) {
    if (!p.FromClient && IsAckOnly(p)) acks.push_back(std::move(p));
  }
  return acks;
}

TEST(QuicConnectionReceiveTest, DuplicateAndForgedPacketsAreNotProcessed) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().SetFilter([](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.Data.size() > 500) return WireAction::Duplicate;
    return std::nullopt;
  });
  const Bytes payload = Pattern(600, 1);
  ASSERT_TRUE(client->TrySendDatagram(payload, QuicDatagramPriority::Normal));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), payload);
  // Altered bytes and packets sealed with other keys vanish too.
  Bytes forged = pair.SealAsClient(false, 900, FrameBuilder().Var(0x30).Raw(payload).Get());
  forged[forged.size() - 1] ^= 1;
  ConnectionPair::Inject(pair.ClientPort(), forged, pair.ServerPort().Address());
  const Bytes wrong_direction = pair.SealAsServer(901, FrameBuilder().Var(0x30).Raw(payload).Get());
  ConnectionPair::Inject(pair.ClientPort(), wrong_direction, pair.ServerPort().Address());
  EXPECT_TRUE(NoDatagramWithin(*server, 50ms));
  EXPECT_TRUE(server->IsConnected());
}

// Acknowledgement timing on virtual time, so that the 10 ms delay fires
// exactly when the test moves the time past it.
class AckScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectAndSettle(pair_);
    client_ = pair_.Client();
    server_ = pair_.Server();
    acks_at_start_ = ServerAckOnlyPackets(pair_).size();
  }

  std::size_t NewServerAcks() { return ServerAckOnlyPackets(pair_).size() - acks_at_start_; }

  ManualTimerSource time_;
  ConnectionPair pair_{VirtualSettings(time_)};
  std::shared_ptr<QuicConnection> client_;
  std::shared_ptr<QuicConnection> server_;
  std::size_t acks_at_start_ = 0;
};

TEST_F(AckScheduleTest, SecondAckElicitingPacketIsAcknowledgedAtOnce) {
  ASSERT_TRUE(client_->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal));
  ASSERT_TRUE(client_->TrySendDatagram(Bytes{2}, QuicDatagramPriority::Normal));
  // No time passes.
  pair_.Settle();
  EXPECT_EQ(NewServerAcks(), 1u);
  // It covers both, and everything before them. An ACK-only packet the
  // client may send meanwhile is not acknowledged, so it does not count.
  const auto acks = ServerAckOnlyPackets(pair_);
  ASSERT_FALSE(acks.empty());
  const auto frames = FramesOf(acks.back());
  std::uint64_t largest_client = 0;
  for (const auto& p : pair_.DecodeCaptured()) {
    if (p.FromClient && !IsAckOnly(p)) largest_client = std::max(largest_client, p.PacketNumber);
  }
  EXPECT_EQ(frames[0].Value1, largest_client);
  EXPECT_EQ(frames[0].Value1, frames[0].Value3);  // one range from 0
  EXPECT_EQ(frames[0].Value2, 0u);                // ACK delay
  EXPECT_EQ(Access::BytesInFlight(*client_), 0);
}

TEST_F(AckScheduleTest, LoneAckElicitingPacketWaitsForTheDelay) {
  ASSERT_TRUE(client_->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal));
  ConnectionPair::Run(server_->ReceiveDatagramAsync());
  pair_.Settle();
  ASSERT_EQ(Access::PendingAckEliciting(*server_), 1);
  EXPECT_EQ(NewServerAcks(), 0u);
  pair_.RunVirtualFor(9ms);
  EXPECT_EQ(NewServerAcks(), 0u);
  pair_.RunVirtualFor(1ms);
  EXPECT_EQ(NewServerAcks(), 1u);
}

TEST_F(AckScheduleTest, LonePacketOutOfOrderIsAcknowledgedAtOnce) {
  std::uint64_t largest_client = 0;
  for (const auto& p : pair_.DecodeCaptured()) {
    if (p.FromClient) largest_client = std::max(largest_client, p.PacketNumber);
  }
  // A PING numbered as if the client's next three packets were lost: no
  // second packet and no delay needed.
  const Bytes ping = FrameBuilder().Var(0x01).Zeros(30).Get();
  ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(false, largest_client + 4, ping),
                         pair_.ServerPort().Address());
  pair_.Settle();
  EXPECT_EQ(NewServerAcks(), 1u);
  const auto frames = FramesOf(ServerAckOnlyPackets(pair_).back());
  EXPECT_EQ(frames[0].Value1, largest_client + 4);
  // One of the missing ones arriving late is out of order too.
  ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(false, largest_client + 2, ping),
                         pair_.ServerPort().Address());
  pair_.Settle();
  EXPECT_EQ(NewServerAcks(), 2u);
  // The next in order waits for the delay as before.
  ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(false, largest_client + 5, ping),
                         pair_.ServerPort().Address());
  pair_.Settle();
  EXPECT_EQ(NewServerAcks(), 2u);
  pair_.RunVirtualFor(10ms);
  EXPECT_EQ(NewServerAcks(), 3u);
}

TEST_F(AckScheduleTest, PacketWithOnlyAckAndPaddingIsNotAcknowledged) {
  const Bytes ack_and_padding = FrameBuilder().Var(0x02).Var(0).Var(0).Var(0).Var(0).Zeros(30).Get();
  ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(false, 500, ack_and_padding),
                         pair_.ServerPort().Address());
  ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(false, 501, ack_and_padding),
                         pair_.ServerPort().Address());
  pair_.RunVirtualFor(50ms);
  EXPECT_EQ(NewServerAcks(), 0u);
  EXPECT_TRUE(server_->IsConnected());
}

TEST(QuicConnectionAckTest, AckFramesFreeTheRangesTheyName) {
  struct Case {
    const char* name;
    std::uint64_t largest;
    std::uint64_t first_range;
    Bytes pairs;
    std::set<std::uint64_t> left;  // packets still in flight
    std::int64_t largest_acknowledged;
  };
  const std::set<std::uint64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<Case> cases = {
      // Gap 1 skips 6 and 7: ranges 8..10 and 3..5.
      {"two ranges", 10, 2, FrameBuilder().Var(1).Var(2).Get(), {0, 1, 2, 6, 7}, 10},
      {"largest only", 10, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"gap past zero", 10, 2, FrameBuilder().Var(7).Var(0).Get(), {0, 1, 2, 3, 4, 5, 6, 7}, 10},
      {"length past zero", 10, 2, FrameBuilder().Var(0).Var(9).Get(), {0, 1, 2, 3, 4, 5, 6, 7}, 10},
      {"half a pair", 10, 2, FrameBuilder().Var(1).Get(), {0, 1, 2, 3, 4, 5, 6, 7}, 10},
      {"first range above largest", 5, 6, {}, all, -1},
      {"largest of 2^62", std::uint64_t{1} << 62, 0, {}, all, -1},
      // Packet 11 was never sent: the frame is not believed at all.
      {"largest never sent", 11, 11, {}, all, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualTimerSource timers;
    ManualClock& clock = timers.Manual();
    auto connection = Access::MakeIdle(timers);
    const std::int64_t start = clock.GetTimestamp();
    Access::RecordSent(*connection, 11, 1000, start, Clock::kTimestampFrequency / 1000);
    clock.Advance(100ms);
    Access::Acknowledge(*connection, c.largest, c.first_range, c.pairs);
    const auto left = Access::SentPacketNumbers(*connection);
    EXPECT_EQ(std::set<std::uint64_t>(left.begin(), left.end()), c.left);
    EXPECT_EQ(Access::BytesInFlight(*connection), static_cast<std::int64_t>(c.left.size()) * 1000);
    EXPECT_EQ(Access::LargestAcknowledged(*connection), c.largest_acknowledged);
    if (c.largest_acknowledged == 10) {
      // The round-trip sample comes from packet 10 alone.
      EXPECT_EQ(Access::LatestRtt(*connection),
                clock.GetTimestamp() - (start + 10 * Clock::kTimestampFrequency / 1000));
    } else {
      EXPECT_EQ(Access::LatestRtt(*connection), 0);
    }
  }
}

TEST(QuicConnectionAckTest, AcknowledgingAgainChangesNothing) {
  test::ManualTimerSource timers;
  const ManualClock& clock = timers.Manual();
  auto connection = Access::MakeIdle(timers);
  Access::RecordSent(*connection, 5, 1000, clock.GetTimestamp());
  Access::Acknowledge(*connection, 4, 1, {});
  Access::Acknowledge(*connection, 4, 4, {});
  Access::Acknowledge(*connection, 2, 0, {});  // lower than before: largest stays
  EXPECT_TRUE(Access::SentPacketNumbers(*connection).empty());
  EXPECT_EQ(Access::BytesInFlight(*connection), 0);
  EXPECT_EQ(Access::LargestAcknowledged(*connection), 4);
}

TEST(QuicConnectionMigrationTest, PeerThatMovesIsFollowed) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  const auto moved = EndPoint("10.0.0.1", 50001);
  pair.ClientPort().ChangeAddress(moved);
  ASSERT_TRUE(client->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal));
  ConnectionPair::Run(server->ReceiveDatagramAsync());
  EXPECT_EQ(server->RemoteEndPoint(), moved);
  ASSERT_TRUE(server->TrySendDatagram(Bytes{2}, QuicDatagramPriority::Normal));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(client->ReceiveDatagramAsync())), Bytes{2});
  std::optional<asio::ip::udp::endpoint> last_destination;
  for (const auto& d : pair.Wire().Captured()) {
    if (d.From == pair.ServerPort().Address()) last_destination = d.To;
  }
  EXPECT_EQ(last_destination, moved);
}

TEST(QuicConnectionMigrationTest, ReplayedOrLatePacketsFromElsewhereDoNotMoveThePeer) {
  ManualTimerSource time;
  ConnectionPair pair(VirtualSettings(time));
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  const auto original = pair.ClientPort().Address();

  // A copy of a packet the server already took, sent from another address.
  ASSERT_TRUE(client->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal));
  ConnectionPair::Run(server->ReceiveDatagramAsync());
  Bytes replay;
  for (const auto& d : pair.Wire().Captured()) {
    if (d.From == original && d.Data.size() > 30 && d.Data[0] < 0x80) replay = d.Data;
  }
  ASSERT_FALSE(replay.empty());
  auto stranger = pair.Wire().Bind(EndPoint("10.6.6.6", 666), nullptr);
  ConnectionPair::Inject(*stranger, replay, pair.ServerPort().Address());
  pair.Settle();
  EXPECT_EQ(server->RemoteEndPoint(), original);

  // A packet held back on the way, then the client moves: the late packet
  // from the old address arrives after a newer one from the new address.
  // Everything from the old address is held, and so is whatever leaves the
  // new address before the second datagram (an acknowledgement, a probe):
  // the second datagram is then the first packet the server sees from the
  // new address, and the held ones follow it.
  const auto moved = EndPoint("10.0.0.1", 50002);
  // The filter stays on the wire until the pair is gone, past this body's
  // locals: it owns what it reads.
  auto datagram_held = std::make_shared<std::atomic<bool>>(false);
  auto newer_sent = std::make_shared<bool>(false);  // only touched by the wire, under its lock
  pair.Wire().SetFilter(
      [original, moved, datagram_held, newer_sent](const WireDatagram& d) -> std::optional<WireAction> {
        const bool large = d.Data.size() > 100;
        if (d.From == original) {
          if (large) *datagram_held = true;
          return WireAction::Hold;
        }
        if (d.From == moved && !*newer_sent) {
          if (!large) return WireAction::Hold;
          *newer_sent = true;
        }
        return std::nullopt;
      });
  // A packet already on its way when the filter went in would, on arrival,
  // release what is held: let it arrive first.
  pair.Settle();
  ASSERT_TRUE(client->TrySendDatagram(Bytes(200, 2), QuicDatagramPriority::Normal));
  ASSERT_TRUE(AtRest(pair, [&] { return datagram_held->load(); }));
  pair.ClientPort().ChangeAddress(moved);
  ASSERT_TRUE(client->TrySendDatagram(Bytes(200, 3), QuicDatagramPriority::Normal));
  // Both arrive, the newer first.
  EXPECT_EQ(ConnectionPair::Run(server->ReceiveDatagramAsync()).Memory()[0], 3);
  EXPECT_EQ(ConnectionPair::Run(server->ReceiveDatagramAsync()).Memory()[0], 2);
  EXPECT_EQ(server->RemoteEndPoint(), moved);
}

// A server connection driven by hand-made client packets, on virtual time:
// the server acts on what it gets without the time moving, and its timers
// fire only when a test moves the time.
class ForgedClientTest : public ::testing::Test {
 protected:
  ConnectionPair::Settings Settings() {
    auto settings = VirtualSettings(time_);
    settings.Server.InitialConnectionWindow = 65536;
    settings.Server.InitialStreamWindow = 65536;
    return settings;
  }
  // Starts over with a fresh pair.
  void Reset() {
    server_.reset();
    pair_ = std::make_unique<ConnectionPair>(Settings());
    next_number_ = 0;
  }
  void Handshake() {
    Send(true, CryptoFrame(Hello(false, DefaultParameters())));
    server_ = pair_->Server();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(Within([&] { return server_->IsConnected(); }));
  }
  // Runs the virtual time until `done` holds, at most a second of it.
  bool Within(const std::function<bool()>& done) { return pair_->RunVirtualUntil(done, 1s); }
  void Send(bool initial, const Bytes& plaintext) {
    ConnectionPair::Inject(pair_->ClientPort(), pair_->SealAsClient(initial, next_number_++, plaintext),
                           pair_->ServerPort().Address());
  }
  // The server's close code once it has acted on everything it got: waits
  // for `expected` when that is a close, else lets the pair come to rest.
  std::optional<std::uint64_t> CloseCodeAfterSettling(std::optional<std::uint64_t> expected = std::nullopt) {
    if (expected) {
      Within([&] { return server_->CloseCode().has_value(); });
    } else {
      pair_->Settle();
    }
    return server_->CloseCode();
  }

  ManualTimerSource time_;
  std::unique_ptr<ConnectionPair> pair_ = std::make_unique<ConnectionPair>(Settings());
  std::shared_ptr<QuicConnection> server_;
  std::uint64_t next_number_ = 0;
};

TEST_F(ForgedClientTest, OnePacketOfManyHellosGetsOneReply) {
  Bytes hellos;
  for (int i = 0; i < 50; ++i) {
    const Bytes frame = CryptoFrame(Hello(false, DefaultParameters()));
    hellos.insert(hellos.end(), frame.begin(), frame.end());
  }
  Send(true, hellos);
  server_ = pair_->Server();
  ASSERT_NE(server_, nullptr);
  const auto replies = [&] {
    std::size_t n = 0;
    for (const auto& p : pair_->DecodeCaptured()) n += !p.FromClient && Carries(p, QuicFrameType::Crypto);
    return n;
  };
  ASSERT_TRUE(Within([&] { return replies() != 0; }));
  CloseCodeAfterSettling();
  EXPECT_EQ(replies(), 1u);
  // A hello sent again in a packet of its own is answered again.
  Send(true, CryptoFrame(Hello(false, DefaultParameters())));
  EXPECT_TRUE(Within([&] { return replies() == 2; }));
}

TEST_F(ForgedClientTest, ABatchQueuedAtOnceIsAnsweredWithOneAck) {
  Handshake();
  // The hello's packet is acknowledged after the ACK delay, in an ACK-only
  // packet of its own. Counting starts once that packet is on the wire: the
  // pending count drops when it is built, before it has left.
  ASSERT_TRUE(Within([&] { return ServerAckOnlyPackets(*pair_).size() == 1; }));
  pair_->Settle();
  ASSERT_EQ(Access::PendingAckEliciting(*server_), 0);
  const std::size_t acks_before = ServerAckOnlyPackets(*pair_).size();
  const std::uint64_t first = next_number_;
  std::vector<PooledDatagram> batch;
  for (int i = 0; i < 12; ++i) {
    const Bytes packet = pair_->SealAsClient(false, next_number_++, FrameBuilder().Var(0x01).Get());
    PooledDatagram datagram = PooledDatagram::Rent(packet.size());
    std::copy(packet.begin(), packet.end(), datagram.WritableMemory().begin());
    datagram.SetLength(packet.size());
    datagram.SetRemoteEndPoint(pair_->ClientPort().Address());
    batch.push_back(std::move(datagram));
  }
  Access::EnqueueAtOnce(*server_, std::move(batch));
  ASSERT_TRUE(Within([&] { return ServerAckOnlyPackets(*pair_).size() > acks_before; }));
  pair_->Settle();
  // Every packet of the batch was processed before the send loop ran, so one
  // ACK names them all.
  const auto acks = ServerAckOnlyPackets(*pair_);
  ASSERT_EQ(acks.size(), acks_before + 1);
  const auto frames = FramesOf(acks.back());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Value1, next_number_ - 1);
  EXPECT_GE(frames[0].Value3, next_number_ - 1 - first);
  EXPECT_EQ(Access::PendingAckEliciting(*server_), 0);
}

TEST_F(ForgedClientTest, RepeatedCopiesOfAPacketDoNotKeepASilentPeerAlive) {
  Handshake();
  // The hello's packet, sealed again: the same bytes as the one the server
  // took (its last new packet). The default idle time-out is 120 s; a copy
  // arrives every 30 s.
  const Bytes copy = pair_->SealAsClient(true, 0, CryptoFrame(Hello(false, DefaultParameters())));
  for (int i = 0; i < 10 && !server_->CloseCode(); ++i) {
    pair_->RunVirtualFor(std::chrono::seconds(30));
    ConnectionPair::Inject(pair_->ClientPort(), copy, pair_->ServerPort().Address());
    pair_->Settle();
  }
  EXPECT_EQ(CloseCodeAfterSettling(QuicConnection::kNoError), std::optional<std::uint64_t>(QuicConnection::kNoError));
}

TEST_F(ForgedClientTest, PeerStreamsAreCheckedAgainstThisSidesLimits) {
  struct Case {
    std::uint64_t stream_id;
    std::optional<std::uint64_t> close_code;
    bool server_opens_first = false;
  };
  // Default limits: 256 bidirectional and 64 unidirectional peer streams.
  const std::vector<Case> cases = {
      {4 * 255, std::nullopt},                            // client bidirectional index 255
      {4 * 256, QuicConnection::kStreamLimitError},       // index 256
      {4 * 63 + 2, std::nullopt},                         // client unidirectional index 63
      {4 * 64 + 2, QuicConnection::kStreamLimitError},    // index 64
      {1, std::nullopt, true},                            // the server's own, opened
      {3, QuicConnection::kStreamStateError},             // the server's own unidirectional: never opened
      {5, QuicConnection::kStreamStateError, true},       // the server's own class, beyond what it opened
      {4 * 5000 + 1, QuicConnection::kStreamStateError},  // the server's own class, never opened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_id);
    Reset();
    Handshake();
    std::shared_ptr<QuicStream> opened;
    if (c.server_opens_first) opened = server_->OpenBidirectionalStream();
    Send(false, StreamFrame(c.stream_id, 0, Bytes{1, 2, 3}));
    EXPECT_EQ(CloseCodeAfterSettling(c.close_code), c.close_code);
    if (c.close_code) continue;
    if (opened != nullptr) {
      ASSERT_EQ(opened->Id(), c.stream_id);
      EXPECT_EQ(ReadExactly(*opened, 3), (Bytes{1, 2, 3}));
    } else if ((c.stream_id & 1) == 0) {
      auto stream = ConnectionPair::Run(server_->AcceptStreamAsync());
      EXPECT_EQ(stream->Id(), c.stream_id);
      EXPECT_EQ(ReadExactly(*stream, 3), (Bytes{1, 2, 3}));
    }
  }
}

TEST_F(ForgedClientTest, CreditForAStreamThatDoesNotExistIsNotKept) {
  // Before the handshake and after it, for streams of either side.
  const auto max_stream_data = [](std::uint64_t id, std::uint64_t limit) {
    return FrameBuilder().Var(0x11).Var(id).Var(limit).Get();
  };
  Send(true, Concat({CryptoFrame(Hello(false, DefaultParameters())), max_stream_data(1, 1u << 30)}));
  server_ = pair_->Server();
  ASSERT_NE(server_, nullptr);
  ASSERT_TRUE(Within([&] { return server_->IsConnected(); }));
  for (std::uint64_t id : {0u, 4u, 9u, 2u}) Send(false, max_stream_data(id, 1u << 30));
  EXPECT_EQ(CloseCodeAfterSettling(), std::nullopt);
  for (std::uint64_t id : {0u, 4u, 9u, 2u})
    EXPECT_EQ(Access::StreamCredit(*server_, id), DefaultParameters().StreamWindow);
  // The server's own stream 1, opened now, starts from the default credit.
  auto stream = server_->OpenBidirectionalStream();
  EXPECT_EQ(Access::StreamCredit(*server_, stream->Id()), DefaultParameters().StreamWindow);
  Send(false, max_stream_data(stream->Id(), 3000000));
  EXPECT_TRUE(Within([&] { return Access::StreamCredit(*server_, stream->Id()) == 3000000; }));
}

TEST_F(ForgedClientTest, DataBeyondTheConnectionWindowClosesEvenWithinEachStream) {
  Handshake();
  const Bytes chunk = Pattern(1000, 7);
  // 40000 bytes on stream 0 and 25000 on stream 4: 65000 of 65536.
  for (std::uint64_t offset = 0; offset < 40000; offset += 1000) Send(false, StreamFrame(0, offset, chunk));
  for (std::uint64_t offset = 0; offset < 25000; offset += 1000) Send(false, StreamFrame(4, offset, chunk));
  EXPECT_EQ(CloseCodeAfterSettling(), std::nullopt);
  Send(false, StreamFrame(4, 25000, chunk));
  EXPECT_EQ(CloseCodeAfterSettling(QuicConnection::kFlowControlError),
            std::optional<std::uint64_t>(QuicConnection::kFlowControlError));
}

TEST_F(ForgedClientTest, TinyOutOfOrderSegmentsOverManyStreamsAreBoundedByTheConnectionWindow) {
  // Windows of 65536: each stream alone may buffer 1024 segments, and the
  // connection's streams together what costs twice the window, about 1350
  // one-byte segments. 700 per stream on two streams used 1400 bytes of
  // credit and pinned more than 130 KB.
  Handshake();
  for (std::uint64_t stream_id : {0u, 4u}) {
    for (std::uint64_t i = 1; i <= 700; ++i) Send(false, StreamFrame(stream_id, 2 * i, Bytes{1}));
  }
  EXPECT_EQ(CloseCodeAfterSettling(QuicConnection::kFlowControlError),
            std::optional<std::uint64_t>(QuicConnection::kFlowControlError));
}

TEST_F(ForgedClientTest, AFullWindowOfOutOfOrderDataIsAccepted) {
  // The first frame of every stream lost: 63 frames of 1000 bytes wait on
  // each of two streams, 126000 bytes of the 131072 the two windows allow.
  auto settings = Settings();
  settings.Server.InitialConnectionWindow = 131072;
  pair_ = std::make_unique<ConnectionPair>(settings);
  Handshake();
  for (std::uint64_t stream_id : {0u, 4u}) {
    for (std::uint64_t offset = 1000; offset < 64000; offset += 1000) {
      Send(false, StreamFrame(stream_id, offset, Pattern(1000, static_cast<std::uint8_t>(offset / 1000))));
    }
  }
  EXPECT_EQ(CloseCodeAfterSettling(), std::nullopt);
  for (std::uint64_t stream_id : {0u, 4u}) Send(false, StreamFrame(stream_id, 0, Pattern(1000, 0)));
  for (int i = 0; i < 2; ++i) {
    auto stream = ConnectionPair::Run(server_->AcceptStreamAsync());
    const Bytes all = ReadExactly(*stream, 64000);
    ASSERT_EQ(all.size(), 64000u);
    for (std::size_t k = 0; k < 64; ++k) {
      ASSERT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(k * 1000),
                      all.begin() + static_cast<std::ptrdiff_t>(k * 1000 + 1000)),
                Pattern(1000, static_cast<std::uint8_t>(k)));
    }
  }
  EXPECT_TRUE(server_->IsConnected());
}

TEST_F(ForgedClientTest, StreamDataTheStreamRefusesClosesTheConnection) {
  Handshake();
  Send(false, StreamFrame(0, 100, Bytes(100, 1)));
  EXPECT_EQ(CloseCodeAfterSettling(), std::nullopt);
  Send(false, StreamFrame(0, 150, Bytes(100, 1)));  // overlaps what is buffered
  EXPECT_EQ(CloseCodeAfterSettling(QuicConnection::kFlowControlError),
            std::optional<std::uint64_t>(QuicConnection::kFlowControlError));
}

TEST_F(ForgedClientTest, ConnectionCloseFromThePeerClosesSilently) {
  Handshake();
  // The server's reply and its delayed acknowledgement of the hello.
  ASSERT_TRUE(Within([&] { return !ServerAckOnlyPackets(*pair_).empty(); }));
  pair_->Settle();
  const std::size_t before = pair_->Wire().Captured().size();
  Send(false, FrameBuilder().Var(0x1C).Var(0x202).Var(0).Var(3).Text("bye").Get());
  ConnectionPair::Run(server_->Closed());
  EXPECT_EQ(server_->CloseCode(), std::optional<std::uint64_t>(0x202));
  // Time for anything the server might still send.
  pair_->RunVirtualFor(30ms);
  for (const auto& d : pair_->Wire().Captured()) {
    if (d.Sequence >= before) {
      EXPECT_NE(d.From, pair_->ServerPort().Address());
    }
  }
}

TEST_F(ForgedClientTest, MalformedFrameEndsThePacketButKeepsWhatCameBefore) {
  Handshake();
  const Bytes good = FrameBuilder().Var(0x30).Raw(Bytes{9, 9}).Get();  // DATAGRAM to the end: must be last
  Send(false, Concat({StreamFrame(0, 0, Bytes{5}), FrameBuilder().Var(0x18).Get(), StreamFrame(4, 0, Bytes{6})}));
  Send(false, good);
  pair_->Settle();
  EXPECT_TRUE(server_->IsConnected());
  auto stream = ConnectionPair::Run(server_->AcceptStreamAsync());
  EXPECT_EQ(stream->Id(), 0u);
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server_->ReceiveDatagramAsync())), (Bytes{9, 9}));
  // Stream 4 was after the unreadable frame.
  runtime::CancellationSource cancel;
  cancel.CancelAfter(30ms);
  EXPECT_THROW(ConnectionPair::Run(server_->AcceptStreamAsync(cancel.Token())), OperationCanceledError);
}

TEST(QuicConnectionFlowTest, ReadingGrantsCreditEveryHalfWindow) {
  ManualTimerSource time;
  auto settings = VirtualSettings(time);
  settings.Server.InitialConnectionWindow = 65536;
  settings.Server.InitialStreamWindow = 65536;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  auto stream = client->OpenBidirectionalStream();
  const Bytes first = Pattern(40000, 1);
  ConnectionPair::Run(stream->WriteAsync(first));
  auto accepted = ConnectionPair::Run(server->AcceptStreamAsync());
  pair.Settle();
  const auto credit_frames = [&](QuicFrameType type) {
    std::vector<std::uint64_t> values;
    for (const auto& p : pair.DecodeCaptured()) {
      if (p.FromClient) continue;
      for (const QuicFrameView& f : FramesOf(p)) {
        if (f.Type == type) values.push_back(type == QuicFrameType::MaxData ? f.Value1 : f.Value2);
      }
    }
    return values;
  };
  EXPECT_TRUE(credit_frames(QuicFrameType::MaxData).empty());  // nothing read yet

  EXPECT_EQ(ReadExactly(*accepted, first.size()), first);
  ASSERT_TRUE(AtRest(pair, [&] { return credit_frames(QuicFrameType::MaxStreamData).size() == 1; }));
  pair.Settle();
  // One update each, once half the window (32768 bytes) had been read.
  const auto max_data = credit_frames(QuicFrameType::MaxData);
  const auto max_stream_data = credit_frames(QuicFrameType::MaxStreamData);
  ASSERT_EQ(max_data.size(), 1u);
  ASSERT_EQ(max_stream_data.size(), 1u);
  EXPECT_GE(max_data[0], 65536u + 32768u);
  EXPECT_LE(max_data[0], 65536u + 40000u);
  EXPECT_EQ(max_stream_data[0], max_data[0]);

  // The client may now send past the first window.
  const Bytes second = Pattern(40000, 2);
  ConnectionPair::Run(stream->WriteAsync(second));
  EXPECT_EQ(ReadExactly(*accepted, second.size()), second);
}

TEST(QuicConnectionFlowTest, FullDatagramQueueLosesDatagramsUntilRead) {
  ManualTimerSource time;
  auto settings = VirtualSettings(time);
  settings.Server.DatagramQueueCapacity = 2;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(client->TrySendDatagram(Bytes{i}, QuicDatagramPriority::Normal));
  // All five sent and acknowledged: the server has seen them all.
  ASSERT_TRUE(pair.RunVirtualUntil(
      [&] {
        std::size_t sent = 0;
        for (const auto& p : pair.DecodeCaptured()) sent += p.FromClient && Carries(p, QuicFrameType::Datagram);
        return sent == 5 && Access::BytesInFlight(*client) == 0;
      },
      1s));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), Bytes{1});
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), Bytes{2});
  EXPECT_TRUE(NoDatagramWithin(*server, 30ms));
  ASSERT_TRUE(client->TrySendDatagram(Bytes{6}, QuicDatagramPriority::Normal));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), Bytes{6});
}

}  // namespace
}  // namespace morvane::quic
