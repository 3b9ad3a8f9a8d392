// Direct attempts and the direct QUIC path: the "VKD2" hello and its
// exchange on an in-memory stream, then two clients through the test
// coordinator on loopback (punch, dial, publish, close), the attempt gate
// and the result events on virtual time, and inbound connections that must
// be refused before they are acknowledged.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "common/bytes.h"
#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "testing/p2p/memory_byte_stream.h"
#include "tests/p2p/signaling/signaling_client_fixture.h"

namespace morvane::p2p {
namespace {

using namespace signaling_test;  // NOLINT
using Kind = P2PTraversalEventKind;
using tcp = asio::ip::tcp;

constexpr char kClosedEarly[] = "直连对端在身份交换过程中关闭。";
constexpr char kBadHello[] = "直连握手信息无效。";
constexpr char kBadAcknowledgement[] = "直连接收确认无效。";

std::shared_ptr<P2PSignalingClient> Unconnected(const std::string& session, const std::string& peer) {
  auto options = std::make_shared<P2PConnectionOptions>();
  options->SessionId = session;
  options->PeerId = peer;
  return P2PSignalingClient::Create(options, quic::PreSharedKeyProvider::FromSharedSecret(kSecret));
}

Bytes HelloBy(const P2PSignalingClient& writer, bool acknowledgement, std::uint64_t source, std::uint64_t target) {
  Bytes hello(P2PSignalingClient::kDirectHelloSize);
  writer.WriteDirectHello(hello, acknowledgement, source, target);
  return hello;
}

struct HelloOutcome {
  std::uint64_t peer = 0;
  std::string error;
};

HelloOutcome Exchange(P2PSignalingClient& client, IP2PByteStream& stream, std::uint64_t expected, bool initiator) {
  return runtime::RunSync(
      [](P2PSignalingClient& c, IP2PByteStream& s, std::uint64_t e, bool i) -> asio::awaitable<HelloOutcome> {
        HelloOutcome outcome;
        const runtime::CancellationToken none;
        try {
          outcome.peer = co_await c.ExchangeDirectHelloAsync(s, e, i, none);
        } catch (const std::exception& error) {
          outcome.error = error.what();
        }
        co_return outcome;
      }(client, stream, expected, initiator),
      kLimit);
}

// What arrived on `stream` so far, up to `size` bytes (the writer is done).
Bytes ReadUpTo(IP2PByteStream& stream, std::size_t size) {
  Bytes out(size);
  const std::size_t read = Await(ReadUntilFullAsync(stream, out));
  out.resize(read);
  return out;
}

TEST(DirectHelloTest, WritesItsLayoutAndReadsOnlyAWellFormedHelloOfItsOwnSession) {
  const auto a = Unconnected(kGroup, "node-a");
  const Bytes hello = HelloBy(*a, false, 0x0102030405060708, 0x1112131415161718);
  const Bytes head(hello.begin(), hello.begin() + 8);
  EXPECT_EQ(head, (Bytes{'V', 'K', 'D', '2', 2, 1, 0, 0}));
  EXPECT_EQ(ReadU64BE(hello.data() + 8), P2PFrameCodec::HashIdentifier(kGroup));
  EXPECT_EQ(ReadU64BE(hello.data() + 16), 0x0102030405060708u);
  EXPECT_EQ(ReadU64BE(hello.data() + 24), 0x1112131415161718u);
  EXPECT_EQ(HelloBy(*a, true, 5, 6)[5], 2);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    bool as_acknowledgement;
    bool valid;
    bool ids_cleared;  // refused before the ids are read
  };
  const auto none = [](Bytes&) {};
  const Case cases[] = {
      {"as written", none, false, true, false},
      {"reserved bytes are not looked at", [](Bytes& b) { b[6] = 0xFF, b[7] = 1; }, false, true, false},
      {"longer than a hello", [](Bytes& b) { b.push_back(0); }, false, true, false},
      {"31 bytes", [](Bytes& b) { b.pop_back(); }, false, false, true},
      {"another magic", [](Bytes& b) { b[3] = '3'; }, false, false, true},
      {"version 3", [](Bytes& b) { b[4] = 3; }, false, false, true},
      {"an acknowledgement expected", none, true, false, true},
      {"type 3", [](Bytes& b) { b[5] = 3; }, false, false, true},
      {"another session", [](Bytes& b) { WriteU64BE(b.data() + 8, P2PFrameCodec::HashIdentifier("group-2")); }, false,
       false, true},
      {"source 0", [](Bytes& b) { WriteU64BE(b.data() + 16, 0); }, false, false, false},
      {"target 0", [](Bytes& b) { WriteU64BE(b.data() + 24, 0); }, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hello;
    c.spoil(bytes);
    std::uint64_t source = 99;
    std::uint64_t target = 99;
    EXPECT_EQ(a->TryReadDirectHello(bytes, c.as_acknowledgement, source, target), c.valid);
    if (c.valid) {
      EXPECT_EQ(source, 0x0102030405060708u);
      EXPECT_EQ(target, 0x1112131415161718u);
    } else if (c.ids_cleared) {
      EXPECT_EQ(source, 0u);
      EXPECT_EQ(target, 0u);
    }
  }
  std::array<std::uint8_t, 31> short_destination{};
  bool named = false;
  try {
    a->WriteDirectHello(short_destination, false, 1, 2);
  } catch (const ArgumentOutOfRangeError& error) {
    named = error.ParamName() == "destination";
  }
  EXPECT_TRUE(named);
}

TEST(DirectHelloTest, TheResponderAcknowledgesOnlyAHelloForItselfFromItsSession) {
  const auto a = Unconnected(kGroup, "node-a");
  const auto b = Unconnected(kGroup, "node-b");
  const auto stranger = Unconnected("group-2", "node-a");
  const std::uint64_t a_id = a->OwnId();
  const std::uint64_t b_id = b->OwnId();
  struct Case {
    const char* name;
    Bytes sent;  // what reaches B before the end of the stream
    std::string error;
  };
  const Bytes from_a = HelloBy(*a, false, a_id, b_id);
  const Case cases[] = {
      {"a hello from A", from_a, ""},
      {"another session", HelloBy(*stranger, false, a_id, b_id), kBadHello},
      {"for another peer", HelloBy(*a, false, a_id, 0x4242), kBadHello},
      {"an acknowledgement", HelloBy(*a, true, a_id, b_id), kBadHello},
      {"half a hello", Bytes(from_a.begin(), from_a.begin() + 16), kClosedEarly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = testing::MemoryByteStream::CreatePair();
    Await(theirs->WriteAsync(c.sent));
    theirs->EndWriting();
    const HelloOutcome outcome = Exchange(*b, *ours, 0, false);
    EXPECT_EQ(outcome.error, c.error);
    Await(ours->DisposeAsync());
    const Bytes answer = ReadUpTo(*theirs, 64);
    if (!c.error.empty()) {
      EXPECT_TRUE(answer.empty());  // nothing is acknowledged on a refusal
      continue;
    }
    EXPECT_EQ(outcome.peer, a_id);
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    EXPECT_EQ(answer.size(), P2PSignalingClient::kDirectHelloSize);
    EXPECT_TRUE(a->TryReadDirectHello(answer, true, source, target));
    EXPECT_EQ(source, b_id);
    EXPECT_EQ(target, a_id);
  }
}

TEST(DirectHelloTest, TheInitiatorNeedsTheAcknowledgementOfTheExpectedPeer) {
  const auto a = Unconnected(kGroup, "node-a");
  const auto b = Unconnected(kGroup, "node-b");
  const auto stranger = Unconnected("group-2", "node-b");
  const std::uint64_t a_id = a->OwnId();
  const std::uint64_t b_id = b->OwnId();
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  };
  const Bytes from_b = HelloBy(*b, true, b_id, a_id);
  const Case cases[] = {
      {"B acknowledges", from_b, ""},
      {"another peer acknowledges", HelloBy(*b, true, 0x4242, a_id), kBadAcknowledgement},
      {"for another peer", HelloBy(*b, true, b_id, 0x4242), kBadAcknowledgement},
      {"a hello in place of an acknowledgement", HelloBy(*b, false, b_id, a_id), kBadAcknowledgement},
      {"another session", HelloBy(*stranger, true, b_id, a_id), kBadAcknowledgement},
      {"a short answer", Bytes(from_b.begin(), from_b.begin() + 31), kClosedEarly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = testing::MemoryByteStream::CreatePair();
    Await(theirs->WriteAsync(c.answer));
    theirs->EndWriting();
    const HelloOutcome outcome = Exchange(*a, *ours, b_id, true);
    EXPECT_EQ(outcome.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.peer, b_id);
    }
    // The hello went out first, to B, whatever came back.
    Await(ours->DisposeAsync());
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    EXPECT_TRUE(b->TryReadDirectHello(ReadUpTo(*theirs, 64), false, source, target));
    EXPECT_EQ(source, a_id);
    EXPECT_EQ(target, b_id);
  }
}

class DirectQuicTest : public P2PSignalingClientTest {
 protected:
  std::shared_ptr<P2PConnectionOptions> UdpOnly(const std::string& peer) {
    auto options = Options(peer);
    options->TcpHolePunchingEnabled = false;
    return options;
  }
  void ConnectUdpPair(std::shared_ptr<P2PConnectionOptions> a, std::shared_ptr<P2PConnectionOptions> b) {
    a_ = MakeClient(std::move(a), ra_);
    b_ = MakeClient(std::move(b), rb_);
    Connect(*a_);
    Connect(*b_);
    ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 2; }));
    ASSERT_TRUE(rb_.WaitFor([&] { return rb_.links.size() == 2; }));
  }
  // What `of` knows of its one peer.
  static DiscoveredPeer OnlyPeer(P2PSignalingClient& of) {
    const std::vector<DiscoveredPeer> peers = of.DiscoveredPeers();
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? DiscoveredPeer() : peers[0];
  }
  static bool Settled(P2PSignalingClient& client) {
    return client.WaitForTracked([&] { return client.TrackedCount() == 0; }, kLimit);
  }
  // After the fixture's virtual time has passed the attempt interval.
  void NextInterval() {
    timers_.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
  }
};

TEST_F(DirectQuicTest, TwoClientsPunchAndTheGreaterIdDialsThenBothPublishAndSeeTheCloseOnce) {
  // On real time: a first attempt lost on a loaded machine (the punch's own
  // limit is real time) is retried on the maintenance tick.
  clients_timers_ = &runtime::TimerSource::System();
  StartCoordinator();
  ConnectUdpPair(UdpOnly("node-a"), UdpOnly("node-b"));
  const std::uint64_t a_id = a_->OwnId();
  const std::uint64_t b_id = b_->OwnId();
  // A's traffic for B starts A's attempt and, through the coordinator, B's.
  a_->RequestDirect(b_id);
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.Seen(Kind::QuicDirectSucceeded) >= 1; }));
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.Seen(Kind::QuicDirectSucceeded) >= 1; }));

  struct Side {
    const char* name;
    P2PSignalingClient* client;
    Recorder* recorder;
    std::uint64_t peer;
    const char* peer_name;
  };
  const Side sides[] = {{"A", a_.get(), &ra_, b_id, "node-b"}, {"B", b_.get(), &rb_, a_id, "node-a"}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    const std::string hex = P2PSignalingClient::PeerHex(side.peer);
    const auto stream = side.recorder->LinkById("direct-quic-stream-" + hex);
    const auto datagram = side.recorder->LinkById("direct-quic-dgram-" + hex);
    ASSERT_TRUE(stream && datagram);
    EXPECT_EQ(stream->Kind(), P2PTransportKind::Quic);
    EXPECT_EQ(datagram->Kind(), P2PTransportKind::Quic);
    EXPECT_TRUE(stream->IsReliable());
    const DiscoveredPeer peer = OnlyPeer(*side.client);
    EXPECT_TRUE(peer.DirectConnected);
    EXPECT_EQ(peer.DirectTransport, P2PTransportKind::Quic);
    const P2PTraversalEvent success = side.recorder->Events(Kind::QuicDirectSucceeded).front();
    EXPECT_EQ(success.PeerId, side.peer_name);
    EXPECT_EQ(success.NumericPeerId, side.peer);
    EXPECT_EQ(success.Transport, P2PTransportKind::Quic);
    EXPECT_GE(success.AttemptNumber, 1);
    EXPECT_EQ(success.RemoteEndPoint, stream->RemoteEndPoint());
    EXPECT_EQ(success.Detail, "UDP 打洞和 QUIC 身份握手成功。");
  }
  // The side with the greater id announced its punch with the fan-out.
  Recorder& dialler = a_id > b_id ? ra_ : rb_;
  const auto started = dialler.Events(Kind::UdpAttemptStarted);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().Detail, "双方同时探测公网和局域网 UDP 候选，公网端口上下各猜测 8 个。");

  // Frames cross the direct stream both ways.
  const auto a_stream = ra_.LinkById("direct-quic-stream-" + P2PSignalingClient::PeerHex(b_id));
  const auto b_stream = rb_.LinkById("direct-quic-stream-" + P2PSignalingClient::PeerHex(a_id));
  const Bytes there = Frame(3000, 0x31);
  const Bytes back = Frame(700, 0x32);
  Await(a_stream->SendAsync(there, P2PTrafficClass::Normal));
  EXPECT_EQ(ReceiveBytes(*b_stream), there);
  Await(b_stream->SendAsync(back, P2PTrafficClass::Normal));
  EXPECT_EQ(ReceiveBytes(*a_stream), back);

  // A's direct stream link ends: each side drops the pair once and keeps
  // its relays.
  const auto a_datagram = ra_.LinkById("direct-quic-dgram-" + P2PSignalingClient::PeerHex(b_id));
  Await(a_stream->DisposeAsync());
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.Seen(Kind::DirectDisconnected) >= 1; }));
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.Seen(Kind::DirectDisconnected) >= 1; }));
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    EXPECT_EQ(side.recorder->Count(Kind::DirectDisconnected), 1u);
    const P2PTraversalEvent gone = side.recorder->Events(Kind::DirectDisconnected).front();
    EXPECT_EQ(gone.Transport, P2PTransportKind::Quic);
    EXPECT_EQ(gone.Detail, "QUIC 直连已经断开，将保留后备路径并自动重试。");
    EXPECT_FALSE(OnlyPeer(*side.client).DirectConnected);
    EXPECT_TRUE(side.recorder->Link(side.peer, P2PTransportKind::QuicRelay)->IsConnected());
    EXPECT_TRUE(side.recorder->Link(side.peer, P2PTransportKind::QuicDatagramRelay)->IsConnected());
    std::lock_guard lock(side.recorder->mutex);
    EXPECT_FALSE(side.recorder->peers.back().DirectConnected);
  }
  EXPECT_FALSE(a_datagram->IsConnected());
}

TEST_F(DirectQuicTest, AttemptsAreSpacedByTheIntervalAndEndExhaustedAfterFiveFailedRounds) {
  StartCoordinator();
  struct Case {
    const char* name;
    P2PConnectionOptions::CandidateFilter filter;
  };
  const Case cases[] = {
      {"a filter that denies", [](Ipv4Address, const IpEndPoint&) { return false; }},
      {"a filter that throws", [](Ipv4Address, const IpEndPoint&) -> bool { throw IoError("routes unreadable"); }},
  };
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "exhaust-" + std::to_string(++group);
    auto a_options = UdpOnly("node-a");
    auto b_options = UdpOnly("node-b");
    // B never punches, so it sends no punch requests: an offer of B that the
    // coordinator forwards for one of them could reach A after the test's
    // own changed offer below and, changed again, start an attempt of its own.
    b_options->UdpHolePunchingEnabled = false;
    for (const auto& options : {a_options, b_options}) {
      options->SessionId = session;
      options->DirectCandidateFilter = c.filter;
    }
    Recorder& ra = NewRecorder();
    Recorder& rb = NewRecorder();
    auto a = MakeClient(a_options, ra);
    auto b = MakeClient(b_options, rb);
    Connect(*a);
    Connect(*b);
    ASSERT_TRUE(ra.WaitFor([&] { return ra.links.size() == 2; }));
    const std::uint64_t b_id = b->OwnId();
    const IpEndPoint b_public = *OnlyPeer(*a).PublicEndPoint;
    ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
    // Under the recorder's lock (WaitFor).
    const auto ended = [&] { return ra.Seen(Kind::RetryScheduled) + ra.Seen(Kind::AttemptsExhausted); };
    for (std::size_t round = 1; round <= 5; ++round) {
      SCOPED_TRACE(round);
      a->RequestDirect(b_id);
      a->RequestDirect(b_id);  // within the interval: starts nothing
      ASSERT_TRUE(ra.WaitFor([&] { return ended() == round; }));
      ASSERT_TRUE(Settled(*a));
      EXPECT_EQ(ra.Count(Kind::UdpAttemptFailed), round);
      NextInterval();
    }
    // Exhausted: neither traffic nor the maintenance loop start another.
    a->RequestDirect(b_id);
    NextInterval();
    ASSERT_TRUE(Settled(*a));
    EXPECT_EQ(ra.Count(Kind::UdpAttemptFailed), 5u);
    EXPECT_EQ(OnlyPeer(*a).DirectConnected, false);

    const auto retries = ra.Events(Kind::RetryScheduled);
    ASSERT_EQ(retries.size(), 4u);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(retries[i].Transport, P2PTransportKind::Unknown);
      EXPECT_EQ(retries[i].AttemptNumber, static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(retries[i].RetryDelay, TimeSpan(std::chrono::seconds(5)));
      EXPECT_EQ(retries[i].Detail,
                "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 " + std::to_string(i + 1) + "/5 轮。");
    }
    const auto exhausted = ra.Events(Kind::AttemptsExhausted);
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].AttemptNumber, 5);
    EXPECT_EQ(exhausted[0].RetryDelay, std::nullopt);
    EXPECT_EQ(exhausted[0].Detail, "UDP 和 TCP 已连续失败 5 轮，停止主动打洞并继续使用服务器中继。");
    // Every round stopped at the public candidate: nothing was punched.
    EXPECT_EQ(ra.Count(Kind::UdpAttemptStarted), 0u);
    for (const P2PTraversalEvent& failed : ra.Events(Kind::UdpAttemptFailed)) {
      EXPECT_EQ(failed.RemoteEndPoint, b_public);
      EXPECT_EQ(failed.Detail, "公网候选命中该对端的远端子网路由，已阻止递归 VPN 直连。");
    }

    // A changed offer (a new token) opens the gate again.
    P2PControlMessage offer;
    offer.Type = P2PControlType::PeerOffer;
    offer.SourcePeerId = b_id;
    offer.PeerId = "node-b";
    offer.PublicEndPoint = b_public;
    offer.VirtualAddress = b->VirtualAddress();
    offer.Token = P2PToken(Bytes(32, 0x77));
    offer.Payload = {1};
    ASSERT_TRUE(coordinator_->SendToMember(session, "node-a", offer));
    ASSERT_TRUE(ra.WaitFor([&] { return ended() == 6; })) << ra.Trace();
    EXPECT_EQ(ra.Events(Kind::RetryScheduled).back().Detail,
              "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 1/5 轮。");
    // The next case counts waiting loops of its own clients only.
    Await(a->DisposeAsync());
    Await(b->DisposeAsync());
  }
}

TEST_F(DirectQuicTest, APunchNobodyAnswersReportsTheFilteredPrivateCandidateTheStartAndTheTimeOut) {
  StartCoordinator();
  const IpEndPoint denied(asio::ip::make_address_v4("192.0.2.1"), 9);
  auto a_options = UdpOnly("node-a");
  a_options->UdpPunchTimeout = std::chrono::milliseconds(300);
  a_options->DirectCandidateFilter = [denied](Ipv4Address, const IpEndPoint& end_point) { return end_point != denied; };
  auto b_options = UdpOnly("node-b");
  b_options->UdpHolePunchingEnabled = false;  // B never punches back
  ConnectUdpPair(a_options, b_options);
  const std::uint64_t b_id = b_->OwnId();
  const IpEndPoint b_public = *OnlyPeer(*a_).PublicEndPoint;
  // B as offered again, now with a private candidate the filter denies.
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = b_id;
  offer.PeerId = "node-b";
  offer.PublicEndPoint = b_public;
  offer.PrivateEndPoint = denied;
  offer.VirtualAddress = b_->VirtualAddress();
  offer.Token = P2PToken(Bytes(32, 0x77));
  offer.Payload = {1};
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", offer));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.Seen(Kind::RetryScheduled) == 1; }));

  struct Row {
    Kind kind;
    std::optional<IpEndPoint> remote;
    std::string detail;
  };
  const Row rows[] = {
      {Kind::UdpAttemptFailed, denied, "局域网候选命中该对端的远端子网路由，已过滤此候选。"},
      {Kind::UdpAttemptStarted, b_public, "双方同时探测公网和局域网 UDP 候选，公网端口上下各猜测 8 个。"},
      {Kind::UdpAttemptFailed, b_public, "UDP 打洞在限定时间内没有收到认证确认。"},
      {Kind::RetryScheduled, std::nullopt, "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 1/5 轮。"},
  };
  std::lock_guard lock(ra_.mutex);
  ASSERT_EQ(ra_.traversal.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const P2PTraversalEvent& event = ra_.traversal[i];
    EXPECT_EQ(event.Kind, rows[i].kind);
    EXPECT_EQ(event.RemoteEndPoint, rows[i].remote);
    EXPECT_EQ(event.Detail, rows[i].detail);
    EXPECT_EQ(event.AttemptNumber, 1);
    EXPECT_EQ(event.NumericPeerId, b_id);
  }
}

TEST_F(DirectQuicTest, ADeniedAnswerStopsTheDiallerAndTheWaitingSideGivesUpAfterItsWait) {
  StartCoordinator();
  // Each side's filter lets the candidates through and, once armed, denies
  // whatever answers the punch that side has started.
  struct DenyAnswers {
    std::atomic<bool> armed{false};
    std::atomic<bool> punching{false};
  };
  auto a_state = std::make_shared<DenyAnswers>();
  auto b_state = std::make_shared<DenyAnswers>();
  auto a_options = UdpOnly("node-a");
  auto b_options = UdpOnly("node-b");
  for (auto [options, state] : {std::pair(a_options, a_state), std::pair(b_options, b_state)}) {
    options->DirectCandidateFilter = [state = state](Ipv4Address, const IpEndPoint&) {
      return !(state->armed.load() && state->punching.load());
    };
  }
  ConnectUdpPair(a_options, b_options);
  const bool a_dials = a_->OwnId() > b_->OwnId();
  P2PSignalingClient& dialler = a_dials ? *a_ : *b_;
  P2PSignalingClient& waiter = a_dials ? *b_ : *a_;
  Recorder& rd = a_dials ? ra_ : rb_;
  Recorder& rw = a_dials ? rb_ : ra_;
  const std::shared_ptr<DenyAnswers> dialler_state = a_dials ? a_state : b_state;
  dialler.TraversalStateChanged.Subscribe([dialler_state](const P2PTraversalEvent& event) {
    if (event.Kind == Kind::UdpAttemptStarted) dialler_state->punching = true;
  });
  dialler_state->armed = true;
  const IpEndPoint dialler_socket = *OnlyPeer(waiter).PrivateEndPoint;
  const IpEndPoint waiter_socket = *OnlyPeer(dialler).PrivateEndPoint;
  const IpEndPoint dialler_public = *OnlyPeer(waiter).PublicEndPoint;
  const IpEndPoint waiter_public = *OnlyPeer(dialler).PublicEndPoint;
  // Both maintenance loops wait; the waiting side's wait for the peer's
  // connection is the third.
  ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
  waiter.RequestDirect(dialler.OwnId());  // and, through the coordinator, the dialler
  ASSERT_TRUE(rd.WaitFor([&] { return rd.Seen(Kind::RetryScheduled) == 1; }));
  ASSERT_TRUE(timers_.WaitForPendingDelays(3, kLimit));

  // Just short of its wait the waiting side still waits...
  timers_.Advance(P2PSignalingClient::kInboundDirectWait - std::chrono::milliseconds(1));
  ASSERT_TRUE(timers_.WaitForPendingDelays(3, kLimit)) << "the wait ended early";
  EXPECT_EQ(rw.Count(Kind::UdpAttemptFailed), 0u);
  // ...and gives up once it has passed.
  timers_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rw.WaitFor([&] { return rw.Seen(Kind::RetryScheduled) == 1; }));

  struct Row {
    Kind kind;
    std::optional<IpEndPoint> remote;
    std::string detail;
  };
  const std::string started = "双方同时探测公网和局域网 UDP 候选，公网端口上下各猜测 8 个。";
  const std::string retry = "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 1/5 轮。";
  struct Side {
    const char* name;
    Recorder* recorder;
    std::uint64_t peer;
    std::vector<Row> rows;
  };
  const Side sides[] = {
      {"dialler",
       &rd,
       waiter.OwnId(),
       {{Kind::UdpAttemptStarted, waiter_public, started},
        {Kind::UdpAttemptFailed, waiter_socket, "打洞返回端点命中远端子网路由，已拒绝伪直连并保留中继。"},
        {Kind::RetryScheduled, std::nullopt, retry}}},
      {"waiting side",
       &rw,
       dialler.OwnId(),
       {{Kind::UdpAttemptStarted, dialler_public, started},
        {Kind::UdpAttemptFailed, dialler_socket, "UDP 打洞已确认，但没有在限定时间内收到对端 QUIC 连接。"},
        {Kind::RetryScheduled, std::nullopt, retry}}},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    std::lock_guard lock(side.recorder->mutex);
    ASSERT_EQ(side.recorder->traversal.size(), side.rows.size());
    for (std::size_t i = 0; i < side.rows.size(); ++i) {
      SCOPED_TRACE(i);
      const P2PTraversalEvent& event = side.recorder->traversal[i];
      EXPECT_EQ(event.Kind, side.rows[i].kind);
      EXPECT_EQ(event.RemoteEndPoint, side.rows[i].remote);
      EXPECT_EQ(event.Detail, side.rows[i].detail);
      EXPECT_EQ(event.AttemptNumber, 1);
      EXPECT_EQ(event.NumericPeerId, side.peer);
    }
  }
  // Nobody dialled: neither side has a direct link.
  EXPECT_FALSE(OnlyPeer(dialler).DirectConnected);
  EXPECT_FALSE(OnlyPeer(waiter).DirectConnected);
  EXPECT_EQ(rd.LinkCount(P2PTransportKind::Quic) + rw.LinkCount(P2PTransportKind::Quic), 0u);
}

TEST_F(DirectQuicTest, WhenUdpWinsTheTcpPathIsCancelledAndItsSocketClosedWithoutAFailure) {
  StartCoordinator();
  // Only the side with the greater id dials, so it gets the TCP path; the
  // waiting side punches and accepts and has no TCP of its own.
  const bool a_dials = Unconnected(kGroup, "node-a")->OwnId() > Unconnected(kGroup, "node-b")->OwnId();
  auto dialler_options = Options(a_dials ? "node-a" : "node-b");
  dialler_options->TcpPublicPortFanout = 0;
  // Neither time limit may end the attempt: only the UDP path's success.
  dialler_options->TcpPunchTimeout = std::chrono::seconds(120);
  dialler_options->UdpPunchTimeout = std::chrono::seconds(120);
  auto waiter_options = UdpOnly(a_dials ? "node-b" : "node-a");
  if (a_dials) {
    ConnectUdpPair(dialler_options, waiter_options);
  } else {
    ConnectUdpPair(waiter_options, dialler_options);
  }
  P2PSignalingClient& dialler = a_dials ? *a_ : *b_;
  P2PSignalingClient& waiter = a_dials ? *b_ : *a_;
  Recorder& rd = a_dials ? ra_ : rb_;
  const std::uint64_t dialler_id = dialler.OwnId();
  const std::uint64_t waiter_id = waiter.OwnId();
  // The coordinator offers the dialler again once it has seen its TCP
  // mapping; after that nothing changes the entries but the test.
  Recorder& rw = a_dials ? rb_ : ra_;
  ASSERT_TRUE(rw.WaitFor([&] {
    return std::any_of(rw.peers.begin(), rw.peers.end(),
                       [&](const DiscoveredPeer& p) { return p.NumericPeerId == dialler_id && p.TcpPublicEndPoint; });
  }));

  // A TCP candidate for the waiting side that takes the pairing hello and
  // never answers it.
  tcp::acceptor silent(runtime::ThreadPool::Instance().Executor());
  silent.open(tcp::v4());
  silent.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  silent.listen();
  const IpEndPoint silent_end_point(asio::ip::address_v4::loopback(), silent.local_endpoint().port());
  const auto offer_of = [](P2PSignalingClient& to, P2PSignalingClient& about) {
    const DiscoveredPeer known = OnlyPeer(to);
    const SecretBytes token = to.FindPeer(about.OwnId())->CopyToken();
    P2PControlMessage offer;
    offer.Type = P2PControlType::PeerOffer;
    offer.SourcePeerId = about.OwnId();
    offer.PeerId = known.PeerId;
    offer.PublicEndPoint = known.PublicEndPoint;
    offer.PrivateEndPoint = known.PrivateEndPoint;
    offer.VirtualAddress = about.VirtualAddress();
    offer.Token = P2PToken(token.span());
    offer.Payload = {1};  // attempt now
    return offer;
  };
  P2PControlMessage to_dialler = offer_of(dialler, waiter);
  to_dialler.TcpPublicEndPoint = silent_end_point;
  to_dialler.TcpPrivateEndPoint = silent_end_point;
  const Bytes token(to_dialler.Token.span().begin(), to_dialler.Token.span().end());
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, dialler.Options().PeerId, to_dialler));

  // The dialler's TCP path connects and sends its hello; its punch meets
  // no one yet.
  auto accepted = std::make_shared<tcp::socket>(runtime::ThreadPool::Instance().MakeStrand());
  Bytes hello(P2PTcpProtocol::kDirectHelloSize);
  const std::string hello_error = testing::RunErrorText(
      [](tcp::acceptor& acceptor, std::shared_ptr<tcp::socket> socket, Bytes& into) -> asio::awaitable<void> {
        co_await acceptor.async_accept(*socket, asio::use_awaitable);
        co_await asio::async_read(*socket, asio::buffer(into), asio::use_awaitable);
      }(silent, accepted, hello));
  ASSERT_EQ(hello_error, "");
  EXPECT_TRUE(P2PTcpProtocol::ValidateDirectHello(hello, dialler_id, waiter_id, token));
  EXPECT_EQ(rd.Count(Kind::TcpAttemptStarted), 1u);

  // The waiting side punches back: the QUIC pair is published and the TCP
  // path gives up its socket. The dialler dials as soon as its own punch is
  // answered, and a loaded machine can bring its hello to the waiting side
  // before that side has taken note of its own punch result; the end point
  // that punch confirms is set beforehand, so that this is not what decides.
  waiter.FindPeer(dialler_id)->SetConfirmedEndPoint(*OnlyPeer(waiter).PrivateEndPoint);
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, waiter.Options().PeerId, offer_of(waiter, dialler)));
  ASSERT_TRUE(rd.WaitFor([&] { return rd.Seen(Kind::QuicDirectSucceeded) == 1; })) << "dialler:\n"
                                                                                   << rd.Trace() << "waiting side:\n"
                                                                                   << (a_dials ? rb_ : ra_).Trace();
  std::array<std::uint8_t, 1> more{};
  const std::string end = testing::RunErrorText(
      [](std::shared_ptr<tcp::socket> socket, std::array<std::uint8_t, 1>& into) -> asio::awaitable<void> {
        co_await socket->async_read_some(asio::buffer(into), asio::use_awaitable);
      }(accepted, more));
  EXPECT_NE(end, "") << "the TCP path's socket stayed open";
  // The attempt has ended: only the direct link's watcher is left.
  ASSERT_TRUE(dialler.WaitForTracked([&] { return dialler.TrackedCount() == 1; }, kLimit));
  EXPECT_EQ(rd.Count(Kind::TcpAttemptFailed), 0u);
  EXPECT_EQ(rd.Count(Kind::RetryScheduled), 0u);
  EXPECT_EQ(rd.Count(Kind::AttemptsExhausted), 0u);
  EXPECT_EQ(rd.Count(Kind::TcpDirectSucceeded), 0u);
  EXPECT_EQ(rd.LinkCount(P2PTransportKind::TcpDirect), 0u);
  const DiscoveredPeer peer = OnlyPeer(dialler);
  EXPECT_TRUE(peer.DirectConnected);
  EXPECT_EQ(peer.DirectTransport, P2PTransportKind::Quic);
  asio::error_code ignored;
  accepted->close(ignored);
  silent.close(ignored);
}

TEST_F(DirectQuicTest, AnInboundConnectionFromAnUnconfirmedEndPointIsClosedWithoutAnAcknowledgement) {
  StartCoordinator();
  ConnectUdpPair(UdpOnly("node-a"), UdpOnly("node-b"));
  const std::uint64_t a_id = a_->OwnId();
  const std::uint64_t b_id = b_->OwnId();
  // B's socket, as A was told of it.
  const IpEndPoint b_socket = *OnlyPeer(*a_).PrivateEndPoint;

  // A third socket holding the group's key dials B with a correct hello
  // from A; B has punched nothing, so the end point is not the one it expects.
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->open(asio::ip::udp::v4());
  socket->bind(IpEndPoint(asio::ip::address_v4::loopback(), 0));
  const IpEndPoint bound = socket->local_endpoint();
  auto endpoint = quic::QuicSharedUdpEndpoint::Create(socket, a_->CreateInboundOptions(bound), true);
  auto options = a_->CreateClientOptions(b_socket, "p2p-peer-" + P2PSignalingClient::PeerHex(b_id));
  const runtime::CancellationToken none;
  std::shared_ptr<quic::QuicConnection> connection = Await(endpoint->ConnectAsync(options, none));
  P2PQuicByteStream stream(connection->OpenBidirectionalStream());
  const Bytes hello = HelloBy(*a_, false, a_id, b_id);
  Await(stream.WriteAsync(hello, none));
  Bytes answer(P2PSignalingClient::kDirectHelloSize);
  EXPECT_NE(testing::RunErrorText(P2PSignalingClient::ReadExactlyAsync(stream, answer, none)), "");
  Await(connection->Closed());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(rb_.LinkById("direct-quic-stream-" + P2PSignalingClient::PeerHex(a_id)), nullptr);
  EXPECT_EQ(rb_.Count(Kind::QuicDirectSucceeded), 0u);
  EXPECT_FALSE(OnlyPeer(*b_).DirectConnected);
  Await(connection->DisposeAsync());
  Await(endpoint->DisposeAsync());
}

}  // namespace
}  // namespace morvane::p2p
