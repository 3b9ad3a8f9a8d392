#include "platform/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "common/ipv4_packet.h"

namespace morvane::platform {
namespace {

constexpr std::size_t kTcpMinimumHeaderLength = 20;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t ReadHost16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteHost16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The sum of the pseudo-header's addresses, protocol and upper-layer length.
std::uint64_t PseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::uint8_t protocol, std::size_t length) noexcept {
  const ByteSpan addresses = ipv6 ? ByteSpan(ip + 8, 32) : ByteSpan(ip + 12, 8);
  return AddInternetChecksumWords(addresses, std::uint64_t{protocol} + length);
}

}  // namespace

std::optional<VirtioNetHeader> VirtioNetHeader::Parse(ByteSpan bytes) noexcept {
  if (bytes.size() < kSize) return std::nullopt;
  VirtioNetHeader header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  header.header_length = ReadHost16(bytes.data() + 2);
  header.gso_size = ReadHost16(bytes.data() + 4);
  header.checksum_start = ReadHost16(bytes.data() + 6);
  header.checksum_offset = ReadHost16(bytes.data() + 8);
  return header;
}

void VirtioNetHeader::WriteTo(MutableByteSpan out) const noexcept {
  out[0] = flags;
  out[1] = gso_type;
  WriteHost16(out.data() + 2, header_length);
  WriteHost16(out.data() + 4, gso_size);
  WriteHost16(out.data() + 6, checksum_start);
  WriteHost16(out.data() + 8, checksum_offset);
}

bool TunOffloadReader::Load(MutableByteSpan frame) noexcept {
  whole_ = false;
  remaining_ = 0;
  const std::optional<VirtioNetHeader> header = VirtioNetHeader::Parse(frame);
  if (!header || frame.size() == VirtioNetHeader::kSize) return false;
  const MutableByteSpan packet = frame.subspan(VirtioNetHeader::kSize);
  if ((header->gso_type & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone) return LoadWhole(packet, *header);
  return LoadSegments(packet, *header);
}

bool TunOffloadReader::LoadWhole(MutableByteSpan packet, const VirtioNetHeader& header) noexcept {
  if (header.flags & VirtioNetHeader::kNeedsChecksum) {
    // The kernel left the pseudo-header's sum in the checksum field; the
    // sum from the start of the transport header over the rest finishes it.
    const std::size_t start = header.checksum_start;
    const std::size_t field = start + header.checksum_offset;
    if (start >= packet.size() || field + 2 > packet.size()) return false;
    std::uint16_t checksum = static_cast<std::uint16_t>(
        ~FoldInternetChecksum(AddInternetChecksumWords(ByteSpan(packet.data() + start, packet.size() - start))));
    // A UDP checksum of zero means "none": the same sum is sent as all ones.
    const bool udp = IpVersion(packet) == 4 ? packet.size() > 9 && packet[9] == kIpProtocolUdp
                                            : packet.size() > 6 && packet[6] == kIpProtocolUdp;
    if (checksum == 0 && udp) checksum = 0xFFFF;
    WriteU16BE(packet.data() + field, checksum);
  }
  packet_ = packet;
  whole_ = true;
  return true;
}

bool TunOffloadReader::LoadSegments(MutableByteSpan packet, const VirtioNetHeader& header) noexcept {
  const std::uint8_t type = header.gso_type & ~VirtioNetHeader::kGsoEcn;
  if (type != VirtioNetHeader::kGsoTcpV4 && type != VirtioNetHeader::kGsoTcpV6) return false;
  if (header.gso_size == 0) return false;
  const bool ipv6 = type == VirtioNetHeader::kGsoTcpV6;
  std::size_t ip_header = 0;
  if (ipv6) {
    // Extension headers would need walking; the kernel's TCP sends none.
    if (packet.size() < kIpv6HeaderLength || IpVersion(packet) != 6 || packet[6] != kIpProtocolTcp) return false;
    ip_header = kIpv6HeaderLength;
  } else {
    if (!TryGetIpv4HeaderLength(packet, ip_header) || Ipv4Protocol(packet) != kIpProtocolTcp) return false;
  }
  if (packet.size() < ip_header + kTcpMinimumHeaderLength) return false;
  const std::size_t tcp_header = static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
  if (tcp_header < kTcpMinimumHeaderLength || packet.size() < ip_header + tcp_header) return false;
  packet_ = packet;
  ipv6_ = ipv6;
  ip_header_length_ = ip_header;
  headers_length_ = ip_header + tcp_header;
  segment_size_ = header.gso_size;
  offset_ = 0;
  remaining_ = packet.size() - headers_length_;
  next_identification_ = ipv6 ? 0 : Ipv4Identification(packet);
  // A segment with no payload is still one packet.
  if (remaining_ == 0) return LoadWhole(packet, header);
  return true;
}

std::size_t TunOffloadReader::Next(MutableByteSpan out) noexcept {
  if (whole_) {
    whole_ = false;
    if (out.size() >= packet_.size()) std::memcpy(out.data(), packet_.data(), packet_.size());
    return packet_.size();
  }
  if (remaining_ == 0) return 0;
  const std::size_t payload = std::min(segment_size_, remaining_);
  const std::size_t length = headers_length_ + payload;
  const bool first = offset_ == 0;
  const bool last = payload == remaining_;
  const std::uint32_t sequence = ReadU32BE(packet_.data() + ip_header_length_ + 4);
  const std::size_t offset = offset_;
  const std::uint16_t identification = next_identification_++;
  offset_ += payload;
  remaining_ -= payload;
  if (out.size() < length) return length;
  std::uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), headers_length_);
  std::memcpy(ip + headers_length_, packet_.data() + headers_length_ + offset, payload);
  if (ipv6_) {
    WriteU16BE(ip + 4, static_cast<std::uint16_t>(length - kIpv6HeaderLength));
  } else {
    WriteU16BE(ip + 2, static_cast<std::uint16_t>(length));
    WriteU16BE(ip + 4, identification);
    WriteU16BE(ip + 10, 0);
    WriteU16BE(ip + 10, ComputeInternetChecksum(ByteSpan(ip, ip_header_length_)));
  }
  std::uint8_t* tcp = ip + ip_header_length_;
  WriteU32BE(tcp + 4, sequence + static_cast<std::uint32_t>(offset));
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (!first) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  WriteU16BE(tcp + 16, 0);
  const std::size_t tcp_length = length - ip_header_length_;
  const std::uint64_t sum =
      AddInternetChecksumWords(ByteSpan(tcp, tcp_length), PseudoHeaderSum(ip, ipv6_, kIpProtocolTcp, tcp_length));
  WriteU16BE(tcp + 16, static_cast<std::uint16_t>(~FoldInternetChecksum(sum)));
  return length;
}

}  // namespace morvane::platform
