// The node's reconnect loop driven by stand-in clients on virtual time (the
// back-off, refused and dropped sessions, failed attempts, disposal), the
// wiring of a client's events into the session, and two real nodes through
// the test coordinator on loopback.
#include "p2p/node/p2p_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/memory_p2p_link.h"
#include "testing/p2p/memory_tun_device.h"
#include "testing/p2p/run_outcome.h"

namespace morvane::p2p {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Real time, not virtual: it bounds waits on the node's threads so that a stuck node fails a test
// instead of hanging the run.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr char kSecret[] = "node test secret";

// Waits under `mutex` until `ready` holds, at most kLimit of real time.
template <typename P>
bool WaitFor(std::mutex& mutex, std::condition_variable& changed, P ready) {
  // `ready` is called with `mutex` held, so it may read the guarded fields directly but must not
  // lock `mutex` again. On a time-out the result is the last value of `ready`.
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, kLimit, ready);
}

std::string TextOf(const std::exception_ptr& error) {
  if (error == nullptr) return "<none>";
  try {
    std::rethrow_exception(error);
  } catch (const SocketError& e) {
    return "socket " + std::to_string(e.Code());
  } catch (const ArgumentError& e) {
    return "argument " + e.ParamName();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The manual timers, remembering every back-off wait asked of them.
class RecordingTimers final : public runtime::TimerSource {
 public:
  const Clock& GetClock() const noexcept override { return manual.GetClock(); }
  asio::awaitable<void> DelayAsync(nanoseconds delay, runtime::CancellationToken token) override {
    {
      // Recorded before the wait begins, so a test can read the delay while the loop is suspended.
      // The lock ends with this block: a mutex held over the co_await could be released on another
      // thread and would block Delay() meanwhile.
      std::lock_guard lock(mutex);
      delays.push_back(delay);
      changed.notify_all();
    }
    co_await manual.DelayAsync(delay, token);
  }
  // Passed on without being recorded, so time-outs don't shift the indexes that tests use for
  // back-off waits.
  runtime::CancellationSource CreateTimeout(std::span<const runtime::CancellationToken> parents,
                                            nanoseconds delay) override {
    return manual.CreateTimeout(parents, delay);
  }
  // Until `count` waits have been asked for and are set on the manual clock.
  bool WaitForDelays(std::size_t count) {
    // The delay is recorded just before the manual clock is asked for it. Checking only the record
    // would let a test advance the clock in that gap, and the wait would then start too late to be
    // passed by it.
    return WaitFor(mutex, changed, [&] { return delays.size() >= count; }) && manual.WaitForDelaysStarted(count);
  }
  nanoseconds Delay(std::size_t index) {
    std::lock_guard lock(mutex);
    // Throws for a wait not yet recorded, so call WaitForDelays(index + 1) first.
    return delays.at(index);
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }

  test::ManualTimerSource manual;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nanoseconds> delays;
};

// What a stand-in client does when asked to connect.
enum class Connect { Succeed, Refuse, Hang };

class FakeClient final : public IP2PNodeSignalingClient {
 public:
  // `number` counts from 1 in order of creation and ends up in the "refused N" text, which tells a
  // test which client failed.
  FakeClient(int number, Connect behaviour) : number_(number), behaviour_(behaviour) {}

  void Subscribe(Handlers handlers) override {
    std::lock_guard lock(mutex_);
    // Kept so that a test can play the network and raise the client's events itself. A later call
    // replaces the earlier handlers.
    handlers_ = std::move(handlers);
  }
  asio::awaitable<void> ConnectAsync(IpEndPoint coordinator, std::optional<IpEndPoint>,
                                     runtime::CancellationToken cancel) override {
    {
      std::lock_guard lock(mutex_);
      coordinator_ = coordinator;
    }
    // Succeed falls through both checks and returns at once, which the node takes as a
    // registration.
    if (behaviour_ == Connect::Refuse) throw IoError("refused " + std::to_string(number_));
    // Nothing completes `hang_`, so this connect ends only through `cancel`.
    if (behaviour_ == Connect::Hang) co_await hang_.WaitAsync(cancel);
  }
  std::vector<DiscoveredPeer> DiscoveredPeers() const override {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  void RequestDirect(std::uint64_t peer_id) override {
    std::lock_guard lock(mutex_);
    direct_requests_.push_back(peer_id);
  }
  asio::awaitable<void> DisposeAsync() override {
    // Counts calls and has no other effect. It is atomic because the node may dispose on one
    // thread while the test reads on another.
    disposals_.fetch_add(1);
    co_return;
  }

  // Returns a copy so that a handler is called with `mutex_` free. A handler can lead back into
  // RequestDirect or DiscoveredPeers, which lock the same non-recursive mutex.
  Handlers HandlersCopy() const {
    std::lock_guard lock(mutex_);
    return handlers_;
  }
  void SetPeers(std::vector<DiscoveredPeer> peers) {
    std::lock_guard lock(mutex_);
    peers_ = std::move(peers);
  }
  std::vector<std::uint64_t> DirectRequests() const {
    std::lock_guard lock(mutex_);
    return direct_requests_;
  }
  int Disposals() const { return disposals_.load(); }

 private:
  const int number_;
  const Connect behaviour_;
  mutable std::mutex mutex_;
  Handlers handlers_;
  std::optional<IpEndPoint> coordinator_;
  std::vector<DiscoveredPeer> peers_;
  std::vector<std::uint64_t> direct_requests_;
  runtime::OneShot<void> hang_;
  std::atomic<int> disposals_{0};
};

class P2PNodeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every event gets a throwing subscriber first: the recording ones
    // after it must still run.
    node_ = MakeNode(std::make_shared<P2PConnectionOptions>());
  }
  // Disposes the node while the fields its callbacks use are still alive. The error text is
  // dropped on purpose, since some tests have already disposed the node themselves. One test also
  // calls this between its cases.
  void TearDown() override {
    if (node_) testing::RunErrorText(node_->DisposeAsync());
  }

  std::shared_ptr<P2PNode> MakeNode(std::shared_ptr<P2PConnectionOptions> options) {
    options->ShutdownTimeout = 5s;
    P2PNodeEnvironment environment;
    // Puts the back-off waits on virtual time. The session's own timers are a separate field of
    // the environment and keep their default here.
    environment.Timers = &timers_;
    environment.Random = [this] {
      std::lock_guard lock(mutex_);
      // 0.5 is the middle of the jitter range and leaves a wait at its base value, so tests that
      // script no jitter still get exact delays.
      if (random_.empty()) return 0.5;
      const double next = random_.front();
      random_.pop_front();
      return next;
    };
    environment.ClientFactory = [this](std::shared_ptr<P2PConnectionOptions>,
                                       std::shared_ptr<quic::IQuicKeyProvider> keys) {
      std::lock_guard lock(mutex_);
      EXPECT_NE(keys, nullptr);
      // One higher than the index: Client(0) is the client that reports "refused 1".
      const int number = static_cast<int>(clients_.size()) + 1;
      // With no script left a client refuses, so a test that scripts nothing keeps the loop in
      // back-off.
      const Connect behaviour = script_.empty() ? Connect::Refuse : script_.front();
      if (!script_.empty()) script_.pop_front();
      auto client = std::make_shared<FakeClient>(number, behaviour);
      // The fixture shares ownership, so a test can still count disposals after the node has let
      // go of the client.
      clients_.push_back(client);
      return std::shared_ptr<IP2PNodeSignalingClient>(client);
    };
    auto node = P2PNode::Create(std::move(options), std::move(environment));
    node->Connected.Subscribe([] { throw IoError("subscriber fails"); });
    node->Reconnecting.Subscribe([](const std::exception_ptr&) { throw IoError("subscriber fails"); });
    node->TraversalStateChanged.Subscribe([](const P2PTraversalEvent&) { throw IoError("subscriber fails"); });
    node->Connected.Subscribe([this] { Note([&] { ++connected_; }); });
    // The error is turned into text inside the event, so no exception object is kept after the
    // event has returned.
    node->Reconnecting.Subscribe(
        [this](const std::exception_ptr& error) { Note([&] { reconnecting_.push_back(TextOf(error)); }); });
    node->TraversalStateChanged.Subscribe(
        [this](const P2PTraversalEvent& event) { Note([&] { traversal_.push_back(event); }); });
    return node;
  }

  // The resolver hands out `coordinator_` (or what `resolve_` says) and
  // counts its calls.
  P2PNode::Resolver Resolver() {
    return [this](runtime::CancellationToken) -> asio::awaitable<std::optional<IpEndPoint>> {
      std::function<std::optional<IpEndPoint>()> resolve;
      {
        std::lock_guard lock(mutex_);
        ++resolves_;
        changed_.notify_all();
        // Copied so that it runs after the lock is released. It may throw, which is how a failed
        // name lookup is played.
        resolve = resolve_;
      }
      if (resolve) co_return resolve();
      co_return coordinator_;
    };
  }

  // Returns without waiting. The start completes with the first registration, so a test can look
  // at it while it is still pending behind refused attempts.
  test::StartedCoroutine<void> Start(std::optional<IpEndPoint> local = std::nullopt) {
    return test::StartWithFreshErrors(
        node_->StartCoreAsync(Resolver(), quic::PreSharedKeyProvider::FromSharedSecret(kSecret), local, {}));
  }
  // Gives "" for success, the error's text for a failure and "<still waiting>" when the start has
  // not finished within kLimit, so one string comparison covers all three.
  std::string StartErrorText(test::StartedCoroutine<void>& start) {
    if (start.wait_for(kLimit) != std::future_status::ready) return "<still waiting>";
    try {
      start.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Applies a change from a node callback and wakes Until. `change` runs with `mutex_` held, so it
  // must not use helpers that lock it.
  template <typename F>
  void Note(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  // The predicate reads the fields directly. Calling Client() or ClientCount() in it would lock
  // `mutex_` a second time and deadlock.
  template <typename P>
  bool Until(P ready) {
    return WaitFor(mutex_, changed_, ready);
  }
  // Appends to what is left of the script. A step is used up when a client is made, so an attempt
  // that fails earlier leaves the script as it was.
  void Script(std::initializer_list<Connect> steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps);
  }
  void Jitter(std::initializer_list<double> units) {
    std::lock_guard lock(mutex_);
    random_.insert(random_.end(), units);
  }
  // Null when no client with that index has been made yet.
  std::shared_ptr<FakeClient> Client(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < clients_.size() ? clients_[index] : nullptr;
  }
  std::size_t ClientCount() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }
  // Lets the back-off wait number `index` (0-based) pass.
  void PassWait(std::size_t index) {
    ASSERT_TRUE(timers_.WaitForDelays(index + 1));
    timers_.manual.Advance(timers_.Delay(index));
  }
  // Fires the client's end of session and returns once the node has raised
  // `Reconnecting` for it (the error stays alive on this thread until then).
  void Drop(FakeClient& client, std::exception_ptr error) {
    // Read before the event is fired, because the node may raise `Reconnecting` on another thread
    // before the call below returns, and that event would then be missed.
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex_);
      before = reconnecting_.size();
    }
    client.HandlersCopy().Disconnected(error);
    ASSERT_TRUE(Until([&] { return reconnecting_.size() > before; }));
  }

  RecordingTimers timers_;
  // Guards what the node's callbacks and the test both change: the scripts, the clients, the
  // counters and the recorded events.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Connect> script_;
  std::deque<double> random_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::function<std::optional<IpEndPoint>()> resolve_;
  std::optional<IpEndPoint> coordinator_ = IpEndPoint(asio::ip::make_address("192.0.2.1"), 49000);
  int resolves_ = 0;
  int connected_ = 0;
  std::vector<std::string> reconnecting_;
  std::vector<P2PTraversalEvent> traversal_;
  // Declared last and so destroyed first: the node's environment and subscribers refer to the
  // fields above.
  std::shared_ptr<P2PNode> node_;
};

TEST_F(P2PNodeLoopTest, RefusedAttemptsBackOffFromOneSecondDoublingToThirtyWithJitter) {
  Script({Connect::Refuse, Connect::Refuse, Connect::Refuse, Connect::Refuse, Connect::Refuse, Connect::Refuse,
          Connect::Refuse, Connect::Succeed});
  // One unit u per wait scales the base delay by 0.8 + 0.4u. The first is 1 s x 0.8 = 800 ms, the
  // third 4 s x 1.1 = 4400 ms. The sixth base would be 32 s but is capped at 30 s, and jitter
  // applies after the cap, so the last wait is 30 s x 1.1999996, or nearly 36 s.
  Jitter({0.0, 0.5, 0.75, 0.25, 0.5, 0.5, 0.999999});
  const std::vector<nanoseconds> expected = {800ms, 2000ms, 4400ms, 7200ms, 16000ms, 30000ms, 35999988us};
  auto start = Start();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(timers_.WaitForDelays(i + 1));
    // The slack of 1000 ns covers rounding in the floating-point jitter.
    EXPECT_NEAR(static_cast<double>(timers_.Delay(i).count()), static_cast<double>(expected[i].count()), 1000.0);
    // The start waits while the loop backs off.
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
    // The failed client is disposed before the wait starts, not when the next attempt begins.
    EXPECT_EQ(Client(i)->Disposals(), 1);
    timers_.manual.Advance(timers_.Delay(i));
  }
  EXPECT_EQ(StartErrorText(start), "");
  // Waited for rather than read at once, so the test doesn't depend on whether the subscriber runs
  // before or after the start completes.
  ASSERT_TRUE(Until([&] { return connected_ == 1; }));
  std::lock_guard lock(mutex_);
  // Seven refusals and one success: each attempt asks the resolver again instead of reusing the
  // first answer.
  EXPECT_EQ(resolves_, 8);
  EXPECT_EQ(reconnecting_, (std::vector<std::string>{"refused 1", "refused 2", "refused 3", "refused 4", "refused 5",
                                                     "refused 6", "refused 7"}));
  EXPECT_EQ(clients_.size(), 8u);
}

TEST_F(P2PNodeLoopTest, ADroppedSessionIsFollowedByAboutOneSecondAndTheNextFailureByTwo) {
  Script({Connect::Succeed, Connect::Refuse, Connect::Succeed, Connect::Succeed});
  // Units of 0.5 add no jitter, so the delays below can be compared exactly.
  Jitter({0.5, 0.5, 0.5});
  auto start = Start();
  ASSERT_EQ(StartErrorText(start), "");
  auto first = Client(0);
  EXPECT_EQ(node_->CurrentClient(), first);
  EXPECT_EQ(node_->SignalingClient(), nullptr);  // a stand-in has no real client

  Drop(*first, std::make_exception_ptr(IoError("coordinator went away")));
  ASSERT_TRUE(timers_.WaitForDelays(1));
  EXPECT_EQ(timers_.Delay(0), 1s);
  // Between sessions there is no current client, and the old one is gone.
  EXPECT_EQ(node_->CurrentClient(), nullptr);
  // By the time the back-off wait is set, the node has already disposed the client whose session
  // ended.
  EXPECT_EQ(first->Disposals(), 1);
  EXPECT_TRUE(node_->Peers().empty());
  timers_.manual.Advance(1s);
  // The second attempt is refused: the wait doubles.
  ASSERT_TRUE(timers_.WaitForDelays(2));
  EXPECT_EQ(timers_.Delay(1), 2s);
  timers_.manual.Advance(2s);
  ASSERT_TRUE(Until([&] { return connected_ == 2; }));
  // The third client: the first was dropped and the second refused.
  EXPECT_EQ(node_->CurrentClient(), Client(2));

  // A session that ends without an error: `Reconnecting` with none, and
  // the registration put the delay back to 1 s.
  Drop(*Client(2), nullptr);
  ASSERT_TRUE(timers_.WaitForDelays(3));
  EXPECT_EQ(timers_.Delay(2), 1s);
  timers_.manual.Advance(1s);
  ASSERT_TRUE(Until([&] { return connected_ == 3; }));
  std::lock_guard lock(mutex_);
  // A dropped session and a failed attempt both raise `Reconnecting`, here in the order they
  // happened. The start has long completed, so this event is the only report of them.
  EXPECT_EQ(reconnecting_, (std::vector<std::string>{"coordinator went away", "refused 2", "<none>"}));
}

// Each case fails before the client factory is called, waits out one back-off and then registers
// on the second attempt. In the last case the resolver's answer itself is fine, but an IPv4 local
// end point can't be used with an IPv6 coordinator.
TEST_F(P2PNodeLoopTest, AnAttemptThatFailsBeforeConnectingAsksTheResolverAgain) {
  struct Case {
    const char* name;
    std::function<std::optional<IpEndPoint>()> resolve;
    std::optional<IpEndPoint> local;
    const char* error;
  };
  const IpEndPoint v6(asio::ip::make_address("2001:db8::1"), 49000);
  const Case cases[] = {
      {"no end point", [] { return std::optional<IpEndPoint>(); }, std::nullopt, "argument serverEndPoint"},
      {"resolver throws", []() -> std::optional<IpEndPoint> { throw IoError("no such host"); }, std::nullopt,
       "no such host"},
      {"IPv6 coordinator, IPv4 local end point", [v6] { return std::optional<IpEndPoint>(v6); },
       IpEndPoint(asio::ip::address_v4::any(), 0), "socket 10047"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous node before the records are cleared, so that a late event of its can't
    // land in the next case.
    TearDown();
    {
      std::lock_guard lock(mutex_);
      resolves_ = 0;
      reconnecting_.clear();
      clients_.clear();
      resolve_ = c.resolve;
    }
    // The recorded waits pile up over the cases, so each case counts from here. The first case
    // leaves one wait behind, so the second waits for two and reads index 1.
    const std::size_t waits = timers_.Count();
    node_ = MakeNode(std::make_shared<P2PConnectionOptions>());
    auto start = Start(c.local);
    ASSERT_TRUE(timers_.WaitForDelays(waits + 1));
    EXPECT_EQ(ClientCount(), 0u);  // the attempt ended before a client was made
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(reconnecting_, std::vector<std::string>{c.error});
      resolve_ = nullptr;  // the next attempt gets the IPv4 coordinator
    }
    // Queued before the clock moves. With an empty script the second attempt would be refused.
    Script({Connect::Succeed});
    timers_.manual.Advance(timers_.Delay(waits));
    EXPECT_EQ(StartErrorText(start), "");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(resolves_, 2);
  }
}

TEST_F(P2PNodeLoopTest, StartRefusesBadArgumentsASecondCallAndADisposedNode) {
  const auto keys = quic::PreSharedKeyProvider::FromSharedSecret(kSecret);
  const runtime::CancellationToken none;
  try {
    // The arguments are checked before the node marks itself as started, which the successful
    // start further down proves.
    test::RunWithFreshErrors(node_->StartCoreAsync(nullptr, keys, std::nullopt, none), kLimit);
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "resolver");
  }
  try {
    test::RunWithFreshErrors(node_->StartCoreAsync(Resolver(), nullptr, std::nullopt, none), kLimit);
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "keyProvider");
  }
  // The refused calls did not count as a start.
  Script({Connect::Succeed});
  auto start = Start();
  ASSERT_EQ(StartErrorText(start), "");
  // The loop is still running and connected here. The second call is refused and does not replace
  // the first one's resolver or keys.
  EXPECT_EQ(testing::RunErrorText(node_->StartCoreAsync(Resolver(), keys, std::nullopt, none)), "P2P 节点已经启动。");
  test::RunWithFreshErrors(node_->DisposeAsync(), kLimit);
  // The node is now both started and disposed, and the disposal decides which error is reported.
  EXPECT_TRUE(testing::RunThrows<ObjectDisposedError>(node_->StartCoreAsync(Resolver(), keys, std::nullopt, none)));
}

TEST_F(P2PNodeLoopTest, DisposalDuringBackOffEndsTheLoopAndCancelsThePendingStart) {
  // Nothing is scripted, so the first client refuses and the loop goes into its back-off.
  auto start = Start();
  ASSERT_TRUE(timers_.WaitForDelays(1));
  // The clock has not moved, so disposal can finish only by cancelling the wait, not by sitting it
  // out.
  test::RunWithFreshErrors(node_->DisposeAsync(), kLimit);
  EXPECT_EQ(StartErrorText(start), "The operation was canceled.");
  EXPECT_EQ(timers_.manual.PendingDelays(), 0u);
  // Longer than the longest possible wait of 36 s. A loop that was still alive would wake up and
  // resolve a second time.
  timers_.manual.Advance(60s);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(reconnecting_, std::vector<std::string>{"refused 1"});  // none for the disposal
  EXPECT_EQ(resolves_, 1);
  EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(P2PNodeLoopTest, DisposalDuringAConnectAttemptEndsItWithoutReconnecting) {
  Script({Connect::Hang});
  auto start = Start();
  // Shows that the client was made, not that it is already hanging in its connect. Disposal may
  // come just before or during the connect, and the outcome must be the same.
  ASSERT_TRUE(Until([&] { return clients_.size() == 1; }));
  test::RunWithFreshErrors(node_->DisposeAsync(), kLimit);
  EXPECT_EQ(StartErrorText(start), "The operation was canceled.");
  EXPECT_EQ(Client(0)->Disposals(), 1);
  // A cancelled attempt is not treated as a failed one, so no back-off wait is set.
  EXPECT_EQ(timers_.Count(), 0u);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(reconnecting_.empty());
}

TEST_F(P2PNodeLoopTest, ACancelledStartLeavesTheLoopRunning) {
  Script({Connect::Refuse, Connect::Succeed});
  runtime::CancellationSource caller;
  auto start = test::StartWithFreshErrors(node_->StartCoreAsync(
      Resolver(), quic::PreSharedKeyProvider::FromSharedSecret(kSecret), std::nullopt, caller.Token()));
  ASSERT_TRUE(timers_.WaitForDelays(1));
  // The caller's token covers only the wait for the first registration. The loop has its own
  // lifetime, which ends with the node's disposal.
  caller.Cancel();
  EXPECT_EQ(StartErrorText(start), "The operation was canceled.");
  timers_.manual.Advance(timers_.Delay(0));
  ASSERT_TRUE(Until([&] { return connected_ == 1; }));
  // The back-off set before the cancellation ran out as usual, and the next client became the
  // current one.
  EXPECT_EQ(node_->CurrentClient(), Client(1));
}

// One connected stand-in client and its events, into a session that takes
// one link per peer.
class P2PNodeWiringTest : public P2PNodeLoopTest {
 protected:
  // Replaces the base set-up rather than extending it, since the link limit must be in the options
  // before the node is made. It returns with the node registered, so tests can fire events at
  // once.
  void SetUp() override {
    auto options = std::make_shared<P2PConnectionOptions>();
    options->MaxLinksPerPeer = 1;
    node_ = MakeNode(options);
    Script({Connect::Succeed});
    auto start = Start();
    ASSERT_EQ(StartErrorText(start), "");
    client_ = Client(0);
  }
  static std::shared_ptr<testing::MemoryP2PLink> Link(const std::string& id, P2PTransportKind kind) {
    testing::MemoryP2PLink::Options options;
    options.Id = id;
    options.Kind = kind;
    auto pair = testing::MemoryP2PLink::CreatePair(options);
    // Holds the far end, which the caller never sees, so that it is not destroyed while the near
    // end is in use.
    ends_.push_back(pair.second);
    return pair.first;
  }
  std::shared_ptr<FakeClient> client_;
  // Static because Link is static. It is never cleared, so the far ends live until the process
  // exits.
  static inline std::vector<std::shared_ptr<testing::MemoryP2PLink>> ends_;
};

TEST_F(P2PNodeWiringTest, LinksGoToTheSessionAndARefusedOneIsDisposed) {
  constexpr std::uint64_t kPeer = 0x1234;
  // Shared with the subscriber: the session can still raise the event on a
  // pool thread after the count has dropped, or during the node's disposal.
  struct Removed {
    std::mutex mutex;
    std::vector<std::string> ids;
  };
  auto removed = std::make_shared<Removed>();
  node_->Session()->LinkRemoved.Subscribe([removed](std::uint64_t, const std::string& id) {
    std::lock_guard lock(removed->mutex);
    removed->ids.push_back(id);
  });
  const auto handlers = client_->HandlersCopy();
  auto direct = Link("direct-quic", P2PTransportKind::Quic);
  auto extra = Link("extra", P2PTransportKind::Quic);
  handlers.LinkEstablished(kPeer, direct);
  // The handler hands the link over before it returns, so the count can be checked without
  // waiting.
  EXPECT_EQ(node_->Session()->LinkCount(), 1);
  // Over the limit: the session refuses it and the node closes it; the
  // client hears nothing of it.
  handlers.LinkEstablished(kPeer, extra);
  EXPECT_EQ(node_->Session()->LinkCount(), 1);
  // The refused link is closed asynchronously, so its end has to be awaited before its state is
  // checked.
  test::RunWithFreshErrors(extra->Closed().WaitAsync(), kLimit);
  EXPECT_FALSE(extra->IsConnected());
  EXPECT_TRUE(direct->IsConnected());

  // A new generation retires the peer's direct links.
  handlers.PeerGenerationStarted(kPeer);
  // The link is a parameter because a coroutine copies its parameters into its own frame. A
  // captured link would stay in the lambda object, and the coroutine would depend on that object
  // staying alive.
  ASSERT_TRUE(test::RunWithFreshErrors(
      [](std::shared_ptr<testing::MemoryP2PLink> link) -> asio::awaitable<bool> {
        co_await link->Closed().WaitAsync();
        co_return true;
      }(direct),
      kLimit));
  const auto removal_seen = [&] {
    std::lock_guard lock(removed->mutex);
    return !removed->ids.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // The link's closing can be seen before the session has dropped it and raised `LinkRemoved`, so
  // both are polled for until the deadline.
  while ((node_->Session()->LinkCount() != 0 || !removal_seen()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(node_->Session()->LinkCount(), 0);
  std::lock_guard lock(removed->mutex);
  // The refused link is not listed: it never became part of the session, so it was never removed
  // from it.
  EXPECT_EQ(removed->ids, std::vector<std::string>{"direct-quic"});
}

TEST_F(P2PNodeWiringTest, TraversalEventsPeersAndTrafficReachTheCurrentClient) {
  P2PTraversalEvent event;
  event.Kind = P2PTraversalEventKind::AttemptsExhausted;
  event.PeerId = "node-b";
  event.NumericPeerId = 7;
  client_->HandlersCopy().TraversalStateChanged(event);
  {
    std::lock_guard lock(mutex_);
    // The event is passed on within the handler call and unchanged, although an earlier subscriber
    // has thrown.
    EXPECT_EQ(traversal_, std::vector<P2PTraversalEvent>{event});
  }
  DiscoveredPeer peer;
  peer.PeerId = "node-b";
  peer.NumericPeerId = 7;
  client_->SetPeers({peer});
  EXPECT_EQ(node_->Peers(), std::vector<DiscoveredPeer>{peer});

  // Application traffic asks the current client for a direct path; with
  // no client (between sessions) it does nothing.
  node_->Session()->ApplicationTrafficObserved.InvokeDirect(7);
  EXPECT_EQ(client_->DirectRequests(), std::vector<std::uint64_t>{7});
  Drop(*client_, nullptr);
  // Once the back-off is set, the node has given up its client, so the next traffic event finds
  // none.
  ASSERT_TRUE(timers_.WaitForDelays(1));
  node_->Session()->ApplicationTrafficObserved.InvokeDirect(8);
  // The request for peer 8 is dropped, not kept for the next client.
  EXPECT_EQ(client_->DirectRequests(), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(node_->Peers().empty());
}

TEST_F(P2PNodeWiringTest, DisposalClosesTunnelsTheClientAndTheSession) {
  auto device = std::make_shared<testing::MemoryTunDevice>();
  auto router = std::make_shared<P2PIpv4PacketRouter>();
  auto tunnel = node_->CreateTunTunnel(device, router);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_FALSE(device->IsDisposed());  // made, not started
  EXPECT_TRUE(testing::RunThrows<ArgumentError>([](std::shared_ptr<P2PNode> node) -> asio::awaitable<void> {
    node->CreateTunTunnel(nullptr, std::make_shared<P2PIpv4PacketRouter>());
    co_return;
  }(node_)));
  test::RunWithFreshErrors(node_->DisposeAsync(), kLimit);
  // The tunnel was never started, yet disposing the node still disposes the device it was given.
  EXPECT_TRUE(device->IsDisposed());
  EXPECT_GE(client_->Disposals(), 1);
  EXPECT_EQ(node_->CurrentClient(), nullptr);
  const Bytes payload(8, 1);
  EXPECT_TRUE(testing::RunThrows<ObjectDisposedError>(
      node_->Session()->SendAsync(7, payload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Bulk)));
  std::lock_guard lock(mutex_);
  // Closing on request is not a lost session, so no `Reconnecting` is raised.
  EXPECT_TRUE(reconnecting_.empty());
}

// Two real nodes, their signalling clients and the test coordinator on
// loopback: a message over the relay; then the coordinator ends both
// sessions, the resolver now names a second coordinator, and the nodes
// register there and are back in touch.
// A tunnel the node makes runs on the session's timers: the pause before a
// failed device read is tried again is set on them.
TEST(P2PNodeTimersTest, TunnelsRunOnTheSessionsTimers) {
  // Declared before the node, which keeps a pointer to it and so must be gone first.
  test::ManualTimerSource session_timers;
  P2PNodeEnvironment environment;
  environment.SessionTimers = &session_timers;
  auto node = P2PNode::Create(nullptr, environment);
  auto device = std::make_shared<testing::MemoryTunDevice>();
  device->FailReads(1);
  auto tunnel = node->CreateTunTunnel(device, std::make_shared<P2PIpv4PacketRouter>());
  // This clock is never advanced, so a retry set at any moment of the test is due at exactly this
  // tick.
  const std::int64_t retry_due = session_timers.Now() + Clock::ToTicks(P2PTunTimings{}.ReadRetryDelay);
  // Taken before the tunnel starts, so that no delay it sets can slip by uncounted.
  std::uint64_t started = session_timers.DelaysStarted();
  tunnel->Start();
  bool retry_set = false;
  // The session may set other delays on the same timers. Each round waits for one more and then
  // searches all pending deadlines for the retry. A false result from the wait ends the loop and
  // fails the check below.
  while (!retry_set && session_timers.WaitForDelaysStarted(++started)) {
    const std::vector<std::int64_t> deadlines = session_timers.DelayDeadlines();
    retry_set = std::find(deadlines.begin(), deadlines.end(), retry_due) != deadlines.end();
  }
  EXPECT_TRUE(retry_set);
  test::RunWithFreshErrors(node->DisposeAsync(), kLimit);
}

TEST(P2PNodeCoordinatorTest, TwoNodesReachEachOtherAndReconnectToTheNextCoordinator) {
  test::TestCoordinatorOptions coordinator_options;
  coordinator_options.Secret = kSecret;
  coordinator_options.PunchRequestInterval = 0ns;
  auto first = test::TestCoordinator::Start(coordinator_options);
  // Running from the start, so the later move only needs a new `target`.
  auto second = test::TestCoordinator::Start(coordinator_options);

  std::mutex mutex;
  std::condition_variable changed;
  int connected[2] = {0, 0};
  int reconnecting[2] = {0, 0};
  IpEndPoint target = first->EndPoint();
  std::shared_ptr<P2PNode> nodes[2];
  const char* const names[2] = {"node-a", "node-b"};
  for (int i = 0; i < 2; ++i) {
    auto options = std::make_shared<P2PConnectionOptions>();
    options->SessionId = "node-group";
    options->PeerId = names[i];
    options->ShutdownTimeout = 2s;
    options->TcpPunchTimeout = 500ms;
    nodes[i] = P2PNode::Create(options);
    // `i` is captured by value because the handler outlives the loop. The other captures are
    // locals declared before `nodes`, so they outlive the nodes.
    nodes[i]->Connected.Subscribe([&, i] {
      std::lock_guard lock(mutex);
      ++connected[i];
      changed.notify_all();
    });
    nodes[i]->Reconnecting.Subscribe([&, i](const std::exception_ptr&) {
      std::lock_guard lock(mutex);
      ++reconnecting[i];
    });
  }
  auto resolver = [&](runtime::CancellationToken) -> asio::awaitable<std::optional<IpEndPoint>> {
    // Nothing is awaited while the lock is held, so it is released on the thread that took it. The
    // answer is read afresh for each attempt.
    std::lock_guard lock(mutex);
    co_return target;
  };
  // One after the other: each start returns once its node is registered, so the first is already a
  // member when the second joins.
  for (auto& node : nodes) {
    test::RunWithFreshErrors(
        node->StartCoreAsync(resolver, quic::PreSharedKeyProvider::FromSharedSecret(kSecret), std::nullopt, {}),
        kLimit);
    ASSERT_NE(node->SignalingClient(), nullptr);
    EXPECT_TRUE(node->SignalingClient()->IsConnected());
  }
  auto exchange = [&](const char* text) {
    SCOPED_TRACE(text);
    // Both see the other's relay links, then a frame crosses.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // Links and peer lists arrive asynchronously after registration, so they are polled for. If
    // the deadline passes, the assertion below reports it.
    while ((nodes[0]->Session()->LinkCount() < 2 || nodes[1]->Session()->LinkCount() < 2 ||
            nodes[0]->Peers().size() != 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(nodes[0]->Peers().size(), 1u);
    EXPECT_EQ(nodes[0]->Peers()[0].PeerId, "node-b");
    // Asked for in each exchange rather than remembered from the first coordinator.
    const std::uint64_t b = nodes[1]->Session()->LocalPeerId();
    const Bytes payload(text, text + std::strlen(text));
    test::RunWithFreshErrors(
        nodes[0]->Session()->SendAsync(b, payload, P2PDeliveryMode::Reliable, P2PTrafficClass::Interactive), kLimit);
    P2PMessage message = test::RunWithFreshErrors(nodes[1]->Session()->InboundMessages().ReadAsync(), kLimit);
    const ByteSpan got = message.Payload();
    // The payload is a view into the message, so it is copied into a string before the message is
    // disposed.
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    message.Dispose();
  };
  exchange("through the first coordinator");

  {
    std::lock_guard lock(mutex);
    target = second->EndPoint();
  }
  // Dropped only after `target` was changed. In the other order a node could ask the resolver too
  // early and register with the first coordinator again.
  for (const char* name : names) EXPECT_TRUE(first->DropMember("node-group", name));
  {
    std::unique_lock lock(mutex);
    // One registration with each coordinator makes two. The back-off runs in real time here but is
    // only about a second, well within kLimit.
    ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return connected[0] == 2 && connected[1] == 2; }));
    EXPECT_EQ(reconnecting[0], 1);
    EXPECT_EQ(reconnecting[1], 1);
  }
  EXPECT_EQ(second->Members().size(), 2u);
  exchange("through the second coordinator");
  // The nodes go first. Stopping the coordinators under live nodes would look like lost sessions
  // and set off more reconnects.
  for (auto& node : nodes) test::RunWithFreshErrors(node->DisposeAsync(), kLimit);
  first->Dispose();
  second->Dispose();
}

}  // namespace
}  // namespace morvane::p2p
