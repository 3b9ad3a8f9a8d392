// The tunnel's per-packet inbound filter of one generation: finds the
// sending peer's virtual address by its numeric id and asks the ingress
// guard whether the packet may enter, under the current policy and local
// virtual address.
//
//   VpnInboundFilter filter(policy);
//   filter.SetNode(node);                        // fallback for unknown ids
//   filter.SetGuard(guard);                      // before the tunnel starts
//   filter.PublishPeers(node->Peers());          // every tick
//   tunnel->SetInboundFilter([&](auto packet, auto source) {
//     return filter.IsInboundPacketAllowed(packet, source);
//   });
//
// The peers' addresses are a snapshot sorted by id (the first entry of an id
// wins, as a scan of the node's list would find it); an id that is not in it
// (a peer offered since the last tick) is looked up in the node's current
// list, which is rare and allocates.
//
// Threads. The tick publishes (PublishPeers, PublishPolicy, SetLocalAddress;
// one writer at a time), any thread reads: the policy and the peers are
// SnapshotCells and the local address and prefix atomics, so the common path
// takes no lock and allocates nothing. SetGuard and SetNode are called once,
// before the tunnel is given the filter.
//
// Lifetime: shared_ptr-owned by the generation; the tunnel's filter and the
// candidate filter hold it (the latter weakly). The node is not owned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/devices/vpn_ingress_guard.h"
#include "client/service/vpn_worker_seams.h"
#include "common/bytes.h"
#include "common/ipv4.h"
#include "common/snapshot_cell.h"
#include "p2p/signaling/discovered_peer.h"
#include "policy/network_policy.h"

namespace morvane::client {

class VpnInboundFilter {
 public:
  explicit VpnInboundFilter(policy::NetworkPolicy policy);

  // Once each, before the filter is installed.
  void SetGuard(std::shared_ptr<VpnIngressGuard> guard) { guard_ = std::move(guard); }
  void SetNode(std::weak_ptr<IVpnWorkerNode> node) { node_ = std::move(node); }
  const std::shared_ptr<VpnIngressGuard>& Guard() const noexcept { return guard_; }

  // Tick only (one writer at a time).
  void PublishPolicy(policy::NetworkPolicy policy);
  void PublishPeers(std::span<const p2p::DiscoveredPeer> list);
  void SetLocalAddress(Ipv4Address address, int prefix_length) noexcept;

  Ipv4Address LocalAddress() const noexcept;
  int PrefixLength() const noexcept;

  // The peer's virtual address: the published snapshot, else the node's
  // current list; none when the id is unknown or has no address.
  std::optional<Ipv4Address> PeerAddressOf(std::uint64_t id) const;

  // Whether a packet from peer `source` may be written to the device.
  bool IsInboundPacketAllowed(ByteSpan packet, std::uint64_t source) const;

 private:
  struct PeerAddress {
    std::uint64_t Id;
    std::uint32_t Address;
    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  };

  std::shared_ptr<VpnIngressGuard> guard_;
  std::weak_ptr<IVpnWorkerNode> node_;
  SnapshotCell<policy::NetworkPolicy> policy_;
  std::atomic<std::uint32_t> local_address_{0};
  std::atomic<std::int32_t> prefix_length_{0};
  SnapshotCell<std::vector<PeerAddress>> peers_;
};

}  // namespace morvane::client
