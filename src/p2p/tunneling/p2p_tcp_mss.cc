/*
 * Lowers the MSS option of TCP SYN segments carried in IPv4 or IPv6 packets. Clamp locates the TCP
 * header with FindTcpHeader, then runs ScanOptions twice over the same range: a read-only pass
 * checks the options and looks for a value above the limit, and only if one is found is the packet
 * copied and patched by the second pass. No state is kept between calls.
 */
#include "p2p/tunneling/p2p_tcp_mss.h"

#include "common/ipv4_packet.h"

namespace morvane::p2p {
namespace {

constexpr std::uint8_t kHopByHopOptions = 0;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr int kMaximumSkippedExtensionHeaders = 8;
constexpr std::size_t kTcpFixedHeaderLength = 20;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNoOperation = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionMd5Signature = 19;
constexpr std::uint8_t kOptionAuthentication = 29;

// Offset of the TCP header, or 0 when the packet is not a TCP segment the
// clamp may touch.
std::size_t FindTcpHeader(ByteSpan packet) noexcept {
  const std::uint8_t* p = packet.data();
  const std::size_t n = packet.size();
  switch (IpVersion(packet)) {
    case 4: {
      const std::size_t header_length = Ipv4HeaderLength(packet);
      if (header_length < kIpv4MinimumHeaderLength) return 0;
      if (Ipv4Protocol(packet) != kIpProtocolTcp) return 0;
      if (Ipv4TotalLength(packet) != n) return 0;
      if (Ipv4IsFragment(packet)) return 0;
      return header_length;
    }
    case 6: {
      if (n < kIpv6HeaderLength) return 0;
      // The IPv6 payload length leaves out the 40-byte fixed header: a stated 24 must come with a
      // 64-byte packet.
      if (std::size_t{ReadU16BE(p + 4)} + kIpv6HeaderLength != n) return 0;
      std::uint8_t next = p[6];
      std::size_t offset = kIpv6HeaderLength;
      int skipped = 0;
      // Any other header, such as Fragment or Routing, ends the walk, and the test after the loop
      // then rejects the packet.
      while (next == kHopByHopOptions || next == kDestinationOptions) {
        if (skipped == kMaximumSkippedExtensionHeaders) return 0;
        if (offset + 2 > n) return 0;
        // The length byte counts 8-byte units after the first 8 bytes, so 0 means 8 bytes and 2
        // means 24.
        const std::size_t length = std::size_t{p[offset + 1]} * 8 + 8;
        if (offset + length > n) return 0;
        next = p[offset];
        offset += length;
        ++skipped;
      }
      return next == kIpProtocolTcp ? offset : 0;
    }
    default:
      return 0;
  }
}

// Walks the options of a TCP header that lies inside the packet, calling
// `on_mss(offset of the value)` for each MSS option. False when an option is
// malformed or the segment carries a signature option: such a segment is
// never touched.
template <typename OnMss>
bool ScanOptions(const std::uint8_t* p, std::size_t begin, std::size_t end, OnMss&& on_mss) noexcept {
  std::size_t i = begin;
  while (i < end) {
    const std::uint8_t kind = p[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNoOperation) {
      ++i;
      continue;
    }
    if (i + 1 >= end) return false;
    const std::size_t length = p[i + 1];
    // Kind and length bytes count towards the length; accepting 0 would leave the loop at the same
    // option forever.
    if (length < 2 || i + length > end) return false;
    if (kind == kOptionMd5Signature || kind == kOptionAuthentication) return false;
    if (kind == kOptionMss) {
      if (length != 4) return false;
      on_mss(i + 2);
    }
    i += length;
  }
  return true;
}

}  // namespace

ByteSpan P2PTcpMss::Clamp(ByteSpan packet, std::int32_t mtu, Bytes& copy) {
  if (packet.size() < kIpv4MinimumHeaderLength || mtu < 68 || mtu > 65535) return packet;
  const std::size_t tcp = FindTcpHeader(packet);
  if (tcp == 0) return packet;
  // The TCP offset already includes extension headers. With mtu 1280, an offset of 20 gives 1240
  // and an offset of 40 gives 1220.
  const std::int64_t limit = std::int64_t{mtu} - static_cast<std::int64_t>(tcp) - 20;
  if (limit <= 0) return packet;
  const std::uint16_t max_mss = static_cast<std::uint16_t>(limit);

  const std::uint8_t* p = packet.data();
  if (tcp + kTcpFixedHeaderLength > packet.size()) return packet;
  if ((p[tcp + 13] & 0x06) != 0x02) return packet;  // SYN set, RST clear
  // The upper four bits count 32-bit words: 0x60 gives 6 x 4 = 24 bytes, of which 4 are options.
  const std::size_t tcp_header_length = static_cast<std::size_t>(p[tcp + 12] >> 4) * 4;
  if (tcp_header_length < kTcpFixedHeaderLength || tcp + tcp_header_length > packet.size()) return packet;

  const std::size_t options_begin = tcp + kTcpFixedHeaderLength;
  const std::size_t options_end = tcp + tcp_header_length;
  bool needs_clamp = false;
  if (!ScanOptions(p, options_begin, options_end,
                   [&](std::size_t at) { needs_clamp |= ReadU16BE(p + at) > max_mss; })) {
    return packet;
  }
  if (!needs_clamp) return packet;

  MutableByteSpan out = CopyPacketInto(packet, copy);
  std::uint8_t* q = out.data();
  std::uint16_t checksum = ReadU16BE(q + tcp + 16);
  ScanOptions(q, options_begin, options_end, [&](std::size_t at) {
    const std::uint16_t old_value = ReadU16BE(q + at);
    if (old_value <= max_mss) return;
    // The checksum adds 16-bit words counted from the TCP header. An MSS option at offset 20 has
    // its value at 22, on a word boundary; one NOP before it moves the value to 23, across two
    // words, where swapping the bytes of both values gives the same change to the sum.
    const bool odd = ((at - tcp) & 1) != 0;
    checksum = UpdateInternetChecksum(checksum, odd ? SwapBytes16(old_value) : old_value,
                                      odd ? SwapBytes16(max_mss) : max_mss);
    WriteU16BE(q + at, max_mss);
  });
  WriteU16BE(q + tcp + 16, checksum);
  return out;
}

}  // namespace morvane::p2p
