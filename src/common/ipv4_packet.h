// Raw IPv4 packet access and Internet checksums (RFC 1071, RFC 1624).
//
// Shared by everything that reads or rewrites packets on the tunnel's road:
// the parser, the router, the MSS clamp, the subnet translator, the ingress
// guard and the tunnel. Addresses are 32-bit numbers with the first octet in
// the top byte. The header accessors read fixed offsets and expect at least
// the 20 bytes of a minimal header; check with TryGetIpv4HeaderLength first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace morvane {

inline constexpr std::uint8_t kIpProtocolIcmp = 1;
inline constexpr std::uint8_t kIpProtocolTcp = 6;
inline constexpr std::uint8_t kIpProtocolUdp = 17;
inline constexpr std::uint8_t kIpProtocolIcmpv6 = 58;

inline constexpr std::size_t kIpv4MinimumHeaderLength = 20;
inline constexpr std::size_t kIpv6HeaderLength = 40;

// Adds the data to a running ones' complement sum as big-endian 16-bit words;
// an odd last byte counts as the high byte of a word. The result is unfolded.
inline std::uint64_t AddInternetChecksumWords(ByteSpan data, std::uint64_t sum = 0) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 2) {
    sum += ReadU16BE(p);
    p += 2;
    n -= 2;
  }
  if (n) sum += std::uint64_t{p[0]} << 8;
  return sum;
}

// Folds the carries into the low 16 bits (end-around carry).
inline std::uint16_t FoldInternetChecksum(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The Internet checksum of RFC 1071: the complement of the folded sum.
inline std::uint16_t ComputeInternetChecksum(ByteSpan data) noexcept {
  return static_cast<std::uint16_t>(~FoldInternetChecksum(AddInternetChecksumWords(data)));
}

// RFC 1624, equation 3: the checksum after one covered 16-bit word changed
// from old_value to new_value. A word at an odd offset from the start of the
// checksummed data must be passed with its two bytes swapped.
inline std::uint16_t UpdateInternetChecksum(std::uint16_t checksum, std::uint16_t old_value,
                                            std::uint16_t new_value) noexcept {
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  sum += static_cast<std::uint16_t>(~old_value);
  sum += new_value;
  return static_cast<std::uint16_t>(~FoldInternetChecksum(sum));
}

// The same for a covered 32-bit value (such as an address in the pseudo-header)
// that starts at an even offset.
inline std::uint16_t UpdateInternetChecksum32(std::uint16_t checksum, std::uint32_t old_value,
                                              std::uint32_t new_value) noexcept {
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  sum += static_cast<std::uint16_t>(~(old_value >> 16));
  sum += new_value >> 16;
  sum += static_cast<std::uint16_t>(~old_value);
  sum += new_value & 0xFFFF;
  return static_cast<std::uint16_t>(~FoldInternetChecksum(sum));
}

inline std::uint16_t SwapBytes16(std::uint16_t v) noexcept { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); }

inline std::uint8_t IpVersion(ByteSpan packet) noexcept { return packet[0] >> 4; }

// True when the packet holds at least a minimal header, its version nibble is
// 4 and its header length (IHL x 4) is at least 20 and within the packet.
inline bool TryGetIpv4HeaderLength(ByteSpan packet, std::size_t& header_length) noexcept {
  header_length = 0;
  if (packet.size() < kIpv4MinimumHeaderLength || IpVersion(packet) != 4) return false;
  const std::size_t length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (length < kIpv4MinimumHeaderLength || length > packet.size()) return false;
  header_length = length;
  return true;
}

inline std::size_t Ipv4HeaderLength(ByteSpan packet) noexcept { return static_cast<std::size_t>(packet[0] & 0x0F) * 4; }
inline std::uint16_t Ipv4TotalLength(ByteSpan packet) noexcept { return ReadU16BE(packet.data() + 2); }
inline std::uint16_t Ipv4Identification(ByteSpan packet) noexcept { return ReadU16BE(packet.data() + 4); }
inline std::uint16_t Ipv4FlagsAndOffset(ByteSpan packet) noexcept { return ReadU16BE(packet.data() + 6); }
// Fragment offset in 8-byte units.
inline std::uint16_t Ipv4FragmentOffset(ByteSpan packet) noexcept { return Ipv4FlagsAndOffset(packet) & 0x1FFF; }
inline bool Ipv4MoreFragments(ByteSpan packet) noexcept { return (Ipv4FlagsAndOffset(packet) & 0x2000) != 0; }
// More fragments follow or this is not the first fragment.
inline bool Ipv4IsFragment(ByteSpan packet) noexcept { return (Ipv4FlagsAndOffset(packet) & 0x3FFF) != 0; }
inline std::uint8_t Ipv4Protocol(ByteSpan packet) noexcept { return packet[9]; }
inline std::uint32_t Ipv4Source(ByteSpan packet) noexcept { return ReadU32BE(packet.data() + 12); }
inline std::uint32_t Ipv4Destination(ByteSpan packet) noexcept { return ReadU32BE(packet.data() + 16); }

// Copies the packet into `copy` (resized to the packet's length; its memory
// is reused once large enough, so a steady stream of copies allocates
// nothing) and returns the copy's bytes. The packet must not lie inside `copy`.
inline MutableByteSpan CopyPacketInto(ByteSpan packet, Bytes& copy) {
  copy.resize(packet.size());
  if (!packet.empty()) std::memcpy(copy.data(), packet.data(), packet.size());
  return {copy.data(), copy.size()};
}

}  // namespace morvane
