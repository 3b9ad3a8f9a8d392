// One peer to punch towards: its 64-bit id, its public end point (as the
// coordinator saw it), its private end point when it has one, and the pair's
// pairing token, which authenticates every probe. A plain value with
// member-wise equality (the token compared in constant time) and a readable
// text form that never shows the token:
//
//   P2PPunchCandidate { PeerId = 42, PublicEndPoint = 203.0.113.5:40000,
//     PrivateEndPoint = 10.0.0.5:40000, Token = <32 bytes> }
//
// (one line; an absent private end point prints as the empty text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_token.h"

namespace morvane::p2p {

struct P2PPunchCandidate {
  std::uint64_t PeerId = 0;
  IpEndPoint PublicEndPoint;
  std::optional<IpEndPoint> PrivateEndPoint;
  // A usable token has P2PToken::kSize bytes.
  P2PToken Token;

  std::string ToString() const;

  friend bool operator==(const P2PPunchCandidate&, const P2PPunchCandidate&) = default;
};

}  // namespace morvane::p2p
