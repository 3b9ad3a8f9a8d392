// Loss recovery and timers, one recovery tick at a time: a connection whose
// loops never run, a manual clock, and the tick called with chosen times.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "quic/quic_connection.h"
#include "quic/recovery/congestion_controller.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic::quic_connection_recovery_test {
namespace {

using Access = QuicConnectionTestAccess;
using test::ManualTimerSource;
using Command = QuicConnection::SendCommand;
using namespace std::chrono_literals;
using namespace test_support;

constexpr std::int64_t kMs = Clock::kTimestampFrequency / 1000;

// As a stream write queues it: offset and length, the bytes stay in the
// stream's send buffer.
Command StreamCommand(std::uint64_t offset, std::size_t length) {
  return Command{.Kind = Command::Stream{.StreamId = 4, .Offset = offset, .Length = length}};
}

Command DatagramCommand() {
  // As the send loop records it: without its payload.
  return Command{.Kind = Command::Datagram{}};
}

// The fields of a command's kind; fails the test for another kind.
template <typename K>
const K& KindOf(const Command& c) {
  const K* kind = c.As<K>();
  EXPECT_NE(kind, nullptr) << "the command is of kind " << c.Kind.index();
  static const K kNone{};
  return kind != nullptr ? *kind : kNone;
}

Bytes PayloadBytes(const Command& c) {
  const PooledSegment& payload = KindOf<Command::Handshake>(c).Payload;
  if (payload.IsDisposed()) return {};
  return Bytes(payload.Memory().begin(), payload.Memory().end());
}

class RecoveryTickTest : public ::testing::Test {
 protected:
  RecoveryTickTest() : connection_(Access::MakeIdle(timers_)) {}

  std::int64_t Start() const { return start_; }
  // Records packets 0 .. count-1 as STREAM packets of 1000 bytes, all sent
  // at `sent_at`, each with its own 10-byte payload.
  void RecordStreamPackets(std::uint64_t count, std::int64_t sent_at) {
    for (std::uint64_t n = 0; n < count; ++n) {
      Access::RecordSentCommand(*connection_, n, 1000, sent_at, StreamCommand(n * 10, 10), true);
    }
  }
  // Offsets of the STREAM commands queued again, in queue order.
  static std::vector<std::uint64_t> Offsets(const std::vector<Command>& commands) {
    std::vector<std::uint64_t> offsets;
    for (const Command& c : commands) offsets.push_back(KindOf<Command::Stream>(c).Offset);
    return offsets;
  }

  test::ManualTimerSource timers_;
  ManualClock& clock_ = timers_.Manual();
  const std::int64_t start_ = clock_.GetTimestamp();
  std::shared_ptr<QuicConnection> connection_;
};

TEST_F(RecoveryTickTest, PacketIsLostAfterThreeLaterOnesOrAfterTheLossDelay) {
  RecordStreamPackets(5, Start());
  // Packet 4 alone is acknowledged 100 ms after it was sent: the RTT sample
  // makes the loss delay 112.5 ms.
  clock_.Advance(100ms);
  Access::Acknowledge(*connection_, 4, 0, {});
  EXPECT_EQ(Access::LossDelayTicks(*connection_), 100 * kMs + 100 * kMs / 8);
  const std::int64_t now = clock_.GetTimestamp();

  // 0 + 3 <= 4 and 1 + 3 <= 4: lost at the next tick; 2 and 3 are not yet.
  EXPECT_TRUE(Access::Tick(*connection_, now));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_), (std::vector<std::uint64_t>{2, 3}));
  std::vector<Command> again = Access::TakeControl(*connection_);
  ASSERT_EQ(Offsets(again), (std::vector<std::uint64_t>{0, 10}));
  // Sent again as they were: same stream, offset and bytes, now as priority
  // traffic but not as probes.
  for (const Command& c : again) {
    EXPECT_EQ(KindOf<Command::Stream>(c).StreamId, 4u);
    EXPECT_TRUE(c.Priority);
    EXPECT_FALSE(c.Probe);
    EXPECT_EQ(KindOf<Command::Stream>(c).Length, 10u);
  }
  EXPECT_EQ(Access::BytesInFlight(*connection_), 2000);

  // Just before the loss delay has passed since they were sent: kept.
  EXPECT_TRUE(Access::Tick(*connection_, Start() + Access::LossDelayTicks(*connection_) - 1));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_).size(), 2u);
  EXPECT_TRUE(Access::TakeControl(*connection_).empty());
  EXPECT_TRUE(Access::Tick(*connection_, Start() + Access::LossDelayTicks(*connection_)));
  EXPECT_TRUE(Access::SentPacketNumbers(*connection_).empty());
  EXPECT_EQ(Offsets(Access::TakeControl(*connection_)), (std::vector<std::uint64_t>{20, 30}));
  EXPECT_TRUE(Access::TakeProbes(*connection_).empty());
  EXPECT_EQ(Access::BytesInFlight(*connection_), 0);
}

TEST_F(RecoveryTickTest, NothingIsLostBeforeTheFirstAcknowledgementOrAtTheLargest) {
  RecordStreamPackets(3, Start());
  const std::int64_t late = Start() + 40 * kMs;  // below the 50 ms probe floor
  EXPECT_TRUE(Access::Tick(*connection_, late));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_).size(), 3u);
  // Packet 1 acknowledged: 0 is older than the loss delay only much later,
  // and 2, above the largest acknowledged, is never lost by threshold.
  clock_.Advance(1ms);
  Access::Acknowledge(*connection_, 1, 0, {});
  EXPECT_TRUE(Access::Tick(*connection_, Start() + 1 * kMs));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(Access::Tick(*connection_, Start() + 20 * kMs));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_), (std::vector<std::uint64_t>{2}));
}

TEST_F(RecoveryTickTest, WhatIsSentAgainAndWhatIsNot) {
  // Lost by threshold: a datagram, a PING, a hello, a MAX_DATA, a
  // MAX_STREAM_DATA and a STREAM packet.
  Command hello{.Kind = Command::Handshake{PooledSegment::CopyFrom(Bytes{1, 2, 3})}, .Priority = true};
  Command max_data{.Kind = Command::MaxData{.FlowLimit = 25165824}, .Priority = true};
  Command max_stream{.Kind = Command::MaxStreamData{.StreamId = 8, .FlowLimit = 3145728}, .Priority = true};
  Command ping{.Kind = Command::Ping{}};
  Access::RecordSentCommand(*connection_, 0, 1100, Start(), DatagramCommand(), false);
  Access::RecordSentCommand(*connection_, 1, 40, Start(), std::move(ping), false);
  Access::RecordSentCommand(*connection_, 2, 1200, Start(), std::move(hello), true);
  Access::RecordSentCommand(*connection_, 3, 40, Start(), std::move(max_data), true);
  Access::RecordSentCommand(*connection_, 4, 40, Start(), std::move(max_stream), true);
  Access::RecordSentCommand(*connection_, 5, 500, Start(), StreamCommand(777, 300), true);
  Access::RecordSentCommand(*connection_, 9, 40, Start(), DatagramCommand(), false);
  clock_.Advance(1ms);
  Access::Acknowledge(*connection_, 9, 0, {});
  EXPECT_TRUE(Access::Tick(*connection_, clock_.GetTimestamp()));
  EXPECT_TRUE(Access::SentPacketNumbers(*connection_).empty());
  const std::vector<Command> again = Access::TakeControl(*connection_);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(again[0].Is<Command::Handshake>());
  EXPECT_EQ(PayloadBytes(again[0]), (Bytes{1, 2, 3}));
  EXPECT_EQ(KindOf<Command::MaxData>(again[1]).FlowLimit, 25165824u);
  EXPECT_EQ(KindOf<Command::MaxStreamData>(again[2]).FlowLimit, 3145728u);
  EXPECT_EQ(KindOf<Command::MaxStreamData>(again[2]).StreamId, 8u);
  EXPECT_EQ(KindOf<Command::Stream>(again[3]).Offset, 777u);
  EXPECT_EQ(KindOf<Command::Stream>(again[3]).Length, 300u);
  for (const Command& c : again) EXPECT_TRUE(c.Priority);
  // The datagram and the PING are forgotten; a threshold loss sends no probe.
  EXPECT_TRUE(Access::TakeProbes(*connection_).empty());
}

TEST_F(RecoveryTickTest, ProbeTimeOutDoublesUpToItsCap) {
  // With no RTT sample the first probe time-out is a third of a second.
  EXPECT_EQ(Access::ProbeTimeoutTicks(*connection_), CongestionController::kInitialRtt);
  Access::RecordSentCommand(*connection_, 0, 1000, Start(), DatagramCommand(), false);
  std::int64_t base = Start();
  std::int64_t expected = CongestionController::kInitialRtt;
  std::vector<std::int64_t> intervals;
  for (std::uint64_t round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(Access::Tick(*connection_, base + expected - 1));
    ASSERT_EQ(Access::SentPacketNumbers(*connection_).size(), 1u);
    EXPECT_TRUE(Access::Tick(*connection_, base + expected));
    // The oldest packet is declared lost; a datagram is not sent again, a
    // probe PING leaves in its place.
    EXPECT_TRUE(Access::SentPacketNumbers(*connection_).empty());
    // Only keep-alive PINGs (the connection sends nothing else) on the
    // control queue.
    for (const Command& c : Access::TakeControl(*connection_)) EXPECT_TRUE(c.Is<Command::Ping>() && !c.Probe);
    const std::vector<Command> probes = Access::TakeProbes(*connection_);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(probes[0].Is<Command::Ping>());
    EXPECT_TRUE(probes[0].Probe);
    EXPECT_TRUE(probes[0].Priority);
    EXPECT_EQ(Access::ProbeCount(*connection_), static_cast<std::int32_t>(round));
    intervals.push_back(expected);
    base += expected;
    // The probe goes out at once; the next time-out counts from this one.
    Access::RecordSentCommand(*connection_, round, 40, base, DatagramCommand(), false);
    expected = Access::ProbeTimeoutTicks(*connection_);
  }
  const std::int64_t f = Clock::kTimestampFrequency;
  const std::int64_t third = CongestionController::kInitialRtt;
  EXPECT_EQ(intervals,
            (std::vector<std::int64_t>{third, 2 * third, 4 * third, 8 * third, 16 * third, 10 * f, 10 * f, 10 * f}));
  // An acknowledgement starts over from the short time-out.
  clock_.SetTimestamp(base + 5 * kMs);
  Access::Acknowledge(*connection_, 8, 0, {});
  EXPECT_EQ(Access::ProbeCount(*connection_), 0);
  EXPECT_LT(Access::ProbeTimeoutTicks(*connection_), third);
}

TEST_F(RecoveryTickTest, ProbeTimeOutSendsALostStreamPacketAgainAsAProbe) {
  Access::RecordSentCommand(*connection_, 0, 1000, Start(), StreamCommand(0, 100), true);
  Access::RecordSentCommand(*connection_, 1, 1000, Start() + 5 * kMs, StreamCommand(100, 100), true);
  EXPECT_TRUE(Access::Tick(*connection_, Start() + CongestionController::kInitialRtt));
  // Only the oldest, ahead of the control queue, without a PING.
  EXPECT_EQ(Access::SentPacketNumbers(*connection_), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(Access::TakeControl(*connection_).empty());
  const std::vector<Command> probes = Access::TakeProbes(*connection_);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(KindOf<Command::Stream>(probes[0]).Offset, 0u);
  EXPECT_EQ(KindOf<Command::Stream>(probes[0]).Length, 100u);
  EXPECT_TRUE(probes[0].Probe);
  EXPECT_FALSE(probes[0].Is<Command::Ping>());
  // The second packet's own time-out counts from the last probe, doubled.
  const std::int64_t probe_time = Start() + CongestionController::kInitialRtt;
  EXPECT_TRUE(Access::Tick(*connection_, probe_time + 2 * CongestionController::kInitialRtt - 1));
  EXPECT_EQ(Access::SentPacketNumbers(*connection_).size(), 1u);
  EXPECT_TRUE(Access::Tick(*connection_, probe_time + 2 * CongestionController::kInitialRtt));
  EXPECT_TRUE(Access::SentPacketNumbers(*connection_).empty());
  EXPECT_EQ(Offsets(Access::TakeProbes(*connection_)), (std::vector<std::uint64_t>{100}));
}

TEST_F(RecoveryTickTest, SilentPeerClosesTheConnectionWithNoError) {
  const std::int64_t idle = 120 * Clock::kTimestampFrequency;
  EXPECT_TRUE(Access::Tick(*connection_, Access::LastReceiveTime(*connection_) + idle));
  EXPECT_FALSE(connection_->CloseCode().has_value());
  Access::TakeControl(*connection_);  // the keep-alive PING of that tick
  EXPECT_FALSE(Access::Tick(*connection_, Access::LastReceiveTime(*connection_) + idle + 1 * kMs));
  EXPECT_EQ(connection_->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kNoError));
  // Nothing was queued to tell the peer.
  EXPECT_TRUE(Access::TakeControl(*connection_).empty());
}

TEST_F(RecoveryTickTest, QuietConnectionSendsOneKeepAlivePing) {
  const std::int64_t keep_alive = 20 * Clock::kTimestampFrequency;  // the default
  const std::int64_t last_send = Access::LastSendTime(*connection_);
  EXPECT_TRUE(Access::Tick(*connection_, last_send + keep_alive));
  EXPECT_TRUE(Access::TakeControl(*connection_).empty());
  const std::int64_t now = last_send + keep_alive + 1 * kMs;
  EXPECT_TRUE(Access::Tick(*connection_, now));
  std::vector<Command> queued = Access::TakeControl(*connection_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].Is<Command::Ping>());
  EXPECT_TRUE(queued[0].Priority);
  EXPECT_FALSE(queued[0].Probe);
  EXPECT_EQ(Access::LastSendTime(*connection_), now);
  // The next tick finds it sent recently.
  EXPECT_TRUE(Access::Tick(*connection_, now + 10 * kMs));
  EXPECT_TRUE(Access::TakeControl(*connection_).empty());
}

// A stream writer on a connection whose loops never run, for each thing it
// can wait for. Its stall begins when it starts waiting; the recovery tick
// ends the wait once it has made no progress for the send-stall time-out,
// with the time-out error and code 1, and not a tick earlier.
struct StallCase {
  std::string name;
  std::size_t write;
  bool credit;
  std::int32_t queue_capacity;
  QuicStream::WriterWait waits_for;
};

class StreamStallTest : public ::testing::Test {
 protected:
  static constexpr auto kStall = 5s;

  std::shared_ptr<QuicConnection> MakeConnection(std::int32_t queue_capacity) {
    Finish();
    connection_ = Access::MakeIdle(timers_, [queue_capacity](QuicClientOptions& o) {
      o.ConnectionQueueCapacity = queue_capacity;
      // The smallest send buffer: 256 KiB.
      o.InitialStreamWindow = 16384;
      o.SendStallTimeout = kStall;
    });
    return connection_;
  }

  // Starts a write on its own thread; its outcome once it ends.
  void StartWrite(std::shared_ptr<QuicStream> stream, std::size_t size) {
    writer_ = std::thread([this, stream, size] {
      try {
        test::ConnectionPair::Run(stream->WriteAsync(Pattern(size, 3)), 60s);
        outcome_ = "written";
      } catch (const TimeoutError&) {
        outcome_ = "time-out";
      } catch (const std::exception& e) {
        outcome_ = e.what();
      }
    });
  }
  std::string Finish() {
    if (writer_.joinable()) writer_.join();
    return outcome_;
  }
  // A writer left waiting by a failed check ends with the connection.
  ~StreamStallTest() override {
    if (connection_ != nullptr) connection_->CloseNow(QuicConnection::kNoError);
    Finish();
  }

  test::ManualTimerSource timers_;
  ManualClock& clock_ = timers_.Manual();
  std::shared_ptr<QuicConnection> connection_;
  std::thread writer_;
  std::string outcome_;
};

TEST_F(StreamStallTest, WaitWithoutProgressEndsAfterTheStallTimeout) {
  const std::vector<StallCase> cases = {
      {"no flow credit", 10, false, 1024, QuicStream::WriterWait::Credit},
      {"send buffer full", 300 * 1024, true, 1024, QuicStream::WriterWait::Room},
      {"send queue full", 20000, true, 16, QuicStream::WriterWait::Queue},
  };
  const std::int64_t stall = Clock::ToTicks(kStall);
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = MakeConnection(c.queue_capacity);
    if (c.credit) Access::GrantCredit(*connection, 1 << 30, 1 << 30);
    auto stream = Access::Stream(*connection, 0);
    const std::int64_t start = clock_.GetTimestamp();
    StartWrite(stream, c.write);
    ASSERT_TRUE(WaitUntil([&] { return stream->WriterWaitReason() == c.waits_for; }, 20s));
    EXPECT_EQ(Access::WaitingWriters(*connection), 1);
    EXPECT_EQ(stream->StallSince(), start);
    // The connection's one timer is set for the end of the stall.
    EXPECT_EQ(Access::NextDeadline(*connection), start + stall);

    EXPECT_TRUE(Access::Tick(*connection, start + stall - 1));
    EXPECT_FALSE(connection->CloseCode().has_value());
    EXPECT_FALSE(Access::Tick(*connection, start + stall));
    EXPECT_EQ(connection->CloseCode(), std::optional<std::uint64_t>(QuicConnection::kInternalError));
    EXPECT_EQ(Finish(), "time-out");
    EXPECT_EQ(Access::WaitingWriters(*connection), 0);
    EXPECT_EQ(stream->WriterWaitReason(), QuicStream::WriterWait::None);
  }
}

TEST_F(StreamStallTest, ProgressStartsTheStallOver) {
  auto connection = MakeConnection(1024);
  auto stream = Access::Stream(*connection, 0);
  const std::int64_t stall = Clock::ToTicks(kStall);
  const std::int64_t start = clock_.GetTimestamp();
  // Two chunks (1072 and 928 bytes); credit for the first comes just before
  // the time-out.
  StartWrite(stream, 2000);
  ASSERT_TRUE(WaitUntil([&] { return stream->WriterWaitReason() == QuicStream::WriterWait::Credit; }, 20s));
  clock_.SetTimestamp(start + stall - 1);
  Access::GrantCredit(*connection, 1072, 1072);
  ASSERT_TRUE(WaitUntil([&] { return stream->StallSince() == start + stall - 1; }, 20s));
  EXPECT_EQ(Access::NormalQueueCount(*connection), 1u);
  // The second chunk has waited only since then.
  EXPECT_TRUE(Access::Tick(*connection, start + stall));
  EXPECT_TRUE(Access::Tick(*connection, start + 2 * stall - 2));
  EXPECT_FALSE(connection->CloseCode().has_value());
  // Credit for the rest ends the write.
  Access::GrantCredit(*connection, 2000, 2000);
  EXPECT_EQ(Finish(), "written");
  EXPECT_EQ(Access::NormalQueueCount(*connection), 2u);
  EXPECT_EQ(Access::WaitingWriters(*connection), 0);
  EXPECT_EQ(stream->SendBufferedBytes(), 2000u);
  EXPECT_TRUE(Access::Tick(*connection, start + 3 * stall));
  EXPECT_FALSE(connection->CloseCode().has_value());
}

// --- Over the in-memory wire ---

using test::ConnectionPair;
using test::DecodedPacket;
using test::WireAction;
using test::WireDatagram;

std::size_t CountFrames(const ConnectionPair& pair, bool from_client, QuicFrameType type) {
  std::size_t n = 0;
  for (const DecodedPacket& p : pair.DecodeCaptured()) n += p.FromClient == from_client && Carries(p, type);
  return n;
}

TEST(QuicConnectionTimerTest, SilentPeerIsClosedWithNoErrorAndNoFrame) {
  ManualTimerSource timers;
  auto settings = VirtualSettings(timers);
  // No keep-alive, which would make both sides talk.
  settings.Client.KeepAliveInterval = 1000s;
  settings.Server.KeepAliveInterval = 1000s;
  ConnectionPair pair(settings);
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().ClearCaptured();
  // The last packets arrived just now: the acknowledgements of the hellos.
  pair.RunVirtualFor(119s);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());
  pair.RunVirtualFor(2s);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(server->IsConnected());
  ConnectionPair::Run(client->Closed());
  ConnectionPair::Run(server->Closed());
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(server->CloseCode(), std::optional<std::uint64_t>(0));
  pair.Settle();
  // Neither side said anything: no close frame, no PING, nothing.
  EXPECT_TRUE(pair.Wire().Captured().empty());
}

// Both sides on virtual time, pinging after 15 s of quiet and closing after
// 50 s of silence.
ConnectionPair::Settings KeepAliveSettings(ManualTimerSource& timers) {
  auto settings = VirtualSettings(timers);
  for (QuicEndpointOptions* o :
       {static_cast<QuicEndpointOptions*>(&settings.Client), static_cast<QuicEndpointOptions*>(&settings.Server)}) {
    o->KeepAliveInterval = 15s;
    o->IdleTimeout = 50s;
  }
  return settings;
}

TEST(QuicConnectionTimerTest, KeepAlivePingIsAnsweredAndRefreshesTheIdleTimer) {
  ManualTimerSource timers;
  ConnectionPair pair(KeepAliveSettings(timers));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().ClearCaptured();
  const std::int64_t start = timers.Now();
  const auto pinged = [&] {
    return CountFrames(pair, true, QuicFrameType::Ping) >= 1 && CountFrames(pair, false, QuicFrameType::Ping) >= 1;
  };
  // Fifteen seconds without sending: each side sends a PING, one interval
  // after its own last send, well within the idle time-out.
  pair.RunVirtualFor(15s - 1ms);
  EXPECT_EQ(CountFrames(pair, true, QuicFrameType::Ping) + CountFrames(pair, false, QuicFrameType::Ping), 0u);
  ASSERT_TRUE(pair.RunVirtualUntil(pinged, 20ms))
      << "client sent " << Access::LastSendTime(*client) << ", server sent " << Access::LastSendTime(*server)
      << ", now " << timers.Now() << ", codes " << client->CloseCode().value_or(99) << "/"
      << server->CloseCode().value_or(99);
  // Each side has received the other's PING, and acknowledges it after the
  // acknowledgement delay.
  EXPECT_GT(Access::LastReceiveTime(*client), start);
  EXPECT_GT(Access::LastReceiveTime(*server), start);
  const auto quiet = [&] { return Access::BytesInFlight(*client) == 0 && Access::BytesInFlight(*server) == 0; };
  ASSERT_TRUE(pair.RunVirtualUntil(quiet, 45ms));
  EXPECT_GT(timers.Now() - start, 15 * Clock::kTimestampFrequency);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());
}

// Past the idle time-out with no application traffic, the keep-alive keeps
// both sides open. A side need not ping in every round: acknowledging the
// other side's PING is a send too, and the other side hears it.
TEST(QuicConnectionTimerTest, KeepAlivePingsKeepTheConnectionOpenPastTheIdleTimeOut) {
  ManualTimerSource timers;
  ConnectionPair pair(KeepAliveSettings(timers));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().ClearCaptured();
  const std::int64_t start = timers.Now();
  const auto pings = [&] {
    return CountFrames(pair, true, QuicFrameType::Ping) + CountFrames(pair, false, QuicFrameType::Ping);
  };

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t before = timers.Now();
    const std::size_t pings_before = pings();
    // Fifteen seconds without sending: at least one side sends a PING.
    const auto pinged = [&] { return pings() > pings_before; };
    ASSERT_TRUE(pair.RunVirtualUntil(pinged, 15s + 20ms));
    // The PINGs are acknowledged after the acknowledgement delay; then each
    // side has heard from the other since the round began.
    const auto quiet = [&] { return Access::BytesInFlight(*client) == 0 && Access::BytesInFlight(*server) == 0; };
    ASSERT_TRUE(pair.RunVirtualUntil(quiet, 45ms));
    EXPECT_GT(Access::LastReceiveTime(*client), before);
    EXPECT_GT(Access::LastReceiveTime(*server), before);
  }
  // More than the 50 s idle time-out after the last application traffic,
  // both still open, and both have pinged.
  EXPECT_GT(timers.Now() - start, 50 * Clock::kTimestampFrequency);
  EXPECT_GE(CountFrames(pair, true, QuicFrameType::Ping), 1u);
  EXPECT_GE(CountFrames(pair, false, QuicFrameType::Ping), 1u);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());
}

// Drops the client's first datagram of more than 900 bytes sent after the
// call: a STREAM or DATAGRAM packet, never an acknowledgement.
void DropFirstLargeClientPacket(ConnectionPair& pair) {
  const auto client = pair.ClientPort().Address();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  pair.Wire().SetFilter([client, dropped](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == client && d.Data.size() > 900 && !dropped->exchange(true)) return WireAction::Drop;
    return std::nullopt;
  });
}

TEST(QuicConnectionLossTest, LostStreamPacketIsSentAgainWithTheSameContent) {
  ManualTimerSource time;
  ConnectionPair pair(VirtualSettings(time));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  DropFirstLargeClientPacket(pair);
  const Bytes data = Pattern(3000, 7);
  auto stream = client->OpenBidirectionalStream();
  ConnectionPair::Run(stream->WriteAsync(data));
  // Two later packets acknowledged are too few to call the first lost at
  // once: it goes again once the loss delay or the probe time-out passes.
  ASSERT_TRUE(pair.RunVirtualUntil([&] { return Access::BytesInFlight(*client) == 0; }, 2s));
  auto accepted = ConnectionPair::Run(server->AcceptStreamAsync());
  EXPECT_EQ(ReadExactly(*accepted, data.size()), data);

  // The frame at offset 0 travelled twice, the same bytes under two numbers;
  // the first copy was the one the wire dropped.
  std::vector<const DecodedPacket*> copies;
  const auto packets = pair.DecodeCaptured();
  for (const DecodedPacket& p : packets) {
    if (!p.FromClient || !Carries(p, QuicFrameType::Stream)) continue;
    if (FramesOf(p)[0].Value2 == 0) copies.push_back(&p);
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0]->Action, WireAction::Drop);
  EXPECT_EQ(copies[1]->Action, WireAction::Deliver);
  EXPECT_LT(copies[0]->PacketNumber, copies[1]->PacketNumber);
  const QuicFrameView first = FramesOf(*copies[0])[0];
  const QuicFrameView second = FramesOf(*copies[1])[0];
  EXPECT_EQ(first.Value1, second.Value1);
  EXPECT_EQ(Bytes(first.Data.begin(), first.Data.end()), Bytes(second.Data.begin(), second.Data.end()));
  EXPECT_EQ(first.Data.size(), 1072u);
}

TEST(QuicConnectionLossTest, LostDatagramIsNeverSentAgain) {
  ManualTimerSource time;
  ConnectionPair pair(VirtualSettings(time));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  DropFirstLargeClientPacket(pair);
  Bytes lost(1000, 0);
  lost[0] = 0x77;
  ASSERT_TRUE(client->TrySendDatagram(lost, QuicDatagramPriority::Normal));
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    ASSERT_TRUE(client->TrySendDatagram(Bytes(10, tag), QuicDatagramPriority::Normal));
    EXPECT_EQ(ConnectionPair::Run(server->ReceiveDatagramAsync()).Memory()[0], tag);
  }
  // Declared lost: nothing of the client's is in flight any more, once the
  // acknowledgements of the later ones have come.
  ASSERT_TRUE(pair.RunVirtualUntil([&] { return Access::BytesInFlight(*client) == 0; }, 2s));
  // Long past every probe time-out, nothing has been sent again.
  pair.RunVirtualFor(5s);
  std::size_t copies = 0;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient) continue;
    for (const QuicFrameView& f : FramesOf(p)) copies += f.Type == QuicFrameType::Datagram && f.Data[0] == 0x77;
  }
  EXPECT_EQ(copies, 1u);
}

// Holds every acknowledgement of the server back (its small packets), fills
// the client's window and its priority room with datagrams; with the time
// standing still no probe time-out reopens it.
void FillTheWindow(ConnectionPair& pair) {
  const auto server = pair.ServerPort().Address();
  pair.Wire().SetFilter([server](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == server && d.Data.size() < 100) return WireAction::Drop;
    return std::nullopt;
  });
  auto client = pair.Client();
  const std::int64_t window = Access::CongestionWindow(*client);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->TrySendDatagram(Bytes(1100, 0x10), QuicDatagramPriority::High));
  }
  ASSERT_TRUE(AtRest(pair, [&] { return Access::BytesInFlight(*client) > window + 3 * 1200; }));
}

TEST(QuicConnectionCloseTest, DisposeWithAFullWindowClosesWithoutAFrameAfterTheShutdownTimeout) {
  ManualTimerSource timers;
  ConnectionPair pair(VirtualSettings(timers));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  FillTheWindow(pair);
  const std::int64_t start = timers.Now();
  auto disposing = test::StartWithFreshErrors(client->DisposeAsync());
  const auto disposed = [&] { return disposing.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(pair.RunVirtualUntil(disposed, 2s));
  disposing.get();
  // The close waited for its 300 ms and gave up.
  EXPECT_GE(Clock::FromTicks(timers.Now() - start), 300ms);
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0));
  pair.Settle();
  EXPECT_EQ(CountFrames(pair, true, QuicFrameType::ConnectionClose), 0u);
}

TEST(QuicConnectionCloseTest, CancelledCloseStillClosesAtOnceAndReportsTheCancellation) {
  ManualTimerSource timers;
  ConnectionPair pair(VirtualSettings(timers));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  FillTheWindow(pair);
  runtime::CancellationSource cancel;
  cancel.CancelAfter(100ms);
  EXPECT_THROW(ConnectionPair::Run(client->CloseAsync(0x202, "bye", cancel.Token())), OperationCanceledError);
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0x202));
  EXPECT_FALSE(client->IsConnected());
  pair.Settle();
  EXPECT_EQ(CountFrames(pair, true, QuicFrameType::ConnectionClose), 0u);
}

TEST(QuicConnectionCloseTest, DisposeSendsTheDisposedCloseOnceUnderAManualClock) {
  ManualTimerSource timers;
  ConnectionPair pair(VirtualSettings(timers));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  ConnectionPair::Run(client->DisposeAsync());
  ConnectionPair::Run(server->Closed());
  EXPECT_EQ(server->CloseCode(), std::optional<std::uint64_t>(0));
  ConnectionPair::Run(client->DisposeAsync());
  pair.Settle();
  std::vector<std::string> reasons;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient || !Carries(p, QuicFrameType::ConnectionClose)) continue;
    const QuicFrameView f = FramesOf(p)[0];
    EXPECT_EQ(f.Value1, 0u);
    reasons.emplace_back(f.Data.begin(), f.Data.end());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"Disposed"}));
  EXPECT_EQ(CountFrames(pair, false, QuicFrameType::ConnectionClose), 0u);
}

}  // namespace
}  // namespace morvane::quic::quic_connection_recovery_test
