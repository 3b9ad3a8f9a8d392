// One message between a client and the coordinator on the control stream.
// A plain value with member-wise equality and a readable text form, in
// which the token shows only as "<32 bytes>" (its length) and the payload
// as "<n bytes>", so that neither reaches a log; texts print with their
// control characters escaped, since they may come from the coordinator.
//
// Which members a type uses:
//   Register      SessionId, PeerId, the four end points, Token, Payload
//                 ("version\nplatform"), TrafficClass Normal   (to coordinator)
//   Registered    SourcePeerId, PublicEndPoint, VirtualAddress, VirtualPrefixLength
//   PeerOffer     SourcePeerId, PeerId, the four end points, Token (pairing),
//                 VirtualAddress, Payload (first byte 1: attempt now)
//   PeerGone      SourcePeerId
//   PunchRequest  TargetPeerId                                  (to coordinator)
//   RelayReliable SourcePeerId, TargetPeerId, Payload (a data frame), TrafficClass
//   Ping          nothing                                       (to coordinator)
//   Error         Error
// Unused members are zero, none or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_control_type.h"
#include "p2p/protocol/p2p_token.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

struct P2PControlMessage {
  P2PControlType Type = P2PControlType::Ping;
  std::string SessionId;
  std::string PeerId;
  std::uint64_t SourcePeerId = 0;
  std::uint64_t TargetPeerId = 0;
  std::optional<IpEndPoint> PublicEndPoint;
  std::optional<IpEndPoint> PrivateEndPoint;
  std::optional<IpEndPoint> TcpPublicEndPoint;
  std::optional<IpEndPoint> TcpPrivateEndPoint;
  P2PToken Token;  // absent, or 32 bytes on the wire
  Bytes Payload;
  P2PTrafficClass TrafficClass = P2PTrafficClass::Normal;
  std::string Error;
  // An IPv4 address as a number, the first octet most significant; 0 = none.
  std::uint32_t VirtualAddress = 0;
  std::uint8_t VirtualPrefixLength = 0;  // 0 = none

  std::string ToString() const;

  friend bool operator==(const P2PControlMessage&, const P2PControlMessage&) = default;
};

}  // namespace morvane::p2p
