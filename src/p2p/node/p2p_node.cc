/*
 * Keeps a node registered with its coordinator: one background task resolves the address, connects
 * a fresh client, publishes it as the current one, sleeps until that client reports its end, then
 * disposes it and retries after a jittered back-off. StartCoreAsync launches the task and waits on
 * a one-shot shared with it. Links, traffic and tunnels all meet in the single session made by the
 * constructor. The current client has its own lock, because both the attempt and disposal may take
 * it away. DisposeAsync cancels first, then takes down tunnels, client, background tasks and
 * finally the session.
 */
#include "p2p/node/p2p_node.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/errors.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {

namespace {

// The real signalling client behind the node's seam.
class SignalingClientAdapter final : public IP2PNodeSignalingClient {
 public:
  explicit SignalingClientAdapter(std::shared_ptr<P2PSignalingClient> client) : client_(std::move(client)) {}

  void Subscribe(Handlers handlers) override {
    client_->PeerGenerationStarted.Subscribe(std::move(handlers.PeerGenerationStarted));
    client_->LinkEstablished.Subscribe(std::move(handlers.LinkEstablished));
    client_->TraversalStateChanged.Subscribe(std::move(handlers.TraversalStateChanged));
    client_->Disconnected.Subscribe(std::move(handlers.Disconnected));
  }
  asio::awaitable<void> ConnectAsync(IpEndPoint coordinator, std::optional<IpEndPoint> local_end_point,
                                     runtime::CancellationToken cancel) override {
    co_await client_->ConnectAsync(coordinator, local_end_point, cancel);
  }
  std::vector<DiscoveredPeer> DiscoveredPeers() const override { return client_->DiscoveredPeers(); }
  void RequestDirect(std::uint64_t peer_id) override { client_->RequestDirect(peer_id); }
  asio::awaitable<void> DisposeAsync() override { co_await client_->DisposeAsync(); }
  std::shared_ptr<P2PSignalingClient> Client() const noexcept override { return client_; }

 private:
  const std::shared_ptr<P2PSignalingClient> client_;
};

// Takes the link by value so the coroutine frame keeps it alive until disposal ends. Failures are
// dropped because both users run this in the background, with nobody awaiting the outcome.
asio::awaitable<void> DisposeQuietlyAsync(std::shared_ptr<IP2PLink> link) {
  try {
    co_await link->DisposeAsync();
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<IP2PNodeSignalingClient> P2PNode::CreateSignalingClient(
    std::shared_ptr<P2PConnectionOptions> options, std::shared_ptr<quic::IQuicKeyProvider> key_provider,
    P2PSignalingClient::TimeSources time) {
  return std::make_shared<SignalingClientAdapter>(
      P2PSignalingClient::Create(std::move(options), std::move(key_provider), std::move(time)));
}

std::shared_ptr<P2PNode> P2PNode::Create(std::shared_ptr<P2PConnectionOptions> options, Environment environment) {
  if (options == nullptr) options = std::make_shared<P2PConnectionOptions>();
  options->Validate();
  // The traffic subscription needs a weak reference, which can only come from a finished
  // shared_ptr, so it is made here and not in the constructor.
  auto node = std::make_shared<P2PNode>(Private{}, std::move(options), std::move(environment));
  // The on-demand trigger of direct attempts: every application frame to or
  // from a peer. The node's lifetime bounds the session's, so a weak
  // reference keeps the session from holding the node.
  std::weak_ptr<P2PNode> weak = node;
  node->session_->ApplicationTrafficObserved.Subscribe([weak](std::uint64_t peer_id) {
    if (auto self = weak.lock()) {
      // CurrentClient hands out its own reference, so the client survives this call even if the
      // loop replaces it meanwhile.
      if (auto client = self->CurrentClient()) client->RequestDirect(peer_id);
    }
  });
  return node;
}

// Members initialise in declaration order, so both task groups read the executor before the
// environment is moved from. The body must use the members, as the parameters are empty by then.
P2PNode::P2PNode(Private, std::shared_ptr<P2PConnectionOptions> options, Environment environment)
    : loop_(environment.Executor),
      link_disposals_(environment.Executor),
      options_(std::move(options)),
      environment_(std::move(environment)),
      random_(std::random_device{}()) {
  session_ = P2PMultipathSession::Create(options_, *environment_.SessionTimers, environment_.Executor);
}

P2PNode::~P2PNode() = default;

asio::awaitable<void> P2PNode::StartCoreAsync(Resolver resolver, std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                              std::optional<IpEndPoint> local_end_point,
                                              runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError("P2PNode");
  if (!resolver) throw ArgumentError("Value cannot be null.", "resolver");
  if (key_provider == nullptr) throw ArgumentError("Value cannot be null.", "keyProvider");
  // Claimed after the argument checks, so a call rejected for a missing argument does not use up
  // the single start.
  if (started_.exchange(1, std::memory_order_acq_rel) != 0) throw InvalidOperationError("P2P 节点已经启动。");
  // Shared with the loop, which may still complete it after a cancelled caller has stopped
  // waiting.
  auto first_connection = std::make_shared<runtime::OneShot<void>>();
  loop_.Spawn(ReconnectLoopAsync(shared_from_this(), std::move(resolver), std::move(key_provider),
                                 std::move(local_end_point), first_connection));
  co_await first_connection->WaitAsync(cancel);
}

// The running loop owns a reference to the node, so dropping all outside references does not stop
// a started node; DisposeAsync is what cancels it.
asio::awaitable<void> P2PNode::ReconnectLoopAsync(std::shared_ptr<P2PNode> self, Resolver resolver,
                                                  std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                                  std::optional<IpEndPoint> local_end_point,
                                                  std::shared_ptr<runtime::OneShot<void>> first_connection) {
  static_cast<void>(self);  // keeps the node alive while the loop runs
  const runtime::CancellationToken token = cancel_.Token();
  std::chrono::nanoseconds delay = kInitialReconnectDelay;
  while (!token.IsCancellationRequested()) {
    const bool go_on = co_await RunAttemptAsync(resolver, key_provider, local_end_point, first_connection, delay);
    if (!go_on) break;
    // Jitter scales only this wait, not the stored delay: with a delay of 4 s and a factor of 0.9
    // the loop waits 3.6 s, and the next delay is still 8 s.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(delay * NextJitter());
    bool cancelled = false;
    try {
      co_await environment_.Timers->DelayAsync(wait, token);
    } catch (const OperationCanceledError&) {
      cancelled = true;
    }
    if (cancelled) break;
    // Without a registration the delays run 1, 2, 4, 8, 16 and then 30 s, since 32 is capped.
    delay = std::min<std::chrono::nanoseconds>(kMaximumReconnectDelay, 2 * delay);
  }
  // Releases a StartCoreAsync still waiting for a first registration; after a successful one this
  // changes nothing.
  first_connection->TrySetCanceled();
}

// Errors of the attempt do not reach the loop: they go to Reconnecting and the result is still
// true, so a failing resolver is retried just like a lost session. The delay is an in-out value
// owned by the loop's frame.
asio::awaitable<bool> P2PNode::RunAttemptAsync(const Resolver& resolver,
                                               const std::shared_ptr<quic::IQuicKeyProvider>& key_provider,
                                               const std::optional<IpEndPoint>& local_end_point,
                                               const std::shared_ptr<runtime::OneShot<void>>& first_connection,
                                               std::chrono::nanoseconds& delay) {
  const runtime::CancellationToken token = cancel_.Token();
  // Made anew for each attempt and shared with the handler, so a late report from an old client
  // cannot end a newer session.
  auto disconnected = std::make_shared<runtime::OneShot<std::exception_ptr>>();
  std::shared_ptr<IP2PNodeSignalingClient> client;
  std::exception_ptr failure;
  bool ending = false;
  try {
    const std::optional<IpEndPoint> coordinator = co_await resolver(token);
    if (!coordinator) throw ArgumentError("Value cannot be null.", "serverEndPoint");
    // An IPv4 local address with an IPv6 coordinator fails here, before a client is made. The next
    // attempt asks the resolver again and may get a matching family.
    if (local_end_point && local_end_point->address().is_v4() != coordinator->address().is_v4()) {
      throw SocketError(SocketError::kAddressFamilyNotSupported,
                        "An address incompatible with the requested protocol was used.");
    }
    client = environment_.ClientFactory ? environment_.ClientFactory(options_, key_provider)
                                        : CreateSignalingClient(options_, key_provider);
    if (client == nullptr) throw InvalidOperationError("The signalling client factory returned none.");
    // The node holds the client and the client holds these handlers, so strong references here
    // would form a cycle.
    std::weak_ptr<P2PNode> weak = weak_from_this();
    IP2PNodeSignalingClient::Handlers handlers;
    handlers.PeerGenerationStarted = [weak](std::uint64_t peer_id) {
      if (auto self = weak.lock()) self->session_->ResetPeerGeneration(peer_id);
    };
    handlers.LinkEstablished = [weak, executor = environment_.Executor](std::uint64_t peer_id,
                                                                        const std::shared_ptr<IP2PLink>& link) {
      if (auto self = weak.lock()) {
        self->AttachSignaledLink(peer_id, link);
      } else if (link != nullptr) {
        // With the node gone its disposal group is gone too, so the link is closed as a detached
        // task on the executor copied into the handler.
        asio::co_spawn(executor, DisposeQuietlyAsync(link), asio::detached);
      }
    };
    handlers.TraversalStateChanged = [weak](const P2PTraversalEvent& event) {
      if (auto self = weak.lock()) self->TraversalStateChanged.Invoke(event);
    };
    handlers.Disconnected = [disconnected](const std::exception_ptr& error) { disconnected->TrySetResult(error); };
    client->Subscribe(std::move(handlers));
    const IpEndPoint coordinator_end_point = *coordinator;
    const std::optional<IpEndPoint> local = local_end_point;
    co_await client->ConnectAsync(coordinator_end_point, local, token);
    // Published before the one-shot and Connected fire, so code woken by either can already find
    // this client through Peers or SignalingClient.
    SetCurrent(client);
    first_connection->TrySetResult();
    delay = kInitialReconnectDelay;
    Connected.Invoke();
    const std::exception_ptr ended = co_await disconnected->WaitAsync(token);
    Reconnecting.Invoke(ended);
  } catch (...) {
    // Carried out of the handler because the client must be disposed on both paths, and co_await
    // is not allowed inside a catch block.
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    if (token.IsCancellationRequested()) {
      // The node is going away (whatever the attempt failed with then):
      // the loop ends without `Reconnecting`.
      ending = true;
    } else {
      Reconnecting.Invoke(failure);
    }
    failure = nullptr;
  }
  if (client != nullptr) {
    // Withdrawn before disposal so that new readers do not pick up a client being torn down. Node
    // disposal may dispose the same client too, so implementations must accept a second call.
    ClearCurrent(client);
    try {
      co_await client->DisposeAsync();
    } catch (...) {
    }
  }
  // The token is checked again for a cancellation that arrived after the session had ended
  // normally or during the client's disposal.
  co_return !ending && !token.IsCancellationRequested();
}

// Runs inside a client callback that cannot await, so closing a refused link is spawned into a
// group that DisposeAsync later waits for.
void P2PNode::AttachSignaledLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link) {
  try {
    session_->AddLink(peer_id, link);
  } catch (...) {
    // A refused link (limit reached, attached twice, session disposed) is
    // ours to close; the signalling client never hears of it.
    if (link != nullptr) link_disposals_.Spawn(DisposeQuietlyAsync(link));
  }
}

std::shared_ptr<P2PTunMultipathTunnel> P2PNode::CreateTunTunnel(std::shared_ptr<IP2PTunDevice> device,
                                                                std::shared_ptr<const IP2PPacketRouter> router) {
  auto tunnel =
      P2PTunMultipathTunnel::Create(std::move(device), session_, std::move(router), *environment_.SessionTimers,
                                    P2PTunMultipathTunnel::Timings(), environment_.Executor);
  std::lock_guard guard(lock_);
  // The list keeps the tunnel alive until the node is disposed, even if the caller lets go of it.
  // A failed Create leaves no entry.
  tunnels_.push_back(tunnel);
  return tunnel;
}

std::vector<DiscoveredPeer> P2PNode::Peers() const {
  const auto client = CurrentClient();
  if (client == nullptr) return {};
  return client->DiscoveredPeers();
}

std::shared_ptr<P2PSignalingClient> P2PNode::SignalingClient() const {
  const auto client = CurrentClient();
  return client == nullptr ? nullptr : client->Client();
}

std::shared_ptr<IP2PNodeSignalingClient> P2PNode::CurrentClient() const {
  std::lock_guard guard(current_lock_);
  return current_;
}

void P2PNode::SetCurrent(std::shared_ptr<IP2PNodeSignalingClient> client) {
  std::lock_guard guard(current_lock_);
  current_ = std::move(client);
}

void P2PNode::ClearCurrent(const std::shared_ptr<IP2PNodeSignalingClient>& client) {
  // Declared before the guard so that it is destroyed after the unlock; if this is the last
  // reference, the client's destructor does not run under the lock.
  std::shared_ptr<IP2PNodeSignalingClient> old;
  std::lock_guard guard(current_lock_);
  if (current_ == client) old = std::exchange(current_, nullptr);
}

// Maps the unit value onto the factor: 0 gives 0.8, 0.5 gives 1.0, and an injected 1.5 is clamped
// to 1 and gives 1.2.
double P2PNode::NextJitter() {
  double unit = 0.0;
  if (environment_.Random) {
    unit = environment_.Random();
  } else {
    unit = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  }
  unit = std::clamp(unit, 0.0, 1.0);
  return kMinimumJitter + kJitterRange * unit;
}

asio::awaitable<void> P2PNode::DisposeAsync() {
  // A second caller returns immediately, even while the first disposal is still in progress.
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) co_return;
  // Comes first so that the loop's pending wait ends and errors caused by the teardown below are
  // not announced as Reconnecting.
  cancel_.Cancel();
  std::vector<std::shared_ptr<P2PTunMultipathTunnel>> tunnels;
  {
    std::lock_guard guard(lock_);
    // Emptied by swap so that no lock is held across the awaits below.
    tunnels.swap(tunnels_);
  }
  for (const auto& tunnel : tunnels) {
    try {
      co_await tunnel->DisposeAsync();
    } catch (...) {
    }
  }
  std::shared_ptr<IP2PNodeSignalingClient> client;
  {
    std::lock_guard guard(current_lock_);
    client = std::exchange(current_, nullptr);
  }
  if (client != nullptr) {
    try {
      co_await client->DisposeAsync();
    } catch (...) {
    }
  }
  // The limit applies to each wait separately, so with 5 s the two together can take up to 10 s.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->ShutdownTimeout);
  co_await loop_.WaitAsync(limit);
  co_await link_disposals_.WaitAsync(limit);
  try {
    // Comes after the tunnels, the client and the waits, because all of them work on the session.
    co_await session_->DisposeAsync();
  } catch (...) {
  }
  cancel_.Dispose();
}

}  // namespace morvane::p2p
