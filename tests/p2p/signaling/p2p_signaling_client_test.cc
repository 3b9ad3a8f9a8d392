// The signalling client against the test coordinator on loopback: connect
// and registration (every way a coordinator can spoil it), offers and the
// peer table, both relay paths end to end, departures, the end of a session
// and the maintenance loop on virtual time.
#include "p2p/signaling/p2p_signaling_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/run_outcome.h"
#include "tests/p2p/signaling/signaling_client_fixture.h"

namespace morvane::p2p {
namespace {

using namespace signaling_test;  // NOLINT

TEST_F(P2PSignalingClientTest, TwoClientsRegisterAndReachEachOtherOverBothRelays) {
  StartCoordinator();
  ConnectPair();
  EXPECT_TRUE(a_->IsConnected());
  EXPECT_EQ(a_->VirtualAddress(), 0x0A000001u);
  EXPECT_EQ(b_->VirtualAddress(), 0x0A000002u);
  EXPECT_EQ(a_->VirtualPrefixLength(), 24);
  const std::uint64_t a_id = a_->OwnId();
  const std::uint64_t b_id = b_->OwnId();

  // Each side saw one new generation and one pair of relay links.
  EXPECT_EQ(ra_.generations, std::vector<std::uint64_t>{b_id});
  auto a_stream = ra_.Link(b_id, P2PTransportKind::QuicRelay);
  auto a_dgram = ra_.Link(b_id, P2PTransportKind::QuicDatagramRelay);
  auto b_stream = rb_.Link(a_id, P2PTransportKind::QuicRelay);
  auto b_dgram = rb_.Link(a_id, P2PTransportKind::QuicDatagramRelay);
  ASSERT_TRUE(a_stream && a_dgram && b_stream && b_dgram);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(b_id));
  EXPECT_EQ(a_stream->Id(), std::string("relay-stream-") + hex);
  EXPECT_EQ(a_dgram->Id(), std::string("relay-dgram-") + hex);
  // 1400-byte packets carry 1336-byte datagrams; 32 go to the relay header.
  EXPECT_EQ(a_dgram->MaximumPacketSize(), 1304);
  EXPECT_EQ(a_stream->MaximumPacketSize(), 131072);

  const std::vector<DiscoveredPeer> peers = a_->DiscoveredPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].PeerId, "node-b");
  EXPECT_EQ(peers[0].VirtualAddress, Ipv4Address(10, 0, 0, 2));
  EXPECT_FALSE(peers[0].DirectConnected);
  EXPECT_TRUE(peers[0].TcpPrivateEndPoint.has_value());

  struct Case {
    const char* name;
    IP2PLink* from;
    IP2PLink* to;
    std::size_t size;
  };
  const Case cases[] = {
      {"datagram relay A->B", a_dgram.get(), b_dgram.get(), 1272},
      {"datagram relay B->A", b_dgram.get(), a_dgram.get(), 1304},
      {"stream relay A->B", a_stream.get(), b_stream.get(), 1272},
      {"stream relay B->A, too large for a datagram", b_stream.get(), a_stream.get(), 5000},
  };
  std::uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Frame(c.size, fill++);
    Await(c.from->SendAsync(frame, P2PTrafficClass::Interactive));
    EXPECT_EQ(ReceiveBytes(*c.to), frame);
  }
  // The datagram relay refuses what does not fit one coordinator datagram.
  const Bytes too_big = Frame(1305, 9);
  EXPECT_TRUE(testing::RunThrows<ArgumentOutOfRangeError>(a_dgram->SendAsync(too_big, P2PTrafficClass::Normal)));
  bool names_packet = false;
  try {
    Await(a_->SendDatagramRelayAsync(b_id, too_big, P2PTrafficClass::Normal, {}));
  } catch (const ArgumentOutOfRangeError& e) {
    names_packet = e.ParamName() == "packet";
  }
  EXPECT_TRUE(names_packet);
}

TEST_F(P2PSignalingClientTest, ADepartedPeerLosesItsLinksAndAReturnStartsANewGeneration) {
  StartCoordinator();
  ConnectPair();
  const std::uint64_t b_id = b_->OwnId();
  auto a_stream = ra_.Link(b_id, P2PTransportKind::QuicRelay);
  // The snapshots raised once B has left A's table. The entry leaves the
  // table before its links are released, and the snapshot follows once they
  // are; offers before the departure are read by the same loop, so they are
  // all raised earlier.
  struct Departure {
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<DiscoveredPeer> snapshots;
  };
  auto departure = std::make_shared<Departure>();
  a_->PeerChanged.Subscribe([departure, client = a_.get()](const DiscoveredPeer& peer) {
    if (!client->DiscoveredPeers().empty()) return;
    std::lock_guard lock(departure->mutex);
    departure->snapshots.push_back(peer);
    departure->seen.notify_all();
  });
  const auto departed = [&] {
    std::lock_guard lock(departure->mutex);
    return departure->snapshots;
  };
  ASSERT_TRUE(coordinator_->DropMember(kGroup, "node-b"));
  {
    std::unique_lock lock(departure->mutex);
    ASSERT_TRUE(departure->seen.wait_for(lock, kLimit, [&] { return !departure->snapshots.empty(); }));
  }
  EXPECT_FALSE(a_stream->IsConnected());
  Await(a_stream->Closed().WaitAsync());
  const std::vector<DiscoveredPeer> last = departed();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].NumericPeerId, b_id);
  EXPECT_FALSE(last[0].DirectConnected);

  // B comes back with a new client: a new entry, new tokens, new relays.
  Recorder& rb2 = NewRecorder();
  auto b2 = MakeClient(Options("node-b"), rb2);
  Connect(*b2);
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 4; }));
  std::lock_guard lock(ra_.mutex);
  EXPECT_EQ(ra_.generations, (std::vector<std::uint64_t>{b_id, b_id}));
}

TEST_F(P2PSignalingClientTest, AReRegistrationWithANewTokenStartsANewGenerationOnTheSameLinks) {
  StartCoordinator();
  // B does not punch, so it asks for no punches: an offer of B that the
  // coordinator forwards for such a request carries B's real token and,
  // arriving after the offers below, would count as one more change.
  auto b_options = Options("node-b");
  b_options->UdpHolePunchingEnabled = false;
  ConnectPair(Options("node-a"), b_options);
  // Each TCP observation the coordinator takes re-offers that member, with
  // its real token, to the others: both are taken before the offers below,
  // so that such a re-offer is queued ahead of them.
  ASSERT_TRUE(coordinator_->WaitFor([&] { return coordinator_->Counters().Observations >= 2; }, kLimit));
  const std::uint64_t b_id = b_->OwnId();
  // The same entry offered again: unchanged token, then a changed one.
  const std::vector<DiscoveredPeer> before = a_->DiscoveredPeers();
  ASSERT_EQ(before.size(), 1u);
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = b_id;
  offer.PeerId = "node-b";
  offer.PublicEndPoint = before[0].PublicEndPoint;
  offer.PrivateEndPoint = before[0].PrivateEndPoint;
  offer.TcpPrivateEndPoint = before[0].TcpPrivateEndPoint;
  offer.VirtualAddress = 0x0A000002;
  offer.Token = P2PToken(Bytes(32, 0x77));
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", offer));
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", offer));
  // An offer of a third peer, last: once its links are in, both were read.
  P2PControlMessage marker = offer;
  marker.SourcePeerId = 0x3333;
  marker.PeerId = "node-x";
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", marker));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 4; }));
  std::lock_guard lock(ra_.mutex);
  // The changed token started a generation, the same token again did not,
  // and B's relay links stayed as they were.
  EXPECT_EQ(std::count(ra_.generations.begin(), ra_.generations.end(), b_id), 2);
  EXPECT_EQ(std::count_if(ra_.links.begin(), ra_.links.end(), [&](const auto& l) { return l.first == b_id; }), 2);
}

TEST_F(P2PSignalingClientTest, ACoordinatorThatSpoilsTheRegistrationFailsTheConnect) {
  StartCoordinator();
  const std::string bad = "协调服务器返回了无效的注册确认。";
  struct Case {
    const char* name;
    CoordinatorFaults faults;
  };
  const Case cases[] = {
      {"refusal", With([](CoordinatorFaults& f) { f.Refusal = "no"; })},
      {"prefix 7", With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kPrefixTooShort; })},
      {"prefix 31", With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kPrefixTooLong; })},
      {"wrong id", With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kWrongPeerId; })},
      {"no public end point",
       With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kNoPublicEndPoint; })},
      {"no address", With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kNoVirtualAddress; })},
      {"another type", With([](CoordinatorFaults& f) { f.Registration = test::BadRegistered::kNotRegistered; })},
      {"an offer first", With([](CoordinatorFaults& f) { f.OfferBeforeRegistered = true; })},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_->SetFaults(++number, c.faults);
    Recorder& recorder = NewRecorder();
    auto client = MakeClient(Options("node-a"), recorder);
    EXPECT_EQ(ConnectError(*client), bad);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->CoordinatorConnection(), nullptr);  // everything was closed
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.disconnects.empty());  // a failed connect raises nothing
  }
}

TEST_F(P2PSignalingClientTest, ASilentCoordinatorHoldsTheConnectUntilTheCallerCancels) {
  StartCoordinator();
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.Silent = true; }));
  Recorder& recorder = NewRecorder();
  auto client = MakeClient(Options("node-a"), recorder);
  runtime::CancellationSource cancel;
  cancel.CancelAfter(std::chrono::milliseconds(500));
  EXPECT_TRUE(testing::RunThrows<OperationCanceledError>(
      client->ConnectAsync(coordinator_->EndPoint(), std::nullopt, cancel.Token())));
  EXPECT_EQ(client->CoordinatorConnection(), nullptr);
}

TEST_F(P2PSignalingClientTest, TheFirstFailureOfASessionEndsItWithOneDisconnected) {
  StartCoordinator();
  struct Case {
    const char* name;
    CoordinatorFaults faults;
    std::function<void(TestCoordinator&)> act;
    std::string text;
  };
  P2PControlMessage error;
  error.Type = P2PControlType::Error;
  error.Error = "维护中";
  const Case cases[] = {
      {"undecodable message", With([](CoordinatorFaults& f) { f.Malformed = test::MalformedControl::kUndecodable; }),
       nullptr, "协调服务器消息格式错误。"},
      {"oversized message", With([](CoordinatorFaults& f) { f.Malformed = test::MalformedControl::kOversizedFrame; }),
       nullptr, "协调服务器消息长度无效。"},
      {"Error mid-session",
       {},
       [&](TestCoordinator& c) { c.SendToMember(kGroup, "node-a", error); },
       "协调服务器拒绝了客户端：维护中"},
      {"connection dropped",
       {},
       [](TestCoordinator& c) { c.DropMember(kGroup, "node-a"); },
       ""},  // whichever loop notices first names the close
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_->SetFaults(++number, c.faults);
    Recorder& recorder = NewRecorder();
    auto client = MakeClient(Options("node-a"), recorder);
    Connect(*client);
    if (c.act) c.act(*coordinator_);
    ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.disconnects.empty(); }));
    EXPECT_FALSE(client->IsConnected());
    client->RequestReconnect("again");  // the session has ended already: nothing more
    Await(client->DisposeAsync());
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.disconnects.size(), 1u);
    if (!c.text.empty()) {
      EXPECT_EQ(recorder.disconnects[0], c.text);
    }
  }
}

TEST_F(P2PSignalingClientTest, RequestReconnectEndsTheSessionOnceWithItsReason) {
  StartCoordinator();
  struct Case {
    std::optional<std::string> reason;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "上层请求重新连接。"}, {" \t", "上层请求重新连接。"}, {"地址已变更", "地址已变更"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder& recorder = NewRecorder();
    auto client = MakeClient(Options("node-r"), recorder);
    Connect(*client);
    client->RequestReconnect(c.reason);
    client->RequestReconnect("second");
    EXPECT_FALSE(client->IsConnected());
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.disconnects, std::vector<std::string>{c.text});
  }
}

TEST_F(P2PSignalingClientTest, ConnectTwiceAndAfterDisposalAreRefused) {
  StartCoordinator();
  Recorder& recorder = NewRecorder();
  auto client = MakeClient(Options("node-a"), recorder);
  Connect(*client);
  EXPECT_EQ(ConnectError(*client), "客户端已经连接。");
  EXPECT_TRUE(client->IsConnected());
  Await(client->DisposeAsync());
  Await(client->DisposeAsync());
  EXPECT_TRUE(testing::RunThrows<ObjectDisposedError>(client->ConnectAsync(coordinator_->EndPoint(), std::nullopt)));
  EXPECT_TRUE(testing::RunThrows<ObjectDisposedError>(
      client->SendRelayMessageAsync(P2PControlMessage(), runtime::CancellationToken())));
  EXPECT_EQ(testing::RunErrorText(client->RequestPunchAsync(1, {})), "客户端尚未连接。");
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.disconnects.empty());  // disposal raises nothing
}

TEST_F(P2PSignalingClientTest, OffersAndFramesTheClientMustIgnoreAreIgnoredAndCounted) {
  StartCoordinator();
  ConnectPair();
  const std::uint64_t b_id = b_->OwnId();
  P2PControlMessage good;
  good.Type = P2PControlType::PeerOffer;
  good.SourcePeerId = 0x1234;
  good.PeerId = "node-x";
  good.PublicEndPoint = IpEndPoint(asio::ip::make_address("203.0.113.5"), 4000);
  good.Token = P2PToken(Bytes(32, 1));
  good.VirtualAddress = 0x0A000009;
  std::vector<P2PControlMessage> ignored;
  for (int i = 0; i < 5; ++i) ignored.push_back(good);
  ignored[0].SourcePeerId = 0;
  ignored[1].SourcePeerId = a_->OwnId();  // ourselves
  ignored[2].PublicEndPoint.reset();
  ignored[3].Token = P2PToken();
  ignored[4].VirtualAddress = 0;
  for (const P2PControlMessage& m : ignored) ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", m));
  for (P2PControlType type :
       {P2PControlType::Ping, P2PControlType::Registered, P2PControlType::PunchRequest, P2PControlType::Register}) {
    P2PControlMessage m;
    m.Type = type;
    ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", m));
  }
  P2PControlMessage misrouted;
  misrouted.Type = P2PControlType::RelayReliable;
  misrouted.SourcePeerId = b_id;
  misrouted.TargetPeerId = 0x999;
  misrouted.Payload = {1, 2, 3};
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", misrouted));
  misrouted.SourcePeerId = 0x4242;  // unknown source
  misrouted.TargetPeerId = a_->OwnId();
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", misrouted));
  // The good offer, last: once it is in, everything before it was read.
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", good));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 4; }));
  EXPECT_EQ(a_->IgnoredOffers(), 5u);
  EXPECT_EQ(a_->DroppedRelayFrames(), 2u);
  EXPECT_EQ(a_->DiscoveredPeers().size(), 2u);
  EXPECT_TRUE(a_->IsConnected());
}

// A scripted member's offer, as the coordinator would forward it.
P2PControlMessage OfferOf(std::uint64_t id, const char* virtual_address) {
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = id;
  offer.PeerId = "member-" + std::to_string(id);
  offer.PublicEndPoint = IpEndPoint(asio::ip::make_address("203.0.113.5"), 4000);
  offer.Token = P2PToken(Bytes(32, 1));
  offer.VirtualAddress = asio::ip::make_address_v4(virtual_address).to_uint();
  return offer;
}

// Offers whose virtual address no peer may have get no entry (so no route,
// no neighbour entry and no direct candidate), one line each, and the
// session goes on.
TEST_F(P2PSignalingClientTest, OffersWithAnAddressNoPeerMayHaveAreRefused) {
  test::TestCoordinatorOptions options;
  options.Secret = kSecret;
  // The coordinator inside the virtual network, where a route to it would
  // take it away from the node.
  options.ListenEndPoint = IpEndPoint(asio::ip::make_address("127.0.0.9"), 0);
  options.Network = asio::ip::make_address_v4("127.0.0.0");
  options.PrefixLength = 24;
  coordinator_ = TestCoordinator::Start(std::move(options));
  a_ = MakeClient(Options("node-a"), ra_);
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  a_->OfferRefused.Subscribe([&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  });
  Connect(*a_);
  ASSERT_EQ(P2PSignalingClient::UInt32ToAddress(a_->VirtualAddress()).ToString(), "127.0.0.1");

  struct Case {
    const char* address;
    const char* reason;
  };
  const Case cases[] = {
      {"10.1.0.5", "不在虚拟网络内"},    {"255.255.255.255", "不在虚拟网络内"}, {"127.0.1.7", "不在虚拟网络内"},
      {"127.0.0.1", "是本机地址"},       {"127.0.0.0", "是网络地址"},           {"127.0.0.255", "是广播地址"},
      {"127.0.0.9", "是协调服务器地址"},
  };
  std::uint64_t id = 0x5000;
  for (const Case& c : cases) ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(++id, c.address)));
  // A member already in the table that turns absurd keeps what it had.
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(0x6000, "127.0.0.60")));
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(0x6000, "127.0.0.9")));
  // A good offer, last: once it is in, everything before it was read.
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(0x7000, "127.0.0.70")));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 4; }));

  EXPECT_EQ(a_->IgnoredOffers(), std::size(cases) + 1);
  const std::vector<DiscoveredPeer> peers = a_->DiscoveredPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(a_->FindPeer(0x6000)->VirtualAddress().ToString(), "127.0.0.60");
  for (std::uint64_t refused = 0x5001; refused <= id; ++refused) EXPECT_EQ(a_->FindPeer(refused), nullptr);
  {
    std::lock_guard lock(ra_.mutex);
    for (const DiscoveredPeer& peer : ra_.peers)
      EXPECT_TRUE(peer.NumericPeerId == 0x6000 || peer.NumericPeerId == 0x7000);
    for (const auto& [peer, link] : ra_.links) EXPECT_TRUE(peer == 0x6000 || peer == 0x7000);
  }
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].address);
      EXPECT_NE(lines[i].find(P2PSignalingClient::PeerHex(0x5001 + i)), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(std::string("虚拟地址 ") + cases[i].address + " " + cases[i].reason), std::string::npos)
          << lines[i];
    }
  }
  EXPECT_TRUE(a_->IsConnected());
  std::lock_guard lock(ra_.mutex);
  EXPECT_TRUE(ra_.disconnects.empty());
}

// The table is bounded: an offer for one more peer is refused, an update
// of a peer in it is not, and a departure makes room.
TEST_F(P2PSignalingClientTest, ThePeerTableIsBounded) {
  StartCoordinator();
  auto options = Options("node-a");
  options->MaximumPeers = 3;
  a_ = MakeClient(options, ra_);
  std::atomic<int> refused{0};
  a_->OfferRefused.Subscribe([&](const std::string& line) {
    if (line.find("对端表已满") != std::string::npos) ++refused;
  });
  Connect(*a_);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(
        coordinator_->SendToMember(kGroup, "node-a", OfferOf(id, ("10.0.0." + std::to_string(100 + id)).c_str())));
  }
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(2, "10.0.0.102")));
  P2PControlMessage gone;
  gone.Type = P2PControlType::PeerGone;
  gone.SourcePeerId = 1;
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", gone));
  ASSERT_TRUE(coordinator_->SendToMember(kGroup, "node-a", OfferOf(9, "10.0.0.109")));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 8; }));
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(a_->IgnoredOffers(), 2u);
  std::vector<std::uint64_t> ids;
  for (const DiscoveredPeer& peer : a_->DiscoveredPeers()) ids.push_back(peer.NumericPeerId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 9}));
  EXPECT_TRUE(a_->IsConnected());
}

TEST_F(P2PSignalingClientTest, ASmallCoordinatorDatagramLimitMakesTheDatagramRelaySmall) {
  test::TestCoordinatorOptions options;
  options.DatagramLimit = 600;
  StartCoordinator(options);
  ConnectPair();
  auto link = ra_.Link(b_->OwnId(), P2PTransportKind::QuicDatagramRelay);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->MaximumPacketSize(), 568);
  options.DatagramLimit = 40;  // less than the header: the floor of 64
  coordinator_->Dispose();
  StartCoordinator(options);
  Recorder& rc = NewRecorder();
  Recorder& rd = NewRecorder();
  auto c = MakeClient(Options("node-c"), rc);
  auto d = MakeClient(Options("node-d"), rd);
  Connect(*c);
  Connect(*d);
  ASSERT_TRUE(rc.WaitFor([&] { return rc.links.size() == 2; }));
  EXPECT_EQ(rc.Link(d->OwnId(), P2PTransportKind::QuicDatagramRelay)->MaximumPacketSize(), 64);
  EXPECT_EQ(c->DatagramRelaySize(), 64);
}

TEST_F(P2PSignalingClientTest, AWithheldObservationDoesNotHoldUpTheConnect) {
  StartCoordinator();
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.WithholdObservation = true; }));
  Recorder& recorder = NewRecorder();
  auto client = MakeClient(Options("node-a"), recorder);
  const std::uint64_t limits = timers_.TimeoutsCreated();
  std::future<std::string> connected = std::async(std::launch::async, [&] { return ConnectError(*client); });
  // The observation's limit (TcpPunchTimeout, 500 ms) is the connect's
  // only time limit: once it has passed, the connect goes on.
  ASSERT_TRUE(timers_.WaitForTimeoutsCreated(limits + 1, kLimit));
  timers_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(connected.get(), "");
  EXPECT_TRUE(client->IsConnected());
  // The next client's observation is answered: the coordinator learns its
  // TCP end point and re-offers it.
  Recorder& other = NewRecorder();
  auto b = MakeClient(Options("node-b"), other);
  Connect(*b);
  ASSERT_TRUE(
      recorder.WaitFor([&] { return !recorder.peers.empty() && recorder.peers.back().TcpPublicEndPoint.has_value(); }));
  EXPECT_EQ(coordinator_->Counters().Observations, 1u);
}

TEST_F(P2PSignalingClientTest, TheHolePuncherLivesAsLongAsTheSessionWithUdpPunching) {
  StartCoordinator();
  for (const bool udp : {true, false}) {
    SCOPED_TRACE(udp);
    auto options = Options(udp ? "node-udp" : "node-no-udp");
    options->UdpHolePunchingEnabled = udp;
    auto client = MakeClient(options, NewRecorder());
    Connect(*client);
    const std::shared_ptr<P2PHolePuncher> puncher = client->HolePuncher();
    EXPECT_EQ(puncher != nullptr, udp);
    Await(client->DisposeAsync());
    EXPECT_EQ(client->HolePuncher(), nullptr);
    if (puncher == nullptr) continue;
    // The session's end disposed it: it punches no more.
    P2PPunchCandidate candidate;
    candidate.PeerId = 7;
    candidate.PublicEndPoint = IpEndPoint(asio::ip::address_v4::loopback(), 9);
    candidate.Token = P2PToken(Bytes(P2PToken::kSize, 0x5A));
    EXPECT_NE(testing::RunErrorText(puncher->PunchAsync(candidate)), "");
  }
}

TEST_F(P2PSignalingClientTest, TheMaintenanceLoopPingsAndAsksForPunchesOnItsCadence) {
  StartCoordinator();
  // Without the TCP observation no re-offers come between the steps.
  auto a_options = Options("node-a");
  auto b_options = Options("node-b");
  a_options->TcpHolePunchingEnabled = false;
  b_options->TcpHolePunchingEnabled = false;
  // Attempts start on the same triggers but fail at once, so the peers stay
  // without a direct path and keep asking for punches.
  for (const auto& options : {a_options, b_options}) {
    options->DirectCandidateFilter = [](Ipv4Address, const IpEndPoint&) { return false; };
    options->MaximumHolePunchRounds = 100;
  }
  a_ = MakeClient(a_options, ra_);
  b_ = MakeClient(b_options, rb_);
  Connect(*a_);
  Connect(*b_);
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 2; }));
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.peers.size() == 1; }));
  const std::uint64_t b_id = b_->OwnId();
  // What A (connection 1) sent, as the coordinator logged it.
  auto sent_by_a = [&](const std::string& type) {
    int n = 0;
    for (const auto& entry : coordinator_->Log()) {
      if (entry.Connection == 1 && entry.Text.find("< P2PControlMessage { Type = " + type + ",") == 0) ++n;
    }
    return n;
  };
  auto pings = [&] { return sent_by_a("Ping"); };
  auto forwarded = [&] { return coordinator_->Counters().PunchRequestsForwarded; };
  const auto period = std::chrono::seconds(5);

  // Application traffic marks B active and asks for a punch at once.
  a_->RequestDirect(b_id);
  // B hears of it as an attempt-now offer, which makes A active for B and
  // then starts an attempt. The offer's PeerChanged comes before A is marked
  // active; the end of that attempt comes after, so B's ticks count A as
  // active from the first.
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.Seen(P2PTraversalEventKind::RetryScheduled) >= 1; })) << rb_.Trace();
  EXPECT_EQ(forwarded(), 1u);
  a_->RequestDirect(b_id);    // within the interval: the limiter holds it back
  a_->RequestDirect(0x5555);  // unknown peer: ignored

  // Both clients' loops wait on the one virtual clock.
  ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
  for (int tick = 1; tick <= 6; ++tick) {
    SCOPED_TRACE(tick);
    timers_.Advance(period);
    ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));  // both loops are waiting for the next tick
    if (tick % 3 == 0) {
      ASSERT_TRUE(coordinator_->WaitFor([&] { return pings() == tick / 3; }, kLimit));
    }
  }
  // A asked at once and on ticks 2, 4 and 6: the limiter let the second
  // RequestDirect through to no one, and odd ticks ask for nothing.
  EXPECT_TRUE(coordinator_->WaitFor([&] { return sent_by_a("PunchRequest") == 4; }, kLimit))
      << sent_by_a("PunchRequest");
  EXPECT_EQ(pings(), 2);
  // B, active for A since the attempt-now offer, asks on its own even ticks;
  // the coordinator counts what it forwards on its own threads, which may
  // be after A's last request is logged.
  EXPECT_TRUE(coordinator_->WaitFor([&] { return forwarded() > 4u; }, kLimit)) << forwarded();
}

TEST_F(P2PSignalingClientTest, AnIdlePeerGetsNoPunchRequests) {
  StartCoordinator();
  ConnectPair();
  ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
  for (int tick = 1; tick <= 4; ++tick) {
    timers_.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(timers_.WaitForPendingDelays(2, kLimit));
  }
  EXPECT_EQ(coordinator_->Counters().PunchRequestsForwarded, 0u);
}

}  // namespace
}  // namespace morvane::p2p
