// The connection's one deadline: which of its times the timer is set for,
// and connections on a manual timer source acting exactly when the time
// passes their deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "quic/quic_connection.h"
#include "quic/recovery/congestion_controller.h"
#include "testing/manual_timer_source.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic {
namespace {

using Access = QuicConnectionTestAccess;
using test::ConnectionPair;
using test::DecodedPacket;
using test::ManualTimerSource;
using test::WireAction;
using test::WireDatagram;
using namespace std::chrono_literals;
using namespace test_support;

constexpr std::int64_t kMs = Clock::kTimestampFrequency / 1000;

// --- Which time comes first ---

struct DeadlineCase {
  std::string name;
  std::chrono::seconds idle;
  std::chrono::seconds keep_alive;
  // Brings the connection into the state of the case at `start`; answers
  // the deadline expected.
  std::function<std::int64_t(QuicConnection&, ManualClock&, std::int64_t start)> arrange;
};

TEST(QuicConnectionDeadlineTest, TheTimerIsSetForTheEarliestOfTheConnectionsTimes) {
  const std::vector<DeadlineCase> cases = {
      {"idle time-out", 2s, 100s,
       [](QuicConnection& c, ManualClock&, std::int64_t) {
         return Access::LastReceiveTime(c) + 2 * Clock::kTimestampFrequency + 1;
       }},
      {"keep-alive", 100s, 3s,
       [](QuicConnection& c, ManualClock&, std::int64_t) {
         return Access::LastSendTime(c) + 3 * Clock::kTimestampFrequency + 1;
       }},
      {"acknowledgement delay", 100s, 100s,
       [](QuicConnection& c, ManualClock& clock, std::int64_t) {
         clock.Advance(5ms);
         const std::int64_t received = clock.GetTimestamp();
         Access::ScheduleAck(c);
         // A second packet a little later does not move the delay on.
         clock.Advance(1ms);
         return received + 10 * kMs;
       }},
      {"probe time-out", 100s, 100s,
       [](QuicConnection& c, ManualClock&, std::int64_t start) {
         Access::RecordSent(c, 3, 1000, start + 1 * kMs, 1 * kMs);
         // From the oldest packet in flight.
         return start + 1 * kMs + Access::ProbeTimeoutTicks(c);
       }},
      {"loss by time", 100s, 100s,
       [](QuicConnection& c, ManualClock& clock, std::int64_t start) {
         Access::RecordSent(c, 3, 1000, start, 2 * kMs);
         clock.Advance(30ms);
         // Packet 1 acknowledged: 0 is lost once the loss delay has passed
         // since it was sent; 2 is above the largest and only probed.
         Access::Acknowledge(c, 1, 0, {});
         return start + Access::LossDelayTicks(c);
       }},
      {"loss by packet threshold", 100s, 100s,
       [](QuicConnection& c, ManualClock& clock, std::int64_t start) {
         Access::RecordSent(c, 5, 1000, start, 1 * kMs);
         clock.Advance(30ms);
         // Packet 4 alone acknowledged: 0 and 1 are lost at once.
         Access::Acknowledge(c, 4, 0, {});
         return start;
       }},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualTimerSource timers;
    ManualClock& clock = timers.Manual();
    const std::int64_t start = clock.GetTimestamp();
    auto connection = Access::MakeIdle(timers, c.idle, c.keep_alive);
    const std::int64_t expected = c.arrange(*connection, clock, start);
    EXPECT_EQ(Access::NextDeadline(*connection), expected);
  }
}

TEST(QuicConnectionDeadlineTest, AnAcknowledgementAlreadyAskedForSetsNoDeadline) {
  test::ManualTimerSource timers;
  const ManualClock& clock = timers.Manual();
  auto connection = Access::MakeIdle(timers, 100s, 50s);
  const std::int64_t keep_alive = Access::LastSendTime(*connection) + 50 * Clock::kTimestampFrequency + 1;
  // Two ack-eliciting packets ask the send loop at once; the delay then
  // has nothing left to time.
  Access::ScheduleAck(*connection);
  EXPECT_EQ(Access::NextDeadline(*connection), clock.GetTimestamp() + 10 * kMs);
  Access::ScheduleAck(*connection);
  EXPECT_EQ(Access::NextDeadline(*connection), keep_alive);
}

// --- Connections on a manual timer source ---

// Both sides of a pair and the wire between them on one manual timer
// source; every time of the connections moves only with it.
class DeadlinePairTest : public ::testing::Test {
 protected:
  ConnectionPair::Settings Settings(std::chrono::seconds idle, std::chrono::seconds keep_alive) {
    auto settings = ConnectionPair::DefaultSettings();
    settings.VirtualTime = &timers_;
    for (QuicEndpointOptions* o :
         {static_cast<QuicEndpointOptions*>(&settings.Client), static_cast<QuicEndpointOptions*>(&settings.Server)}) {
      o->IdleTimeout = idle;
      o->KeepAliveInterval = keep_alive;
    }
    return settings;
  }

  // Connects and lets the delayed acknowledgements of the hellos go out, so
  // that nothing is in flight on either side and both timers are set.
  void ConnectAndSettle(ConnectionPair& pair) {
    pair.Connect();
    const auto quiet = [&] {
      return Access::BytesInFlight(*pair.Client()) == 0 && Access::BytesInFlight(*pair.Server()) == 0;
    };
    for (int step = 0; step < 8 && !quiet(); ++step) {
      timers_.Advance(15ms);
      AtRest(pair, quiet);
    }
    ASSERT_TRUE(quiet());
    pair.Settle();
    SettleTimers(pair);
  }

  // A timer is set again only for an earlier time, so one may still be set
  // for a deadline that has gone since (the probe of a packet acknowledged
  // meanwhile). Moves the time onto such deadlines when they are near, so
  // that no timer is set for a time soon that is not its connection's own
  // next deadline; one set for a far time that has moved on is set again
  // whenever something earlier comes.
  void SettleTimers(ConnectionPair& pair) {
    const auto stale = [&]() -> std::optional<std::int64_t> {
      const std::vector<std::int64_t> due = {Access::NextDeadline(*pair.Client()),
                                             Access::NextDeadline(*pair.Server())};
      const std::vector<std::int64_t> set = timers_.DelayDeadlines();
      if (set.size() != 2) return timers_.Now();
      for (std::int64_t d : set) {
        if (d - timers_.Now() <= Clock::kTimestampFrequency && std::find(due.begin(), due.end(), d) == due.end()) {
          return d;
        }
      }
      return std::nullopt;
    };
    for (int step = 0; step < 8 && !AtRest(pair, [&] { return !stale(); }); ++step) {
      if (const std::optional<std::int64_t> d = stale()) {
        timers_.Advance(Clock::FromTicks(std::max<std::int64_t>(0, *d - timers_.Now())));
      }
    }
    ASSERT_FALSE(stale()) << "timers " << Describe(timers_.DelayDeadlines(), timers_.Now()) << ", client "
                          << Access::DescribeDeadlines(*pair.Client()) << ", server "
                          << Access::DescribeDeadlines(*pair.Server());
  }

  bool TimerSetFor(std::int64_t deadline) const {
    const std::vector<std::int64_t> all = timers_.DelayDeadlines();
    return std::find(all.begin(), all.end(), deadline) != all.end();
  }
  // Moves the time to just before `deadline`, checks that the timer is
  // still set for it, then moves it onto `deadline`.
  void AdvanceOnto(const ConnectionPair& pair, std::int64_t deadline) {
    const std::int64_t now = timers_.Now();
    ASSERT_GT(deadline, now);
    timers_.Advance(Clock::FromTicks(deadline - 1 - now));
    // A timer set for an earlier deadline that had passed fires on the way
    // and is set again; one that acts early never is.
    ASSERT_TRUE(AtRest(pair, [&] { return TimerSetFor(deadline); }))
        << "the timer is not set for its deadline just before it";
    timers_.Advance(Clock::FromTicks(1));
    ASSERT_EQ(timers_.Now(), deadline);
  }

  static std::string Describe(const std::vector<std::int64_t>& deadlines, std::int64_t base) {
    std::string text;
    for (std::int64_t d : deadlines) text += std::to_string(d - base) + " ";
    return text;
  }

  static std::size_t CountSent(const ConnectionPair& pair, bool from_client, QuicFrameType type) {
    std::size_t n = 0;
    for (const DecodedPacket& p : pair.DecodeCaptured()) n += p.FromClient == from_client && Carries(p, type);
    return n;
  }

  ManualTimerSource timers_;
};

TEST_F(DeadlinePairTest, IdleConnectionClosesExactlyAtTheIdleTimeOut) {
  ConnectionPair pair(Settings(30s, 1000s));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  pair.Wire().ClearCaptured();
  const std::int64_t due = Access::LastReceiveTime(*client) + 30 * Clock::kTimestampFrequency + 1;
  AdvanceOnto(pair, due);
  ConnectionPair::Run(client->Closed());
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0));
  pair.Settle();
  // Closed without a word.
  const std::vector<DecodedPacket> captured = pair.DecodeCaptured();
  EXPECT_EQ(std::count_if(captured.begin(), captured.end(), [](const DecodedPacket& p) { return p.FromClient; }), 0);
}

TEST_F(DeadlinePairTest, KeepAlivePingLeavesExactlyAtItsInterval) {
  ConnectionPair pair(Settings(100s, 15s));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().ClearCaptured();
  const std::int64_t client_due = Access::LastSendTime(*client) + 15 * Clock::kTimestampFrequency + 1;
  const std::int64_t server_due = Access::LastSendTime(*server) + 15 * Clock::kTimestampFrequency + 1;
  // Whichever side is due first pings first, exactly then.
  const bool client_first = client_due <= server_due;
  QuicConnection& first = client_first ? *client : *server;
  const std::int64_t due = std::min(client_due, server_due);
  AdvanceOnto(pair, due);
  ASSERT_TRUE(AtRest(pair, [&] { return CountSent(pair, client_first, QuicFrameType::Ping) == 1; }));
  EXPECT_EQ(Access::LastSendTime(first), due);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());
}

TEST_F(DeadlinePairTest, APacketSentSetsTheTimerEarlierForItsProbe) {
  ConnectionPair pair(Settings(1000s, 1000s));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  // Nothing the client sends arrives, so nothing of it is acknowledged.
  const asio::ip::udp::endpoint client_address = pair.ClientPort().Address();
  pair.Wire().SetFilter([client_address](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == client_address) return WireAction::Drop;
    return std::nullopt;
  });
  pair.Wire().ClearCaptured();
  const std::int64_t sent_at = timers_.Now();
  const std::int64_t probe_due = sent_at + Access::ProbeTimeoutTicks(*client);
  ASSERT_LT(probe_due, Access::NextDeadline(*client)) << Access::DescribeDeadlines(*client);
  ASSERT_FALSE(TimerSetFor(probe_due));
  const Bytes payload = Pattern(100, 3);
  ASSERT_TRUE(client->TrySendDatagram(payload, QuicDatagramPriority::Normal));
  ASSERT_TRUE(AtRest(pair, [&] { return TimerSetFor(probe_due); }))
      << "the timer was not set again for the probe time-out of the new packet: due " << probe_due - sent_at
      << " after sending, timers " << Describe(timers_.DelayDeadlines(), sent_at) << ", next deadline "
      << Access::NextDeadline(*client) - sent_at << ", in flight " << Access::BytesInFlight(*client) << ", client "
      << Access::DescribeDeadlines(*client);
  EXPECT_EQ(CountSent(pair, true, QuicFrameType::Ping), 0u);
  AdvanceOnto(pair, probe_due);
  // A datagram is never sent again: the probe is a PING in its place.
  ASSERT_TRUE(AtRest(pair, [&] { return CountSent(pair, true, QuicFrameType::Ping) == 1; }));
  EXPECT_EQ(CountSent(pair, true, QuicFrameType::Datagram), 1u);
}

TEST_F(DeadlinePairTest, AnAcknowledgementWaitsExactlyTheAcknowledgementDelay) {
  ConnectionPair pair(Settings(1000s, 1000s));
  ConnectAndSettle(pair);
  auto client = pair.Client();
  auto server = pair.Server();
  pair.Wire().ClearCaptured();
  const std::int64_t received = timers_.Now();
  // One ack-eliciting packet: the client answers it only after the delay.
  ASSERT_TRUE(server->TrySendDatagram(Pattern(50, 9), QuicDatagramPriority::Normal));
  ASSERT_TRUE(AtRest(pair, [&] { return Access::PendingAckEliciting(*client) == 1; }));
  const std::int64_t due = received + 10 * kMs;
  ASSERT_TRUE(AtRest(pair, [&] { return TimerSetFor(due); }));
  EXPECT_EQ(CountSent(pair, true, QuicFrameType::Ack), 0u);
  AdvanceOnto(pair, due);
  ASSERT_TRUE(AtRest(pair, [&] { return CountSent(pair, true, QuicFrameType::Ack) == 1; }));
  EXPECT_EQ(Access::PendingAckEliciting(*client), 0);
}

// However the connections end, no timer of theirs is left set.
TEST_F(DeadlinePairTest, NoTimerIsLeftSetAfterTheConnectionsEnd) {
  struct EndCase {
    std::string name;
    std::function<void(ConnectionPair&, ManualTimerSource&)> end;
  };
  const std::vector<EndCase> cases = {
      {"close now",
       [](ConnectionPair& pair, ManualTimerSource&) {
         pair.Client()->CloseNow(0);
         pair.Server()->CloseNow(0);
       }},
      {"graceful close",
       [](ConnectionPair& pair, ManualTimerSource&) {
         ConnectionPair::Run(pair.Client()->CloseAsync(7, "done"));
         ConnectionPair::Run(pair.Server()->Closed());
       }},
      {"idle time-out",
       [](ConnectionPair& pair, ManualTimerSource& timers) {
         timers.Advance(31s);
         ConnectionPair::Run(pair.Client()->Closed());
         ConnectionPair::Run(pair.Server()->Closed());
       }},
      {"dispose",
       [](ConnectionPair& pair, ManualTimerSource&) {
         ConnectionPair::Run(pair.Client()->DisposeAsync());
         ConnectionPair::Run(pair.Server()->DisposeAsync());
       }},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair pair(Settings(30s, 1000s));
    ConnectAndSettle(pair);
    ASSERT_EQ(timers_.PendingDelays(), 2u);
    c.end(pair, timers_);
    EXPECT_TRUE(AtRest(pair, [&] { return timers_.PendingDelays() == 0; }))
        << timers_.PendingDelays() << " timers still set";
  }
}

}  // namespace
}  // namespace morvane::quic
