// What leaves the networking layer about one peer: a snapshot of its entry
// in the signalling client's peer table. A plain value with member-wise
// equality and a one-line text form:
//
//   DiscoveredPeer { PeerId = node-2, NumericPeerId = 42, PublicEndPoint = 1.2.3.4:5,
//     PrivateEndPoint = , TcpPublicEndPoint = , TcpPrivateEndPoint = , DirectConnected = False,
//     DirectTransport = Unknown, VirtualAddress = 10.0.0.2, DirectLocalEndPoint = ,
//     DirectRemoteEndPoint = }
//
// PeerId came from the coordinator, so its control characters are escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ipv4.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_transport_kind.h"

namespace morvane::p2p {

struct DiscoveredPeer {
  std::string PeerId;
  std::uint64_t NumericPeerId = 0;
  std::optional<IpEndPoint> PublicEndPoint;
  std::optional<IpEndPoint> PrivateEndPoint;
  std::optional<IpEndPoint> TcpPublicEndPoint;
  std::optional<IpEndPoint> TcpPrivateEndPoint;
  bool DirectConnected = false;
  P2PTransportKind DirectTransport = P2PTransportKind::Unknown;
  Ipv4Address VirtualAddress;
  std::optional<IpEndPoint> DirectLocalEndPoint;
  std::optional<IpEndPoint> DirectRemoteEndPoint;

  std::string ToString() const;

  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};

}  // namespace morvane::p2p
