/*
 * Builds the text form in one pass, appending the members in declaration order whether or not the
 * message's type uses them.
 */
#include "p2p/protocol/p2p_control_message.h"

#include "common/text.h"

namespace morvane::p2p {
namespace {

std::string SizeText(std::size_t size) { return "<" + std::to_string(size) + " bytes>"; }

}  // namespace

std::string P2PControlMessage::ToString() const {
  std::string text = "P2PControlMessage { Type = ";
  // Appended separately because the name is a string_view, which operator+ does not join to a
  // literal.
  text += P2PControlTypeName(Type);
  text += ", SessionId = " + EscapeControlCharacters(SessionId);
  text += ", PeerId = " + EscapeControlCharacters(PeerId);
  text += ", SourcePeerId = " + std::to_string(SourcePeerId);
  text += ", TargetPeerId = " + std::to_string(TargetPeerId);
  // An end point that is not set leaves nothing after the equals sign.
  text += ", PublicEndPoint = " + FormatEndPoint(PublicEndPoint);
  text += ", PrivateEndPoint = " + FormatEndPoint(PrivateEndPoint);
  text += ", TcpPublicEndPoint = " + FormatEndPoint(TcpPublicEndPoint);
  text += ", TcpPrivateEndPoint = " + FormatEndPoint(TcpPrivateEndPoint);
  // Never the token's bytes: only whether there is one and its length.
  text += ", Token = " + (Token.HasValue() ? SizeText(Token.size()) : std::string());
  // An empty payload prints "<0 bytes>", while an absent token prints nothing.
  text += ", Payload = " + SizeText(Payload.size());
  text += ", TrafficClass = ";
  text += P2PTrafficClassName(TrafficClass);
  text += ", Error = " + EscapeControlCharacters(Error);
  text += ", VirtualAddress = " + std::to_string(VirtualAddress);
  text += ", VirtualPrefixLength = " + std::to_string(VirtualPrefixLength);
  text += " }";
  return text;
}

}  // namespace morvane::p2p
