/*
 * Renders a punch candidate as one line of text, giving only the token's length so that its bytes
 * stay out.
 */
#include "p2p/punching/p2p_punch_candidate.h"

namespace morvane::p2p {

std::string P2PPunchCandidate::ToString() const {
  return "P2PPunchCandidate { PeerId = " + std::to_string(PeerId) +
         ", PublicEndPoint = " + FormatEndPoint(PublicEndPoint) +
         ", PrivateEndPoint = " + FormatEndPoint(PrivateEndPoint) + ", Token = <" + std::to_string(Token.size()) +
         " bytes> }";
}

}  // namespace morvane::p2p
