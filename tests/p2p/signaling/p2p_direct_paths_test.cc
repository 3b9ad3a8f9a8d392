// The direct paths against a fake host: no coordinator and no second
// client, only the unit, one peer entry and, for the inbound side, a plain
// socket on loopback.
#include "p2p/signaling/p2p_direct_paths.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/errors.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/punching/tcp_hole_punch_client.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"

// A namespace of its own: test files may share a translation unit.
namespace morvane::p2p::direct_paths_test {

using Kind = P2PTraversalEventKind;
using tcp = asio::ip::tcp;

// A ceiling on real time, not a delay: WaitFor returns as soon as its predicate holds, so only a
// failing run takes this long.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::uint64_t kOwnId = 0xB0B;
constexpr std::uint64_t kPeerId = 0xA11CE;

// What the unit told its host, and the peer table of one entry.
class FakeHost final : public IP2PDirectPathHost {
 public:
  // Null for every id but the entry's own, which is how the hello from kPeerId + 1 comes from an
  // unknown peer.
  std::shared_ptr<P2PSignalingPeerState> FindPeer(std::uint64_t peer_id) const override {
    std::lock_guard lock(mutex_);
    return peer_ != nullptr && peer_->NumericPeerId() == peer_id ? peer_ : nullptr;
  }
  std::shared_ptr<P2PHolePuncher> HolePuncher() const override { return nullptr; }  // UDP punching off
  std::shared_ptr<quic::QuicSharedUdpEndpoint> Endpoint() const override { return nullptr; }
  std::optional<IpEndPoint> TcpPrivateEndPoint() const override {
    std::lock_guard lock(mutex_);
    return tcp_private_;
  }
  std::shared_ptr<quic::QuicClientOptions> CreateClientOptions(IpEndPoint remote, std::string name) const override {
    auto options = std::make_shared<quic::QuicClientOptions>();
    options->RemoteEndPoint = remote;
    options->ServerName = std::move(name);
    return options;
  }
  bool IsDisposed() const noexcept override { return false; }
  // The count goes up before the task is spawned, so an attempt's effects are never seen ahead of
  // its count. The accept loop that a test spawns straight into `tracked` is not counted.
  void TrackBackground(asio::awaitable<void> task) override {
    Note([&] { ++tracked_started; });
    tracked.Spawn(std::move(task));
  }
  void PublishLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link) override {
    Note([&] { links.emplace_back(peer_id, link); });
  }
  void RaisePeerChanged(const DiscoveredPeer& peer) override {
    Note([&] { peers.push_back(peer); });
  }
  void RaiseTraversal(const std::function<P2PTraversalEvent()>& make) override {
    // `make` is the unit's code and runs before the lock is taken: mutex_ is not recursive, so a
    // call from it back into FindPeer would otherwise deadlock.
    const P2PTraversalEvent event = make();
    Note([&] { events.push_back(event); });
  }

  void SetPeer(std::shared_ptr<P2PSignalingPeerState> peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
  }
  void SetTcpPrivateEndPoint(std::optional<IpEndPoint> end_point) {
    std::lock_guard lock(mutex_);
    tcp_private_ = end_point;
  }
  // Waits until `ready` holds (under the lock), at most kLimit.
  template <typename P>
  bool WaitFor(P ready) {
    // The predicate runs with mutex_ held, so it must read the fields directly; Events() or
    // Locked() inside it would lock the same mutex twice. False means the time ran out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, ready);
  }
  std::vector<P2PTraversalEvent> Events() {
    std::lock_guard lock(mutex_);
    return events;
  }
  template <typename F>
  void Locked(F look) {
    std::lock_guard lock(mutex_);
    look();
  }

  runtime::TaskGroup tracked;
  // Under the lock.
  int tracked_started = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<IP2PLink>>> links;
  std::vector<DiscoveredPeer> peers;
  std::vector<P2PTraversalEvent> events;

 private:
  // Changes that a test waits for go through here, because the notify makes WaitFor look again.
  // SetPeer and SetTcpPrivateEndPoint do not notify, so they cannot wake a waiter.
  template <typename F>
  void Note(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<P2PSignalingPeerState> peer_;
  std::optional<IpEndPoint> tcp_private_;
};

// The co_return is never reached, but it makes this a coroutine: the throw then comes when the
// send is awaited, not when the function is called.
asio::awaitable<void> NeverSent(ByteSpan, P2PTrafficClass, runtime::CancellationToken) {
  throw InvalidOperationError("a relay of this test sends nothing");
  co_return;
}

class P2PDirectPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // paths_ already exists and was given this same options object, so the object is changed in
    // place; a new one assigned to options_ would not reach it.
    options_->TcpHolePunchingEnabled = true;
    options_->TcpPublicPortFanout = 0;
    token_ = Bytes(P2PTcpProtocol::kTokenSize, 0x42);
  }
  void TearDown() override {
    // Cancel, dispose, then wait: the wait is for work that the first two steps bring to an end,
    // and placed first it could run to kLimit and fail.
    cancel_.Cancel();
    // The links' watchers end once their links are released.
    if (entry_ != nullptr) test::RunWithFreshErrors(entry_->DisposeAsync(), kLimit);
    EXPECT_TRUE(host_.tracked.Wait(kLimit));
  }
  // The one peer, offered with `tcp_private` as its TCP candidate (or none).
  void OfferPeer(std::optional<IpEndPoint> tcp_private) {
    // The private end point is the only TCP candidate set here, so with nullopt the peer has none
    // and the attempt reports 0 candidates.
    P2PSignalingPeerState::Offer offer;
    offer.PeerId = "node-a";
    offer.PublicEndPoint = IpEndPoint(asio::ip::make_address_v4("127.0.0.1"), 40000);
    offer.TcpPrivateEndPoint = tcp_private;
    offer.Token = token_;
    offer.VirtualAddress = 0x0A000002;
    auto stream = P2PRelayLink::Create("relay-stream", P2PTransportKind::QuicRelay, 1200, 16, NeverSent);
    auto datagram = P2PRelayLink::Create("relay-dgram", P2PTransportKind::QuicDatagramRelay, 1200, 16, NeverSent);
    entry_ = std::make_shared<P2PSignalingPeerState>(kPeerId, offer, std::move(stream), std::move(datagram),
                                                     timers_.GetClock());
    host_.SetPeer(entry_);
  }

  std::shared_ptr<P2PConnectionOptions> options_ = std::make_shared<P2PConnectionOptions>();
  // No test of this fixture advances this clock, which the entry also uses, so the attempt
  // interval cannot pass by itself, however slow the machine.
  test::ManualTimerSource timers_;
  FakeHost host_;
  // Declared after the options, timers and host that its initialiser uses. Members are destroyed
  // in reverse order, so this reference is released while those three still exist.
  std::shared_ptr<P2PDirectPaths> paths_ = P2PDirectPaths::Create(options_, kOwnId, 0x5E55, host_, timers_);
  runtime::CancellationSource cancel_;
  Bytes token_;
  std::shared_ptr<P2PSignalingPeerState> entry_;
};

TEST_F(P2PDirectPathsTest, AnAttemptStartsOnlyWhereADirectPathIsPossibleAndTheGateOpens) {
  OfferPeer(std::nullopt);
  // Without a puncher and without a TCP private end point nothing can be tried.
  paths_->StartAttempt(entry_, cancel_);
  EXPECT_TRUE(host_.tracked.Wait(kLimit));
  EXPECT_EQ(host_.tracked_started, 0);

  // With one, an attempt runs: the peer offered no TCP candidate, so its TCP
  // side fails at once and the round counts as failed.
  host_.SetTcpPrivateEndPoint(IpEndPoint(asio::ip::make_address_v4("127.0.0.1"), 40001));
  // Virtual time has not moved since the first call, yet this one starts an attempt: a call that
  // finds nothing to try does not use up the interval.
  paths_->StartAttempt(entry_, cancel_);
  paths_->StartAttempt(entry_, cancel_);  // within the interval: nothing more
  // An assertion that ends the test, because the loop below indexes three events and fewer would
  // be read out of bounds.
  ASSERT_TRUE(host_.WaitFor([&] { return host_.events.size() == 3; }));
  EXPECT_TRUE(host_.tracked.Wait(kLimit));
  EXPECT_EQ(host_.tracked_started, 1);
  struct Row {
    Kind kind;
    P2PTransportKind transport;
    std::string detail;
  };
  // In the order raised. There is no UDP row because the host has no puncher, though the closing
  // text names both paths. That last row has transport Unknown, as it reports on the whole round,
  // and its 1/5 matches ConsecutiveFailures() below.
  const Row expected[] = {
      {Kind::TcpAttemptStarted, P2PTransportKind::TcpDirect,
       "双方使用固定本地端口同时连接 0 个 TCP 候选，公网端口上下各猜测 0 个。"},
      {Kind::TcpAttemptFailed, P2PTransportKind::TcpDirect, "服务器尚未返回可用的 TCP 候选端点。"},
      {Kind::RetryScheduled, P2PTransportKind::Unknown, "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 1/5 轮。"},
  };
  const std::vector<P2PTraversalEvent> events = host_.Events();
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Kind, expected[i].kind);
    EXPECT_EQ(events[i].Transport, expected[i].transport);
    EXPECT_EQ(events[i].NumericPeerId, kPeerId);
    EXPECT_EQ(events[i].PeerId, "node-a");
    EXPECT_EQ(events[i].AttemptNumber, 1);
    EXPECT_EQ(events[i].Detail, expected[i].detail);
  }
  EXPECT_EQ(entry_->ConsecutiveFailures(), 1);
}

// What a listener at `to` answers a connection that sends `hello`: up to
// 72 bytes, none when it is closed first.
Bytes AnswerTo(tcp::socket& socket, const IpEndPoint& to, const Bytes& hello) {
  // Connecting and writing use the throwing overloads, so a failure there fails the test and is
  // not mistaken for a refusal.
  socket.connect(ToTcp(to));
  asio::write(socket, asio::buffer(hello));
  Bytes answer(P2PTcpProtocol::kDirectHelloSize);
  asio::error_code ec;
  // Returns once the buffer is full or the connection ends. The error is left unread because a
  // close is an expected outcome: the byte count tells them apart, 0 giving an empty answer.
  const std::size_t read = asio::read(socket, asio::buffer(answer), ec);
  answer.resize(read);
  return answer;
}

TEST_F(P2PDirectPathsTest, TheListenerPairsTheKnownPeerAndClosesOnEveryOtherHelloWithoutAWord) {
  OfferPeer(std::nullopt);
  // Port 0 lets the system choose a free port, so the one to connect to has to be read back from
  // the listener.
  std::shared_ptr<P2PDirectPaths::TcpListener> listener =
      P2PDirectPaths::TryStartTcpListener(IpEndPoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_NE(listener, nullptr);
  const std::optional<IpEndPoint> bound = P2PDirectPaths::ListenerEndPoint(*listener);
  ASSERT_TRUE(bound.has_value());
  host_.tracked.Spawn(listener->Strand, paths_->TcpAcceptLoopAsync(listener, cancel_.Token()));

  struct Case {
    const char* name;
    std::uint64_t source;
    std::uint64_t target;
    Bytes token;
  };
  // Each case differs from the accepted hello below in one field only, so its refusal can be put
  // down to that field. The other token has the right length and only different bytes.
  const Case refused[] = {
      {"from a peer not in the table", kPeerId + 1, kOwnId, token_},
      {"addressed to another peer", kPeerId, kOwnId + 1, token_},
      {"under another token", kPeerId, kOwnId, Bytes(P2PTcpProtocol::kTokenSize, 0x24)},
  };
  // All cases use the one listener that later pairs the real peer, so this also shows that a
  // refusal does not end the accept loop.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Bytes hello(P2PTcpProtocol::kDirectHelloSize);
    P2PTcpProtocol::WriteDirectHello(hello, c.source, c.target, c.token);
    tcp::socket socket(runtime::ThreadPool::Instance().Executor());
    EXPECT_TRUE(AnswerTo(socket, *bound, hello).empty());
  }
  EXPECT_TRUE(host_.Events().empty());  // a refusal is not news

  Bytes hello(P2PTcpProtocol::kDirectHelloSize);
  P2PTcpProtocol::WriteDirectHello(hello, kPeerId, kOwnId, token_);
  tcp::socket socket(runtime::ThreadPool::Instance().Executor());
  const Bytes answer = AnswerTo(socket, *bound, hello);
  // The answer has the roles reversed: the hello went from kPeerId to kOwnId, so this one has
  // kOwnId as its source.
  EXPECT_TRUE(P2PTcpProtocol::ValidateDirectHello(answer, kOwnId, kPeerId, token_));
  // The answer can arrive before the host has been told, hence the wait. The checks below wait no
  // further, so they rely on the link and the peer change being noted before the success event.
  ASSERT_TRUE(host_.WaitFor([&] { return !host_.events.empty(); }));
  // A failed ASSERT in here leaves only the lambda, which still protects the indexing that follows
  // it; the test itself goes on to close the listener.
  host_.Locked([&] {
    ASSERT_EQ(host_.links.size(), 1u);
    EXPECT_EQ(host_.links[0].first, kPeerId);
    EXPECT_EQ(host_.links[0].second->Kind(), P2PTransportKind::TcpDirect);
    EXPECT_EQ(host_.links[0].second->RemoteEndPoint(), FromTcp(socket.local_endpoint()));
    ASSERT_EQ(host_.events.size(), 1u);
    EXPECT_EQ(host_.events[0].Kind, Kind::TcpDirectSucceeded);
    EXPECT_EQ(host_.events[0].Transport, P2PTransportKind::TcpDirect);
    EXPECT_EQ(host_.events[0].Detail, "TCP 打洞和配对身份认证成功。");
    ASSERT_FALSE(host_.peers.empty());
    EXPECT_EQ(host_.peers.back().DirectTransport, P2PTransportKind::TcpDirect);
  });
  EXPECT_TRUE(entry_->HasTcpDirect());
  test::RunWithFreshErrors(P2PDirectPaths::CloseListenerAsync(listener), kLimit);
}

// The held port keeps every other socket off it, while the listener and the
// mapping observation (which share the port) still bind it; a port another
// socket has is not held.
TEST(P2PDirectPathsPortTest, AHeldTcpPortAdmitsOnlyTheClientsOwnSockets) {
  const IpEndPoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
  // `hold` stays open to the end of the test, so each bind to `held` below is tried while the port
  // is held.
  std::optional<tcp::socket> hold = P2PDirectPaths::TryHoldTcpPort(any_port);
  ASSERT_TRUE(hold.has_value());
  const IpEndPoint held = FromTcp(hold->local_endpoint());
  ASSERT_NE(held.port(), 0);

  // No reuse option is set on this socket, so it stands for any other program's socket.
  tcp::socket plain(runtime::ThreadPool::Instance().Executor());
  plain.open(tcp::v4());
  asio::error_code error;
  plain.bind(ToTcp(held), error);
  EXPECT_EQ(error, asio::error::address_in_use);

  std::shared_ptr<P2PDirectPaths::TcpListener> listener = P2PDirectPaths::TryStartTcpListener(held);
  ASSERT_NE(listener, nullptr);
  tcp::socket observation(runtime::ThreadPool::Instance().Executor());
  observation.open(tcp::v4());
  // Has to come between open and bind: the option needs an open socket, and the system looks at it
  // when binding.
  TcpHolePunchClient::ConfigureReusablePort(observation);
  observation.bind(ToTcp(held), error);
  EXPECT_FALSE(error) << error.message();

  tcp::socket taken(runtime::ThreadPool::Instance().Executor());
  taken.open(tcp::v4());
  // Bound but not listening, which is enough to occupy the port. The attempt to hold it then gives
  // an empty optional, not an exception.
  taken.bind(ToTcp(any_port));
  EXPECT_FALSE(P2PDirectPaths::TryHoldTcpPort(FromTcp(taken.local_endpoint())).has_value());
  test::RunWithFreshErrors(P2PDirectPaths::CloseListenerAsync(listener), kLimit);
}

}  // namespace morvane::p2p::direct_paths_test
