/*
 * Encodes, parses and authenticates the fixed-size punch packet. Write fills the header first and
 * then computes the tag over it. A receiver calls TryReadHeader before Authenticates, because its
 * size check is what makes the fixed offsets used there valid. A header that parses says nothing
 * yet about who sent it.
 */
#include "p2p/punching/p2p_punch_packet.h"

#include <algorithm>
#include <cstring>

#include "common/secret_bytes.h"
#include "quic/security/connection_key_derivation.h"

namespace morvane::p2p {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'K', 'P', 'H'};

// HMAC-SHA256(token, bytes 0 to 31), cut to the authenticator's size.
SecretBytes Authenticator(ByteSpan packet, ByteSpan token) {
  return quic::ConnectionKeyDerivation::Expand(token, packet.first(P2PPunchPacket::kAuthenticatedSize), "",
                                               P2PPunchPacket::kAuthenticatorSize);
}

}  // namespace

void P2PPunchPacket::Write(const P2PPunchPacketHeader& header, ByteSpan token, MutableByteSpan out) {
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  p[4] = kVersion;
  p[5] = static_cast<std::uint8_t>(header.Type);
  p[6] = 0;
  p[7] = 0;
  WriteU64BE(p + 8, header.SourcePeerId);
  WriteU64BE(p + 16, header.TargetPeerId);
  WriteU64BE(p + 24, header.Sequence);
  // Computed last because it covers bytes 0 to 31; a header byte changed after this would make
  // Authenticates fail.
  SecretBytes tag = Authenticator(out.first(kSize), token);
  std::copy(tag.span().begin(), tag.span().end(), p + kAuthenticatedSize);
}

bool P2PPunchPacket::TryReadHeader(ByteSpan packet, P2PPunchPacketHeader& header) noexcept {
  if (packet.size() != kSize) return false;
  const std::uint8_t* p = packet.data();
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0 || p[4] != kVersion || p[6] != 0 || p[7] != 0) return false;
  if (p[5] != static_cast<std::uint8_t>(P2PPunchPacketType::Probe) &&
      p[5] != static_cast<std::uint8_t>(P2PPunchPacketType::Ack)) {
    return false;
  }
  // Read into locals first, so a packet refused for a zero id leaves the caller's header
  // untouched.
  const std::uint64_t source = ReadU64BE(p + 8);
  const std::uint64_t target = ReadU64BE(p + 16);
  if (source == 0 || target == 0) return false;
  header.Type = static_cast<P2PPunchPacketType>(p[5]);
  header.SourcePeerId = source;
  header.TargetPeerId = target;
  header.Sequence = ReadU64BE(p + 24);
  return true;
}

bool P2PPunchPacket::Authenticates(ByteSpan packet, ByteSpan token) {
  // Recomputes the tag from the received header bytes, so a changed id or sequence no longer
  // matches.
  SecretBytes expected = Authenticator(packet, token);
  return ConstantTimeEquals(expected.span(), packet.subspan(kAuthenticatedSize, kAuthenticatorSize));
}

}  // namespace morvane::p2p
