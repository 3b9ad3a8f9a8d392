// Checks the fuzz targets share: full recomputation of the checksums a
// rewrite must keep valid.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/ipv4_packet.h"

namespace morvane::fuzz {

inline bool Ipv4HeaderChecksumValid(ByteSpan packet) {
  std::size_t header_length = 0;
  if (!TryGetIpv4HeaderLength(packet, header_length)) return false;
  return FoldInternetChecksum(AddInternetChecksumWords(packet.first(header_length))) == 0xFFFF;
}

// Whether the packet is a whole IPv4 TCP or UDP datagram (not a fragment,
// exact total length, full transport header, a UDP checksum present), so
// that its transport checksum can be verified.
inline bool HasCheckableTransport(ByteSpan packet) {
  std::size_t header_length = 0;
  if (!TryGetIpv4HeaderLength(packet, header_length)) return false;
  if (Ipv4TotalLength(packet) != packet.size() || Ipv4IsFragment(packet)) return false;
  const std::size_t length = packet.size() - header_length;
  if (Ipv4Protocol(packet) == kIpProtocolTcp) return length >= 20;
  if (Ipv4Protocol(packet) == kIpProtocolUdp) return length >= 8 && ReadU16BE(packet.data() + header_length + 6) != 0;
  return false;
}

// The pseudo-header and segment sum to all ones.
inline bool TransportChecksumValid(ByteSpan packet) {
  const std::size_t header_length = Ipv4HeaderLength(packet);
  const ByteSpan segment = packet.subspan(header_length);
  std::uint64_t sum = AddInternetChecksumWords(packet.subspan(12, 8));
  sum += Ipv4Protocol(packet);
  sum += segment.size();
  sum = AddInternetChecksumWords(segment, sum);
  return FoldInternetChecksum(sum) == 0xFFFF;
}

}  // namespace morvane::fuzz
