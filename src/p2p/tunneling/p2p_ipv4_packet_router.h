// Maps IPv4 destinations to peers: host routes (one virtual address per peer)
// first, then subnet routes (LAN subnets behind a peer) by longest prefix.
//
// The worker's tick writes the routes while the tunnel resolves every
// outbound packet. Readers take no lock and never wait: both tables are
// immutable snapshots, replaced as a whole. Host-route writers serialise on
// their own lock; subnet-route writers on the router's lock, rebuilding the
// longest-prefix-first array on every change.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "asio/ip/address.hpp"
#include "common/bytes.h"
#include "common/snapshot_cell.h"
#include "p2p/tunneling/ip2p_packet_router.h"

namespace morvane::p2p {

class P2PIpv4PacketRouter final : public IP2PPacketRouter {
 public:
  struct SubnetRoute {
    // Network address with the host bits cleared, first octet in the top byte.
    std::uint32_t Network = 0;
    std::uint32_t Mask = 0;
    // 1 to 32.
    std::int32_t PrefixLength = 0;
    std::uint64_t PeerId = 0;

    friend bool operator==(const SubnetRoute&, const SubnetRoute&) = default;
    std::string ToString() const;
  };

  P2PIpv4PacketRouter();

  // Adds or replaces the host route of an IPv4 address.
  void SetRoute(const asio::ip::address& address, std::uint64_t peer_id);
  // False for a non-IPv4 address or when the address had no host route.
  bool RemoveRoute(const asio::ip::address& address);
  // Adds or replaces the route of (network & mask, prefix length). A replaced
  // route moves behind the others of its length.
  void SetSubnetRoute(const asio::ip::address& network, std::int32_t prefix_length, std::uint64_t peer_id);
  // False for a non-IPv4 network, a prefix length outside 1 to 32 or when no
  // such route exists.
  bool RemoveSubnetRoute(const asio::ip::address& network, std::int32_t prefix_length);

  bool TryResolve(ByteSpan packet, std::uint64_t& peer_id) const noexcept override;

 private:
  struct HostRoute {
    std::uint32_t Address;
    std::uint64_t PeerId;
  };
  // Sorted by address.
  using HostTable = std::vector<HostRoute>;
  using SubnetTable = std::vector<SubnetRoute>;

  std::mutex host_lock_;
  SnapshotCell<HostTable> host_routes_;
  // Serialises the subnet-route writers.
  std::mutex lock_;
  SnapshotCell<SubnetTable> subnet_routes_;
};

std::ostream& operator<<(std::ostream& os, const P2PIpv4PacketRouter::SubnetRoute& route);

}  // namespace morvane::p2p
