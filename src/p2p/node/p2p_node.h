// The one object through which the client uses the peer-to-peer layer: it
// owns the multipath session, keeps one coordinator session alive at a time
// by reconnecting around successive signalling clients, forwards their
// traversal events, makes tunnels over its session and tears it all down in
// order.
//
//   auto node = P2PNode::Create(options);
//   node->Connected.Subscribe([] { ... });
//   co_await node->StartCoreAsync(resolver, key_provider, std::nullopt, token);  // first registration done
//   auto tunnel = node->CreateTunTunnel(device, router);
//   tunnel->Start();
//   ...
//   co_await node->DisposeAsync();
//
// The reconnect loop
// ------------------
// Each attempt asks the resolver for the coordinator, makes a fresh client,
// wires its events (a new peer generation resets the session's peer, an
// announced link is attached to the session, traversal events are
// forwarded, the end of the session completes the attempt's own signal) and
// connects. After a registration it raises `Connected` and waits for the
// session to end; the end, or a failed attempt, raises `Reconnecting` with
// the error (none when the client ended without one). The client is then
// disposed and the loop waits delay x j, j uniform in [0.8, 1.2), with the
// delay starting at 1 s, doubling after each wait up to 30 s and going back
// to 1 s after every registration. Cancelling the node (disposal) ends the
// loop without raising `Reconnecting`.
//
// Seams. The back-off waits on the node's TimerSource, the factor comes from
// its random source and the clients from its factory, so tests drive the
// loop with stand-in clients on a manual clock.
//
// Threads. The loop is one task; client events arrive on the clients' own
// tasks. The current client is swapped under a small lock: readers (the
// traffic handler, Peers, SignalingClient) may see none or the previous
// client. Events run on the task that raised them; a subscriber's exception
// is swallowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "p2p/links/ip2p_link.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_traversal_event.h"
#include "p2p/session/p2p_multipath_session.h"
#include "p2p/signaling/discovered_peer.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "p2p/tunneling/ip2p_packet_router.h"
#include "p2p/tunneling/ip2p_tun_device.h"
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"
#include "quic/security/i_quic_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/event_list.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

// What the node needs of one coordinator session. P2PNode::CreateSignalingClient
// wraps the real P2PSignalingClient; tests hand the node stand-ins.
class IP2PNodeSignalingClient {
 public:
  struct Handlers {
    std::function<void(std::uint64_t)> PeerGenerationStarted;
    std::function<void(std::uint64_t, const std::shared_ptr<IP2PLink>&)> LinkEstablished;
    std::function<void(const P2PTraversalEvent&)> TraversalStateChanged;
    std::function<void(const std::exception_ptr&)> Disconnected;
  };

  virtual ~IP2PNodeSignalingClient() = default;

  // Subscribes the four handlers, in the order above. Called once, before
  // ConnectAsync.
  virtual void Subscribe(Handlers handlers) = 0;
  virtual asio::awaitable<void> ConnectAsync(IpEndPoint coordinator, std::optional<IpEndPoint> local_end_point,
                                             runtime::CancellationToken cancel) = 0;
  virtual std::vector<DiscoveredPeer> DiscoveredPeers() const = 0;
  virtual void RequestDirect(std::uint64_t peer_id) = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;
  // The real client behind this one; none for a stand-in.
  virtual std::shared_ptr<P2PSignalingClient> Client() const noexcept { return nullptr; }
};

using P2PNodeSignalingClientFactory = std::function<std::shared_ptr<IP2PNodeSignalingClient>(
    std::shared_ptr<P2PConnectionOptions>, std::shared_ptr<quic::IQuicKeyProvider>)>;

// Where a node takes its time, randomness and clients from.
struct P2PNodeEnvironment {
  // The back-off waits. Not owned; must outlive the node.
  runtime::TimerSource* Timers = &runtime::TimerSource::System();
  // The timers of the session and of the tunnels over it. Not owned.
  runtime::TimerSource* SessionTimers = &runtime::TimerSource::System();
  // Uniform in [0, 1); none: a generator of the node's own.
  std::function<double()> Random;
  // None: CreateSignalingClient.
  P2PNodeSignalingClientFactory ClientFactory;
  // Where the node's loop, its session and its tunnels run.
  asio::any_io_executor Executor = runtime::ThreadPool::Instance().Executor();
};

class P2PNode : public std::enable_shared_from_this<P2PNode> {
 public:
  // From the node's cancellation to the coordinator's end point; none is an
  // argument error naming "serverEndPoint" for that attempt.
  using Resolver = std::function<asio::awaitable<std::optional<IpEndPoint>>(runtime::CancellationToken)>;
  using SignalingClientFactory = P2PNodeSignalingClientFactory;

  static constexpr auto kInitialReconnectDelay = std::chrono::seconds(1);
  static constexpr auto kMaximumReconnectDelay = std::chrono::seconds(30);
  static constexpr double kMinimumJitter = 0.8;
  static constexpr double kJitterRange = 0.4;

  using Environment = P2PNodeEnvironment;

  // Validates the options (their errors propagate; none means a default
  // set) and creates the session.
  static std::shared_ptr<P2PNode> Create(std::shared_ptr<P2PConnectionOptions> options = nullptr,
                                         Environment environment = {});
  // The real client, wrapped for the node.
  static std::shared_ptr<IP2PNodeSignalingClient> CreateSignalingClient(
      std::shared_ptr<P2PConnectionOptions> options, std::shared_ptr<quic::IQuicKeyProvider> key_provider,
      P2PSignalingClient::TimeSources time = {});

  ~P2PNode();
  P2PNode(const P2PNode&) = delete;
  P2PNode& operator=(const P2PNode&) = delete;

  runtime::Event<> Connected;
  runtime::Event<const std::exception_ptr&> Reconnecting;
  runtime::Event<const P2PTraversalEvent&> TraversalStateChanged;

  // Starts the reconnect loop and completes once the first registration
  // succeeded. ObjectDisposedError after disposal; ArgumentError naming
  // "resolver" / "keyProvider" for a missing one; InvalidOperationError
  // "P2P 节点已经启动。" on a second call. `cancel` ends only this wait (the
  // loop goes on); disposal before the first registration ends it with
  // OperationCanceledError.
  asio::awaitable<void> StartCoreAsync(Resolver resolver, std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                       std::optional<IpEndPoint> local_end_point, runtime::CancellationToken cancel);

  // A tunnel over the node's session, on the session's timers, not started;
  // disposed with the node. The tunnel's argument errors apply.
  std::shared_ptr<P2PTunMultipathTunnel> CreateTunTunnel(std::shared_ptr<IP2PTunDevice> device,
                                                         std::shared_ptr<const IP2PPacketRouter> router);

  // The current client's peers; empty without one.
  std::vector<DiscoveredPeer> Peers() const;
  // The real client of the current coordinator session, or none.
  std::shared_ptr<P2PSignalingClient> SignalingClient() const;
  // The current client as the node sees it, or none.
  std::shared_ptr<IP2PNodeSignalingClient> CurrentClient() const;
  const std::shared_ptr<P2PMultipathSession>& Session() const noexcept { return session_; }
  const std::shared_ptr<P2PConnectionOptions>& Options() const noexcept { return options_; }

  // Once; later calls return at once. Cancels the loop, disposes the
  // tunnels, the current client, waits at most ShutdownTimeout for the loop
  // and disposes the session.
  asio::awaitable<void> DisposeAsync();

 private:
  struct Private {};

 public:
  P2PNode(Private, std::shared_ptr<P2PConnectionOptions> options, Environment environment);

 private:
  asio::awaitable<void> ReconnectLoopAsync(std::shared_ptr<P2PNode> self, Resolver resolver,
                                           std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                           std::optional<IpEndPoint> local_end_point,
                                           std::shared_ptr<runtime::OneShot<void>> first_connection);
  // One attempt: resolve, connect, wait for the end of the session. False
  // when the node was cancelled (the loop ends).
  asio::awaitable<bool> RunAttemptAsync(const Resolver& resolver,
                                        const std::shared_ptr<quic::IQuicKeyProvider>& key_provider,
                                        const std::optional<IpEndPoint>& local_end_point,
                                        const std::shared_ptr<runtime::OneShot<void>>& first_connection,
                                        std::chrono::nanoseconds& delay);
  void AttachSignaledLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link);
  void SetCurrent(std::shared_ptr<IP2PNodeSignalingClient> client);
  // Clears the current client when it is still `client`.
  void ClearCurrent(const std::shared_ptr<IP2PNodeSignalingClient>& client);
  double NextJitter();

  runtime::CancellationSource cancel_;
  mutable std::mutex lock_;  // the tunnel list
  std::vector<std::shared_ptr<P2PTunMultipathTunnel>> tunnels_;
  runtime::TaskGroup loop_;
  runtime::TaskGroup link_disposals_;  // links the session refused
  mutable std::mutex current_lock_;
  std::shared_ptr<IP2PNodeSignalingClient> current_;
  const std::shared_ptr<P2PConnectionOptions> options_;
  std::shared_ptr<P2PMultipathSession> session_;
  const Environment environment_;
  std::mt19937_64 random_;  // used by the loop only
  std::atomic<std::int32_t> started_{0};
  std::atomic<std::int32_t> disposed_{0};
};

}  // namespace morvane::p2p
