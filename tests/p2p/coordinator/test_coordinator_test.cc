// The test coordinator, driven by hand with the control channel and the
// codecs over real loopback sockets: registration, offers, tokens, departures,
// relays, the observation and every fault knob. The byte-level checks use
// the codec vectors, so a fault shared by the encoder and the coordinator
// cannot hide.
#include "testing/coordinator/test_coordinator.h"

#include <gtest/gtest.h>

#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/bytes.h"
#include "common/errors.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/protocol/p2p_relay_datagram_codec.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/manual_timer.h"
#include "testing/p2p/run_outcome.h"
#include "testing/quic/loopback_endpoint.h"
#include "tests/p2p/vectors/p2p_vectors.h"

namespace morvane::test {
namespace {

using p2p::IpEndPoint;
using p2p::P2PControlChannel;
using p2p::P2PControlMessage;
using p2p::P2PControlType;
namespace vectors = p2p::vectors;

// The longest any single wait in these tests may take. It bounds failures and does not pace the
// tests.
constexpr auto kLimit = std::chrono::seconds(20);
// Client derives its keys from this and Start gives it to the coordinator, so both sides have to
// use the same constant.
constexpr char kSecret[] = "coordinator test secret";
constexpr char kGroup[] = "group-1";
// The tests expect the coordinator to turn these names into the numeric ids vectors::kPeerA and
// vectors::kPeerB, so the names cannot change without the vectors.
const std::string kPeerA = "node-0123456789abcdef0123456789abcdef";
const std::string kPeerB = "node-fedcba9876543210fedcba9876543210";

// Bad hex marks the test as failed but does not stop it, and the caller goes on with whatever was
// parsed.
Bytes Hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(TryParseHex(text, out));
  return out;
}

// Fault knobs with one field set.
template <typename F>
CoordinatorFaults With(F set) {
  // Starts from the default faults, so a knob that set does not touch keeps its normal behaviour.
  CoordinatorFaults faults;
  set(faults);
  return faults;
}

template <typename T>
T Await(asio::awaitable<T> work) {
  // Blocks the test thread until the coroutine ends, which lets the tests read as straight
  // sequences of steps.
  return runtime::RunSync(std::move(work), kLimit);
}

// One client end of the control protocol, by hand.
class Client {
 public:
  // Builds the layers from the bottom up: keys, UDP endpoint, QUIC connection, one bidirectional
  // stream and the control channel on it. Stream and Connection stay public so that a test can
  // write raw bytes past the encoder or close the connection itself.
  explicit Client(const IpEndPoint& coordinator) {
    keys_ = quic::PreSharedKeyProvider::FromSharedSecret(kSecret);
    endpoint_ = MakeLoopbackEndpoint(keys_);
    auto options = std::make_shared<quic::QuicClientOptions>();
    ApplyLinkOptions(*options, keys_, std::chrono::seconds(2));
    options->RemoteEndPoint = coordinator;
    options->ServerName = "p2p-coordinator";
    Connection = Await(endpoint_->ConnectAsync(options));
    Stream = std::make_shared<p2p::P2PQuicByteStream>(Connection->OpenBidirectionalStream());
    Channel = P2PControlChannel::Create(Stream);
  }
  // Goes down in the reverse order of construction: the channel first, then the connection that
  // carries its stream, and the endpoint last.
  ~Client() {
    Await(Channel->DisposeAsync());
    Connection->CloseNow(0x201);
    Await(Connection->DisposeAsync());
    Await(endpoint_->DisposeAsync());
  }

  IpEndPoint LocalEndPoint() const { return endpoint_->LocalEndPoint(); }
  void Send(const P2PControlMessage& message) { Await(Channel->SendAsync(message)); }
  std::optional<P2PControlMessage> Receive() { return Await(Channel->ReceiveAsync()); }
  // The next message, which must be of `type`.
  P2PControlMessage Expect(P2PControlType type) {
    std::optional<P2PControlMessage> message = Receive();
    EXPECT_TRUE(message.has_value());
    // EXPECT does not return, so without this an ended stream would lead to reading an empty
    // optional. The caller gets a default message and the test is already marked as failed.
    if (!message) return {};
    EXPECT_EQ(message->Type, type) << message->ToString();
    return *message;
  }
  // Sends without waiting, for tests in which the answer is not a plain Registered. No public end
  // point is set, so the coordinator has to fall back on the one it observes. An empty token
  // leaves the field unset.
  void SendRegister(const std::string& peer, const std::string& group = kGroup, ByteSpan token = {}) {
    P2PControlMessage reg;
    reg.Type = P2PControlType::Register;
    reg.SessionId = group;
    reg.PeerId = peer;
    // The address is made up, but the port is the client's real one.
    reg.PrivateEndPoint = IpEndPoint(asio::ip::make_address("192.168.1.20"), LocalEndPoint().port());
    if (!token.empty()) reg.Token = p2p::P2PToken(token);
    reg.Payload = {'1', '\n', 'x'};
    Send(reg);
  }
  // Also checks the order: any other message arriving before Registered fails here.
  P2PControlMessage Register(const std::string& peer, const std::string& group = kGroup, ByteSpan token = {}) {
    SendRegister(peer, group, token);
    return Expect(P2PControlType::Registered);
  }
  void SendDatagram(ByteSpan bytes) {
    EXPECT_TRUE(Connection->TrySendDatagram(bytes, quic::QuicDatagramPriority::Normal));
  }
  Bytes ReceiveDatagram() {
    quic::QuicDatagram datagram = Await(Connection->ReceiveDatagramAsync());
    const ByteSpan bytes = datagram.Memory();
    // The span is only a view and the datagram is a local object, so the bytes are copied before
    // it goes away.
    return Bytes(bytes.begin(), bytes.end());
  }

  std::shared_ptr<quic::QuicConnection> Connection;
  std::shared_ptr<p2p::P2PQuicByteStream> Stream;
  std::shared_ptr<P2PControlChannel> Channel;

 private:
  std::shared_ptr<quic::PreSharedKeyProvider> keys_;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_;
};

class TestCoordinatorTest : public ::testing::Test {
 protected:
  void Start(TestCoordinatorOptions options = {}) {
    options.Secret = kSecret;
    options.Network = asio::ip::make_address_v4("10.0.0.0");
    options.PrefixLength = 24;
    coordinator_ = TestCoordinator::Start(std::move(options));
  }
  void TearDown() override {
    // StoppingClosesEveryConnectionWithACloseFrame has already disposed the coordinator when this
    // runs, so Dispose must accept a second call.
    if (coordinator_) coordinator_->Dispose();
  }
  // Faults go by connection number, which the coordinator gives when its
  // session for the connection starts; that can come after our handshake is
  // done, so the next client waits for it and its number follows this one's.
  std::unique_ptr<Client> Connect() {
    // Read before the client exists. Read afterwards, the count might already include the new
    // connection, and the wait below would run to its limit.
    const std::uint64_t before = coordinator_->Counters().Connections;
    auto client = std::make_unique<Client>(coordinator_->EndPoint());
    EXPECT_TRUE(coordinator_->WaitFor([&] { return coordinator_->Counters().Connections > before; }, kLimit));
    return client;
  }
  // Two members of one group, offers exchanged; returns the pair token.
  p2p::P2PToken Pair(Client& a, Client& b) {
    // Both registrations finish before an offer is awaited, since offers come about once the group
    // has its second member. One offer is taken from each side, so the next message a test reads
    // is one it caused itself.
    a.Register(kPeerA);
    b.Register(kPeerB);
    const P2PControlMessage to_a = a.Expect(P2PControlType::PeerOffer);
    const P2PControlMessage to_b = b.Expect(P2PControlType::PeerOffer);
    EXPECT_EQ(to_a.Token, to_b.Token);
    return to_a.Token;
  }
  // The source is a parameter and not taken from the client, so that a test can pose as another
  // member.
  P2PControlMessage Relay(std::uint64_t source, std::uint64_t target, Bytes payload) {
    P2PControlMessage relay;
    relay.Type = P2PControlType::RelayReliable;
    relay.SourcePeerId = source;
    relay.TargetPeerId = target;
    relay.Payload = std::move(payload);
    relay.TrafficClass = p2p::P2PTrafficClass::Bulk;
    return relay;
  }
  P2PControlMessage PunchRequest(std::uint64_t target) {
    P2PControlMessage request;
    request.Type = P2PControlType::PunchRequest;
    request.TargetPeerId = target;
    return request;
  }
  // Something a client cannot provoke, so when it arrives everything the
  // coordinator had queued for that client before it has arrived too.
  P2PControlMessage Marker(Client& client, const std::string& peer) {
    P2PControlMessage marker;
    marker.Type = P2PControlType::Ping;
    // Fails if the coordinator has no such member, so the marker also shows that the peer is still
    // registered.
    EXPECT_TRUE(coordinator_->SendToMember(kGroup, peer, marker));
    return client.Expect(P2PControlType::Ping);
  }
  // The coordinator works on its own threads; its log and counters are the
  // only signs of what it did or decided not to do, and it tells waiters
  // when either changes.
  bool WaitForLog(int connection, std::string_view text) const {
    return coordinator_->WaitFor([&] { return LogHas(connection, text); }, kLimit);
  }
  // Looks for a case-sensitive part of the text among the entries of one connection, so another
  // client's log lines cannot satisfy it.
  bool LogHas(int connection, std::string_view text) const {
    for (const CoordinatorLogEntry& entry : coordinator_->Log()) {
      if (entry.Connection == connection && entry.Text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Outlive the coordinator, which TearDown disposes.
  ManualClock clock_;
  // Built on clock_, which therefore has to be declared before it.
  ManualTimers timers_{clock_};
  std::shared_ptr<TestCoordinator> coordinator_;
};

TEST_F(TestCoordinatorTest, RegisteredComesFirstWithTheObservedEndPointAndAStickyAddress) {
  Start();
  auto a = Connect();
  const P2PControlMessage registered = a->Register(kPeerA);
  EXPECT_EQ(registered.SourcePeerId, vectors::kPeerA);
  EXPECT_EQ(registered.PublicEndPoint, a->LocalEndPoint());
  EXPECT_EQ(registered.VirtualAddress, 0x0A000001u);
  EXPECT_EQ(registered.VirtualPrefixLength, 24);

  auto b = Connect();
  EXPECT_EQ(b->Register(kPeerB).VirtualAddress, 0x0A000002u);
  // Another group has a pool of its own.
  auto c = Connect();
  EXPECT_EQ(c->Register(kPeerB, "group-2").VirtualAddress, 0x0A000001u);
  // A returns on a new connection and keeps its address.
  a.reset();
  // The old connection is closed by now, so the address has to be remembered by peer and group,
  // not by connection.
  auto a2 = Connect();
  EXPECT_EQ(a2->Register(kPeerA).VirtualAddress, 0x0A000001u);
}

TEST_F(TestCoordinatorTest, OffersGoBothWaysWithOnePairTokenThatARegistrationRenews) {
  Start();
  auto a = Connect();
  auto b = Connect();
  a->Register(kPeerA);
  // Filled in by hand because SendRegister advertises no public or TCP end point, and here those
  // must reach A unchanged.
  P2PControlMessage reg;
  reg.Type = P2PControlType::Register;
  reg.SessionId = kGroup;
  reg.PeerId = kPeerB;
  reg.PublicEndPoint = IpEndPoint(asio::ip::make_address("198.51.100.9"), 50000);
  reg.PrivateEndPoint = IpEndPoint(asio::ip::make_address("192.168.7.7"), 4000);
  reg.TcpPrivateEndPoint = IpEndPoint(asio::ip::make_address("192.168.7.7"), 4000);
  b->Send(reg);
  b->Expect(P2PControlType::Registered);

  const P2PControlMessage about_a = b->Expect(P2PControlType::PeerOffer);
  const P2PControlMessage about_b = a->Expect(P2PControlType::PeerOffer);
  EXPECT_EQ(about_a.SourcePeerId, vectors::kPeerA);
  EXPECT_EQ(about_a.PeerId, kPeerA);
  EXPECT_EQ(about_a.PublicEndPoint, a->LocalEndPoint());  // observed: nothing advertised
  EXPECT_EQ(about_a.VirtualAddress, 0x0A000001u);
  // The three payload bytes A registered with are not passed on. In an offer the payload is
  // reserved for the attempt-now mark, which the punch tests expect as a single 0x01.
  EXPECT_TRUE(about_a.Payload.empty());
  EXPECT_EQ(about_b.SourcePeerId, vectors::kPeerB);
  EXPECT_EQ(about_b.PublicEndPoint, reg.PublicEndPoint);  // advertised wins
  EXPECT_EQ(about_b.PrivateEndPoint, reg.PrivateEndPoint);
  EXPECT_EQ(about_b.TcpPrivateEndPoint, reg.TcpPrivateEndPoint);
  EXPECT_EQ(about_b.VirtualAddress, 0x0A000002u);
  ASSERT_EQ(about_a.Token.size(), 32u);
  EXPECT_EQ(about_a.Token, about_b.Token);

  // A registers again from a new connection: B hears that the old A left,
  // then gets an offer with a new token, the same one the new A gets.
  auto a2 = Connect();
  // The first connection of A is still open here, so this registration replaces a live member.
  a2->Register(kPeerA);
  EXPECT_EQ(b->Expect(P2PControlType::PeerGone).SourcePeerId, vectors::kPeerA);
  const P2PControlMessage renewed_to_b = b->Expect(P2PControlType::PeerOffer);
  const P2PControlMessage renewed_to_a = a2->Expect(P2PControlType::PeerOffer);
  EXPECT_EQ(renewed_to_b.SourcePeerId, vectors::kPeerA);
  EXPECT_EQ(renewed_to_b.PublicEndPoint, a2->LocalEndPoint());
  EXPECT_EQ(renewed_to_a.Token, renewed_to_b.Token);
  // Both sides must agree on the new token, and it must differ from the one they shared before.
  EXPECT_NE(renewed_to_a.Token, about_a.Token);
  // Two and not three: the new A took the place of the old one.
  ASSERT_EQ(coordinator_->Members().size(), 2u);
}

TEST_F(TestCoordinatorTest, AMemberThatLeavesIsGoneForTheOthers) {
  Start();
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  Await(a->Connection->CloseAsync(0, "bye"));
  EXPECT_EQ(b->Expect(P2PControlType::PeerGone).SourcePeerId, vectors::kPeerA);
  // Checked after B has heard PeerGone, because the coordinator removes the member on its own
  // threads and an earlier look could still count two.
  EXPECT_EQ(coordinator_->Members().size(), 1u);
}

TEST_F(TestCoordinatorTest, ControlMessagesMatchTheCodecVectorsByteForByte) {
  Start();
  // A registers with the vector's own bytes, written past our encoder.
  auto a = Connect();
  const Bytes reg = Hex(vectors::kRegister);
  // A control message travels as a 4-byte big-endian length followed by that many bytes. The
  // length counts the message without the prefix.
  Bytes framed(4);
  WriteU32BE(framed.data(), static_cast<std::uint32_t>(reg.size()));
  framed.insert(framed.end(), reg.begin(), reg.end());
  Await(a->Stream->WriteAsync(framed, {}));

  // The answer, read past our decoder: the vector with the observed end
  // point in place of the one it was made with (offset 33: u8 length 4,
  // the address, the port).
  auto read_frame = [&](Client& client) {
    // Reads the prefix and then exactly the announced number of bytes, so nothing of the following
    // message is consumed. A short count would mean that the stream ended inside a frame.
    std::uint8_t prefix[4];
    EXPECT_EQ(Await(p2p::ReadUntilFullAsync(*client.Stream, prefix)), 4u);
    Bytes frame(ReadU32BE(prefix));
    EXPECT_EQ(Await(p2p::ReadUntilFullAsync(*client.Stream, frame)), frame.size());
    return frame;
  };
  Bytes expected = Hex(vectors::kRegistered);
  const IpEndPoint seen = a->LocalEndPoint();
  const auto v4 = seen.address().to_v4().to_bytes();
  // The address fills bytes 34 to 37 and the port bytes 38 and 39, right after the length byte at
  // 33.
  std::copy(v4.begin(), v4.end(), expected.begin() + 34);
  WriteU16BE(expected.data() + 38, seen.port());
  EXPECT_EQ(ToHex(read_frame(*a)), ToHex(expected));

  // B advertises the end point of the offer vector and asks for a punch:
  // A's offer about B is the vector, but for the pair token (random).
  auto b = Connect();
  P2PControlMessage b_reg;
  b_reg.Type = P2PControlType::Register;
  b_reg.SessionId = kGroup;
  b_reg.PeerId = kPeerB;
  b_reg.PublicEndPoint = IpEndPoint(asio::ip::make_address("198.51.100.9"), 50000);
  b->Send(b_reg);
  b->Expect(P2PControlType::Registered);
  b->Expect(P2PControlType::PeerOffer);
  // This is the offer caused by B's registration. It has to be read before the punch request's
  // offer, since both come over the same stream.
  const Bytes first_offer = read_frame(*a);
  b->Send(PunchRequest(vectors::kPeerA));
  const Bytes offer = read_frame(*a);
  Bytes expected_offer = Hex(vectors::kPeerOffer);
  // Stops on a size mismatch, because the copy below works with fixed offsets in both buffers.
  ASSERT_EQ(offer.size(), expected_offer.size());
  // The sum is 81, so the token takes up bytes 81 to 112 of the message. The random token is
  // copied into the expected bytes, and everything around it is still compared.
  constexpr std::size_t kTokenOffset = 29 + 2 + 2 + 37 + 7 + 1 + 1 + 1 + 1;
  std::copy(offer.begin() + kTokenOffset, offer.begin() + kTokenOffset + 32, expected_offer.begin() + kTokenOffset);
  EXPECT_EQ(ToHex(offer), ToHex(expected_offer));
  // The first offer was the same without the attempt-now payload.
  EXPECT_EQ(first_offer.size(), offer.size() - 1);

  // A relay datagram travels unchanged.
  const Bytes datagram = Hex(vectors::kRelayDatagram);
  a->SendDatagram(datagram);
  EXPECT_EQ(ToHex(b->ReceiveDatagram()), ToHex(datagram));
}

TEST_F(TestCoordinatorTest, TheObservationAnswersOnceWithTheSourceAndClosesFirst) {
  Start();
  auto a = Connect();
  auto b = Connect();
  // A registers with this token, and the observation request from the vectors is matched to A's
  // registration through it.
  const Bytes token = Hex(vectors::kToken);
  a->Register(kPeerA, kGroup, token);
  b->Register(kPeerB);
  a->Expect(P2PControlType::PeerOffer);
  const P2PControlMessage first = b->Expect(P2PControlType::PeerOffer);
  EXPECT_FALSE(first.TcpPublicEndPoint.has_value());

  // Opens a new TCP connection for each call, sends the request and reads until the coordinator
  // closes. It returns the socket's local end point, which over loopback is the source the
  // coordinator sees.
  auto observe = [&](Bytes& answer) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(p2p::ToTcp(coordinator_->EndPoint()));
    IpEndPoint local = p2p::FromTcp(socket.local_endpoint());
    asio::write(socket, asio::buffer(Hex(vectors::kObservationRequest)));
    std::error_code error;
    // Larger than the expected answer, so the read cannot end by filling the buffer. It ends on
    // end of file, which is how the test sees who closed first.
    answer.assign(64, 0);
    const std::size_t n = asio::read(socket, asio::buffer(answer), error);
    answer.resize(n);
    EXPECT_EQ(error, asio::error::eof);  // the coordinator closed first
    return local;
  };
  Bytes answer;
  const IpEndPoint local = observe(answer);
  Bytes expected = Hex(vectors::kObservationResponseV4);
  // The vector was made with another source, so the port at offset 8 and the address at offset 12
  // are replaced by those of this socket.
  WriteU16BE(expected.data() + 8, local.port());
  const auto v4 = local.address().to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), expected.begin() + 12);
  EXPECT_EQ(ToHex(answer), ToHex(expected));

  // The others learn the TCP end point under the same token.
  const P2PControlMessage reoffer = b->Expect(P2PControlType::PeerOffer);
  // The reoffer comes without any new registration, which is why the pair token has to stay the
  // same.
  EXPECT_EQ(reoffer.TcpPublicEndPoint, local);
  EXPECT_EQ(reoffer.Token, first.Token);

  // A token matches once.
  observe(answer);
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(coordinator_->Counters().Observations, 1u);
}

TEST_F(TestCoordinatorTest, PunchRequestsBecomeAttemptNowOffersAtAMeasuredPace) {
  TestCoordinatorOptions options;
  // With a clock moved by hand, the one-second interval passes only when the test says so, however
  // slowly the test runs.
  options.TimeSource = &clock_;
  options.PunchRequestInterval = std::chrono::seconds(1);
  Start(options);
  auto a = Connect();
  auto b = Connect();
  const p2p::P2PToken token = Pair(*a, *b);

  // In each round the first request is forwarded and the second falls inside the interval. Two
  // rounds give 2 forwarded and 2 limited, and the second round shows that the limit lifts after a
  // second. The request to the unknown target counts as neither.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    a->Send(PunchRequest(vectors::kPeerB));
    a->Send(PunchRequest(vectors::kPeerB));  // within the interval: not forwarded
    const P2PControlMessage offer = b->Expect(P2PControlType::PeerOffer);
    EXPECT_EQ(offer.SourcePeerId, vectors::kPeerA);
    EXPECT_EQ(offer.Token, token);
    EXPECT_EQ(offer.Payload, Bytes{0x01});
    a->Send(PunchRequest(0x1234));  // unknown target: ignored
    // Travels on the same stream behind the punch requests. If the second request had been
    // forwarded, its offer would reach B before this relay and the next Expect would fail.
    a->Send(Relay(vectors::kPeerA, vectors::kPeerB, {7}));
    b->Expect(P2PControlType::RelayReliable);  // so the second request came and went
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(coordinator_->Counters().PunchRequestsForwarded, 2u);
  EXPECT_EQ(coordinator_->Counters().PunchRequestsLimited, 2u);
}

TEST_F(TestCoordinatorTest, ReliableRelaysGoOnlyFromTheSenderToItsGroup) {
  Start();
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  auto other = Connect();
  other->Register("node-other", "group-2");
  // The relay names its target by number, so the id is computed from the peer name with the
  // codec's own hash.
  const std::uint64_t other_id = p2p::P2PFrameCodec::HashIdentifier("node-other");

  a->Send(Relay(vectors::kPeerB, vectors::kPeerA, {1}));  // posing as B
  a->Send(Relay(vectors::kPeerA, other_id, {2}));         // another group
  a->Send(Relay(vectors::kPeerA, vectors::kPeerB, {}));   // no frame
  a->Send(Relay(vectors::kPeerA, vectors::kPeerB, Hex(vectors::kDataFrame)));
  // The relays are read in the order they were sent, so the good one being the first to reach B
  // shows that none of the three before it was delivered there.
  const P2PControlMessage relayed = b->Expect(P2PControlType::RelayReliable);
  EXPECT_EQ(relayed.SourcePeerId, vectors::kPeerA);
  EXPECT_EQ(relayed.TargetPeerId, vectors::kPeerB);
  EXPECT_EQ(relayed.Payload, Hex(vectors::kDataFrame));
  EXPECT_EQ(relayed.TrafficClass, p2p::P2PTrafficClass::Bulk);
  Marker(*a, kPeerA);  // nothing reached A
  const CoordinatorCounters counters = coordinator_->Counters();
  EXPECT_EQ(counters.ReliableRelayed, 1u);
  // One each for the forged source, the target in another group and the empty payload.
  EXPECT_EQ(counters.ReliableDropped, 3u);
}

TEST_F(TestCoordinatorTest, RelayDatagramsAreCheckedBeforeTheyAreForwarded) {
  Start();
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  // Makes a well-formed datagram with a three-byte frame, so that each bad case below differs from
  // the good one in a single field.
  auto datagram = [](std::uint64_t session, std::uint64_t source, std::uint64_t target) {
    Bytes out(p2p::P2PRelayDatagramCodec::kHeaderSize + 3);
    const std::uint8_t frame[3] = {1, 2, 3};
    p2p::P2PRelayDatagramCodec::Write(out, session, source, target, p2p::P2PTrafficClass::Normal, frame);
    return out;
  };
  a->SendDatagram(datagram(vectors::kSession + 1, vectors::kPeerA, vectors::kPeerB));  // wrong session
  a->SendDatagram(datagram(vectors::kSession, vectors::kPeerB, vectors::kPeerB));      // not the sender
  a->SendDatagram(datagram(vectors::kSession, vectors::kPeerA, 99));                   // not in the group
  a->SendDatagram(Bytes{1, 2, 3});                                                     // not a relay datagram
  const Bytes good = datagram(vectors::kSession, vectors::kPeerA, vectors::kPeerB);
  a->SendDatagram(good);
  // The datagram with the forged source was addressed to B as well, so it would show up here if
  // the sender were not checked.
  EXPECT_EQ(b->ReceiveDatagram(), good);
  // The drops were counted before the good one was read; the forward is
  // counted once TrySendDatagram returns, which may be after B has it.
  EXPECT_EQ(coordinator_->Counters().DatagramsDropped, 4u);
  EXPECT_TRUE(coordinator_->WaitFor([&] { return coordinator_->Counters().DatagramsRelayed == 1u; }, kLimit));
}

TEST_F(TestCoordinatorTest, BadInputEndsOnlyThatClientsSession) {
  // send does the one forbidden thing, and error is a part of the text the client must get back
  // before its session ends.
  struct Case {
    const char* name;
    std::function<void(Client&)> send;
    const char* error;
  };
  const Case cases[] = {
      {"Registered from a client",
       [](Client& c) {
         P2PControlMessage m;
         m.Type = P2PControlType::Registered;
         c.Send(m);
       },
       "a client does not send Registered"},
      {"second Register", [](Client& c) { c.SendRegister(kPeerA); }, "Register received twice"},
      {"undecodable message",
       [](Client& c) {
         // The first four bytes are overwritten with the length 8, which leaves a complete frame
         // of eight 0xEE bytes. The framing is right and the decoding fails.
         Bytes raw(12, 0xEE);
         WriteU32BE(raw.data(), 8);
         Await(c.Stream->WriteAsync(raw, {}));
       },
       "协调服务器消息格式错误。"},
      {"oversized message",
       [](Client& c) {
         Bytes raw(4);
         // Announces 300000 bytes and sends none of them, so the refusal has to come from the
         // length alone.
         WriteU32BE(raw.data(), 300000);
         Await(c.Stream->WriteAsync(raw, {}));
       },
       "over the limit"},
  };
  Start();
  auto b = Connect();
  b->Register(kPeerB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, since the previous session was ended. B stays connected
    // throughout, so its messages are read in step: an offer, then PeerGone, then the marker.
    auto a = Connect();
    a->Register(kPeerA);
    a->Expect(P2PControlType::PeerOffer);
    b->Expect(P2PControlType::PeerOffer);
    c.send(*a);
    const P2PControlMessage error = a->Expect(P2PControlType::Error);
    EXPECT_NE(error.Error.find(c.error), std::string::npos) << error.Error;
    EXPECT_EQ(b->Expect(P2PControlType::PeerGone).SourcePeerId, vectors::kPeerA);
    Marker(*b, kPeerB);  // B's own session goes on
  }
  // Before registration, anything but Register is refused the same way.
  auto c = Connect();
  c->Send(PunchRequest(1));
  EXPECT_EQ(c->Expect(P2PControlType::Error).Error, "Register expected first");
  // The four cases above plus the client that asked for a punch without registering.
  EXPECT_EQ(coordinator_->Counters().SessionsEndedForBadInput, 5u);
}

TEST_F(TestCoordinatorTest, ASlowMemberLosesItsRelaysWithoutHoldingUpTheOthers) {
  TestCoordinatorOptions options;
  // Small on purpose. The byte limit is 262144, so two payloads of 120000 fit and a third, making
  // 360000, does not.
  options.OutboundQueueMessages = 4;
  options.OutboundQueueBytes = 256 * 1024;
  Start(options);
  auto a = Connect();
  auto b = Connect();  // never reads again
  Pair(*a, *b);
  const Bytes big(120000, 0x5A);
  // These sends have to finish although B reads nothing. The 40 relays carry 4.8 million bytes,
  // far more than B's queue may hold.
  for (int i = 0; i < 40; ++i) a->Send(Relay(vectors::kPeerA, vectors::kPeerB, big));
  // A third member still registers and meets both at once.
  auto c = Connect();
  c->Register("node-third");
  // The two offers are about A and B, which shows that the blocked queue of B does not stop work
  // for the rest of the group.
  c->Expect(P2PControlType::PeerOffer);
  c->Expect(P2PControlType::PeerOffer);
  // The exact number depends on how much the connection took before the queue filled, so any drop
  // at all is enough.
  EXPECT_TRUE(coordinator_->WaitFor([&] { return coordinator_->Counters().ReliableDropped > 0u; }, kLimit));
}

// ---------------------------------------------------------------------------
// Fault knobs

TEST_F(TestCoordinatorTest, RegistrationKnobsSpoilTheAnswerAsAsked) {
  // Pairs a fault with a check of what the client then receives. The client sends an ordinary
  // registration in every case.
  struct Case {
    const char* name;
    CoordinatorFaults faults;
    std::function<void(Client&)> check;
  };
  const Case cases[] = {
      {"refusal", With([](CoordinatorFaults& f) { f.Refusal = "closed for repairs"; }),
       [](Client& c) { EXPECT_EQ(c.Expect(P2PControlType::Error).Error, "closed for repairs"); }},
      {"prefix 7", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kPrefixTooShort; }),
       [](Client& c) { EXPECT_EQ(p2p::testing::RunErrorText(c.Channel->ReceiveAsync()), "协调服务器消息格式错误。"); }},
      {"prefix 31", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kPrefixTooLong; }),
       [](Client& c) { EXPECT_EQ(p2p::testing::RunErrorText(c.Channel->ReceiveAsync()), "协调服务器消息格式错误。"); }},
      {"wrong id", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kWrongPeerId; }),
       [](Client& c) { EXPECT_NE(c.Expect(P2PControlType::Registered).SourcePeerId, vectors::kPeerA); }},
      {"no public end point", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kNoPublicEndPoint; }),
       [](Client& c) { EXPECT_FALSE(c.Expect(P2PControlType::Registered).PublicEndPoint.has_value()); }},
      {"no address", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kNoVirtualAddress; }),
       [](Client& c) { EXPECT_EQ(c.Expect(P2PControlType::Registered).VirtualAddress, 0u); }},
      {"another type", With([](CoordinatorFaults& f) { f.Registration = BadRegistered::kNotRegistered; }),
       [](Client& c) { c.Expect(P2PControlType::Ping); }},
      {"offer first", With([](CoordinatorFaults& f) { f.OfferBeforeRegistered = true; }),
       [](Client& c) {
         // No other member is present, so this offer comes from the fault alone. The registration
         // still completes afterwards.
         const P2PControlMessage offer = c.Expect(P2PControlType::PeerOffer);
         EXPECT_EQ(offer.Token.size(), 32u);
         EXPECT_EQ(c.Expect(P2PControlType::Registered).SourcePeerId, vectors::kPeerA);
       }},
  };
  Start();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Connect, because the coordinator has to know the fault when the connection with
    // that number arrives. Each case uses one connection, so the counter keeps pace with it.
    coordinator_->SetFaults(++number, c.faults);
    auto client = Connect();
    client->SendRegister(kPeerA);
    c.check(*client);
    // The offer sent early is the one fault here that leaves a valid registration behind. In the
    // other cases the client must not become a member.
    const bool registered = c.faults.OfferBeforeRegistered;
    EXPECT_EQ(coordinator_->Members().size(), registered ? 1u : 0u);
  }
}

TEST_F(TestCoordinatorTest, ASilentCoordinatorNeverAnswers) {
  Start();
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.Silent = true; }));
  auto a = Connect();
  a->SendRegister(kPeerA);
  // Silence cannot be received, so the log has to show that the registration was read and held
  // back. Without this wait, the checks below could pass before the coordinator did anything.
  ASSERT_TRUE(WaitForLog(1, "silent"));
  // Log entries for outgoing messages start with this mark.
  EXPECT_FALSE(LogHas(1, "> "));
  EXPECT_EQ(coordinator_->Members().size(), 0u);
}

TEST_F(TestCoordinatorTest, DropAfterClosesTheSessionOnTime) {
  TestCoordinatorOptions options;
  // Hands the coordinator's delays to the manual timers, so 30 seconds pass in one step.
  options.Delay = [this](std::chrono::nanoseconds d, runtime::CancellationToken t) {
    return timers_.DelayAsync(d, std::move(t));
  };
  Start(options);
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.DropAfter = std::chrono::seconds(30); }));
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  // The coordinator arms the timer on its own thread. Advancing before that would leave the timer
  // with a due time the test never reaches.
  ASSERT_TRUE(timers_.WaitForWaiting(1, kLimit));
  EXPECT_EQ(timers_.NextDue(), std::chrono::seconds(30));
  // Shows that the pending drop has no effect before its time.
  EXPECT_TRUE(a->Connection->IsConnected());
  timers_.Advance(std::chrono::seconds(30));
  Await(a->Connection->Closed());
  EXPECT_EQ(a->Connection->CloseCode(), TestCoordinator::kSessionEndedCode);
  EXPECT_EQ(b->Expect(P2PControlType::PeerGone).SourcePeerId, vectors::kPeerA);
}

TEST_F(TestCoordinatorTest, StoppingClosesEveryConnectionWithACloseFrame) {
  // A registered member and a connection held unanswered: both hear the
  // close (the clients' idle time-out, 120 s, is far beyond the wait).
  Start();
  // Number 2 is b, the second client to connect.
  coordinator_->SetFaults(2, With([](CoordinatorFaults& f) { f.Silent = true; }));
  auto a = Connect();
  auto b = Connect();
  a->Register(kPeerA);
  b->SendRegister(kPeerB);
  // b gets no answer to wait for, so the log tells when its session has reached the held state
  // that Dispose must then end.
  ASSERT_TRUE(WaitForLog(2, "silent"));
  coordinator_->Dispose();
  for (Client* client : {a.get(), b.get()}) {
    Await(client->Connection->Closed());
    // Checks the code as well, so a connection that merely timed out would not pass.
    EXPECT_EQ(client->Connection->CloseCode(), TestCoordinator::kSessionEndedCode);
  }
}

TEST_F(TestCoordinatorTest, MalformedKnobsBreakTheStreamAfterRegistered) {
  Start();
  // Registration still works for both clients, and the damage comes with the message after it. The
  // first fault gives a frame that cannot be decoded, the second a length the client refuses.
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.Malformed = MalformedControl::kUndecodable; }));
  coordinator_->SetFaults(2, With([](CoordinatorFaults& f) { f.Malformed = MalformedControl::kOversizedFrame; }));
  auto a = Connect();
  a->Register(kPeerA);
  EXPECT_EQ(p2p::testing::RunErrorText(a->Channel->ReceiveAsync()), "协调服务器消息格式错误。");
  auto b = Connect();
  b->Register(kPeerB);
  // The text complains about the length and not the format, so the client stopped at the prefix
  // without trying to decode.
  EXPECT_EQ(p2p::testing::RunErrorText(b->Channel->ReceiveAsync()), "协调服务器消息长度无效。");
}

TEST_F(TestCoordinatorTest, AWithheldObservationIsNeverAnswered) {
  TestCoordinatorOptions options;
  options.ObservationTimeout = std::chrono::milliseconds(300);
  Start(options);
  coordinator_->SetFaults(1, With([](CoordinatorFaults& f) { f.WithholdObservation = true; }));
  auto a = Connect();
  a->Register(kPeerA, kGroup, Hex(vectors::kToken));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(p2p::ToTcp(coordinator_->EndPoint()));
  asio::write(socket, asio::buffer(Hex(vectors::kObservationRequest)));
  Bytes answer(28);
  std::error_code error;
  // The read has no time limit of its own. It returns when 28 bytes have arrived or the connection
  // ends, so the coordinator's close is what lets the test go on.
  EXPECT_EQ(asio::read(socket, asio::buffer(answer), error), 0u);  // closed without a word
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(LogHas(1, "withheld"));
  EXPECT_EQ(coordinator_->Counters().Observations, 0u);
}

TEST_F(TestCoordinatorTest, RelayKnobsWithholdOrCorruptWhatTheMemberReceives) {
  Start();
  // A relay fault belongs to the receiving connection: number 2 is b and number 3 is c. The
  // numbers hold only while the clients connect in the order below.
  coordinator_->SetFaults(2, With([](CoordinatorFaults& f) { f.Relays = RelayFault::kCorrupted; }));
  coordinator_->SetFaults(3, With([](CoordinatorFaults& f) { f.Relays = RelayFault::kWithheld; }));
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  auto c = Connect();
  c->Register("node-third");
  // C gets an offer for each of the two members already there, and A and B get one each about C.
  // All four are read here so that the relays are the next messages.
  c->Expect(P2PControlType::PeerOffer);
  c->Expect(P2PControlType::PeerOffer);
  const std::uint64_t c_id = p2p::P2PFrameCodec::HashIdentifier("node-third");
  a->Expect(P2PControlType::PeerOffer);
  b->Expect(P2PControlType::PeerOffer);

  a->Send(Relay(vectors::kPeerA, vectors::kPeerB, {1, 2, 3}));
  // The last byte is inverted, 0x03 becoming 0xFC, and the rest stays as sent.
  EXPECT_EQ(b->Expect(P2PControlType::RelayReliable).Payload, (Bytes{1, 2, 0xFC}));
  Bytes datagram(p2p::P2PRelayDatagramCodec::kHeaderSize + 2);
  const std::uint8_t frame[2] = {9, 9};
  p2p::P2PRelayDatagramCodec::Write(datagram, vectors::kSession, vectors::kPeerA, vectors::kPeerB,
                                    p2p::P2PTrafficClass::Normal, frame);
  a->SendDatagram(datagram);
  Bytes corrupted = datagram;
  // Expects the same change in a datagram: the final 9 becomes 0xF6, while the header still
  // arrives intact.
  corrupted.back() ^= 0xFF;
  EXPECT_EQ(b->ReceiveDatagram(), corrupted);

  a->Send(Relay(vectors::kPeerA, c_id, {4}));
  p2p::P2PRelayDatagramCodec::Write(datagram, vectors::kSession, vectors::kPeerA, c_id, p2p::P2PTrafficClass::Normal,
                                    frame);
  a->SendDatagram(datagram);
  // C is left out, and what a later relay to B shows is that A's were read.
  a->Send(Relay(vectors::kPeerA, vectors::kPeerB, {5}));
  b->Expect(P2PControlType::RelayReliable);
  // The next message C reads is the marker, so the reliable relay was not merely late.
  Marker(*c, "node-third");
  // Counts the reliable relay withheld from C. The withheld datagram is not part of this counter.
  EXPECT_EQ(coordinator_->Counters().ReliableDropped, 1u);
}

TEST_F(TestCoordinatorTest, ASmallDatagramLimitIsAdvertisedAndKept) {
  TestCoordinatorOptions options;
  options.DatagramLimit = 600;
  Start(options);
  auto a = Connect();
  auto b = Connect();
  Pair(*a, *b);
  // The limit reaches the client through the connection itself, so a sender can know it before
  // trying a datagram.
  EXPECT_EQ(a->Connection->MaximumDatagramPayloadSize(), 600u);
  // The coordinator's own connections still carry full-size packets, so a
  // large reliable relay crosses unharmed.
  a->Send(Relay(vectors::kPeerA, vectors::kPeerB, Bytes(5000, 0x33)));
  // The payload is over eight times the datagram limit. It arrives whole because reliable relays
  // go over the stream, which splits data as needed.
  EXPECT_EQ(b->Expect(P2PControlType::RelayReliable).Payload.size(), 5000u);
}

TEST_F(TestCoordinatorTest, EveryMessageIsLoggedWithItsTime) {
  TestCoordinatorOptions options;
  options.TimeSource = &clock_;
  // The coordinator calls the sink from its own threads, so the lines are guarded by a mutex. The
  // lambda holds a share of the object, which keeps it alive after the test body has returned.
  struct Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Sink>();  // the coordinator logs until TearDown
  options.LogSink = [sink](const std::string& line) {
    std::lock_guard lock(sink->mutex);
    sink->lines.push_back(line);
  };
  Start(options);
  clock_.Advance(std::chrono::seconds(5));
  auto a = Connect();
  a->Register(kPeerA);
  Marker(*a, kPeerA);
  bool saw_register = false;
  bool saw_registered = false;
  for (const CoordinatorLogEntry& entry : coordinator_->Log()) {
    // rfind with position 0 tests for a prefix. Incoming entries start with "< " and outgoing ones
    // with "> ", which keeps Register and Registered apart even though one name contains the
    // other.
    if (entry.Text.rfind("< ", 0) == 0 && entry.Text.find("Register") != std::string::npos) {
      saw_register = true;
      // The clock does not move after the client connects, so the entry's time must equal the
      // present reading exactly.
      EXPECT_EQ(entry.Timestamp, clock_.GetTimestamp());
      EXPECT_EQ(entry.Connection, 1);
      EXPECT_EQ(entry.Text.find(ToHex(Hex(vectors::kToken))), std::string::npos);
    }
    if (entry.Text.rfind("> ", 0) == 0 && entry.Text.find("Registered") != std::string::npos) saw_registered = true;
  }
  EXPECT_TRUE(saw_register);
  EXPECT_TRUE(saw_registered);
  std::lock_guard lock(sink->mutex);
  ASSERT_FALSE(sink->lines.empty());
  // A sink line holds the time in seconds with six decimals, the connection number after # and the
  // direction mark.
  EXPECT_NE(sink->lines.back().find("6.000000 #1 > "), std::string::npos) << sink->lines.back();
}

}  // namespace
}  // namespace morvane::test
