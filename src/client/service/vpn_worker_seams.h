// What the VPN worker uses of the peer-to-peer node and of the UPnP lease,
// as small interfaces: the real node and lease are wrapped once
// (WrapNode, WrapLease), and tests give the worker stand-ins that record what
// was made and released and can fail any step.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "client/service/client_upnp_lease.h"
#include "p2p/node/p2p_node.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_traversal_event.h"
#include "p2p/signaling/discovered_peer.h"
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"
#include "quic/security/i_quic_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

class IVpnWorkerNode {
 public:
  struct Handlers {
    std::function<void()> Connected;
    std::function<void(const std::exception_ptr&)> Reconnecting;
    std::function<void(const p2p::P2PTraversalEvent&)> TraversalStateChanged;
  };
  // The current coordinator session as the worker reads it.
  struct CoordinatorState {
    bool HasClient = false;
    bool Connected = false;
    // Host order; 0 = none.
    std::uint32_t VirtualAddress = 0;
    std::int32_t VirtualPrefixLength = 0;
    std::optional<p2p::IpEndPoint> LocalEndPoint;
    std::optional<p2p::IpEndPoint> RemoteEndPoint;
  };

  virtual ~IVpnWorkerNode() = default;
  // Once, before StartCoreAsync.
  virtual void Subscribe(Handlers handlers) = 0;
  virtual asio::awaitable<void> StartCoreAsync(p2p::P2PNode::Resolver resolver,
                                               std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                               std::optional<p2p::IpEndPoint> local_end_point,
                                               runtime::CancellationToken token) = 0;
  virtual std::shared_ptr<p2p::P2PTunMultipathTunnel> CreateTunTunnel(
      std::shared_ptr<p2p::IP2PTunDevice> device, std::shared_ptr<const p2p::IP2PPacketRouter> router) = 0;
  virtual std::vector<p2p::DiscoveredPeer> Peers() const = 0;
  virtual CoordinatorState Coordinator() const = 0;
  // False when there is no coordinator session to reconnect.
  virtual bool RequestReconnect(std::string reason) = 0;
  virtual std::int32_t LinkCount() const = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

class IVpnWorkerLease {
 public:
  using MappingHandler =
      std::function<void(std::optional<asio::ip::udp::endpoint>, std::optional<asio::ip::tcp::endpoint>)>;

  virtual ~IVpnWorkerLease() = default;
  virtual void SubscribeMappingChanged(MappingHandler handler) = 0;
  virtual void StartRenewal(runtime::CancellationToken token) = 0;
  virtual void RequestRebuild(std::string_view reason) = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

std::shared_ptr<IVpnWorkerNode> WrapNode(std::shared_ptr<p2p::P2PNode> node);
// The lease renews itself on `executor`.
std::shared_ptr<IVpnWorkerLease> WrapLease(std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease,
                                           asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor());

}  // namespace morvane::client
