// The direct TCP path of the signalling client, between clients registered
// with the test coordinator on loopback: simultaneous open and pairing, the
// attempt without candidates, the listener and what it refuses (silence,
// forged and replayed hellos), the link's end, and the listener's release.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include <regex>
#include <thread>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/errors.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/run_outcome.h"
#include "tests/p2p/signaling/signaling_client_fixture.h"

namespace morvane::p2p {
namespace {

using namespace signaling_test;  // NOLINT
using tcp = asio::ip::tcp;
using Kind = P2PTraversalEventKind;
constexpr auto kTcp = P2PTransportKind::TcpDirect;

constexpr auto kPunchTimeout = std::chrono::milliseconds(600);

// A plain TCP peer of the test: connects, sends `bytes`, and reads what comes
// back until 72 bytes or the end (a reset counts as the end).
asio::awaitable<Bytes> SendAndCollect(IpEndPoint to, Bytes bytes, bool keep_open, std::shared_ptr<tcp::socket> out) {
  tcp::socket& socket = *out;
  co_await socket.async_connect(ToTcp(to), asio::use_awaitable);
  if (!bytes.empty()) co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  Bytes got(P2PTcpProtocol::kDirectHelloSize);
  std::size_t total = 0;
  while (total < got.size()) {
    asio::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(got.data() + total, got.size() - total),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  got.resize(total);
  if (!keep_open) {
    asio::error_code ignored;
    socket.close(ignored);
  }
  co_return got;
}

class DirectTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestCoordinatorOptions options;
    options.Secret = kSecret;
    options.Network = asio::ip::make_address_v4("10.0.0.0");
    options.PrefixLength = 24;
    coordinator_ = test::TestCoordinator::Start(std::move(options));
  }
  void TearDown() override {
    for (auto& client : clients_) Await(client->DisposeAsync());
    for (auto& client : clients_) EXPECT_EQ(client->TrackedCount(), 0u);
    clients_.clear();
    if (coordinator_ != nullptr) coordinator_->Dispose();  // null when SetUp failed
  }
  std::shared_ptr<P2PConnectionOptions> Options(const std::string& peer, bool tcp = true,
                                                const std::string& group = "group-tcp") {
    auto options = std::make_shared<P2PConnectionOptions>();
    options->SessionId = group;
    options->PeerId = peer;
    options->ShutdownTimeout = std::chrono::seconds(2);
    options->TcpPunchTimeout = kPunchTimeout;
    // Only the peer's own port: guessed neighbours on loopback could be
    // anybody's listener.
    options->TcpPublicPortFanout = 0;
    options->TcpHolePunchingEnabled = tcp;
    return options;
  }
  std::shared_ptr<P2PSignalingClient> Client(std::shared_ptr<P2PConnectionOptions> options, Recorder& recorder) {
    // On the test's timer source: the maintenance loop stays still and the
    // hello limits pass when the test moves the clock.
    auto client =
        P2PSignalingClient::Create(std::move(options), quic::PreSharedKeyProvider::FromSharedSecret(kSecret), timers_);
    recorder.Attach(*client);
    clients_.push_back(client);
    EXPECT_EQ(testing::RunErrorText(client->ConnectAsync(coordinator_->EndPoint(), std::nullopt)), "");
    return client;
  }
  // Both registered, each with the other in its table (and the other's TCP
  // candidates once it has any).
  void Pair(bool a_tcp = true, bool b_tcp = true, const std::string& group = "group-tcp") {
    Pair(ea_, eb_, a_tcp, b_tcp, group);
  }
  void Pair(Recorder& ea, Recorder& eb, bool a_tcp, bool b_tcp, const std::string& group) {
    a_ = Client(Options("node-a", a_tcp, group), ea);
    b_ = Client(Options("node-b", b_tcp, group), eb);
    // An entry announces its relay pair once it is in the table.
    ASSERT_TRUE(ea.WaitFor([&] { return ea.links.size() >= 2; }));
    ASSERT_TRUE(eb.WaitFor([&] { return eb.links.size() >= 2; }));
    // The coordinator re-offers a peer once it has seen its TCP mapping.
    if (b_tcp) {
      ASSERT_TRUE(Observed(ea, b_->OwnId()));
    }
    if (a_tcp) {
      ASSERT_TRUE(Observed(eb, a_->OwnId()));
    }
  }
  // Until `recorder` has reported `peer` with a TCP public end point (the
  // entry has it by then).
  static bool Observed(Recorder& recorder, std::uint64_t peer) {
    return recorder.WaitFor([&] {
      return std::any_of(recorder.peers.begin(), recorder.peers.end(),
                         [&](const DiscoveredPeer& p) { return p.NumericPeerId == peer && p.TcpPublicEndPoint; });
    });
  }
  // A hello from A to B as A would send it, under `token`.
  Bytes HelloFromA(ByteSpan token) {
    Bytes hello(P2PTcpProtocol::kDirectHelloSize);
    P2PTcpProtocol::WriteDirectHello(hello, a_->OwnId(), b_->OwnId(), token);
    return hello;
  }
  Bytes RealTokenAB() {
    const SecretBytes token = b_->FindPeer(a_->OwnId())->CopyToken();
    return Bytes(token.span().begin(), token.span().end());
  }
  // Sends `bytes` to B's listener from a plain socket; what B answered.
  Bytes ToListenerOfB(const Bytes& bytes, bool keep_open = false) {
    raw_ = std::make_shared<tcp::socket>(runtime::ThreadPool::Instance().MakeStrand());
    const std::optional<IpEndPoint> listener = b_->TcpListenerEndPoint();
    EXPECT_TRUE(listener.has_value());
    if (!listener) return {};
    return Await(SendAndCollect(*listener, bytes, keep_open, raw_));
  }
  // A plain blocking socket connected to B's listener, for a test that
  // moves the clock while B waits on it.
  std::unique_ptr<tcp::socket> ConnectToB() {
    auto socket = std::make_unique<tcp::socket>(runtime::ThreadPool::Instance().Executor());
    socket->connect(ToTcp(*b_->TcpListenerEndPoint()));
    return socket;
  }
  // What B sent on `socket`: up to 72 bytes, until the end (a reset counts
  // as the end).
  static Bytes ReadAnswer(tcp::socket& socket) {
    Bytes answer(P2PTcpProtocol::kDirectHelloSize);
    asio::error_code ec;
    answer.resize(asio::read(socket, asio::buffer(answer), ec));
    return answer;
  }
  bool IsPairingAnswerFromB(const Bytes& answer) {
    return P2PTcpProtocol::ValidateDirectHello(answer, b_->OwnId(), a_->OwnId(), RealTokenAB());
  }
  // Until B's tracked work (handlers, watchers but `watchers`) has ended.
  void WaitForIdleB(std::size_t watchers) {
    ASSERT_TRUE(b_->WaitForTracked([&] { return b_->TrackedCount() == watchers; }, kLimit));
  }

  // Outlive the clients, which TearDown disposes.
  Recorder& NewRecorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

  std::vector<std::unique_ptr<Recorder>> recorders_;
  test::ManualTimerSource timers_;  // outlives the clients
  std::shared_ptr<test::TestCoordinator> coordinator_;
  std::vector<std::shared_ptr<P2PSignalingClient>> clients_;
  Recorder& ea_ = NewRecorder();
  Recorder& eb_ = NewRecorder();
  std::shared_ptr<P2PSignalingClient> a_;
  std::shared_ptr<P2PSignalingClient> b_;
  std::shared_ptr<tcp::socket> raw_;
};

TEST_F(DirectTcpTest, SimultaneousOpenPairsBothSidesOnOneDirectLink) {
  Pair();
  const std::uint64_t a_id = a_->OwnId();
  const std::uint64_t b_id = b_->OwnId();
  // Both sides try at once, as an attempt triggered by an offer does.
  auto run = [](std::shared_ptr<P2PSignalingClient> client, std::shared_ptr<P2PSignalingClient::PeerState> entry) {
    Await(client->EstablishTcpDirectAsync(std::move(entry), 1, {}));
  };
  std::thread from_a(run, a_, a_->FindPeer(b_id));
  std::thread from_b(run, b_, b_->FindPeer(a_id));
  from_a.join();
  from_b.join();
  // Both attempts have returned, but the side whose listener took the one
  // connection publishes it from its inbound handler, which may still be
  // running (its own attempt reports no connection): it announces the link,
  // then the peer's change, then the success. So each side is awaited on its
  // success, which comes last.
  const auto both = [&] { return "A:\n" + ea_.Trace() + "B:\n" + eb_.Trace(); };
  ASSERT_TRUE(ea_.WaitFor([&] { return ea_.Seen(Kind::TcpDirectSucceeded) > 0; })) << both();
  ASSERT_TRUE(eb_.WaitFor([&] { return eb_.Seen(Kind::TcpDirectSucceeded) > 0; })) << both();

  struct Side {
    const char* name;
    P2PSignalingClient* client;
    Recorder* recorder;
    std::uint64_t peer;
  };
  const Side sides[] = {{"A", a_.get(), &ea_, b_id}, {"B", b_.get(), &eb_, a_id}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    const auto link = side.recorder->LastLink(kTcp);
    const std::regex id("direct-tcp-" + P2PSignalingClient::PeerHex(side.peer) + "-[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(link->Id(), id)) << link->Id();
    EXPECT_TRUE(link->IsConnected());
    const auto started = side.recorder->Events(Kind::TcpAttemptStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Detail, "双方使用固定本地端口同时连接 1 个 TCP 候选，公网端口上下各猜测 0 个。");
    EXPECT_EQ(started[0].RemoteEndPoint, side.client->FindPeer(side.peer)->Snapshot().TcpPrivateEndPoint);
    EXPECT_EQ(started[0].Transport, P2PTransportKind::TcpDirect);
    const auto succeeded = side.recorder->Events(Kind::TcpDirectSucceeded);
    ASSERT_EQ(succeeded.size(), 1u) << side.recorder->Trace();
    EXPECT_EQ(succeeded[0].Detail, "TCP 打洞和配对身份认证成功。");
    EXPECT_EQ(succeeded[0].AttemptNumber, 1);
    EXPECT_EQ(succeeded[0].RemoteEndPoint, link->RemoteEndPoint());
    const DiscoveredPeer peer = side.client->FindPeer(side.peer)->Snapshot();
    EXPECT_EQ(peer.DirectTransport, P2PTransportKind::TcpDirect);
  }
  // One connection, seen from both ends, carrying frames both ways.
  const auto a_link = ea_.LastLink(kTcp);
  const auto b_link = eb_.LastLink(kTcp);
  EXPECT_EQ(a_link->LocalEndPoint(), b_link->RemoteEndPoint());
  EXPECT_EQ(a_link->RemoteEndPoint(), b_link->LocalEndPoint());
  const std::pair<IP2PLink*, IP2PLink*> directions[] = {{a_link.get(), b_link.get()}, {b_link.get(), a_link.get()}};
  std::uint8_t fill = 1;
  for (const auto& [from, to] : directions) {
    const Bytes frame(3000, fill++);
    Await(from->SendAsync(frame, P2PTrafficClass::Normal));
    P2PReceiveResult got = Await(to->ReceiveAsync());
    EXPECT_EQ(Bytes(got.Memory().begin(), got.Memory().end()), frame);
    got.Dispose();
  }
}

TEST_F(DirectTcpTest, AnAttemptWithoutATcpPathReportsNoCandidate) {
  struct Case {
    const char* name;
    bool a_tcp;
    bool b_tcp;
    std::size_t candidates;  // what A sees of B
  };
  const Case cases[] = {
      {"the peer registered without TCP", true, false, 0},
      {"this client has no TCP private end point", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder& ea = NewRecorder();
    Recorder& eb = NewRecorder();
    Pair(ea, eb, c.a_tcp, c.b_tcp, c.name);
    const auto entry = a_->FindPeer(b_->OwnId());
    Await(a_->EstablishTcpDirectAsync(entry, 3, {}));
    const auto started = ea.Events(Kind::TcpAttemptStarted);
    const auto failed = ea.Events(Kind::TcpAttemptFailed);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(started[0].AttemptNumber, 3);
    EXPECT_EQ(started[0].Detail, "双方使用固定本地端口同时连接 " + std::to_string(c.candidates) +
                                     " 个 TCP 候选，公网端口上下各猜测 0 个。");
    EXPECT_EQ(started[0].RemoteEndPoint.has_value(), c.candidates > 0);
    EXPECT_EQ(failed[0].Detail, "服务器尚未返回可用的 TCP 候选端点。");
    EXPECT_EQ(failed[0].RemoteEndPoint, std::nullopt);
    EXPECT_EQ(failed[0].AttemptNumber, 3);
    EXPECT_EQ(a_->TcpListenerEndPoint().has_value(), c.a_tcp);
    EXPECT_EQ(ea.LinkCount(kTcp) + eb.LinkCount(kTcp), 0u);
  }
}

TEST_F(DirectTcpTest, ACandidateTheFilterDeniesIsNotDialled) {
  auto options = Options("node-a");
  options->DirectCandidateFilter = [](Ipv4Address, const IpEndPoint&) -> bool { throw std::runtime_error("boom"); };
  a_ = Client(options, ea_);
  b_ = Client(Options("node-b"), eb_);
  ASSERT_TRUE(Observed(ea_, b_->OwnId()));
  Await(a_->EstablishTcpDirectAsync(a_->FindPeer(b_->OwnId()), 1, {}));
  const auto failed = ea_.Events(Kind::TcpAttemptFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Detail, "服务器尚未返回可用的 TCP 候选端点。");
  EXPECT_EQ(eb_.LinkCount(kTcp), 0u);
}

TEST_F(DirectTcpTest, AnInboundConnectionThatSaysNothingIsClosedAfterThePunchTimeout) {
  Pair();
  const std::uint64_t limits = timers_.TimeoutsCreated();
  const std::unique_ptr<tcp::socket> socket = ConnectToB();
  // B's handler has the connection once it has set its hello limit.
  ASSERT_TRUE(timers_.WaitForTimeoutsCreated(limits + 1, kLimit));
  EXPECT_EQ(b_->PendingTcpHellos(), 1);
  // Closed by the time limit, not before it.
  timers_.Advance(kPunchTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(b_->PendingTcpHellos(), 1) << "closed before its limit";
  timers_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ReadAnswer(*socket).empty());
  WaitForIdleB(0);
  EXPECT_EQ(eb_.LinkCount(kTcp), 0u);
  EXPECT_EQ(eb_.TraversalCount(), 0u);
}

// Plain sockets connected to `to` until `count` are open or a descriptor
// cannot be had.
std::vector<std::unique_ptr<tcp::socket>> ConnectSilently(IpEndPoint to, std::size_t count) {
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(runtime::ThreadPool::Instance().Executor());
    asio::error_code ec;
    socket->connect(ToTcp(to), ec);
    if (ec) break;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Until the process holds at most `level` descriptors, at most kLimit. They
// tell no one when they go, so this one looks again every few milliseconds.
bool DescriptorsBackTo(std::size_t level) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (OpenDescriptors() > level) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(DirectTcpTest, SilentInboundConnectionsAreBoundedInNumber) {
  auto options = Options("node-b");
  options->TcpPunchTimeout = std::chrono::seconds(20);  // none of them times out here
  b_ = Client(options, eb_);
  const std::optional<IpEndPoint> listener = b_->TcpListenerEndPoint();
  ASSERT_TRUE(listener.has_value());
  constexpr std::size_t kBound = P2PSignalingClient::kMaximumPendingTcpHellos;
  std::vector<std::unique_ptr<tcp::socket>> waiting = ConnectSilently(*listener, kBound);
  ASSERT_EQ(waiting.size(), kBound);
  // Each connection taken is counted before its hello's handler starts.
  ASSERT_TRUE(b_->WaitForTracked([&] { return b_->PendingTcpHellos() == static_cast<int>(kBound); }, kLimit));
  // Beyond the bound each newcomer is closed at once.
  std::vector<std::unique_ptr<tcp::socket>> extra = ConnectSilently(*listener, 8);
  ASSERT_EQ(extra.size(), 8u);
  for (auto& socket : extra) {
    std::uint8_t byte = 0;
    asio::error_code ec;
    socket->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  EXPECT_EQ(b_->PendingTcpHellos(), static_cast<int>(kBound)) << "those waiting keep their time";
  waiting.clear();
  ASSERT_TRUE(b_->WaitForTracked([&] { return b_->PendingTcpHellos() == 0; }, kLimit));
  EXPECT_TRUE(b_->IsConnected());
}

// An outsider opening connections up to our descriptor limit makes accept
// fail (EMFILE): the session lives on, and the loop takes connections again
// once descriptors are back.
TEST_F(DirectTcpTest, AcceptFailingForWantOfDescriptorsBacksOffAndGoesOn) {
  b_ = Client(Options("node-b"), eb_);
  const std::optional<IpEndPoint> listener = b_->TcpListenerEndPoint();
  ASSERT_TRUE(listener.has_value());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<tcp::socket>> silent;
  {
    struct rlimit low = saved;
    low.rlim_cur = before + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Both ends are in this process: connect until no descriptor is left,
    // with some connections still in the backlog for the accept to fail on.
    silent = ConnectSilently(*listener, 64);
    // A failed accept is counted before the loop sleeps on the test's clock.
    const bool failed = timers_.WaitForTimerSet([&] { return b_->TcpAcceptErrors() > 0; }, kLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed);
  }
  EXPECT_TRUE(b_->IsConnected());
  silent.clear();
  // The back-off is on the test's clock.
  for (int i = 0; i < 4; ++i) timers_.Advance(P2PSignalingClient::kTcpAcceptMaximumRetryDelay);
  std::vector<std::unique_ptr<tcp::socket>> fresh = ConnectSilently(*listener, 1);
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_TRUE(b_->WaitForTracked([&] { return b_->PendingTcpHellos() >= 1; }, kLimit));
  fresh.clear();
  ASSERT_TRUE(b_->WaitForTracked([&] { return b_->PendingTcpHellos() == 0; }, kLimit));
  // Connections left in the backlog may still be taken and closed: the
  // process's descriptors tell no one when they go.
  EXPECT_TRUE(DescriptorsBackTo(before)) << "descriptors back to their level";
  EXPECT_TRUE(b_->IsConnected());
  std::lock_guard lock(eb_.mutex);
  EXPECT_TRUE(eb_.disconnects.empty());
}

TEST_F(DirectTcpTest, TheListenerRefusesHellosThatDoNotPair) {
  Pair();
  const Bytes good_token = RealTokenAB();
  const Bytes wrong_token(32, 0x5A);
  struct Case {
    const char* name;
    Bytes hello;
    bool held = false;  // B waits for the rest of the hello until its limit
  };
  Bytes to_someone_else(P2PTcpProtocol::kDirectHelloSize);
  P2PTcpProtocol::WriteDirectHello(to_someone_else, a_->OwnId(), b_->OwnId() ^ 1, good_token);
  Bytes from_a_stranger(P2PTcpProtocol::kDirectHelloSize);
  P2PTcpProtocol::WriteDirectHello(from_a_stranger, a_->OwnId() ^ 1, b_->OwnId(), good_token);
  Bytes tampered = HelloFromA(good_token);
  tampered[30] ^= 0x01;  // inside the nonce, under the authenticator
  const Case cases[] = {
      {"a wrong token", HelloFromA(wrong_token)},         {"addressed to another peer", to_someone_else},
      {"from a peer not in the table", from_a_stranger},  {"altered after signing", tampered},
      {"too short, then the end", Bytes(40, 0x11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.held) {
      EXPECT_TRUE(ToListenerOfB(c.hello).empty());
      continue;
    }
    // The bytes are sent before B's limit passes, as a slow peer's would be.
    const std::uint64_t limits = timers_.TimeoutsCreated();
    const std::unique_ptr<tcp::socket> socket = ConnectToB();
    asio::write(*socket, asio::buffer(c.hello));
    ASSERT_TRUE(timers_.WaitForTimeoutsCreated(limits + 1, kLimit));
    timers_.Advance(kPunchTimeout);
    EXPECT_TRUE(ReadAnswer(*socket).empty());
  }
  WaitForIdleB(0);
  EXPECT_EQ(eb_.LinkCount(kTcp), 0u);
  EXPECT_EQ(eb_.TraversalCount(), 0u);
}

TEST_F(DirectTcpTest, AReplayedHelloIsRefusedAndAFreshOneReplacesTheLinkSilently) {
  Pair();
  const Bytes hello = HelloFromA(RealTokenAB());
  // The first use pairs: B answers with its own hello and publishes.
  const Bytes first_answer = ToListenerOfB(hello, /*keep_open=*/true);
  EXPECT_TRUE(IsPairingAnswerFromB(first_answer));
  ASSERT_TRUE(eb_.WaitFor([&] { return eb_.SeenLinks(kTcp) == 1; }));
  const auto first_link = eb_.LastLink(kTcp);
  const auto first_raw = raw_;

  // The same bytes again, as someone who recorded them would send them.
  EXPECT_TRUE(ToListenerOfB(hello).empty());
  WaitForIdleB(1);  // only the first link's watcher
  EXPECT_EQ(eb_.LinkCount(kTcp), 1u);
  EXPECT_TRUE(first_link->IsConnected());

  // A new hello (new nonce) under the same token pairs again; the older link
  // is released and its end is nobody's news.
  const Bytes second_answer = ToListenerOfB(HelloFromA(RealTokenAB()), /*keep_open=*/true);
  EXPECT_TRUE(IsPairingAnswerFromB(second_answer));
  // Once the second success is out and one task is left, the first link's
  // watcher has ended: it had nothing to report.
  ASSERT_TRUE(eb_.WaitFor([&] { return eb_.Seen(Kind::TcpDirectSucceeded) == 2; }));
  ASSERT_TRUE(
      b_->WaitForTracked([&] { return eb_.Count(Kind::TcpDirectSucceeded) == 2 && b_->TrackedCount() == 1; }, kLimit));
  EXPECT_EQ(eb_.LinkCount(kTcp), 2u);
  EXPECT_FALSE(first_link->IsConnected());
  EXPECT_EQ(eb_.Count(Kind::DirectDisconnected), 0u);
  EXPECT_TRUE(eb_.LastLink(kTcp)->IsConnected());
}

TEST_F(DirectTcpTest, ALinkThatEndsIsReportedOnce) {
  Pair();
  EXPECT_TRUE(IsPairingAnswerFromB(ToListenerOfB(HelloFromA(RealTokenAB()), /*keep_open=*/true)));
  ASSERT_TRUE(eb_.WaitFor([&] { return eb_.SeenLinks(kTcp) == 1; }));
  const auto link = eb_.LastLink(kTcp);
  // The far end goes away; B's reader notices.
  raw_->close();
  EXPECT_TRUE(testing::RunThrows<std::exception>(link->ReceiveAsync()));
  ASSERT_TRUE(eb_.WaitFor([&] { return eb_.Seen(Kind::DirectDisconnected) > 0; }));
  WaitForIdleB(0);
  const auto gone = eb_.Events(Kind::DirectDisconnected);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Transport, P2PTransportKind::TcpDirect);
  EXPECT_EQ(gone[0].AttemptNumber, 1);
  EXPECT_EQ(gone[0].Detail, "TCP 直连已经断开，将保留中继并自动重试。");
  const DiscoveredPeer peer = b_->FindPeer(a_->OwnId())->Snapshot();
  EXPECT_FALSE(peer.DirectConnected);
  std::lock_guard lock(eb_.mutex);
  ASSERT_FALSE(eb_.peers.empty());
  EXPECT_FALSE(eb_.peers.back().DirectConnected);
}

TEST_F(DirectTcpTest, DisposalReleasesTheListenerPort) {
  a_ = Client(Options("node-a"), ea_);
  const std::optional<IpEndPoint> bound = a_->TcpListenerEndPoint();
  ASSERT_TRUE(bound.has_value());
  const auto plain_bind = [&](bool reuse_address) {
    tcp::acceptor plain(runtime::ThreadPool::Instance().Executor());
    plain.open(ToTcp(*bound).protocol());
    plain.set_option(tcp::acceptor::reuse_address(reuse_address));
    asio::error_code ec;
    plain.bind(ToTcp(*bound), ec);
    return ec;
  };
  // Taken while the client lives: a socket without port sharing cannot
  // bind, and SO_REUSEADDR does not pass a listener.
  EXPECT_EQ(plain_bind(false), asio::error::address_in_use);
  EXPECT_EQ(plain_bind(true), asio::error::address_in_use);
  Await(a_->DisposeAsync());
  EXPECT_FALSE(a_->TcpListenerEndPoint().has_value());
  // The mapping observation may have left a connection from the port in
  // TIME_WAIT, which only SO_REUSEADDR passes; any socket the client still
  // had bound or listening there would fail this bind.
  EXPECT_EQ(plain_bind(true), asio::error_code());
}

// The nonce memory on its own.
TEST(PeerStateHelloNonces, ANonceCountsOncePerTokenWithinItsMemory) {
  const Bytes token_a(32, 1);
  const Bytes token_b(32, 2);
  P2PSignalingClient::PeerState::Offer offer;
  offer.PeerId = "peer";
  offer.Token = token_a;
  offer.VirtualAddress = 1;
  P2PSignalingClient::PeerState entry(7, offer, nullptr, nullptr, Clock::System());
  const auto nonce = [](std::uint32_t n) {
    Bytes value(16, 0);
    std::memcpy(value.data(), &n, sizeof n);
    return value;
  };
  EXPECT_TRUE(entry.TryRecordHelloNonce(nonce(0)));
  EXPECT_FALSE(entry.TryRecordHelloNonce(nonce(0)));
  EXPECT_FALSE(entry.TryRecordHelloNonce(Bytes(15, 0)));  // not a nonce
  // An offer with the same token keeps the memory; a new token clears it.
  EXPECT_FALSE(entry.Update(offer));
  EXPECT_FALSE(entry.TryRecordHelloNonce(nonce(0)));
  offer.Token = token_b;
  EXPECT_TRUE(entry.Update(offer));
  EXPECT_TRUE(entry.TryRecordHelloNonce(nonce(0)));
  // Bounded: the oldest is forgotten once the memory is full, the rest kept.
  for (std::uint32_t n = 1; n < P2PSignalingClient::PeerState::kHelloNonceMemory; ++n) {
    ASSERT_TRUE(entry.TryRecordHelloNonce(nonce(n)));
  }
  EXPECT_FALSE(entry.TryRecordHelloNonce(nonce(1)));
  EXPECT_TRUE(entry.TryRecordHelloNonce(nonce(100000)));  // pushes out nonce 0
  EXPECT_TRUE(entry.TryRecordHelloNonce(nonce(0)));
  EXPECT_FALSE(entry.TryRecordHelloNonce(nonce(2)));
}

// The attempt gate with a direct TCP link: while UDP can pass, a peer held
// by TCP alone still wants attempts (for a direct QUIC path), spaced by the
// interval and limited in rounds like any; without a UDP path TCP is enough.
TEST(PeerStateAttemptGate, ADirectTcpLinkEndsTheAttemptsOnlyWhereNoUdpPathIsPossible) {
  const Bytes token(32, 1);  // the offer only refers to it
  P2PSignalingClient::PeerState::Offer offer;
  offer.PeerId = "peer";
  offer.Token = token;
  offer.VirtualAddress = 1;
  ManualClock clock;
  P2PSignalingClient::PeerState entry(7, offer, nullptr, nullptr, clock);
  EXPECT_TRUE(entry.NeedsDirectAttempt(true));
  EXPECT_TRUE(entry.NeedsDirectAttempt(false));

  // A connected loopback TCP pair; this end becomes the peer's direct link.
  tcp::acceptor acceptor(runtime::ThreadPool::Instance().Executor(),
                         tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto socket = std::make_unique<tcp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  const std::shared_ptr<TcpP2PLink> link = TcpP2PLink::Create(std::move(socket), 65536);
  EXPECT_EQ(entry.SetTcpDirect(link), nullptr);
  ASSERT_TRUE(entry.HasTcpDirect());
  EXPECT_FALSE(entry.NeedsDirectAttempt(false));
  EXPECT_FALSE(entry.CanAttemptDirect(5, false));
  std::int32_t attempt = 0;
  EXPECT_FALSE(entry.TryBeginDirectAttempt(5, false, 1000, attempt));
  ASSERT_TRUE(entry.NeedsDirectAttempt(true));

  const int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(entry.TryBeginDirectAttempt(rounds, true, 1000, attempt));
    EXPECT_EQ(attempt, round);
    EXPECT_FALSE(entry.TryBeginDirectAttempt(rounds, true, 1000, attempt)) << "one attempt at a time";
    EXPECT_EQ(entry.EndDirectAttempt(false), round);
    EXPECT_FALSE(entry.TryBeginDirectAttempt(rounds, true, 1000, attempt)) << "within the interval";
    clock.Advance(std::chrono::milliseconds(1000));
  }
  EXPECT_FALSE(entry.CanAttemptDirect(rounds, true)) << "rounds exhausted";
  EXPECT_FALSE(entry.TryBeginDirectAttempt(rounds, true, 1000, attempt));
  Await(link->DisposeAsync());
}

}  // namespace
}  // namespace morvane::p2p
