#include "client/service/vpn_client_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "client/config/client_network_policy.h"
#include "client/config/client_runtime_info.h"
#include "client/config/client_runtime_state_store.h"
#include "client/config/secure_file.h"
#include "common/errors.h"
#include "p2p/session/p2p_multipath_session.h"
#include "quic/security/pre_shared_key_provider.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/memory_tun_device.h"
#include "testing/temp_directory.h"
#include "testing/test_executor.h"

namespace morvane::client::vpn_client_worker_test {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

// What the stand-ins saw, in order, from any thread.
class Journal {
 public:
  // Entries stand in the order in which callers got the lock; that order is what the sequence
  // checks compare.
  void Add(std::string entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so a caller can walk the entries without the lock while the worker goes on
  // adding.
  std::vector<std::string> Entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  std::vector<std::string> Matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& entry : Entries()) {
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Packets go through an in-memory device, so a real tunnel can run on top, while the address, peer
// and route calls that would change the host are written to the journal instead.
class FakeDevice final : public IClientTunDevice {
 public:
  explicit FakeDevice(Journal& journal) : journal_(journal) {}
  std::string Name() const override { return "fake0"; }
  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    return memory_.ReadAsync(buffer, std::move(token));
  }
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override {
    return memory_.WriteAsync(packet, std::move(token));
  }
  asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address> address, int prefix,
                                         runtime::CancellationToken) override {
    journal_.Add("reconfigure " + address->to_string() + "/" + std::to_string(prefix));
    co_return;
  }
  // The failure is thrown before anything is recorded, so a failed call leaves no "peers" entry.
  // With no addresses the entry is the bare word "peers".
  asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                      runtime::CancellationToken) override {
    if (fail_sync.load()) throw IoError("sync failed");
    std::string entry = "peers";
    for (const auto& a : addresses) entry += " " + a.to_string();
    journal_.Add(entry);
    co_return;
  }
  asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                     runtime::CancellationToken) override {
    std::string entry = "routes";
    for (const auto& c : cidrs) entry += " " + c;
    journal_.Add(entry);
    co_return;
  }
  // May be called more than once: the counter's old value is 0 on the first call alone, so the
  // journal holds one "release device" however many owners dispose of it.
  asio::awaitable<void> DisposeAsync() override {
    if (disposals_.fetch_add(1) == 0) journal_.Add("release device");
    co_await memory_.DisposeAsync();
  }
  // Atomic because a test switches it on after set-up, once the device exists, to make the next
  // tick fail.
  std::atomic<bool> fail_sync{false};

 private:
  Journal& journal_;
  p2p::testing::MemoryTunDevice memory_;
  std::atomic<int> disposals_{0};
};

// Stands in for the port mapping: it opens nothing, records what is asked of it and lets a test
// play the router by calling the stored handler.
class FakeLease final : public IVpnWorkerLease {
 public:
  explicit FakeLease(Journal& journal) : journal_(journal) {}
  void SubscribeMappingChanged(MappingHandler handler) override {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
  }
  void StartRenewal(runtime::CancellationToken) override { journal_.Add("renewal"); }
  void RequestRebuild(std::string_view reason) override { journal_.Add("rebuild " + std::string(reason)); }
  // Samples the key's state at the moment of release. The node samples it too, so "release node
  // (key live)" followed by "release lease (key zeroed)" shows that the key was wiped between the
  // two. Without a probe the key counts as live.
  asio::awaitable<void> DisposeAsync() override {
    journal_.Add(std::string("release lease") + (key_disposed && key_disposed() ? " (key zeroed)" : " (key live)"));
    co_return;
  }
  // Hands out a copy, so the test runs the handler after the lock is gone and a callback into this
  // lease cannot deadlock.
  MappingHandler Handler() {
    std::lock_guard guard(mutex_);
    return handler_;
  }
  // Set by the harness after construction, because the lease is made before the node whose key it
  // asks about.
  std::function<bool()> key_disposed;

 private:
  Journal& journal_;
  std::mutex mutex_;
  MappingHandler handler_;
};

// What the nodes answer. It belongs to the harness and not to a node, so a change made while one
// generation runs also holds for the next. The single values are atomic and the peer list has its
// mutex, as tests change them while the worker may read.
struct NodeScript {
  std::atomic<bool> fail_start{false};
  std::atomic<bool> resolve_on_start{false};
  // Held as the 32-bit number that the coordinator state carries. 0 stands for no address
  // assigned, which set-up must refuse.
  std::atomic<std::uint32_t> virtual_address{Ipv4Address(10, 8, 0, 2).Value()};
  std::atomic<std::int32_t> prefix{24};
  std::mutex mutex;
  std::vector<p2p::DiscoveredPeer> peers;
};

// The coordinator side is scripted, but the session and tunnel it creates are real ones, so the
// worker's set-up and release run against objects with real disposal rules.
class FakeNode final : public IVpnWorkerNode {
 public:
  // Keeps the pointer it is given and not a copy of the options, so tests see through options_
  // what the worker writes later, such as the advertised end point.
  FakeNode(Journal& journal, NodeScript& script, std::shared_ptr<p2p::P2PConnectionOptions> options,
           asio::any_io_executor executor)
      : options_(std::move(options)), journal_(journal), script_(script), executor_(std::move(executor)) {}

  // The worker's callbacks are kept in a public field, and a test raises node events by calling
  // them directly.
  void Subscribe(Handlers handlers) override { handlers_ = std::move(handlers); }
  // The "start" entry is written before the scripted failure, so a refused start still shows in
  // the journal. The key provider is narrowed to the pre-shared kind because KeyZeroed() needs its
  // CreateHandshake; another kind leaves the pointer null.
  asio::awaitable<void> StartCoreAsync(p2p::P2PNode::Resolver resolver,
                                       std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                       std::optional<p2p::IpEndPoint> local_end_point,
                                       runtime::CancellationToken token) override {
    key_provider_ = std::dynamic_pointer_cast<quic::PreSharedKeyProvider>(key_provider);
    journal_.Add("start " + p2p::FormatEndPoint(local_end_point));
    if (script_.resolve_on_start.load()) {
      // Two calls in a row show whether the resolver moves on to the next address or repeats the
      // first.
      const auto first = co_await resolver(token);
      const auto second = co_await resolver(token);
      journal_.Add("resolved " + p2p::FormatEndPoint(first) + " " + p2p::FormatEndPoint(second));
    }
    if (script_.fail_start.load()) throw IoError("coordinator refused");
  }
  std::shared_ptr<p2p::P2PTunMultipathTunnel> CreateTunTunnel(
      std::shared_ptr<p2p::IP2PTunDevice> device, std::shared_ptr<const p2p::IP2PPacketRouter> router) override {
    // The session keeps real time: virtual time belongs to the worker's tick.
    session_ = p2p::P2PMultipathSession::Create(options_, runtime::TimerSource::System(), executor_);
    // Both objects are kept in members because DisposeAsync() has to end them; the worker gets a
    // shared pointer to the tunnel alone.
    tunnel_ = p2p::P2PTunMultipathTunnel::Create(std::move(device), session_, std::move(router),
                                                 runtime::TimerSource::System(), {}, executor_);
    journal_.Add("tunnel");
    return tunnel_;
  }
  std::vector<p2p::DiscoveredPeer> Peers() const override {
    std::lock_guard guard(script_.mutex);
    return script_.peers;
  }
  // Built from the script on each call, so an address or prefix changed by a test is what the
  // worker sees at its next check.
  CoordinatorState Coordinator() const override {
    CoordinatorState state;
    state.HasClient = true;
    state.Connected = true;
    state.VirtualAddress = script_.virtual_address.load();
    state.VirtualPrefixLength = script_.prefix.load();
    return state;
  }
  bool RequestReconnect(std::string reason) override {
    journal_.Add("reconnect " + reason);
    return true;
  }
  std::int32_t LinkCount() const override { return 3; }
  // The tunnel goes first because it runs over the session. Both are null when the generation
  // failed before CreateTunTunnel(), as in the "node start" case. The key is sampled last, so the
  // entry tells its state at the end of the node's release; a node that was not started reports it
  // as live.
  asio::awaitable<void> DisposeAsync() override {
    if (tunnel_) co_await tunnel_->DisposeAsync();
    if (session_) co_await session_->DisposeAsync();
    const bool zeroed = key_provider_ != nullptr && KeyZeroed();
    journal_.Add(std::string("release node") + (zeroed ? " (key zeroed)" : " (key live)"));
  }
  // Asks for a handshake and throws the result away: a provider that has been disposed answers
  // with ObjectDisposedError, and that is the sign that the key is gone. Needs key_provider_, so
  // StartCoreAsync() must have run.
  bool KeyZeroed() const {
    try {
      key_provider_->CreateHandshake(false);
      return false;
    } catch (const ObjectDisposedError&) {
      return true;
    }
  }

  Handlers handlers_;
  std::shared_ptr<quic::PreSharedKeyProvider> key_provider_;
  std::shared_ptr<p2p::P2PConnectionOptions> options_;

 private:
  Journal& journal_;
  NodeScript& script_;
  std::shared_ptr<p2p::P2PMultipathSession> session_;
  std::shared_ptr<p2p::P2PTunMultipathTunnel> tunnel_;
  asio::any_io_executor executor_;
};

// Records what the worker tells the agent. Tests of one generation pass it in themselves, while a
// whole run gets it from the environment's create_agent.
class RecordingAgent final : public ManagementAgentLink {
 public:
  explicit RecordingAgent(Journal& journal) : journal_(journal) {}
  // Ends at once, so it arms no delay and the delay counts in the tests come from the worker
  // alone.
  asio::awaitable<void> RunAsync(runtime::CancellationToken) override {
    journal_.Add("agent run");
    co_return;
  }
  void MarkPolicyApplied(std::int64_t revision) override { journal_.Add("applied " + std::to_string(revision)); }
  void SetApplyError(std::string error) override { journal_.Add("apply error " + error); }
  void Report(const p2p::P2PTraversalEvent& e) override { journal_.Add("report " + e.PeerId); }
  asio::awaitable<void> DisposeAsync() override {
    journal_.Add("agent disposed");
    co_return;
  }

 private:
  Journal& journal_;
};

// The least that passes validation. The server is a literal address, so no host name has to be
// watched and one armed delay means the tick is waiting. With UPnP off no lease is made; tests
// about leases turn it on. Revision 3 is what "applied 3" refers to.
ClientConfig BaseConfig() {
  ClientConfig config;
  config.Server = "198.51.100.1";
  config.Group = "g";
  config.SharedSecret = "0123456789abcdef";
  config.EnableUpnp = false;
  config.ManagementUrl = "https://manage.example";
  config.NetworkPolicyRevision = 3;
  return config;
}

// The numeric id is what the router returns for a packet; the text id shows up in logs. A default
// Ipv4Address() makes a peer without a virtual address.
p2p::DiscoveredPeer Peer(std::string id, std::uint64_t numeric, Ipv4Address address) {
  p2p::DiscoveredPeer peer;
  peer.PeerId = std::move(id);
  peer.NumericPeerId = numeric;
  peer.VirtualAddress = address;
  return peer;
}

// An empty destination means the same network as the subnet, which the subnet route and hot update
// tests rely on.
ClientSubnetRoute Route(std::string subnet, std::string gateway, std::string destination = "", bool enabled = true) {
  ClientSubnetRoute route;
  route.Enabled = enabled;
  route.Subnet = std::move(subnet);
  route.GatewayVirtualIp = std::move(gateway);
  route.DestinationSubnet = std::move(destination);
  return route;
}

class Harness {
 public:
  Harness() {
    // The paths all lie in a temporary directory of this harness, so status and identity files of
    // one test cannot reach another.
    paths_.executable_directory = tmp_.Path();
    paths_.data_directory = tmp_ / "data";
    paths_.legacy_directory = tmp_ / "legacy";
  }
  // A run still going sees the stop and unwinds before the stand-ins go.
  ~Harness() {
    stop_.Cancel();
    executor_.RunUntilIdle();
  }

  // Returned by value so that a test can replace single hooks before it creates the worker. The
  // hooks read the flags when called, not when built.
  VpnClientWorker::Environment Environment() {
    VpnClientWorker::Environment env;
    env.paths = paths_;
    env.timers = &timers_;
    // Off by default, so ticks and failures leave no file behind; the tests about the status file
    // turn it on.
    env.write_status = false;
    env.executor = executor_.Executor();
    env.log = [this](std::string_view line) { journal_.Add("log " + std::string(line)); };
    // Plays the config file: each load takes a fresh copy under the lock, so an edit between two
    // loads looks like a file changed on disk. A set error wins over the config, like a file that
    // no longer validates.
    env.load_config = [this] {
      std::lock_guard guard(config_mutex_);
      if (config_error_) throw ValidationError(*config_error_);
      return config_;
    };
    env.identity = [] { return std::string("node-self"); };
    env.resolve_local_address = [this](const p2p::IpEndPoint&) {
      if (fail_local_address_) throw SocketError(10051, "unreachable");
      return make_address("192.168.1.10");
    };
    env.find_port = [this](const asio::ip::address&) -> std::uint16_t {
      if (fail_port_) throw IoError("无法找到可同时用于 UDP 和 TCP 的本地端口。");
      return 40000;
    };
    // Records the call, then keeps the lease so that tests can reach its handler.
    env.create_lease = [this](asio::ip::address address, int port, std::int32_t seconds) {
      journal_.Add("lease " + address.to_string() + ":" + std::to_string(port) + " " + std::to_string(seconds));
      lease_ = std::make_shared<FakeLease>(journal_);
      // Evaluated at release and not here, since the lease comes before the node. If the node was
      // not created by then, the null check makes the key count as live.
      lease_->key_disposed = [this] { return node_ && node_->KeyZeroed(); };
      return lease_;
    };
    env.create_node = [this](std::shared_ptr<p2p::P2PConnectionOptions> options) {
      journal_.Add("node");
      node_ = std::make_shared<FakeNode>(journal_, script_, options, executor_.Executor());
      return node_;
    };
    // The attempt is recorded before the scripted failure, and device_ is set just on success, so
    // a failed creation leaves nothing to release.
    env.create_device = [this](const ClientConfig& config, const policy::NetworkPolicy&, asio::ip::address_v4 address,
                               int prefix,
                               runtime::CancellationToken) -> asio::awaitable<std::shared_ptr<IClientTunDevice>> {
      journal_.Add("device " + config.NetworkMode.value_or("") + " " + address.to_string() + "/" +
                   std::to_string(prefix));
      if (fail_device_) throw IoError("no adapter");
      device_ = std::make_shared<FakeDevice>(journal_);
      co_return device_;
    };
    // This entry leaves out the gateway mode. The test of the gateway's removal needs the mode and
    // puts its own hook here.
    env.apply_gateway = [this](ClientConfig, asio::ip::address address, int prefix, std::string name,
                               runtime::CancellationToken) -> asio::awaitable<void> {
      journal_.Add("gateway " + address.to_string() + "/" + std::to_string(prefix) + " " + name);
      co_return;
    };
    env.create_agent = [this](const ClientConfig&, const std::string&) {
      return std::make_shared<RecordingAgent>(journal_);
    };
    return env;
  }

  using Run = test::TestExecutor::Started<std::string>;
  // Starts one generation on the executor.
  Run StartGeneration() {
    // Held in the harness so that the worker outlives the coroutine running on it.
    worker_ = VpnClientWorker::Create(Environment());
    return Spawn(worker_->RunGenerationAsync(std::make_shared<RecordingAgent>(journal_), stop_.Token()));
  }
  // Runs the outer loop with its retries and its own agent, where StartGeneration() covers one
  // set-up and release. After a stop this ends with "ok", while a stopped generation ends with the
  // cancellation's text.
  Run StartRun() {
    worker_ = VpnClientWorker::Create(Environment());
    return Spawn(worker_->RunAsync(stop_.Token()));
  }
  // Starts `task` on the executor; its outcome is text ("ok" or the error's
  // message).
  Run Spawn(asio::awaitable<void> task) { return executor_.Start(Outcome(std::move(task))); }
  // Turning the exception into text lets a test compare the way a task ended with one string and
  // keeps errors from escaping into the executor. The task is taken by value so that it lives in
  // this coroutine's frame while awaited.
  static asio::awaitable<std::string> Outcome(asio::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      co_return e.what();
    } catch (...) {
      co_return "unknown error";
    }
    co_return "ok";
  }
  // Runs the executor until the run has ended; its outcome.
  static std::string Outcome(Run& done) { return done.Get(20s); }
  // Runs the worker until idle; whether the run has ended.
  bool Ended(const Run& done) {
    executor_.RunUntilIdle();
    return done.Done();
  }
  // Runs the worker until idle; whether `count` delays have started.
  bool DelaysReached(std::uint64_t count) {
    executor_.RunUntilIdle();
    // The counter is cumulative and does not fall when a delay ends, so later waits in a test must
    // ask for a higher count. After a plain set-up a count of 1 means that the tick is waiting.
    return timers_.DelaysStarted() >= count;
  }
  // Moves virtual time, running what each deadline on the way wakes.
  void Advance(std::chrono::nanoseconds step) { executor_.Advance(timers_, step); }
  // Moves virtual time by whole ticks, each one handled before the next.
  void Ticks(int count) {
    for (int i = 0; i < count; ++i) {
      // A tick that was handled arms the next wait, so the count must grow by at least one per
      // step. A tick that ends the generation need not do so, which is why tests take that last
      // step with Advance(). The assertion leaves this helper, not the calling test.
      const auto started = timers_.DelaysStarted();
      Advance(VpnClientWorker::kTickPeriod);
      ASSERT_GE(timers_.DelaysStarted(), started + 1);
    }
  }
  // The prefix covers device, node and lease, so the result is the release order. The gateway's
  // removal is journaled as "gateway" and does not show here.
  std::vector<std::string> Released() const { return journal_.Matching("release"); }
  // Replaces the whole list; a peer left out has gone as far as the next tick is concerned.
  void SetPeers(std::vector<p2p::DiscoveredPeer> peers) {
    std::lock_guard guard(script_.mutex);
    script_.peers = std::move(peers);
  }
  // Holds the lock that load_config takes, so the worker loads the config from before or after the
  // edit and not a half-made one.
  void EditConfig(const std::function<void(ClientConfig&)>& edit) {
    std::lock_guard guard(config_mutex_);
    edit(config_);
  }

  // First, so that it goes last: what the worker leaves queued on it is
  // dropped after the stand-ins and the clock are gone.
  test::TestExecutor executor_;
  test::TempDirectory tmp_;
  ClientPaths paths_;
  test::ManualTimerSource timers_;
  runtime::CancellationSource stop_;
  Journal journal_;
  NodeScript script_;
  // Guards config_ and config_error_ once a run is going.
  std::mutex config_mutex_;
  ClientConfig config_ = BaseConfig();
  std::optional<std::string> config_error_;
  bool fail_local_address_ = false;
  bool fail_port_ = false;
  bool fail_device_ = false;
  std::shared_ptr<VpnClientWorker> worker_;
  // These three are null until set-up reaches their step, so a test waits with DelaysReached()
  // before using them. A later generation replaces them, and they then refer to the newest one.
  std::shared_ptr<FakeNode> node_;
  std::shared_ptr<FakeLease> lease_;
  std::shared_ptr<FakeDevice> device_;
};

// A failure at each step of the set-up releases what was made, in order,
// and nothing else.
TEST(WorkerTest, AFailureAtEachStepReleasesWhatWasMade) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    const char* error;
    // Empty for a step that fails before anything was made.
    std::vector<std::string> released;
  };
  // The two key states are part of the expectation: the key must outlast the node and be wiped
  // before the lease goes.
  const std::vector<std::string> node_and_lease = {"release node (key live)", "release lease (key zeroed)"};
  const std::vector<std::string> all = {"release device", "release node (key live)", "release lease (key zeroed)"};
  // The cases follow the set-up. The first five fail before the lease is taken and release
  // nothing; the other five fail after the node exists. Prefixes 7 and 31 lie just outside the
  // accepted range of 8 to 30. In "device" the creation itself fails, so no device is on the list.
  const Case cases[] = {
      {"configuration", [](Harness& t) { t.config_error_ = "客户端配置无效。"; }, "客户端配置无效。", {}},
      {"server text", [](Harness& t) { t.config_.Server = "h:0"; }, "服务器端口必须介于 1 到 65535。", {}},
      {"empty brackets", [](Harness& t) { t.config_.Server = "[]"; }, "IPv6 服务器地址格式无效。", {}},
      {"local address", [](Harness& t) { t.fail_local_address_ = true; }, "unreachable", {}},
      {"port", [](Harness& t) { t.fail_port_ = true; }, "无法找到可同时用于 UDP 和 TCP 的本地端口。", {}},
      {"node start", [](Harness& t) { t.script_.fail_start = true; }, "coordinator refused", node_and_lease},
      {"no virtual address", [](Harness& t) { t.script_.virtual_address = 0; }, "服务端没有分配虚拟 IP。",
       node_and_lease},
      {"prefix 7", [](Harness& t) { t.script_.prefix = 7; }, "服务端没有返回有效地址前缀。", node_and_lease},
      {"prefix 31", [](Harness& t) { t.script_.prefix = 31; }, "服务端没有返回有效地址前缀。", node_and_lease},
      {"device", [](Harness& t) { t.fail_device_ = true; }, "no adapter", node_and_lease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    // Without UPnP there would be no lease, and its place in the release order would go unchecked.
    t.config_.EnableUpnp = true;
    c.arrange(t);
    auto done = t.StartGeneration();
    EXPECT_EQ(Harness::Outcome(done), c.error);
    EXPECT_EQ(t.Released(), c.released);
    // The space keeps the search on the creation entry. A lease must have been made in exactly
    // those cases that release something.
    const bool made_lease = !t.journal_.Matching("lease ").empty();
    EXPECT_EQ(made_lease, !c.released.empty());
  }
  // A failing tick step releases everything.
  Harness t;
  t.config_.EnableUpnp = true;
  auto done = t.StartGeneration();
  ASSERT_TRUE(t.DelaysReached(1));  // the tick waits
  // Can be set now and not earlier, because the device is created during set-up. The next tick
  // synchronizes the peers and meets the failure.
  t.device_->fail_sync = true;
  t.Advance(VpnClientWorker::kTickPeriod);
  EXPECT_EQ(Harness::Outcome(done), "sync failed");
  EXPECT_EQ(t.Released(), all);
}

// Prefix 8 and 30 are accepted; the start line and the set-up's order.
TEST(WorkerTest, SetUpInOrderAndTheStartLine) {
  // The two ends of the accepted range.
  for (int prefix : {8, 30}) {
    SCOPED_TRACE(prefix);
    Harness t;
    t.script_.prefix = prefix;
    t.config_.EnableUpnp = true;
    t.config_.UpnpLeaseSeconds = 600;
    auto done = t.StartGeneration();
    ASSERT_TRUE(t.DelaysReached(1));
    const std::string cidr = "10.8.0.2/" + std::to_string(prefix);
    // Compared with the whole journal, so an extra or repeated call fails as well as a missing
    // one. The lease comes first, the device needs the address that the started node reports, and
    // the policy counts as applied once the tunnel stands. The server text names no port, so 49000
    // is the default.
    const std::vector<std::string> expected = {
        "lease 192.168.1.10:40000 600",
        "node",
        "start 192.168.1.10:40000",
        "renewal",
        "device tun " + cidr,
        "gateway " + cidr + " fake0",
        "tunnel",
        "applied 3",
        "log 客户端 ID=node-self，服务器=198.51.100.1:49000，本地候选=192.168.1.10:40000，虚拟地址=" + cidr +
            "，UPnP=已启用。",
    };
    EXPECT_EQ(t.journal_.Entries(), expected);
    t.stop_.Cancel();
    EXPECT_EQ(Harness::Outcome(done), "The operation was canceled.");
    EXPECT_EQ(t.Released(),
              (std::vector<std::string>{"release device", "release node (key live)", "release lease (key zeroed)"}));
  }
}

// A generation that applied gateway settings in a mode that exposes
// something ("nat", "route") removes them on its release by applying "local"
// mode, right after the device and before the node, under a limit of its own:
// a failing removal is kept as the release's error, a hanging one ends at the
// limit (the stop's signal has fired by then), and everything after it still
// goes, in order. "local" needs no removal; "proxy" applied none.
TEST(WorkerTest, TheReleaseRemovesTheGatewaysNatAfterTheDevice) {
  enum class Removal { kSucceeds, kFails, kHangs };
  // A stop makes the generation end with the cancellation; a topology change ends it without an
  // error, so an error from the release can show.
  enum class End { kStop, kTopologyChange };
  struct Case {
    const char* name;
    const char* network_mode;
    const char* gateway_mode;
    Removal removal;
    End end;
    const char* outcome;
    std::vector<std::string> steps;  // gateway calls and releases, in order
  };
  const std::string cidr = " 10.8.0.2/24 fake0";
  const std::vector<std::string> after = {"release node (key live)", "release lease (key zeroed)"};
  // Adds the common tail to a case's own steps: the node and the lease go last, whatever happened
  // to the gateway.
  const auto steps = [&](std::vector<std::string> first) {
    first.insert(first.end(), after.begin(), after.end());
    return first;
  };
  // For "nat" this gives: gateway nat, release device, gateway local, release node, release lease.
  const auto removed = [&](const std::string& mode) {
    return steps({"gateway " + mode + cidr, "release device", "gateway local" + cidr});
  };
  // The failing removal is paired with a topology change, whose own outcome would be "ok", so "nft
  // failed" can come from the removal alone. The hanging one is paired with a stop, where the
  // token of the run has already fired, and shows that the removal waits under a limit of its own.
  const Case cases[] = {
      {"nat, stopped", "tun", "nat", Removal::kSucceeds, End::kStop, "The operation was canceled.", removed("nat")},
      {"route, ended cleanly", "tun", "route", Removal::kSucceeds, End::kTopologyChange, "ok", removed("route")},
      {"nat, the removal fails", "tun", "nat", Removal::kFails, End::kTopologyChange, "nft failed", removed("nat")},
      {"nat, the removal hangs", "tun", "nat", Removal::kHangs, End::kStop, "The operation was canceled.",
       removed("nat")},
      {"local", "tun", "local", Removal::kSucceeds, End::kStop, "The operation was canceled.",
       steps({"gateway local" + cidr, "release device"})},
      {"proxy", "proxy", "nat", Removal::kSucceeds, End::kStop, "The operation was canceled.",
       steps({"release device"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.config_.EnableUpnp = true;
    t.config_.NetworkMode = c.network_mode;
    t.config_.GatewayMode = c.gateway_mode;
    std::atomic<bool> removing{false};
    std::atomic<std::uint64_t> delays_before_hang{0};
    auto env = t.Environment();
    env.apply_gateway = [&t, &c, &removing, &delays_before_hang](
                            ClientConfig config, asio::ip::address address, int prefix, std::string name,
                            runtime::CancellationToken token) -> asio::awaitable<void> {
      const std::string mode = config.GatewayMode.value_or("");
      std::string entry = "gateway ";
      entry.append(mode).append(" ").append(address.to_string()).append("/").append(std::to_string(prefix));
      t.journal_.Add(entry.append(" ").append(name));
      // The set-up's call in "local" mode is no removal.
      if (mode != "local" || std::string(c.gateway_mode) == "local") co_return;
      // From here on the call is a removal: "local" mode in a case that was set up with another
      // one.
      if (c.removal == Removal::kFails) throw IoError("nft failed");
      if (c.removal == Removal::kHangs) {
        // Read before the delay below is armed, so the test can wait for exactly one more than
        // this. The flag is set after it, so a test that sees the flag finds the count filled in.
        delays_before_hang = t.timers_.DelaysStarted();
        removing = true;
        // An hour is far beyond the removal limit, so what ends this wait in the test is the
        // token.
        co_await t.timers_.DelayAsync(std::chrono::hours(1), token);
      }
    };
    t.worker_ = VpnClientWorker::Create(env);
    auto done = t.Spawn(t.worker_->RunGenerationAsync(std::make_shared<RecordingAgent>(t.journal_), t.stop_.Token()));
    ASSERT_TRUE(t.DelaysReached(1));
    if (c.end == End::kStop) {
      t.stop_.Cancel();
    } else {
      // The first tick already checks the config, so the edit is made after it and is found a full
      // check interval later. The ticks before that check must re-arm; the one that finds the
      // change ends the generation and is taken with Advance().
      t.Ticks(1);
      t.EditConfig(
          [](ClientConfig& config) { config.RemoteSubnetRoutes.push_back(Route("192.168.60.0/24", "10.8.0.5")); });
      t.Ticks(VpnClientWorker::kPolicyCheckEvery - 1);
      t.Advance(VpnClientWorker::kTickPeriod);
    }
    // One second before the limit the run must still be going with the node in place; the last
    // second lets it end. This shows both that the limit holds and that the node waits for the
    // removal.
    if (c.removal == Removal::kHangs) {
      t.executor_.RunUntilIdle();
      ASSERT_TRUE(removing.load());
      ASSERT_TRUE(t.DelaysReached(delays_before_hang.load() + 1));
      t.Advance(VpnClientWorker::kGatewayRemovalLimit - 1s);
      EXPECT_FALSE(t.Ended(done)) << "the removal ended before its limit";
      EXPECT_TRUE(t.journal_.Matching("release node").empty());
      t.Advance(1s);
    }
    EXPECT_EQ(Harness::Outcome(done), c.outcome);
    // Gateway calls and releases are picked out together, since the point is how they interleave.
    std::vector<std::string> seen;
    for (auto& entry : t.journal_.Entries()) {
      if (entry.rfind("gateway ", 0) == 0 || entry.rfind("release", 0) == 0) seen.push_back(entry);
    }
    EXPECT_EQ(seen, c.steps);
  }
}

TEST(WorkerTest, OptionsTable) {
  struct Case {
    const char* traversal;
    const char* platform;
    bool eager;
    std::string expected_platform;
  };
  // The mode is compared by exact case, so "Eager" does not turn eager traversal on. A platform
  // that is empty or just spaces falls back to the one detected at run time; other text is passed
  // on as it stands.
  const Case cases[] = {{"eager", "", true, std::string(ClientRuntimeInfo::Platform())},
                        {"Eager", " ", false, std::string(ClientRuntimeInfo::Platform())},
                        {"on-demand", "win-arm64", false, "win-arm64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traversal);
    Harness t;
    t.config_.TraversalMode = c.traversal;
    t.config_.Platform = c.platform;
    // Numbers that differ from each other, so that a value copied to the wrong option would show;
    // 7 comes out below as a duration of 7 minutes.
    t.config_.DirectIdleMinutes = 7;
    t.config_.UdpPortFanout = 5;
    t.config_.TcpPortFanout = 6;
    auto done = t.StartGeneration();
    ASSERT_TRUE(t.DelaysReached(1));
    // The options that the worker handed to the node factory.
    const auto& o = *t.node_->options_;
    EXPECT_EQ(o.SessionId, "g");
    EXPECT_EQ(o.PeerId, "node-self");
    EXPECT_EQ(o.ClientVersion, "1.2.28");
    EXPECT_EQ(o.ClientPlatform, c.expected_platform);
    EXPECT_EQ(o.EagerTraversal, c.eager);
    EXPECT_EQ(o.MaxLinksPerPeer, 6);
    EXPECT_EQ(o.MaximumHolePunchRounds, 12);
    EXPECT_EQ(o.UdpPublicPortFanout, 5);
    EXPECT_EQ(o.TcpPublicPortFanout, 6);
    EXPECT_EQ(o.KeepAliveInterval, TimeSpan(10s));
    EXPECT_EQ(o.LinkIdleTimeout, TimeSpan(45s));
    EXPECT_EQ(o.DirectLinkIdleTimeout, TimeSpan(7min));
    EXPECT_EQ(o.UdpPunchTimeout, TimeSpan(10s));
    EXPECT_EQ(o.TcpPunchTimeout, TimeSpan(8s));
    EXPECT_EQ(o.HolePunchRetryInterval, TimeSpan(4s));
    EXPECT_EQ(o.ShutdownTimeout, TimeSpan(8s));
    // No mapping has been reported yet, so there is no public end point to advertise.
    EXPECT_FALSE(o.AdvertisedUdpEndPoint());
    t.stop_.Cancel();
    // Waits for the release to finish; the outcome does not matter here.
    Harness::Outcome(done);
  }
}

// ---- the tick's route work on a real router ----

Bytes PacketTo(Ipv4Address destination) {
  // A bare IPv4 header of 20 bytes with no payload. Source address and checksum stay zero, as
  // these tests look at the destination alone.
  Bytes packet(20, 0);
  // Version 4 with a header of five 32-bit words, which is 20 bytes; the total length below says
  // the same.
  packet[0] = 0x45;
  packet[3] = 20;
  packet[8] = 64;
  packet[9] = 17;
  const std::uint32_t d = destination.Value();
  packet[16] = static_cast<std::uint8_t>(d >> 24);
  packet[17] = static_cast<std::uint8_t>(d >> 16);
  packet[18] = static_cast<std::uint8_t>(d >> 8);
  packet[19] = static_cast<std::uint8_t>(d);
  return packet;
}

// Sends a made-up packet through the router and gives the peer's numeric id, or nothing when no
// route matches, so a missing route cannot be mistaken for an id.
std::optional<std::uint64_t> Resolve(const p2p::P2PIpv4PacketRouter& router, Ipv4Address destination) {
  std::uint64_t peer = 0;
  const Bytes packet = PacketTo(destination);
  if (!router.TryResolve(packet, peer)) return std::nullopt;
  return peer;
}

TEST(SynchronizeRoutesTest, AddChangeRemoveAndTheSwap) {
  p2p::P2PIpv4PacketRouter router;
  VpnClientWorker::InstalledHostRoutes installed;
  const Ipv4Address a(10, 8, 0, 5), b(10, 8, 0, 6), c(10, 8, 0, 7);
  std::vector<p2p::DiscoveredPeer> peers = {Peer("x", 1, a), Peer("y", 2, b), Peer("none", 3, Ipv4Address())};
  // The peer without a virtual address gets no route and does not appear among the installed ones.
  VpnClientWorker::SynchronizeRoutes(router, installed, peers);
  EXPECT_EQ(installed, (VpnClientWorker::InstalledHostRoutes{{1, a}, {2, b}}));
  EXPECT_EQ(Resolve(router, a), 1u);
  EXPECT_EQ(Resolve(router, b), 2u);
  // X moves from A to C while Y takes A: Y keeps its new route.
  peers = {Peer("x", 1, c), Peer("y", 2, a)};
  // A is X's old route and Y's new one in the same pass. If X's old route were dropped after Y's
  // was set, the drop would take Y's route with it and A would resolve to nothing.
  VpnClientWorker::SynchronizeRoutes(router, installed, peers);
  EXPECT_EQ(installed, (VpnClientWorker::InstalledHostRoutes{{1, c}, {2, a}}));
  EXPECT_EQ(Resolve(router, a), 2u);
  EXPECT_EQ(Resolve(router, c), 1u);
  // Nobody took over B, so its route is gone.
  EXPECT_EQ(Resolve(router, b), std::nullopt);
  // The same swap the other way round in one list order.
  peers = {Peer("y", 2, c), Peer("x", 1, a)};
  // Y is listed first and takes C while X still holds it; X then goes back to A. Together with the
  // pass before, this shows that the result does not depend on the order of the list.
  VpnClientWorker::SynchronizeRoutes(router, installed, peers);
  EXPECT_EQ(Resolve(router, a), 1u);
  EXPECT_EQ(Resolve(router, c), 2u);
  // A peer that leaves takes its route with it.
  peers = {Peer("x", 1, a)};
  VpnClientWorker::SynchronizeRoutes(router, installed, peers);
  EXPECT_EQ(installed, (VpnClientWorker::InstalledHostRoutes{{1, a}}));
  EXPECT_EQ(Resolve(router, c), std::nullopt);
  EXPECT_EQ(Resolve(router, a), 1u);
}

TEST(SynchronizeSubnetRoutesTest, GatewaysDuplicatesAndLeavingPeers) {
  p2p::P2PIpv4PacketRouter router;
  ClientSubnetPacketTranslator translator;
  VpnClientWorker::InstalledSubnetRoutes installed;
  std::vector<std::string> lines;
  // Collects the activation lines, which show when a route was set anew and not merely kept.
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  const std::vector<ClientSubnetRoute> routes = {
      Route("192.168.1.0/24", "10.8.0.5", "172.16.1.0/24"),
      Route("192.168.1.9/24", "10.8.0.6", " "),  // same subnet: the later route wins, blank destination
      Route("192.168.2.0/24", "10.8.0.9"),       // unknown gateway
      Route("bad", "10.8.0.5"),                  // does not parse
      Route("192.168.3.0/24", "nonsense"),
      Route("192.168.4.0/24", "10.8.0.5", "", false),  // disabled
      Route("192.168.5.0/24", "10.8.0.5", "not a cidr"),
  };
  std::vector<p2p::DiscoveredPeer> peers = {Peer("x", 1, Ipv4Address(10, 8, 0, 5)),
                                            Peer("y", 2, Ipv4Address(10, 8, 0, 6))};
  auto keys = VpnClientWorker::SynchronizeSubnetRoutes(router, translator, installed, routes, peers, log);
  EXPECT_EQ(keys, (std::vector<std::string>{"192.168.1.0/24"}));
  // The second route won: peer 2 is its gateway, and its blank destination became the subnet
  // itself instead of the first route's 172.16.1.0.
  EXPECT_EQ(installed.at("192.168.1.0/24"),
            (VpnClientWorker::InstalledSubnetRoute{Ipv4Address(192, 168, 1, 0), Ipv4Address(192, 168, 1, 0), 24, 2}));
  // One line and not two, so the route that lost was not activated on the way.
  EXPECT_EQ(lines, (std::vector<std::string>{"Remote subnet route activated: 192.168.1.0/24 -> VPN peer 2."}));
  EXPECT_EQ(Resolve(router, Ipv4Address(192, 168, 1, 77)), 2u);
  // Nothing changed: no new line.
  VpnClientWorker::SynchronizeSubnetRoutes(router, translator, installed, routes, peers, log);
  EXPECT_EQ(lines.size(), 1u);
  // The gateway of 192.168.2.0/24 becomes known: it activates on this pass.
  peers.push_back(Peer("z", 3, Ipv4Address(10, 8, 0, 9)));
  // The route list is the same as before; knowing a peer with the gateway's address is enough to
  // activate it.
  keys = VpnClientWorker::SynchronizeSubnetRoutes(router, translator, installed, routes, peers, log);
  EXPECT_EQ(keys, (std::vector<std::string>{"192.168.1.0/24", "192.168.2.0/24"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Remote subnet route activated: 192.168.2.0/24 -> VPN peer 3.");
  EXPECT_EQ(Resolve(router, Ipv4Address(192, 168, 2, 1)), 3u);
  // It leaves again: route removed.
  peers.pop_back();
  // The configured route stays, but without its gateway it is taken out of the keys, the router
  // and the installed map alike, ready to activate again later.
  keys = VpnClientWorker::SynchronizeSubnetRoutes(router, translator, installed, routes, peers, log);
  EXPECT_EQ(keys, (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(Resolve(router, Ipv4Address(192, 168, 2, 1)), std::nullopt);
  EXPECT_EQ(installed.count("192.168.2.0/24"), 0u);
  // Another gateway for the same key: removed, then set again, one more line.
  peers = {Peer("x", 1, Ipv4Address(10, 8, 0, 5)), Peer("y", 2, Ipv4Address(10, 8, 0, 66)),
           Peer("w", 4, Ipv4Address(10, 8, 0, 6))};
  VpnClientWorker::SynchronizeSubnetRoutes(router, translator, installed, routes, peers, log);
  EXPECT_EQ(Resolve(router, Ipv4Address(192, 168, 1, 77)), 4u);
  EXPECT_EQ(lines.back(), "Remote subnet route activated: 192.168.1.0/24 -> VPN peer 4.");
}

TEST(DirectCandidateTest, Table) {
  // One route with a subnet alone, one with a separate destination, one disabled and one whose
  // gateway does not parse.
  const std::vector<ClientSubnetRoute> routes = {
      Route("192.168.1.0/24", "10.8.0.5"),
      Route("172.16.0.0/20", "10.8.0.5", "10.20.0.0/23"),
      Route("192.168.9.0/24", "10.8.0.5", "", false),
      Route("192.168.7.0/24", "not-an-ip"),
  };
  struct Case {
    const char* peer;
    const char* candidate;
    bool allowed;
  };
  const Case cases[] = {
      {"10.8.0.5", "192.168.1.5", false},   {"10.8.0.6", "192.168.1.5", true}, {"10.8.0.5", "2001:db8::5", true},
      {"10.8.0.5", "172.16.15.255", false}, {"10.8.0.5", "172.16.16.0", true}, {"10.8.0.5", "10.20.1.255", false},
      {"10.8.0.5", "10.20.2.0", true},      {"10.8.0.5", "192.168.9.1", true}, {"10.8.0.5", "192.168.7.1", true},
      {"10.8.0.5", "198.51.100.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.candidate);
    EXPECT_EQ(VpnClientWorker::IsDirectCandidateAllowed(routes, make_address(c.peer), make_address(c.candidate)),
              c.allowed);
  }
  // A peer without a virtual address gets no direct candidate.
  EXPECT_FALSE(VpnClientWorker::IsDirectCandidateAllowed(routes, std::nullopt, make_address("198.51.100.3")));
  EXPECT_FALSE(
      VpnClientWorker::IsDirectCandidateAllowed(routes, make_address("0.0.0.0"), make_address("198.51.100.3")));
  // Spaces around the text and around the prefix are tolerated. A prefix of 0 matches nothing,
  // although it would cover every IPv4 address, and an IPv6 address is in no IPv4 network.
  EXPECT_TRUE(VpnClientWorker::IsInIpv4Cidr(make_address("10.0.0.1"), std::string(" 10.0.0.0/ 8 ")));
  EXPECT_FALSE(VpnClientWorker::IsInIpv4Cidr(make_address("10.0.0.1"), std::string("10.0.0.0/0")));
  EXPECT_FALSE(VpnClientWorker::IsInIpv4Cidr(make_address("::1"), std::string("10.0.0.0/8")));
}

// ---- a running generation ----

TEST(WorkerTest, CallbacksTheirTextsAndWhatTheyForward) {
  Harness t;
  t.config_.EnableUpnp = true;
  auto done = t.StartGeneration();
  ASSERT_TRUE(t.DelaysReached(1));
  // The callbacks the worker registered with the node; the test now plays the node and calls them.
  auto& handlers = t.node_->handlers_;
  handlers.Connected();
  handlers.Reconnecting(std::make_exception_ptr(IoError("link lost")));
  // A null exception means that the connection was closed without an error, and the log line has
  // its own text for that.
  handlers.Reconnecting(nullptr);
  // When all attempts on a peer are used up, three things follow: a log line, a request to the
  // lease to rebuild its mapping with the peer in the reason, and a report to the agent.
  p2p::P2PTraversalEvent exhausted;
  exhausted.Kind = p2p::P2PTraversalEventKind::AttemptsExhausted;
  exhausted.PeerId = "node-b";
  exhausted.AttemptNumber = 12;
  exhausted.Detail = "udp timeout";
  handlers.TraversalStateChanged(exhausted);
  // UDP has a new public end point and TCP has none. The first shows up in the options the node
  // shares with the worker, so it takes effect without a new session; the second stays empty and
  // is logged as unavailable.
  t.lease_->Handler()(asio::ip::udp::endpoint(make_address("203.0.113.5"), 40000), std::nullopt);
  EXPECT_EQ(t.node_->options_->AdvertisedUdpEndPoint(), p2p::IpEndPoint(make_address("203.0.113.5"), 40000));
  EXPECT_FALSE(t.node_->options_->AdvertisedTcpEndPoint());
  const auto logs = t.journal_.Matching("log ");
  const std::vector<std::string> expected = {
      "log 协调服务器连接成功。",
      "log 协调连接中断：link lost；后台重连中。",
      "log 协调连接中断：连接关闭；后台重连中。",
      "log 打洞状态=AttemptsExhausted 对端=node-b 轮次=12 udp timeout",
      "log UPnP 公网候选发生变化：UDP=203.0.113.5:40000，TCP=不可用；映射继续维护，当前 VPN 会话保持在线。",
  };
  // The five callback lines plus at least the start line, which also keeps the iterator arithmetic
  // below within the vector.
  ASSERT_GE(logs.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(logs.end() - 5, logs.end()), expected);
  EXPECT_EQ(t.journal_.Matching("rebuild "), (std::vector<std::string>{"rebuild 对端 node-b 的全部直连尝试失败"}));
  EXPECT_EQ(t.journal_.Matching("report "), (std::vector<std::string>{"report node-b"}));
}

TEST(WorkerTest, TheNodesResolverTakesTheNextIndex) {
  Harness t;
  t.config_.Server = "vpn.example.com";
  t.script_.resolve_on_start = true;
  auto env = t.Environment();
  // Two addresses, so that there is a next one to move to.
  env.dns = [](std::string, runtime::CancellationToken) -> asio::awaitable<std::vector<asio::ip::address>> {
    co_return std::vector<asio::ip::address>{make_address("192.0.2.1"), make_address("192.0.2.2")};
  };
  // Counts both addresses as reachable, so the choice depends on their order alone.
  env.route_test = [](const asio::ip::udp::endpoint&) { return true; };
  t.worker_ = VpnClientWorker::Create(env);
  auto done = t.Spawn(t.worker_->RunGenerationAsync(std::make_shared<RecordingAgent>(t.journal_), t.stop_.Token()));
  ASSERT_TRUE(t.DelaysReached(2));  // the address monitor (a host name) and the tick
  // The scripted node called the resolver twice while starting and got the two addresses in turn.
  // The second log line also names the address that was replaced.
  EXPECT_EQ(t.journal_.Matching("resolved"), (std::vector<std::string>{"resolved 192.0.2.1:49000 192.0.2.2:49000"}));
  EXPECT_EQ(t.journal_.Matching("log 协调服务器 DNS"),
            (std::vector<std::string>{"log 协调服务器 DNS 解析：vpn.example.com -> 192.0.2.1:49000",
                                      "log 协调服务器 DNS 解析：vpn.example.com -> 192.0.2.2:49000（原地址 "
                                      "192.0.2.1:49000 已更换）"}));
}

TEST(WorkerTest, TickRoutesAddressCheckAndCadence) {
  Harness t;
  t.config_.RemoteSubnetRoutes = {Route("192.168.50.0/24", "10.8.0.5")};
  auto done = t.StartGeneration();
  ASSERT_TRUE(t.DelaysReached(1));
  t.SetPeers({Peer("node-b", 7, Ipv4Address(10, 8, 0, 5)), Peer("outsider", 8, Ipv4Address(10, 9, 0, 5))});
  t.Ticks(1);
  // The outsider is left out of the addresses given to the device and gets a log line instead. The
  // subnet route is active, as its gateway is the first peer.
  EXPECT_EQ(t.journal_.Matching("peers"), (std::vector<std::string>{"peers 10.8.0.5"}));
  EXPECT_EQ(t.journal_.Matching("routes"), (std::vector<std::string>{"routes 192.168.50.0/24"}));
  EXPECT_EQ(t.journal_.Matching("log 对端 outsider").size(), 1u);
  // Prefix 31 changes nothing; a new address reconfigures and re-applies the gateway.
  t.script_.prefix = 31;
  // 31 is outside the accepted range, so the report is ignored and the old address stays in use
  // instead of the generation failing.
  t.Ticks(1);
  EXPECT_TRUE(t.journal_.Matching("reconfigure").empty());
  t.script_.prefix = 24;
  t.script_.virtual_address = Ipv4Address(10, 8, 0, 3).Value();
  t.Ticks(1);
  EXPECT_EQ(t.journal_.Matching("reconfigure"), (std::vector<std::string>{"reconfigure 10.8.0.3/24"}));
  EXPECT_EQ(t.journal_.Matching("gateway").back(), "gateway 10.8.0.3/24 fake0");
  EXPECT_EQ(t.journal_.Matching("log 虚拟地址已经恢复为 10.8.0.3/24。").size(), 1u);
  EXPECT_EQ(t.journal_.Matching("log 对端 outsider").size(), 1u);  // one line per peer
  // The status line on the 60th tick, not before.
  t.Ticks(56);
  // 1 + 1 + 1 + 56 makes 59 ticks so far; the next one is the 60th.
  EXPECT_TRUE(t.journal_.Matching("log 运行正常").empty());
  t.Ticks(1);
  // The outsider still counts among the peers here, although it gets no route. Neither peer has a
  // direct link, so both paths read as relayed.
  EXPECT_EQ(
      t.journal_.Matching("log 运行正常"),
      (std::vector<std::string>{"log 运行正常：在线=True，虚拟IP=10.8.0.3，对端=2，链路=3，丢弃=0，路径=[node-b:中继,"
                                "outsider:中继]。"}));
}

TEST(WorkerTest, PublishesEveryFourthTick) {
  Harness t;
  auto env = t.Environment();
  env.write_status = true;
  env.identity = [] { return std::string("node-self"); };
  t.worker_ = VpnClientWorker::Create(env);
  auto done = t.Spawn(t.worker_->RunGenerationAsync(std::make_shared<RecordingAgent>(t.journal_), t.stop_.Token()));
  ASSERT_TRUE(t.DelaysReached(1));
  const auto file = t.paths_.data_directory / ClientRuntimeStateStore::kFileName;
  t.Ticks(3);
  // Neither the set-up nor the first three ticks write the file; the fourth does.
  EXPECT_FALSE(std::filesystem::exists(file));
  t.Ticks(1);
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string text = SecureFile::ReadAll(file);
  EXPECT_NE(text.find("\"localEndPoint\": \"192.168.1.10:40000\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"server\": \"198.51.100.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"virtualIp\": \"10.8.0.2\""), std::string::npos) << text;
}

TEST(WorkerTest, PolicyHotUpdatesAndTopologyChanges) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    const char* outcome;  // "hot" or "ended"
    // The revision expected in the log line; cases that end the generation do not use it.
    std::int64_t revision;
  };
  // What decides is the content and not the revision: a changed client list is applied even at the
  // old revision 3, and a higher revision with the same policy is still acknowledged. Writing out
  // a blank destination changes nothing in effect, so it stays hot. A new route or another network
  // mode needs a new generation.
  const Case cases[] = {
      {"allowed clients at the same revision",
       [](ClientConfig& c) {
         c.GatewayNetworks[0].AllowedClients = std::vector<std::optional<std::string>>{"10.8.0.9"};
       },
       "hot", 3},
      {"a higher revision with the same policy", [](ClientConfig& c) { c.NetworkPolicyRevision = 4; }, "hot", 4},
      {"a blank destination written out in full",
       [](ClientConfig& c) {
         c.RemoteSubnetRoutes[0].DestinationSubnet = "192.168.50.0/24";
         c.NetworkPolicyRevision = 5;
       },
       "hot", 5},
      {"a route added", [](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("192.168.60.0/24", "10.8.0.5")); },
       "ended", 0},
      {"another mode", [](ClientConfig& c) { c.NetworkMode = "proxy"; }, "ended", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    ClientGatewayNetwork network;
    network.Interface = "eth1";
    network.Subnet = "192.168.10.0/24";
    network.AllowedClients = std::vector<std::optional<std::string>>{"10.8.0.5"};
    t.config_.GatewayNetworks = {network};
    t.config_.GatewayMode = "nat";
    t.config_.RemoteSubnetRoutes = {Route("192.168.50.0/24", "10.8.0.5")};
    auto done = t.StartGeneration();
    ASSERT_TRUE(t.DelaysReached(1));
    t.Ticks(1);  // the first tick checks and finds nothing
    t.EditConfig(c.edit);
    if (std::string(c.outcome) == "hot") {
      // Four ticks after the first one bring the next config check, which must keep the generation
      // running.
      t.Ticks(4);
      EXPECT_EQ(t.journal_.Matching("log 网络配置版本"),
                (std::vector<std::string>{"log 网络配置版本 " + std::to_string(c.revision) +
                                          " 已热更新，无需重连或重建网卡。"}));
      EXPECT_EQ(t.journal_.Matching("applied").back(), "applied " + std::to_string(c.revision));
      // A second look at the same file changes nothing more.
      t.Ticks(4);
      EXPECT_EQ(t.journal_.Matching("log 网络配置版本").size(), 1u);
      EXPECT_TRUE(t.Released().empty());
    } else {
      // The same check falls on the fourth tick, but here it ends the generation, so that tick is
      // taken with Advance().
      t.Ticks(3);
      t.Advance(VpnClientWorker::kTickPeriod);
      EXPECT_EQ(Harness::Outcome(done), "ok");
      // No lease on the list, because UPnP is off in this config.
      EXPECT_EQ(t.Released(), (std::vector<std::string>{"release device", "release node (key live)"}));
    }
  }
  // A file that turns invalid ends the generation with its error.
  Harness t;
  auto done = t.StartGeneration();
  ASSERT_TRUE(t.DelaysReached(1));
  {
    std::lock_guard guard(t.config_mutex_);
    t.config_error_ = "客户端配置无效。";
  }
  // One step is enough, as the first tick already reads the config.
  t.Advance(VpnClientWorker::kTickPeriod);
  EXPECT_EQ(Harness::Outcome(done), "客户端配置无效。");
}

// The worker's candidate filter: a peer with no virtual address, or one that
// cannot be ours to route (outside our network, ours, the network's, its
// broadcast, the coordinator's), gets no direct candidate of any family;
// a usable peer gets every candidate outside the subnets it is gateway for.
TEST(WorkerTest, TheCandidateFilterRefusesPeersWithoutAUsableAddress) {
  Harness t;
  t.config_.Server = "10.8.0.254";  // a coordinator inside the virtual network
  t.config_.RemoteSubnetRoutes = {Route("192.168.50.0/24", "10.8.0.5")};
  auto done = t.StartGeneration();
  ASSERT_TRUE(t.DelaysReached(1));  // set up: 10.8.0.2/24
  // Refers to the filter inside the shared options, the one the node would call for a peer's
  // candidates.
  const auto& filter = t.node_->options_->DirectCandidateFilter;
  ASSERT_TRUE(filter);
  struct Case {
    const char* name;
    Ipv4Address peer;
    const char* candidate;
    bool allowed;
  };
  const Case cases[] = {
      {"no virtual address", Ipv4Address(), "198.51.100.3", false},
      {"no virtual address, IPv6", Ipv4Address(), "2001:db8::3", false},
      {"outside our network", Ipv4Address(10, 9, 0, 5), "198.51.100.3", false},
      {"outside our network, IPv6", Ipv4Address(10, 9, 0, 5), "2001:db8::3", false},
      {"our own address", Ipv4Address(10, 8, 0, 2), "198.51.100.3", false},
      {"the network's address", Ipv4Address(10, 8, 0, 0), "198.51.100.3", false},
      {"the broadcast address", Ipv4Address(10, 8, 0, 255), "198.51.100.3", false},
      {"the coordinator's address", Ipv4Address(10, 8, 0, 254), "198.51.100.3", false},
      {"usable", Ipv4Address(10, 8, 0, 5), "198.51.100.3", true},
      {"usable, IPv6", Ipv4Address(10, 8, 0, 5), "2001:db8::3", true},
      {"usable, inside the subnet it routes", Ipv4Address(10, 8, 0, 5), "192.168.50.7", false},
      {"another usable peer, that subnet", Ipv4Address(10, 8, 0, 6), "192.168.50.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter(c.peer, p2p::IpEndPoint(make_address(c.candidate), 40000)), c.allowed);
  }
  // After an in-place readdress the filter follows the new network.
  t.script_.virtual_address = Ipv4Address(10, 7, 0, 2).Value();
  t.Ticks(1);
  EXPECT_FALSE(filter(Ipv4Address(10, 8, 0, 5), p2p::IpEndPoint(make_address("198.51.100.3"), 40000)));
  EXPECT_TRUE(filter(Ipv4Address(10, 7, 0, 5), p2p::IpEndPoint(make_address("198.51.100.3"), 40000)));
}

// The coordinator's name is checked every 60 s while the generation runs.
// When the generation ends, a check in progress is cancelled and awaited
// before the node goes, so it never asks a disposed node to reconnect.
TEST(WorkerTest, TheAddressMonitorEndsBeforeTheNodeIsDisposed) {
  Harness t;
  t.config_.Server = "vpn.example.com";
  auto env = t.Environment();
  // Tells the look-ups apart: the first belongs to the node's start and must answer, later ones
  // come from the monitor and hang.
  std::atomic<int> lookups{0};
  env.dns = [&t, &lookups](std::string host,
                           runtime::CancellationToken token) -> asio::awaitable<std::vector<asio::ip::address>> {
    if (lookups.fetch_add(1) > 0) {
      // The monitor's look-up: it hangs until the generation cancels it.
      t.journal_.Add("monitor lookup " + host);
      try {
        co_await t.timers_.DelayAsync(std::chrono::hours(1), token);
      } catch (const OperationCanceledError&) {
        t.journal_.Add("monitor lookup cancelled");
        // Passed on, since swallowing it would let the look-up return an address as if it had
        // succeeded.
        throw;
      }
    }
    co_return std::vector<asio::ip::address>{make_address("192.0.2.1")};
  };
  env.route_test = [](const asio::ip::udp::endpoint&) { return true; };
  t.worker_ = VpnClientWorker::Create(env);
  auto done = t.Spawn(t.worker_->RunGenerationAsync(std::make_shared<RecordingAgent>(t.journal_), t.stop_.Token()));
  ASSERT_TRUE(t.DelaysReached(2));  // the monitor's period and the tick
  t.Advance(VpnClientWorker::kMonitorPeriod);
  EXPECT_EQ(t.journal_.Matching("monitor"), (std::vector<std::string>{"monitor lookup vpn.example.com"}));
  // Both the look-up's own wait and the tick's next one are armed.
  const auto due_within = [&t](std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
    // Looks for an armed delay whose remaining time lies in the given range. That tells the waits
    // apart by length, which the plain count of delays cannot do.
    const std::int64_t now = t.timers_.Now();
    const auto deadlines = t.timers_.DelayDeadlines();
    return std::any_of(deadlines.begin(), deadlines.end(), [&](std::int64_t d) {
      return d - now >= Clock::ToTicks(low) && d - now <= Clock::ToTicks(high);
    });
  };
  const auto tick_armed = [&] { return due_within(0ns, VpnClientWorker::kTickPeriod); };
  t.executor_.RunUntilIdle();
  // The range around one hour finds the hanging look-up, so it is known to be in progress when the
  // generation is made to end.
  ASSERT_TRUE(tick_armed() && due_within(59min, 61min));
  // A route added ends the generation on the next policy check; the run's
  // token stays untouched, so only the release can end the look-up.
  t.EditConfig([](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("192.168.60.0/24", "10.8.0.5")); });
  // The check falls on some tick within one interval; three intervals are an upper bound, so a
  // generation that does not end fails the test instead of looping on.
  for (std::uint32_t i = 0; i < 3 * VpnClientWorker::kPolicyCheckEvery && !t.Ended(done); ++i) {
    t.Advance(VpnClientWorker::kTickPeriod);
  }
  EXPECT_EQ(Harness::Outcome(done), "ok");
  const auto entries = t.journal_.Entries();
  const auto cancelled = std::find(entries.begin(), entries.end(), "monitor lookup cancelled");
  const auto released = std::find(entries.begin(), entries.end(), "release node (key live)");
  ASSERT_NE(cancelled, entries.end());
  ASSERT_NE(released, entries.end());
  // Positions in the journal: the look-up must have finished unwinding before the node is
  // released.
  EXPECT_LT(cancelled - entries.begin(), released - entries.begin()) << "the node went while the look-up ran";
  // Neither a reconnect nor a log line of a changed address came from the cancelled look-up.
  EXPECT_TRUE(t.journal_.Matching("reconnect").empty());
  EXPECT_TRUE(t.journal_.Matching("log DDNS").empty());
}

// 2, 4, 8 s after three failures; a clean end resets the delay.
TEST(WorkerTest, BackOffTable) {
  Harness t;
  t.script_.fail_start = true;
  auto done = t.StartRun();
  // Waits for the given delay count and checks that exactly one delay is armed and how far ahead
  // it lies. A single one means that the failed generation left no wait of its own behind.
  const auto wait_for_retry = [&](std::uint64_t delays, std::chrono::seconds expected) {
    ASSERT_TRUE(t.DelaysReached(delays));
    const auto deadlines = t.timers_.DelayDeadlines();
    ASSERT_EQ(deadlines.size(), 1u);
    EXPECT_EQ(deadlines[0] - t.timers_.Now(), Clock::ToTicks(expected));
  };
  std::uint64_t delays = 0;
  // The delay doubles from 2 to 16 seconds; the next step would be 32 and is held at 30, where it
  // stays.
  for (int seconds : {2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(seconds);
    wait_for_retry(++delays, std::chrono::seconds(seconds));
    // Changed during the sixth wait, so the generation that follows it is the first to start
    // properly.
    if (delays == 6) t.script_.fail_start = false;  // the next generation gets through
    t.Advance(std::chrono::seconds(seconds));
  }
  const auto lines = t.journal_.Matching("log VPN 运行异常：");
  ASSERT_GE(lines.size(), 6u);
  // The log names the error's type and message, while the agent gets the message alone.
  EXPECT_EQ(lines[0], "log VPN 运行异常：morvane::IoError: coordinator refused；2 秒后重试。");
  EXPECT_EQ(lines[5], "log VPN 运行异常：morvane::IoError: coordinator refused；30 秒后重试。");
  EXPECT_EQ(t.journal_.Matching("apply error ").front(), "apply error coordinator refused");
  // The next generation ends cleanly (its routes change), the one after fails: 2 s again.
  ASSERT_TRUE(t.DelaysReached(++delays));  // that generation's tick
  t.EditConfig([](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("192.168.60.0/24", "10.8.0.5")); });
  // The generation now running has already started its node, so this affects the one after it.
  t.script_.fail_start = true;
  // The first tick of that generation checks the config, finds the added route and ends it without
  // an error.
  t.Advance(VpnClientWorker::kTickPeriod);
  // Not 30 seconds again: the clean end in between put the delay back to its start.
  wait_for_retry(++delays, 2s);
  // A stop during the wait ends the run without error; the agent is released.
  t.stop_.Cancel();
  EXPECT_EQ(Harness::Outcome(done), "ok");
  EXPECT_EQ(t.journal_.Matching("agent").back(), "agent disposed");
}

// A status file that cannot be written in the failure path (a damaged
// identity file) is logged; the run goes on to its retry.
TEST(WorkerTest, AFailingStatusWriteDoesNotEndTheRun) {
  Harness t;
  t.script_.fail_start = true;
  std::filesystem::create_directories(t.paths_.data_directory);
  // The identity file exists but cannot be read as an id, so writing the status fails while the
  // run itself is in its failure path.
  std::ofstream(t.paths_.data_directory / "device-id.txt") << "garbage";
  auto env = t.Environment();
  // Needed here, as the harness leaves status writing off.
  env.write_status = true;
  t.worker_ = VpnClientWorker::Create(env);
  auto done = t.Spawn(t.worker_->RunAsync(t.stop_.Token()));
  ASSERT_TRUE(t.DelaysReached(1));  // the retry wait
  EXPECT_EQ(t.journal_.Matching("log 运行状态写入失败："),
            (std::vector<std::string>{"log 运行状态写入失败：持久客户端 ID 文件已损坏。"}));
  // The generation's own failure is still logged once and its retry armed, so the failed write
  // neither replaced nor hid it.
  EXPECT_EQ(t.journal_.Matching("log VPN 运行异常：").size(), 1u);
  t.stop_.Cancel();
  EXPECT_EQ(Harness::Outcome(done), "ok");
  ClientRuntimeStateStore::ResetTexts();
}

// The real agent's loops end by cancellation when the run is stopped; that is
// the run's normal end, not a failure of it.
TEST(WorkerTest, AnAgentEndingByCancellationAtTheStopEndsTheRunCleanly) {
  // Unlike RecordingAgent this one keeps running until the token fires, and its RunAsync() then
  // ends by exception.
  class CancelledAgent final : public ManagementAgentLink {
   public:
    explicit CancelledAgent(runtime::TimerSource& timers) : timers_(timers) {}
    asio::awaitable<void> RunAsync(runtime::CancellationToken token) override {
      co_await timers_.DelayAsync(std::chrono::hours(1), token);
    }
    void MarkPolicyApplied(std::int64_t) override {}
    void SetApplyError(std::string) override {}
    void Report(const p2p::P2PTraversalEvent&) override {}
    asio::awaitable<void> DisposeAsync() override { co_return; }

   private:
    runtime::TimerSource& timers_;
  };
  Harness t;
  // The generation keeps failing, so the run sits in its retry wait and the stop meets both that
  // wait and the agent's.
  t.script_.fail_start = true;
  auto env = t.Environment();
  env.create_agent = [&t](const ClientConfig&, const std::string&) {
    return std::make_shared<CancelledAgent>(t.timers_);
  };
  t.worker_ = VpnClientWorker::Create(env);
  auto done = t.Spawn(t.worker_->RunAsync(t.stop_.Token()));
  ASSERT_TRUE(t.DelaysReached(2));  // the agent's wait and the retry wait
  t.stop_.Cancel();
  // Both waits ended by cancellation, yet the run reports no error.
  EXPECT_EQ(Harness::Outcome(done), "ok");
}

}  // namespace
}  // namespace morvane::client::vpn_client_worker_test
