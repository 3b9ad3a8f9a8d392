// One-to-one translation of remote subnets: outbound packets to a gateway
// peer get their destination moved from the exposed network into the real
// network behind that peer, and its replies get their source moved back,
// the host bits kept. The worker replaces the rules as a whole; each
// translation reads one snapshot of them without a lock or a wait.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asio/ip/address.hpp"
#include "client/devices/client_subnet_translation_rule.h"
#include "common/bytes.h"
#include "common/snapshot_cell.h"
#include "p2p/tunneling/ip2p_packet_translator.h"

namespace morvane::client {

class ClientSubnetPacketTranslator final : public p2p::IP2PPacketTranslator {
 public:
  struct TranslationRule {
    std::uint32_t ExposedNetwork = 0;
    std::uint32_t DestinationNetwork = 0;
    std::uint32_t Mask = 0;
    std::uint64_t PeerId = 0;

    friend bool operator==(const TranslationRule&, const TranslationRule&) = default;
  };

  ClientSubnetPacketTranslator();

  // Publishes the rules, in the given order (the first match wins), with one store.
  void ReplaceRules(std::span<const ClientSubnetTranslationRule> rules);

  ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) override;
  ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t source_peer_id, Bytes& copy) override;

  // The first four bytes of the address's byte form, big-endian.
  static std::uint32_t ToUInt32(const asio::ip::address& address) noexcept;
  // All ones shifted left by 32 - prefix_length, the shift count modulo 32.
  static std::uint32_t PrefixMask(std::int32_t prefix_length) noexcept;
  // The big-endian address at `offset` (12 source, 16 destination) of a
  // well-formed IPv4 header.
  static bool TryGetIpv4Address(ByteSpan packet, std::size_t offset, std::uint32_t& address) noexcept;
  // A copy of the packet (in `copy`) with the address at `offset` replaced,
  // the TCP or UDP checksum updated and the header checksum recomputed.
  static ByteSpan RewriteAddress(ByteSpan packet, std::size_t offset, std::uint32_t new_address, Bytes& copy);
  // Updates the TCP or UDP checksum (RFC 1624) for a changed pseudo-header
  // address; other protocols, later fragments and short packets are left alone.
  static void UpdateTransportChecksum(MutableByteSpan packet, std::size_t header_length, std::uint32_t old_address,
                                      std::uint32_t new_address) noexcept;
  // The Internet checksum of RFC 1071.
  static std::uint16_t ComputeChecksum(ByteSpan bytes) noexcept;

 private:
  using RuleTable = std::vector<TranslationRule>;

  SnapshotCell<RuleTable> rules_;
};

}  // namespace morvane::client
