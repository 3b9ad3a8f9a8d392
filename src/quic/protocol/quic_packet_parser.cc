/*
 * Locates the header fields of a received datagram without decrypting anything. TryParse picks the
 * long or short layout from the top bit; the long path reads the version and both IDs, then
 * branches into Version Negotiation, Retry or the types with a Length field. Lengths taken from
 * the wire are compared with the bytes left before the cursor passes them. The caller's header is
 * written only after the last check, so a failed parse leaves it unchanged.
 * TryReadDestinationConnectionId stands apart: it checks just enough to find the ID and accepts
 * datagrams that TryParse refuses.
 */
#include "quic/protocol/quic_packet_parser.h"

#include <cstdint>
#include <limits>

#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {
namespace {

constexpr std::uint8_t kLongHeaderBit = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;
constexpr std::size_t kRetryIntegrityTagLength = 16;
// Header offsets and lengths are signed 32-bit, so this limit is what lets the later casts from
// size_t keep their values.
constexpr std::size_t kMaxDatagram = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

bool QuicPacketParser::TryParse(ByteSpan datagram, int short_header_id_length, QuicPacketHeader& header) noexcept {
  if (datagram.empty() || datagram.size() > kMaxDatagram) return false;
  if ((datagram[0] & kLongHeaderBit) != 0) return TryParseLong(datagram, header);
  return TryParseShort(datagram, short_header_id_length, header);
}

bool QuicPacketParser::TryParseLong(ByteSpan datagram, QuicPacketHeader& header) noexcept {
  const std::size_t size = datagram.size();
  // First byte, four version bytes and two ID length bytes make seven. The check also covers the
  // fixed reads up to datagram[5] and keeps size - 6 from wrapping.
  if (size < 7) return false;
  const std::uint8_t first = datagram[0];
  const std::uint32_t version = ReadU32BE(datagram.data() + 1);

  const std::size_t dcid_length = datagram[5];
  if (dcid_length > QuicConnectionId::kMaxLength || dcid_length > size - 6) return false;
  std::size_t pos = 6;
  QuicConnectionId dcid;
  QuicConnectionId::TryRead(datagram.subspan(pos, dcid_length), dcid);
  pos += dcid_length;

  if (pos >= size) return false;  // the source ID length byte must be there
  const std::size_t scid_length = datagram[pos++];
  if (scid_length > QuicConnectionId::kMaxLength || scid_length > size - pos) return false;
  QuicConnectionId scid;
  QuicConnectionId::TryRead(datagram.subspan(pos, scid_length), scid);
  pos += scid_length;

  QuicPacketHeader result;
  result.Version = version;
  result.DestinationConnectionId = dcid;
  result.SourceConnectionId = scid;

  const std::size_t rest = size - pos;
  // Version 0 marks Version Negotiation. It is handled before the fixed-bit and type tests because
  // those bits carry no meaning in such a packet.
  if (version == 0) {
    // Versions are four bytes each: 8 bytes left hold two of them, while 0 or 6 are refused.
    if (rest < 4 || rest % 4 != 0) return false;
    result.Type = QuicPacketType::VersionNegotiation;
    result.PacketNumberOffset = static_cast<std::int32_t>(pos);
    result.PayloadLength = static_cast<std::int32_t>(rest);
    result.PacketLength = static_cast<std::int32_t>(size);
    header = result;
    return true;
  }

  if ((first & kFixedBit) == 0) return false;
  const int type_bits = (first >> 4) & 0x03;
  // The cast relies on the enumerators keeping the wire order of the long-header types: a first
  // byte of 0xC0 gives 0 (Initial), 0xE0 gives 2 (Handshake).
  result.Type = static_cast<QuicPacketType>(type_bits);

  if (type_bits == 3) {  // Retry
    if (rest < kRetryIntegrityTagLength) return false;
    result.TokenOffset = static_cast<std::int32_t>(pos);
    // The token is whatever precedes the tag: 50 bytes left make a 34-byte token, and exactly 16
    // an empty one. PayloadLength still covers both.
    result.TokenLength = static_cast<std::int32_t>(rest - kRetryIntegrityTagLength);
    result.PacketNumberOffset = static_cast<std::int32_t>(pos);
    result.PayloadLength = static_cast<std::int32_t>(rest);
    result.PacketLength = static_cast<std::int32_t>(size);
    header = result;
    return true;
  }

  if (type_bits == 0) {  // Initial: token length and token
    std::uint64_t token_length = 0;
    if (!QuicVarInt::TryRead(datagram, pos, token_length)) return false;
    // Compared at 64 bits before any narrowing; pos now stands behind the length field, at the
    // token itself.
    if (token_length > size - pos) return false;
    result.TokenOffset = static_cast<std::int32_t>(pos);
    result.TokenLength = static_cast<std::int32_t>(token_length);
    pos += static_cast<std::size_t>(token_length);
  }

  std::uint64_t length = 0;
  if (!QuicVarInt::TryRead(datagram, pos, length)) return false;
  if (length > size - pos) return false;
  result.PacketNumberOffset = static_cast<std::int32_t>(pos);
  result.PayloadLength = static_cast<std::int32_t>(length);
  // Length covers the packet number and payload, so further packets may follow in the same
  // datagram. With pos at 30 and a length of 100, this packet ends at 130, where the next would
  // start.
  result.PacketLength = static_cast<std::int32_t>(pos + static_cast<std::size_t>(length));
  header = result;
  return true;
}

bool QuicPacketParser::TryParseShort(ByteSpan datagram, int short_header_id_length, QuicPacketHeader& header) noexcept {
  // Tested while still an int, since a negative length would become a huge size_t in the cast.
  if (short_header_id_length < 1 || short_header_id_length > QuicConnectionId::kMaxLength) return false;
  const std::size_t id_length = static_cast<std::size_t>(short_header_id_length);
  const std::size_t size = datagram.size();
  // first byte, ID, at least one packet-number byte, the 16-byte tag
  if (size < id_length + 18) return false;
  if ((datagram[0] & kFixedBit) == 0) return false;
  // Every check is done: the header is written in place.
  header.Type = QuicPacketType::OneRtt;
  header.Version = 1;
  QuicConnectionId::TryRead(datagram.subspan(1, id_length), header.DestinationConnectionId);
  // The caller's header may still hold an earlier packet's values, so the fields a short header
  // lacks are reset here and below.
  header.SourceConnectionId = QuicConnectionId();
  header.PacketNumberOffset = static_cast<std::int32_t>(1 + id_length);
  // With an 8-byte ID in a 40-byte datagram, the packet number starts at offset 9 and 31 bytes
  // remain, tag included.
  header.PayloadLength = static_cast<std::int32_t>(size - 1 - id_length);
  header.PacketLength = static_cast<std::int32_t>(size);
  header.TokenOffset = 0;
  header.TokenLength = 0;
  return true;
}

bool QuicPacketParser::TryReadDestinationConnectionId(ByteSpan datagram, int short_header_id_length,
                                                      QuicConnectionId& destination_id, bool& is_initial) noexcept {
  if (datagram.empty()) return false;
  if ((datagram[0] & kLongHeaderBit) != 0) {
    // Six bytes reach the ID length byte; the source ID is not looked at, so less is required than
    // in TryParseLong.
    if (datagram.size() < 6) return false;
    const std::size_t id_length = datagram[5];
    if (id_length > QuicConnectionId::kMaxLength || datagram.size() < 6 + id_length) return false;
    QuicConnectionId::TryRead(datagram.subspan(6, id_length), destination_id);
    is_initial = ((datagram[0] >> 4) & 0x03) == 0;
    return true;
  }
  if (short_header_id_length < 1 || short_header_id_length > QuicConnectionId::kMaxLength) return false;
  const std::size_t id_length = static_cast<std::size_t>(short_header_id_length);
  // Only the ID itself must be present: 9 bytes are enough for an 8-byte ID, where TryParseShort
  // asks for 26.
  if (datagram.size() < 1 + id_length) return false;
  QuicConnectionId::TryRead(datagram.subspan(1, id_length), destination_id);
  is_initial = false;
  return true;
}

}  // namespace morvane::quic
