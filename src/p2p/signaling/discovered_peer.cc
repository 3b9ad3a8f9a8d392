/*
 * Builds a one-line text form of a discovered peer by appending each field as a name and value in
 * a fixed order, for reading rather than parsing.
 */
#include "p2p/signaling/discovered_peer.h"

#include "common/text.h"

namespace morvane::p2p {

std::string DiscoveredPeer::ToString() const {
  std::string text = "DiscoveredPeer { PeerId = ";
  // The peer id goes through escaping because it is free text, unlike the numeric id below.
  text += EscapeControlCharacters(PeerId);
  text += ", NumericPeerId = " + std::to_string(NumericPeerId);
  text += ", PublicEndPoint = " + FormatEndPoint(PublicEndPoint);
  text += ", PrivateEndPoint = " + FormatEndPoint(PrivateEndPoint);
  text += ", TcpPublicEndPoint = " + FormatEndPoint(TcpPublicEndPoint);
  text += ", TcpPrivateEndPoint = " + FormatEndPoint(TcpPrivateEndPoint);
  // Spelled out because a bool passed to std::to_string would print as 1 or 0.
  text += DirectConnected ? ", DirectConnected = True" : ", DirectConnected = False";
  text += ", DirectTransport = ";
  text += P2PTransportKindName(DirectTransport);
  text += ", VirtualAddress = " + VirtualAddress.ToString();
  text += ", DirectLocalEndPoint = " + FormatEndPoint(DirectLocalEndPoint);
  text += ", DirectRemoteEndPoint = " + FormatEndPoint(DirectRemoteEndPoint);
  text += " }";
  return text;
}

}  // namespace morvane::p2p
