/*
 * Drives a hole puncher over a fake datagram channel and a clock moved by hand, so bursts, pauses,
 * answers and time limits can be checked exactly. A fixture test sets its options, calls Make,
 * starts punches on a strand, takes the sent packets from the channel, injects packets as the peer
 * would send them and waits for the result. PauseTimers reports each pause the puncher asks for,
 * and the test decides when it passes. Where several punches must have joined before the next
 * step, Settle comes in between. Options, port order and candidates are tested without the
 * fixture.
 */
#include "p2p/punching/p2p_hole_puncher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "common/errors.h"
#include "runtime/async_queue.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/fake_punch_channel.h"

namespace morvane::p2p::p2p_hole_puncher_test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using runtime::RunSync;
using test::FakePunchChannel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint64_t kLocalId = 0xA1;
// 178 in decimal, which is how the candidate's text form shows it.
constexpr std::uint64_t kPeerId = 0xB2;
constexpr auto kTestLimit = 30s;
const udp::endpoint kLocal(asio::ip::make_address("10.0.0.1"), 5000);
const udp::endpoint kPeerPublic(asio::ip::make_address("203.0.113.5"), 40000);
const udp::endpoint kPeerPrivate(asio::ip::make_address("192.168.1.5"), 40000);
// The peer's public address with a port two above the announced one. Answers injected from here
// show that a result carries the end point a packet came from, not the one in the candidate.
const udp::endpoint kPunched(asio::ip::make_address("203.0.113.5"), 40002);

Bytes TokenOf(std::uint8_t fill) { return Bytes(32, fill); }

// The defaults describe a valid peer with both end points, so a test spells out just the part it
// varies. Nothing is checked here: a token of the wrong length passes through to the puncher.
P2PPunchCandidate Candidate(const Bytes& token = TokenOf(7),
                            std::optional<udp::endpoint> private_end_point = kPeerPrivate, std::uint64_t peer = kPeerId,
                            udp::endpoint public_end_point = kPeerPublic) {
  return P2PPunchCandidate{peer, public_end_point, private_end_point, P2PToken(token)};
}

// Builds a complete packet with its authenticator made from the given token. Passing another
// token, source or target gives a well-formed packet that the puncher must not accept.
Bytes Packet(P2PPunchPacketType type, std::uint64_t source, std::uint64_t target, std::uint64_t sequence,
             const Bytes& token) {
  Bytes packet(P2PPunchPacket::kSize);
  P2PPunchPacket::Write({type, source, target, sequence}, token, packet);
  return packet;
}

P2PPunchPacketHeader HeaderOf(const Bytes& packet) {
  P2PPunchPacketHeader header;
  EXPECT_TRUE(P2PPunchPacket::TryReadHeader(packet, header));
  return header;
}

// The wait is bounded in real time, because a punch that hangs on the manual clock would otherwise
// block the test for good. A timed-out wait throws and does not touch the future's result.
template <typename T>
T Get(test::StartedCoroutine<T>& future) {
  if (future.wait_for(kTestLimit) != std::future_status::ready) throw TimeoutError("the punch did not end");
  return future.get();
}

// The puncher's time: a manual timer source that also hands the test each
// pause between bursts as it is asked for. A pause passes when the test
// moves the time past it.
class PauseTimers final : public runtime::TimerSource {
 public:
  const Clock& GetClock() const noexcept override { return time_.GetClock(); }
  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken token) override {
    // Announced before the delay is set, so the queue alone does not prove that the delay is
    // running; NextRequest waits for that as well.
    requested_.TryWrite(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    co_await time_.DelayAsync(delay, std::move(token));
  }
  // Time-outs run on the same manual clock but are not put in the queue. Moving the time past a
  // pause therefore also uses up the punch's time limit.
  runtime::CancellationSource CreateTimeout(std::span<const runtime::CancellationToken> parents,
                                            std::chrono::nanoseconds delay) override {
    return time_.CreateTimeout(parents, delay);
  }
  using TimerSource::CreateTimeout;

  // The next pause asked for, once its delay is set: a pause moved past
  // before then would be set after the time it was meant to end.
  std::chrono::milliseconds NextRequest() {
    // Requests come out in the order they were made. The count passed on is a running total, so a
    // pause that a test leaves unread makes the next call return that older one.
    last_ = RunSync(requested_.ReadAsync(), kTestLimit);
    time_.WaitForDelaysStarted(++requests_);
    return last_;
  }
  // Lets the pause last asked for pass.
  void Pass() { time_.Advance(last_); }
  // Moves the time by any step without regard to the pause last read, for points between two
  // bursts or at the time limit.
  void Advance(std::chrono::nanoseconds step) { time_.Advance(step); }

 private:
  test::ManualTimerSource time_;
  runtime::AsyncQueue<std::chrono::milliseconds> requested_;
  std::chrono::milliseconds last_{0};
  std::uint64_t requests_ = 0;
};

class HolePuncherTest : public ::testing::Test {
 protected:
  // A fan-out of 2 gives five public ports: the announced one and two on either side. With the
  // private end point a full burst is six packets, the number most tests take.
  HolePuncherTest() { options_.PublicPortFanout = 2; }
  ~HolePuncherTest() override {
    // Disposal has to come before the wait below, since it is what ends a punch that is still
    // waiting for an answer on a clock nobody moves any more.
    if (puncher_ != nullptr) RunSync(puncher_->DisposeAsync(), kTestLimit);
    // A punch the test left running may not have reached its first wait
    // yet, and it still reads the gate's clock: it must end before the gate
    // goes.
    for (std::future<void>& ended : punches_ended_) {
      EXPECT_EQ(ended.wait_for(kTestLimit), std::future_status::ready);
    }
  }

  // The options are handed over here, so a test must change them before this call, and StartPunch
  // needs the puncher that it sets.
  P2PHolePuncher& Make() {
    puncher_ = P2PHolePuncher::Create(channel_, kLocalId, options_, gate_);
    return *puncher_;
  }

  // Starts a punch on the test's strand. A punch runs there without
  // pausing until it waits for its attempt, so once Settle returns, every
  // punch started before it has joined or made its attempt.
  test::StartedCoroutine<std::optional<P2PPunchResult>> StartPunch(P2PPunchCandidate candidate = Candidate(),
                                                                   runtime::CancellationToken cancel = {}) {
    // Shared between this call and the coroutine, which sets the promise after this function has
    // returned. The fixture keeps the matching future for its destructor.
    auto ended = std::make_shared<std::promise<void>>();
    punches_ended_.push_back(ended->get_future());
    return test::StartWithFreshErrors(strand_, Tracked(puncher_->PunchAsync(std::move(candidate), cancel), ended));
  }
  // Static and given its arguments by value, so the coroutine's frame holds all it needs and no
  // pointer to the fixture.
  static asio::awaitable<std::optional<P2PPunchResult>> Tracked(asio::awaitable<std::optional<P2PPunchResult>> punch,
                                                                std::shared_ptr<std::promise<void>> ended) {
    // Set once the punch's frame, and with it its time-out, is gone.
    const runtime::ScopeExit signal([&] { ended->set_value(); });
    // The punch is moved into the await, so its frame ends with this expression, ahead of the
    // local signal. The promise is thus set after a result and after an exception alike.
    co_return co_await std::move(punch);
  }
  // Posts a marker behind the work already queued on the strand and blocks until it runs. It must
  // be called from outside the strand, where it would wait for itself.
  void Settle() {
    std::promise<void> reached;
    asio::post(strand_, [&] { reached.set_value(); });
    reached.get_future().wait();
  }
  // The caller gives the size because it depends on the candidate: six packets with a separate
  // private end point, fewer if that is absent, equal to the public one, or if a destination is
  // refused.
  std::vector<FakePunchChannel::Sent> TakeBurst(std::size_t size) {
    std::vector<FakePunchChannel::Sent> burst;
    for (std::size_t i = 0; i < size; ++i) burst.push_back(channel_->NextSent());
    return burst;
  }

  P2PHolePunchOptions options_;
  // Members are destroyed in reverse order, so the puncher declared further down goes before the
  // clock and the channel it works with.
  PauseTimers gate_;
  std::shared_ptr<FakePunchChannel> channel_ = std::make_shared<FakePunchChannel>(kLocal);
  std::shared_ptr<P2PHolePuncher> puncher_;
  std::vector<std::future<void>> punches_ended_;
  // Punches run on pool threads beside the test's own thread. The strand keeps them from running
  // at the same time as one another and fixes their order.
  runtime::ThreadPool::StrandType strand_ = runtime::ThreadPool::Instance().MakeStrand();
};

// --- Options, ports and arguments ---

TEST(HolePunchOptionsTest, ValidateNamesTheFirstOptionOutOfRange) {
  P2PHolePunchOptions defaults;
  EXPECT_NO_THROW(defaults.Validate());
  struct Case {
    const char* name;
    void (*change)(P2PHolePunchOptions&);
    const char* expected;  // null: valid
  };
  // Limits are tried on both sides, such as 9 and 10 ms or 128 and 129. The maximum is measured
  // against the default initial pause of 40 ms, so 39 fails and 40 passes. The last case breaks
  // two options and expects the name of the time-out, which is checked first.
  const Case cases[] = {
      {"zero timeout", [](P2PHolePunchOptions& o) { o.Timeout = TimeSpan::zero(); }, "Timeout"},
      {"initial 9 ms", [](P2PHolePunchOptions& o) { o.InitialRetryInterval = 9ms; }, "InitialRetryInterval"},
      {"initial 10 ms", [](P2PHolePunchOptions& o) { o.InitialRetryInterval = 10ms; }, nullptr},
      {"maximum below initial", [](P2PHolePunchOptions& o) { o.MaximumRetryInterval = 39ms; }, "MaximumRetryInterval"},
      {"maximum equal", [](P2PHolePunchOptions& o) { o.MaximumRetryInterval = 40ms; }, nullptr},
      {"fanout -1", [](P2PHolePunchOptions& o) { o.PublicPortFanout = -1; }, "PublicPortFanout"},
      {"fanout 0", [](P2PHolePunchOptions& o) { o.PublicPortFanout = 0; }, nullptr},
      {"fanout 128", [](P2PHolePunchOptions& o) { o.PublicPortFanout = 128; }, nullptr},
      {"fanout 129", [](P2PHolePunchOptions& o) { o.PublicPortFanout = 129; }, "PublicPortFanout"},
      {"order", [](P2PHolePunchOptions& o) { o.Timeout = -1s, o.PublicPortFanout = 500; }, "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P2PHolePunchOptions options;
    c.change(options);
    if (c.expected == nullptr) {
      EXPECT_NO_THROW(options.Validate());
      continue;
    }
    try {
      options.Validate();
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), c.expected);
    }
  }
}

TEST(HolePunchOptionsTest, PausesGrowByHalfUpToTheMaximum) {
  P2PHolePunchOptions options;
  std::vector<TimeSpan> pauses = {options.InitialRetryInterval};
  while (pauses.size() < 10) pauses.push_back(options.NextRetryInterval(pauses.back()));
  using Us = std::chrono::microseconds;
  // Each pause is half as long again as the one before, kept exact in microseconds: 135000 becomes
  // 202500 and then 303750. After 455625 the next would be about 683000, so it is cut to the
  // maximum of 500000.
  EXPECT_THAT(pauses, ElementsAre(Us(40000), Us(60000), Us(90000), Us(135000), Us(202500), Us(303750), Us(455625),
                                  Us(500000), Us(500000), Us(500000)));
  P2PHolePunchOptions huge;
  huge.MaximumRetryInterval = TimeSpan::max();
  // Half of the largest span is expected to go straight to the maximum, not to three quarters of
  // it. Growth near the top of the range must not overflow into a negative pause.
  EXPECT_EQ(huge.NextRetryInterval(TimeSpan::max() / 2), TimeSpan::max());
}

TEST(HolePunchOptionsTest, CandidatePortsStayWithinThePortRange) {
  struct Case {
    int base;
    int fanout;
    std::vector<std::uint16_t> expected;
  };
  // The order is the base, then one above, one below, two above, two below. Ports outside 1 to
  // 65535 are left out and do not wrap: base 2 with fan-out 3 gives 2, 3, 1, 4, 5, because 0 and
  // -1 are skipped.
  const Case cases[] = {
      {65535, 2, {65535, 65534, 65533}}, {1, 2, {1, 2, 3}},       {100, 0, {100}},
      {100, 2, {100, 101, 99, 102, 98}}, {2, 3, {2, 3, 1, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " fanout " << c.fanout);
    std::vector<std::uint16_t> ports;
    for (std::uint16_t port : P2PHolePuncher::CandidatePorts(c.base, c.fanout)) ports.push_back(port);
    EXPECT_THAT(ports, ElementsAreArray(c.expected));
  }
  std::size_t count = 0;
  for ([[maybe_unused]] std::uint16_t port : P2PHolePuncher::CandidatePorts(30000, 128)) ++count;
  // The base and 128 ports on either side, with 30000 far enough from both ends that none is
  // dropped.
  EXPECT_EQ(count, 257u);

  const std::pair<std::pair<int, int>, const char*> bad[] = {
      {{0, 1}, "basePort"}, {{65536, 1}, "basePort"}, {{1, -1}, "fanout"}, {{1, 129}, "fanout"}};
  for (const auto& [arguments, name] : bad) {
    SCOPED_TRACE(name);
    try {
      // The returned range is not walked, so the refusal has to come from the call itself and not
      // from the first step of a loop.
      P2PHolePuncher::CandidatePorts(arguments.first, arguments.second);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), name);
    }
  }
}

TEST_F(HolePuncherTest, CreateAndPunchCheckTheirArguments) {
  auto expect_param = [](auto&& call, const char* name) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), name);
    }
  };
  // The typed null pointer selects the overload that takes a shared UDP endpoint; a bare nullptr
  // would not say which one is meant.
  expect_param([] { P2PHolePuncher::Create(std::shared_ptr<quic::QuicSharedUdpEndpoint>(), kLocalId); }, "endpoint");
  expect_param([&] { P2PHolePuncher::Create(channel_, 0, std::nullopt); }, "localPeerId");
  P2PHolePunchOptions bad;
  bad.PublicPortFanout = 129;
  // Options are validated when the puncher is created, and the error names the option, not the
  // options argument as a whole.
  expect_param([&] { P2PHolePuncher::Create(channel_, kLocalId, bad); }, "PublicPortFanout");

  Make();
  struct Case {
    const char* name;
    P2PPunchCandidate candidate;
    const char* message;  // null: the standard out-of-range text
  };
  // Building these candidates does not throw, whatever the token's length, so the checks belong to
  // PunchAsync. All failures name the candidate, and the first two must be of the out-of-range
  // type.
  const Case cases[] = {
      {"peer 0", Candidate(TokenOf(1), std::nullopt, 0), nullptr},
      {"own id", Candidate(TokenOf(1), std::nullopt, kLocalId), nullptr},
      {"IPv6 on IPv4",
       Candidate(TokenOf(1), std::nullopt, kPeerId, udp::endpoint(asio::ip::make_address("2001:db8::5"), 40000)),
       "对端地址族与共享 UDP 套接字不一致。"},
      {"no token", Candidate(Bytes()), "配对令牌必须包含 32 字节。"},
      {"31 bytes", Candidate(Bytes(31, 1)), "配对令牌必须包含 32 字节。"},
      {"33 bytes", Candidate(Bytes(33, 1)), "配对令牌必须包含 32 字节。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      test::RunWithFreshErrors(puncher_->PunchAsync(c.candidate), kTestLimit);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), "candidate");
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      } else {
        EXPECT_NE(dynamic_cast<const ArgumentOutOfRangeError*>(&e), nullptr);
      }
    }
  }
  // A refused candidate must not leave an entry in the table of attempts.
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
  RunSync(puncher_->DisposeAsync(), kTestLimit);
  // The candidate is valid this time, so disposal is the sole reason for the refusal.
  EXPECT_THROW(test::RunWithFreshErrors(puncher_->PunchAsync(Candidate()), kTestLimit), ObjectDisposedError);
}

TEST(PunchCandidateTest, ComparesByValueAndNeverPrintsItsToken) {
  P2PPunchCandidate a = Candidate(TokenOf(0x41));
  EXPECT_EQ(a, Candidate(TokenOf(0x41)));
  EXPECT_NE(a, Candidate(TokenOf(0x42)));
  // The private end point takes part in the comparison, so a candidate without one differs from
  // one that has it.
  EXPECT_NE(a, Candidate(TokenOf(0x41), std::nullopt));
  EXPECT_EQ(a.ToString(),
            "P2PPunchCandidate { PeerId = 178, PublicEndPoint = 203.0.113.5:40000, PrivateEndPoint = "
            "192.168.1.5:40000, Token = <32 bytes> }");
}

// --- Bursts and their schedule ---

TEST_F(HolePuncherTest, BurstsGoToThePrivateThenThePublicPortsWithGrowingPauses) {
  Make();
  auto punch = StartPunch();
  // The order within a burst is part of the check: the private end point first, then the public
  // port, then its neighbours alternating above and below.
  const std::vector<udp::endpoint> destinations = {
      kPeerPrivate,
      kPeerPublic,
      {kPeerPublic.address(), 40001},
      {kPeerPublic.address(), 39999},
      {kPeerPublic.address(), 40002},
      {kPeerPublic.address(), 39998},
  };
  std::optional<std::uint64_t> last_sequence;
  std::vector<std::chrono::milliseconds> pauses;
  for (int burst = 0; burst < 9; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<FakePunchChannel::Sent> sent = TakeBurst(destinations.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].remote, destinations[i]);
      // One packet per burst, the same to every destination.
      EXPECT_EQ(sent[i].datagram, sent[0].datagram);
    }
    const P2PPunchPacketHeader header = HeaderOf(sent[0].datagram);
    EXPECT_EQ(header.Type, P2PPunchPacketType::Probe);
    EXPECT_EQ(header.SourcePeerId, kLocalId);
    EXPECT_EQ(header.TargetPeerId, kPeerId);
    EXPECT_TRUE(P2PPunchPacket::Authenticates(sent[0].datagram, TokenOf(7)));
    EXPECT_FALSE(P2PPunchPacket::Authenticates(sent[0].datagram, TokenOf(8)));
    // The starting sequence is left open; what counts is that it rises by exactly one from burst
    // to burst.
    if (last_sequence) {
      EXPECT_EQ(header.Sequence, *last_sequence + 1);
    }
    last_sequence = header.Sequence;
    // The pause has to be read before it can pass, because Pass moves the time by the value read
    // last.
    pauses.push_back(gate_.NextRequest());
    gate_.Pass();
  }
  // Whole milliseconds of pauses that grow without rounding: 303.75 ms by half again is 455.625,
  // seen here as 455, while growth from a rounded 303 would have given 454.
  EXPECT_THAT(pauses, ElementsAre(40ms, 60ms, 90ms, 135ms, 202ms, 303ms, 455ms, 500ms, 500ms));
  // The nine pauses add up to 2285 ms and the punch is still running, so it is disposal that ends
  // it, with a cancellation and not an empty result.
  RunSync(puncher_->DisposeAsync(), kTestLimit);
  EXPECT_THROW(Get(punch), OperationCanceledError);
}

TEST_F(HolePuncherTest, BurstSkipsAPrivateEndPointEqualToThePublicOneAndRefusedDestinations) {
  Make();
  channel_->RefuseSendsTo({kPeerPublic.address(), 40001});
  auto punch = StartPunch(Candidate(TokenOf(7), kPeerPublic));
  // The private end point equals the public one and is not sent to twice, which leaves five ports;
  // the refused 40001 brings that to four. A refused destination is passed over and the rest of
  // the burst still goes out.
  std::vector<FakePunchChannel::Sent> sent = TakeBurst(4);
  // Waiting for the pause shows that the burst is over, so the count of pending sends at the end
  // cannot miss a late packet.
  EXPECT_EQ(gate_.NextRequest(), 40ms);
  std::vector<std::uint16_t> ports;
  for (const auto& s : sent) ports.push_back(s.remote.port());
  EXPECT_THAT(ports, ElementsAre(40000, 39999, 40002, 39998));
  EXPECT_EQ(channel_->PendingSends(), 0u);
}

// --- The receive loop ---

TEST_F(HolePuncherTest, ValidProbeIsAnsweredAndGivesThePath) {
  Make();
  auto punch = StartPunch();
  TakeBurst(6);
  // Less than the first pause of 40 ms, so no second burst goes out, and the 25 ms come back as
  // the round-trip time of the result.
  gate_.Advance(25ms);
  const Bytes probe = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 1000, TokenOf(7));
  channel_->Inject(probe, kPunched);
  const std::optional<P2PPunchResult> result = Get(punch);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (P2PPunchResult{kPeerId, kPunched, 25ms}));
  // The answer goes back to where the probe came from.
  FakePunchChannel::Sent ack = channel_->NextSent();
  EXPECT_EQ(ack.remote, kPunched);
  const P2PPunchPacketHeader header = HeaderOf(ack.datagram);
  EXPECT_EQ(header.Type, P2PPunchPacketType::Ack);
  EXPECT_EQ(header.SourcePeerId, kLocalId);
  EXPECT_EQ(header.TargetPeerId, kPeerId);
  EXPECT_TRUE(P2PPunchPacket::Authenticates(ack.datagram, TokenOf(7)));
  // The attempt has left the table by the time its caller has the result.
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
}

TEST_F(HolePuncherTest, UnusableDatagramsAreDroppedUnansweredAndTheLoopGoesOn) {
  Make();
  auto punch = StartPunch();
  TakeBurst(6);
  const Bytes token = TokenOf(7);
  Bytes bad_tag = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 10, token);
  bad_tag[40] ^= 1;
  Bytes truncated = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 11, token);
  truncated.pop_back();
  Bytes longer = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 12, token);
  longer.push_back(0);
  auto patched = [&](std::size_t offset, std::uint8_t value) {
    Bytes packet = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 13, token);
    packet[offset] = value;
    return packet;
  };
  const std::vector<std::pair<const char*, Bytes>> unusable = {
      {"another token", Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 1, TokenOf(8))},
      {"unknown peer", Packet(P2PPunchPacketType::Probe, 0xC3, kLocalId, 2, token)},
      {"for another node", Packet(P2PPunchPacketType::Probe, kPeerId, 0xD4, 3, token)},
      {"bad authenticator", bad_tag},
      {"truncated", truncated},
      {"too long", longer},
      {"magic", patched(0, 'X')},
      {"version", patched(4, 2)},
      {"type", patched(5, 3)},
      {"reserved", patched(7, 1)},
      {"empty", Bytes()},
      {"a QUIC short header", Bytes(1200, 0x40)},
  };
  // These come from port 1 and the valid packet from another port, so the end point in the result
  // tells which datagram completed the attempt.
  for (const auto& [name, datagram] : unusable) channel_->Inject(datagram, {kPunched.address(), 1});
  // Then a valid acknowledgement: it completes the attempt, is not answered,
  // and nothing before it was answered either.
  channel_->Inject(Packet(P2PPunchPacketType::Ack, kPeerId, kLocalId, 20, token), kPunched);
  const std::optional<P2PPunchResult> result = Get(punch);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->RemoteEndPoint, kPunched);
  // The clock has not moved, so no further burst can be waiting here: a pending packet would be an
  // answer to one of the datagrams above.
  EXPECT_EQ(channel_->PendingSends(), 0u);
}

TEST_F(HolePuncherTest, ReplayedAndUnsolicitedProbesAreNotAnswered) {
  Make();
  const Bytes token = TokenOf(7);
  // No attempt runs for the peer: not answered.
  channel_->Inject(Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 500, token), kPunched);
  // The probe must have been handled before the attempt starts. Still in the queue, it could meet
  // the running attempt and complete it.
  channel_->WaitUntilHandled(1);

  auto first = StartPunch();
  TakeBurst(6);
  const Bytes probe = Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 1000, token);
  channel_->Inject(probe, kPunched);
  ASSERT_TRUE(Get(first));
  EXPECT_EQ(HeaderOf(channel_->NextSent().datagram).Type, P2PPunchPacketType::Ack);
  gate_.NextRequest();

  // A new attempt: the captured probe, sent again from elsewhere, is dropped.
  auto second = StartPunch();
  TakeBurst(6);
  const udp::endpoint attacker(asio::ip::make_address("198.51.100.66"), 9999);
  channel_->Inject(probe, attacker);
  // Sequence 999 was not sent before, yet it is dropped like the repeated 1000: what counts is the
  // order, not an exact repeat. The mark outlives the first attempt, and 1001 is the first number
  // above it.
  channel_->Inject(Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 999, token), attacker);
  channel_->Inject(Packet(P2PPunchPacketType::Probe, kPeerId, kLocalId, 1001, token), kPunched);
  const std::optional<P2PPunchResult> result = Get(second);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->RemoteEndPoint, kPunched);
  // A single answer, to the sender of 1001; the two dropped probes got none.
  EXPECT_EQ(channel_->NextSent().remote, kPunched);
  EXPECT_EQ(channel_->PendingSends(), 0u);
}

// --- Sharing, time limits, cancellation and disposal ---

TEST_F(HolePuncherTest, CallersForOnePeerShareOneAttemptAndOneToken) {
  Make();
  auto first = StartPunch();
  auto second = StartPunch();
  // Both callers must have joined before the call with another token, which could otherwise come
  // first and start the attempt with its own token.
  Settle();
  TakeBurst(6);
  try {
    test::RunWithFreshErrors(puncher_->PunchAsync(Candidate(TokenOf(9))), kTestLimit);
    ADD_FAILURE() << "another token was accepted";
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "该对端的现有打洞尝试正在使用不同令牌。");
  }
  // The refused call neither ended the running attempt nor added a second one.
  EXPECT_EQ(puncher_->RunningAttemptCount(), 1u);
  channel_->Inject(Packet(P2PPunchPacketType::Ack, kPeerId, kLocalId, 5000, TokenOf(7)), kPunched);
  const std::optional<P2PPunchResult> a = Get(first);
  const std::optional<P2PPunchResult> b = Get(second);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  // One run: one burst before the first pause.
  EXPECT_EQ(gate_.NextRequest(), 40ms);
  // A second run would have sent six more packets, and an acknowledgement is not answered, so
  // nothing may be left.
  EXPECT_EQ(channel_->PendingSends(), 0u);
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
}

TEST_F(HolePuncherTest, NoAnswerWithinTheTimeLimitGivesNoneAndEmptiesTheTable) {
  options_.Timeout = 300ms;
  Make();
  auto punch = StartPunch();
  // Every pause passes: the attempt runs its whole time.
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    const std::chrono::milliseconds pause = gate_.NextRequest();
    // Pauses of 40, 60 and 90 ms add up to 190; a fourth of 135 would reach 325 and pass the limit
    // of 300. The loop stops there with the attempt waiting, and the remaining 110 ms are moved in
    // one step that lands exactly on the limit.
    if (elapsed + pause >= options_.Timeout) break;
    gate_.Pass();
    elapsed += pause;
  }
  gate_.Advance(options_.Timeout - elapsed);
  EXPECT_EQ(Get(punch), std::nullopt);
  // The run ends on the same time limit as the caller's wait; give it a
  // moment to leave the table.
  for (int i = 0; i < 3000 && puncher_->RunningAttemptCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
}

TEST_F(HolePuncherTest, ACallerThatCancelsEndsTheAttemptForEveryCaller) {
  Make();
  runtime::CancellationSource cancel;
  auto leaving = StartPunch(Candidate(), cancel.Token());
  auto staying = StartPunch();
  // Without this the cancellation could come before the second caller has joined, and that caller
  // would start an attempt of its own that nothing ends.
  Settle();
  cancel.Cancel();
  EXPECT_THROW(Get(leaving), OperationCanceledError);
  // The caller that cancelled gets the exception; one that merely shared the attempt gets an empty
  // result, the same as when no answer came.
  EXPECT_EQ(Get(staying), std::nullopt);
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
}

TEST_F(HolePuncherTest, DisposalReleasesEveryWaiter) {
  Make();
  auto first = StartPunch();
  auto second = StartPunch();
  // Another peer with another token, so a second attempt runs beside the shared one and disposal
  // has to end both.
  auto other = StartPunch(Candidate(TokenOf(3), std::nullopt, 0xE5));
  Settle();
  RunSync(puncher_->DisposeAsync(), kTestLimit);
  // Disposal reaches every waiter as a cancellation, unlike a fellow caller's cancelling, which
  // gives the others an empty result.
  EXPECT_THROW(Get(first), OperationCanceledError);
  EXPECT_THROW(Get(second), OperationCanceledError);
  EXPECT_THROW(Get(other), OperationCanceledError);
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
  // Disposing a second time must complete without an error; the fixture's destructor relies on
  // this too.
  RunSync(puncher_->DisposeAsync(), kTestLimit);
}

TEST_F(HolePuncherTest, AFailingSendEndsTheAttemptWithItsError) {
  Make();
  // Set before the punch starts, so the first send already fails. This is an error of the channel
  // and ends the attempt, whereas a refused destination is skipped.
  channel_->FailSendsWith(std::make_exception_ptr(ObjectDisposedError("QuicSharedUdpEndpoint")));
  auto punch = StartPunch();
  EXPECT_THROW(Get(punch), ObjectDisposedError);
  EXPECT_EQ(puncher_->RunningAttemptCount(), 0u);
}

TEST_F(HolePuncherTest, AClosedRawQueueEndsTheLoopQuietly) {
  Make();
  // The receive loop meets the closed queue before or during disposal. RunSync would pass on an
  // error from disposal and would time out if the loop did not end.
  channel_->Close();
  RunSync(puncher_->DisposeAsync(), kTestLimit);
}

}  // namespace
}  // namespace morvane::p2p::p2p_hole_puncher_test
