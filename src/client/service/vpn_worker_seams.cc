/*
 * Adapts the concrete peer-to-peer node and UPnP lease to the interfaces the worker uses. Calls
 * are forwarded almost unchanged; the logic here is limited to skipping empty handlers, coping
 * with an absent signaling client and supplying the renewal executor. Each adapter shares
 * ownership of the object it wraps, so that object lives at least as long as the adapter.
 */
#include "client/service/vpn_worker_seams.h"

#include "quic/quic_connection.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

class NodeAdapter final : public IVpnWorkerNode {
 public:
  explicit NodeAdapter(std::shared_ptr<p2p::P2PNode> node) : node_(std::move(node)) {}

  void Subscribe(Handlers handlers) override {
    // An empty handler is not subscribed, because calling an empty std::function throws.
    if (handlers.Connected) node_->Connected.Subscribe(std::move(handlers.Connected));
    if (handlers.Reconnecting) node_->Reconnecting.Subscribe(std::move(handlers.Reconnecting));
    if (handlers.TraversalStateChanged) {
      node_->TraversalStateChanged.Subscribe(std::move(handlers.TraversalStateChanged));
    }
  }

  asio::awaitable<void> StartCoreAsync(p2p::P2PNode::Resolver resolver,
                                       std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                       std::optional<p2p::IpEndPoint> local_end_point,
                                       runtime::CancellationToken token) override {
    co_await node_->StartCoreAsync(std::move(resolver), std::move(key_provider), local_end_point, std::move(token));
  }

  std::shared_ptr<p2p::P2PTunMultipathTunnel> CreateTunTunnel(
      std::shared_ptr<p2p::IP2PTunDevice> device, std::shared_ptr<const p2p::IP2PPacketRouter> router) override {
    return node_->CreateTunTunnel(std::move(device), std::move(router));
  }

  std::vector<p2p::DiscoveredPeer> Peers() const override { return node_->Peers(); }

  // Copies the session's values into a plain struct, so the worker holds no client or connection.
  // The fields come from separate calls and are not one atomic view.
  CoordinatorState Coordinator() const override {
    CoordinatorState state;
    // Fetched once, so all the fields describe the same client.
    const auto client = node_->SignalingClient();
    // Without a client the defaults go back: not connected, address 0 and no end points.
    if (client == nullptr) return state;
    state.HasClient = true;
    state.Connected = client->IsConnected();
    state.VirtualAddress = client->VirtualAddress();
    state.VirtualPrefixLength = client->VirtualPrefixLength();
    // The end points stay empty while there is no connection, even though a client exists.
    if (const auto connection = client->CoordinatorConnection()) {
      state.LocalEndPoint = connection->LocalEndPoint();
      state.RemoteEndPoint = connection->RemoteEndPoint();
    }
    return state;
  }

  bool RequestReconnect(std::string reason) override {
    const auto client = node_->SignalingClient();
    if (client == nullptr) return false;
    // True means that the request was passed on, not that a reconnect has taken place.
    client->RequestReconnect(std::move(reason));
    return true;
  }

  std::int32_t LinkCount() const override { return node_->Session()->LinkCount(); }

  // An asio awaitable starts when it is awaited and then reads node_ through this, so the adapter
  // must be kept alive until the wait is over.
  asio::awaitable<void> DisposeAsync() override { co_await node_->DisposeAsync(); }

 private:
  const std::shared_ptr<p2p::P2PNode> node_;
};

// Keeps the executor from construction, because the interface's StartRenewal takes a token alone
// while the lease also needs somewhere to run.
class LeaseAdapter final : public IVpnWorkerLease {
 public:
  LeaseAdapter(std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease, asio::any_io_executor executor)
      : lease_(std::move(lease)), executor_(std::move(executor)) {}

  void SubscribeMappingChanged(MappingHandler handler) override {
    lease_->MappingChanged.Subscribe(std::move(handler));
  }
  void StartRenewal(runtime::CancellationToken token) override { lease_->StartRenewal(executor_, std::move(token)); }
  void RequestRebuild(std::string_view reason) override { lease_->RequestRebuild(reason); }
  asio::awaitable<void> DisposeAsync() override { co_await lease_->DisposeAsync(); }

 private:
  const std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease_;
  const asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<IVpnWorkerNode> WrapNode(std::shared_ptr<p2p::P2PNode> node) {
  return std::make_shared<NodeAdapter>(std::move(node));
}

std::shared_ptr<IVpnWorkerLease> WrapLease(std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease,
                                           asio::any_io_executor executor) {
  return std::make_shared<LeaseAdapter>(std::move(lease), std::move(executor));
}

}  // namespace morvane::client
