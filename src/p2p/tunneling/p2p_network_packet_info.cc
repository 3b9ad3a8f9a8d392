/*
 * Prints a packet's parsed fields as one line of text; Version and Protocol are converted to int
 * because a stream would write a std::uint8_t as a character.
 */
#include "p2p/tunneling/p2p_network_packet_info.h"

namespace morvane::p2p {

std::ostream& operator<<(std::ostream& os, const P2PNetworkPacketInfo& info) {
  return os << "P2PNetworkPacketInfo { Version = " << int{info.Version} << ", Protocol = " << int{info.Protocol}
            << ", Source = " << info.Source << ", Destination = " << info.Destination
            << ", SourcePort = " << info.SourcePort << ", DestinationPort = " << info.DestinationPort
            << ", TotalLength = " << info.TotalLength << ", IsFragment = " << (info.IsFragment ? "True" : "False")
            << " }";
}

}  // namespace morvane::p2p
