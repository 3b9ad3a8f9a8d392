/*
 * Maps the numeric id of a packet's sender to a virtual address and lets the ingress guard decide
 * on the packet. Publishing builds a complete new object and swaps it in, so a reader works on one
 * whole version. The guard is used without a null test, so it has to be set before the first
 * packet.
 */
#include "client/service/vpn_inbound_filter.h"

#include <algorithm>
#include <utility>

namespace morvane::client {

VpnInboundFilter::VpnInboundFilter(policy::NetworkPolicy policy)
    : policy_(std::make_unique<const policy::NetworkPolicy>(std::move(policy))),
      peers_(std::make_unique<const std::vector<PeerAddress>>()) {}

void VpnInboundFilter::PublishPolicy(policy::NetworkPolicy policy) {
  policy_.Publish(std::make_unique<const policy::NetworkPolicy>(std::move(policy)));
}

void VpnInboundFilter::PublishPeers(std::span<const p2p::DiscoveredPeer> list) {
  std::vector<PeerAddress> next;
  next.reserve(list.size());
  for (const auto& peer : list) {
    if (!peer.VirtualAddress.IsAny()) next.push_back({peer.NumericPeerId, peer.VirtualAddress.Value()});
  }
  // The first entry of an identifier wins, as a scan of the list would find it.
  std::stable_sort(next.begin(), next.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  // Keeps the first of each run of equal ids: (7,A), (3,B), (7,C) is sorted to (3,B), (7,A), (7,C)
  // and ends as (3,B), (7,A). PeerAddressOf needs this order for its binary search.
  next.erase(std::unique(next.begin(), next.end(), [](const auto& a, const auto& b) { return a.Id == b.Id; }),
             next.end());
  // Both tables are sorted, so a mere reordering of distinct peers publishes nothing.
  if (next == peers_.Current()) return;
  peers_.Publish(std::make_unique<const std::vector<PeerAddress>>(std::move(next)));
}

void VpnInboundFilter::SetLocalAddress(Ipv4Address address, int prefix_length) noexcept {
  local_address_.store(address.Value(), std::memory_order_release);
  prefix_length_.store(prefix_length, std::memory_order_release);
}

Ipv4Address VpnInboundFilter::LocalAddress() const noexcept {
  return Ipv4Address(local_address_.load(std::memory_order_acquire));
}

int VpnInboundFilter::PrefixLength() const noexcept { return prefix_length_.load(std::memory_order_acquire); }

std::optional<Ipv4Address> VpnInboundFilter::PeerAddressOf(std::uint64_t id) const {
  {
    // The inner scope releases the snapshot before the slower question to the node.
    const auto table = peers_.Read();
    const auto it = std::lower_bound(table->begin(), table->end(), id,
                                     [](const PeerAddress& entry, std::uint64_t key) { return entry.Id < key; });
    if (it != table->end() && it->Id == id) return Ipv4Address(it->Address);
  }
  // A peer offered since the last tick: ask the node (rare).
  if (const auto current = node_.lock()) {
    for (const auto& peer : current->Peers()) {
      if (peer.NumericPeerId == id) {
        if (peer.VirtualAddress.IsAny()) return std::nullopt;
        return peer.VirtualAddress;
      }
    }
  }
  return std::nullopt;
}

bool VpnInboundFilter::IsInboundPacketAllowed(ByteSpan packet, std::uint64_t source) const {
  const auto peer_address = PeerAddressOf(source);
  const auto current = policy_.Read();
  // An unknown sender is not refused here; the guard receives the empty address and decides.
  return guard_->Allows(packet, source, peer_address, LocalAddress(), *current);
}

}  // namespace morvane::client
