/*
 * Rewrites one address of an IPv4 packet according to per-peer subnet rules and repairs the
 * checksums to match. Both directions scan the same published table: outbound looks for the
 * exposed network in the destination, inbound for the real network in the source. A packet that
 * matches no rule is returned as the original span, and only a match fills the caller's copy
 * buffer, so the result must not outlive whichever of the two it points into.
 */
#include "client/devices/client_subnet_packet_translator.h"

#include "common/ipv4_packet.h"

namespace morvane::client {

ClientSubnetPacketTranslator::ClientSubnetPacketTranslator() : rules_(std::make_unique<const RuleTable>()) {}

void ClientSubnetPacketTranslator::ReplaceRules(std::span<const ClientSubnetTranslationRule> rules) {
  // The table is completed before it is published, so a concurrent translation sees the old rules
  // or the new ones, not a mixture.
  auto table = std::make_unique<RuleTable>();
  table->reserve(rules.size());
  for (const ClientSubnetTranslationRule& rule : rules) {
    table->push_back(
        {ToUInt32(rule.ExposedNetwork), ToUInt32(rule.DestinationNetwork), PrefixMask(rule.PrefixLength), rule.PeerId});
  }
  rules_.Publish(std::move(table));
}

ByteSpan ClientSubnetPacketTranslator::TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) {
  std::uint32_t destination = 0;
  if (!TryGetIpv4Address(packet, 16, destination)) return packet;
  const auto rules = rules_.Read();
  for (const TranslationRule& rule : *rules) {
    // The network side is compared unmasked, so a rule whose network has host bits set matches
    // nothing. Identity rules are passed over.
    if (rule.PeerId == peer_id && rule.ExposedNetwork == (destination & rule.Mask) &&
        rule.ExposedNetwork != rule.DestinationNetwork) {
      return RewriteAddress(packet, 16, rule.DestinationNetwork | (destination & ~rule.Mask), copy);
    }
  }
  return packet;
}

ByteSpan ClientSubnetPacketTranslator::TranslateInbound(ByteSpan packet, std::uint64_t source_peer_id, Bytes& copy) {
  std::uint32_t source = 0;
  if (!TryGetIpv4Address(packet, 12, source)) return packet;
  const auto rules = rules_.Read();
  for (const TranslationRule& rule : *rules) {
    if (rule.PeerId == source_peer_id && rule.DestinationNetwork == (source & rule.Mask) &&
        rule.ExposedNetwork != rule.DestinationNetwork) {
      return RewriteAddress(packet, 12, rule.ExposedNetwork | (source & ~rule.Mask), copy);
    }
  }
  return packet;
}

std::uint32_t ClientSubnetPacketTranslator::ToUInt32(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().to_uint();
  const asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  return ReadU32BE(bytes.data());
}

std::uint32_t ClientSubnetPacketTranslator::PrefixMask(std::int32_t prefix_length) noexcept {
  // Prefix 24 shifts by 8 and gives 0xFFFFFF00. Masking the count keeps it below 32, as a shift by
  // the full width is undefined.
  return ~std::uint32_t{0} << ((32 - prefix_length) & 31);
}

bool ClientSubnetPacketTranslator::TryGetIpv4Address(ByteSpan packet, std::size_t offset,
                                                     std::uint32_t& address) noexcept {
  address = 0;
  std::size_t header_length = 0;
  if (!TryGetIpv4HeaderLength(packet, header_length) || offset + 4 > packet.size()) return false;
  address = ReadU32BE(packet.data() + offset);
  return true;
}

ByteSpan ClientSubnetPacketTranslator::RewriteAddress(ByteSpan packet, std::size_t offset, std::uint32_t new_address,
                                                      Bytes& copy) {
  MutableByteSpan out = CopyPacketInto(packet, copy);
  const std::size_t header_length = Ipv4HeaderLength(out);
  const std::uint32_t old_address = ReadU32BE(out.data() + offset);
  UpdateTransportChecksum(out, header_length, old_address, new_address);
  WriteU32BE(out.data() + offset, new_address);
  // The checksum field has to be zero while the header is summed, and the new address must already
  // be in place.
  WriteU16BE(out.data() + 10, 0);
  WriteU16BE(out.data() + 10, ComputeChecksum(out.first(header_length)));
  return out;
}

void ClientSubnetPacketTranslator::UpdateTransportChecksum(MutableByteSpan packet, std::size_t header_length,
                                                           std::uint32_t old_address,
                                                           std::uint32_t new_address) noexcept {
  // Only the first fragment carries the transport header; in later ones these offsets would hit
  // payload. Eight bytes is the UDP header's size.
  if (packet.size() < header_length + 8 || Ipv4FragmentOffset(packet) != 0) return;
  std::size_t at = 0;
  const std::uint8_t protocol = Ipv4Protocol(packet);
  if (protocol == kIpProtocolTcp) {
    if (packet.size() < header_length + 20) return;
    at = header_length + 16;
  } else if (protocol == kIpProtocolUdp) {
    at = header_length + 6;
  } else {
    return;
  }
  const std::uint16_t checksum = ReadU16BE(packet.data() + at);
  if (protocol == kIpProtocolUdp && checksum == 0) return;  // no checksum was sent
  std::uint16_t updated = UpdateInternetChecksum32(checksum, old_address, new_address);
  // Zero would tell the receiver that no UDP checksum was sent; 0xFFFF is its equivalent in one's
  // complement arithmetic.
  if (protocol == kIpProtocolUdp && updated == 0) updated = 0xFFFF;
  WriteU16BE(packet.data() + at, updated);
}

std::uint16_t ClientSubnetPacketTranslator::ComputeChecksum(ByteSpan bytes) noexcept {
  return ComputeInternetChecksum(bytes);
}

}  // namespace morvane::client
