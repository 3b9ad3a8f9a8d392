/*
 * Translates between ordinary IP packets and the large frames of a TUN device with offloads, a
 * virtio-net header followed by one packet. On the reader, Load checks a frame and Next is then
 * called until it returns 0, building each segment from the shared headers and the next slice of
 * payload. On the writer, TryAppend gathers consecutive packets of one flow, and TakeFrame
 * describes them as one segmentable packet and starts afresh. The reader works on the caller's
 * frame, which must stay unchanged until the last Next.
 */
#include "platform/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "common/ipv4_packet.h"

namespace morvane::platform {
namespace {

constexpr std::size_t kTcpMinimumHeaderLength = 20;
constexpr std::size_t kUdpHeaderLength = 8;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

// The virtio header is in the machine's byte order here, unlike the big-endian packet fields;
// memcpy allows for an unaligned address.
std::uint16_t ReadHost16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteHost16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The sum of the pseudo-header's addresses, protocol and upper-layer length.
std::uint64_t PseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::uint8_t protocol, std::size_t length) noexcept {
  // Source and destination lie side by side: 32 bytes from offset 8 in IPv6, 8 bytes from offset
  // 12 in IPv4. Protocol and length enter as the starting value, so TCP (6) with 1020 bytes starts
  // at 1026. The result is still unfolded.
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

// The caller provides at least kSize bytes; nothing is checked here.
void VirtioNetHeader::WriteTo(MutableByteSpan out) const noexcept {
  out[0] = flags;
  out[1] = gso_type;
  WriteHost16(out.data() + 2, header_length);
  WriteHost16(out.data() + 4, gso_size);
  WriteHost16(out.data() + 6, checksum_start);
  WriteHost16(out.data() + 8, checksum_offset);
}

bool TunOffloadReader::Load(MutableByteSpan frame) noexcept {
  // Cleared first, so that after a refused frame Next returns 0 instead of packets from the
  // previous one.
  whole_ = false;
  remaining_ = 0;
  const std::optional<VirtioNetHeader> header = VirtioNetHeader::Parse(frame);
  if (!header || frame.size() == VirtioNetHeader::kSize) return false;
  const MutableByteSpan packet = frame.subspan(VirtioNetHeader::kSize);
  // The ECN bit only qualifies the segmentation type, so it is masked out before comparing.
  if ((header->gso_type & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone) return LoadWhole(packet, *header);
  return LoadSegments(packet, *header);
}

bool TunOffloadReader::LoadWhole(MutableByteSpan packet, const VirtioNetHeader& header) noexcept {
  if (header.flags & VirtioNetHeader::kNeedsChecksum) {
    // The kernel left the pseudo-header's sum in the checksum field; the
    // sum from the start of the transport header over the rest finishes it.
    const std::size_t start = header.checksum_start;
    // checksum_offset counts from the transport header: UDP behind a 20-byte IPv4 header has start
    // 20 and offset 6, so the field is at 26 and the packet needs at least 28 bytes.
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
  const bool udp = type == VirtioNetHeader::kGsoUdpL4;
  // UDP segments are accepted only if udp_segmentation_ is set; otherwise the type must be one of
  // the two TCP ones.
  if (udp ? !udp_segmentation_ : type != VirtioNetHeader::kGsoTcpV4 && type != VirtioNetHeader::kGsoTcpV6) {
    return false;
  }
  // With a size of zero Next would never use up the payload.
  if (header.gso_size == 0) return false;
  const std::uint8_t protocol = udp ? kIpProtocolUdp : kIpProtocolTcp;
  // UDP segmentation names no IP version: the packet does.
  const bool ipv6 = udp ? !packet.empty() && IpVersion(packet) == 6 : type == VirtioNetHeader::kGsoTcpV6;
  std::size_t ip_header = 0;
  if (ipv6) {
    // Extension headers would need walking; the kernel's TCP and UDP send none.
    if (packet.size() < kIpv6HeaderLength || IpVersion(packet) != 6 || packet[6] != protocol) return false;
    ip_header = kIpv6HeaderLength;
  } else {
    if (!TryGetIpv4HeaderLength(packet, ip_header) || Ipv4Protocol(packet) != protocol) return false;
  }
  std::size_t transport_header = kUdpHeaderLength;
  if (!udp) {
    if (packet.size() < ip_header + kTcpMinimumHeaderLength) return false;
    // The upper four bits count 32-bit words: 0x80 gives 8, a header of 32 bytes including
    // options.
    transport_header = static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
    if (transport_header < kTcpMinimumHeaderLength) return false;
  }
  if (packet.size() < ip_header + transport_header) return false;
  packet_ = packet;
  ipv6_ = ipv6;
  udp_ = udp;
  ip_header_length_ = ip_header;
  headers_length_ = ip_header + transport_header;
  segment_size_ = header.gso_size;
  offset_ = 0;
  // The payload left to hand out: 3000 bytes with a segment size of 1400 leave Next as 1400, 1400
  // and 200.
  remaining_ = packet.size() - headers_length_;
  next_identification_ = ipv6 ? 0 : Ipv4Identification(packet);
  // A segment with no payload is still one packet.
  if (remaining_ == 0) return LoadWhole(packet, header);
  return true;
}

std::size_t TunOffloadReader::Next(MutableByteSpan out) noexcept {
  if (whole_) {
    // A whole packet is handed out once; remaining_ is 0 here, so the next call reports the end.
    whole_ = false;
    if (out.size() >= packet_.size()) std::memcpy(out.data(), packet_.data(), packet_.size());
    return packet_.size();
  }
  if (remaining_ == 0) return 0;
  const std::size_t payload = std::min(segment_size_, remaining_);
  const std::size_t length = headers_length_ + payload;
  const bool first = offset_ == 0;
  const bool last = payload == remaining_;
  const std::uint32_t sequence = udp_ ? 0 : ReadU32BE(packet_.data() + ip_header_length_ + 4);
  const std::size_t offset = offset_;
  const std::uint16_t identification = next_identification_++;
  // The position moves on before the size check. When out is too small, nothing is written, the
  // returned length exceeds out.size(), and that segment is skipped rather than offered again.
  offset_ += payload;
  remaining_ -= payload;
  if (out.size() < length) return length;
  std::uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), headers_length_);
  std::memcpy(ip + headers_length_, packet_.data() + headers_length_ + offset, payload);
  if (ipv6_) {
    // IPv6 counts the bytes after its fixed header, whereas the IPv4 total length below includes
    // the header.
    WriteU16BE(ip + 4, static_cast<std::uint16_t>(length - kIpv6HeaderLength));
  } else {
    WriteU16BE(ip + 2, static_cast<std::uint16_t>(length));
    WriteU16BE(ip + 4, identification);
    // The field is part of the summed bytes, so it must be zero while the checksum is computed.
    WriteU16BE(ip + 10, 0);
    WriteU16BE(ip + 10, ComputeInternetChecksum(ByteSpan(ip, ip_header_length_)));
  }
  const std::size_t transport_length = length - ip_header_length_;
  if (udp_) {
    std::uint8_t* udp = ip + ip_header_length_;
    WriteU16BE(udp + 4, static_cast<std::uint16_t>(transport_length));
    WriteU16BE(udp + 6, 0);
    const std::uint64_t sum = AddInternetChecksumWords(ByteSpan(udp, transport_length),
                                                       PseudoHeaderSum(ip, ipv6_, kIpProtocolUdp, transport_length));
    const auto checksum = static_cast<std::uint16_t>(~FoldInternetChecksum(sum));
    // Zero would mean "no checksum": the same sum is sent as all ones.
    WriteU16BE(udp + 6, checksum == 0 ? 0xFFFF : checksum);
    return length;
  }
  std::uint8_t* tcp = ip + ip_header_length_;
  // Each segment's number is the first one plus the payload before it: 1000 with segments of 1400
  // gives 1000, 2400, 3800. Unsigned arithmetic wraps as TCP numbers do.
  WriteU32BE(tcp + 4, sequence + static_cast<std::uint32_t>(offset));
  // FIN and PSH mark the end of the data; a FIN on an earlier segment would end the stream before
  // the bytes that follow.
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  // CWR announces one event, so repeating it on later segments would announce it again.
  if (!first) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  WriteU16BE(tcp + 16, 0);
  const std::uint64_t sum = AddInternetChecksumWords(ByteSpan(tcp, transport_length),
                                                     PseudoHeaderSum(ip, ipv6_, kIpProtocolTcp, transport_length));
  WriteU16BE(tcp + 16, static_cast<std::uint16_t>(~FoldInternetChecksum(sum)));
  return length;
}

namespace {

// True when the TCP or UDP checksum of a whole packet is right.
bool TransportChecksumHolds(ByteSpan packet, bool ipv6, std::size_t ip_header, std::uint8_t protocol) noexcept {
  const std::size_t length = packet.size() - ip_header;
  const std::uint64_t sum =
      AddInternetChecksumWords(packet.subspan(ip_header), PseudoHeaderSum(packet.data(), ipv6, protocol, length));
  // Summed with its checksum in place, a correct packet folds to all ones, so the field need not
  // be cleared.
  return FoldInternetChecksum(sum) == 0xFFFF;
}

}  // namespace

TunOffloadWriter::TunOffloadWriter(bool join_udp) : join_udp_(join_udp), frame_(VirtioNetHeader::kSize + 65535) {}

// Decides whether a packet may be part of a joined frame at all, alone or as a later segment. The
// three outputs are meaningful only when the answer is true.
bool TunOffloadWriter::CanStart(ByteSpan packet, std::size_t& ip_header, std::size_t& headers,
                                bool& udp) const noexcept {
  if (packet.empty()) return false;
  bool ipv6 = false;
  std::uint8_t protocol = 0;
  if (IpVersion(packet) == 4) {
    if (!TryGetIpv4HeaderLength(packet, ip_header)) return false;
    // The stated length must match exactly, or trailing bytes would be joined as payload.
    // Fragments are refused because their transport header or payload is incomplete.
    if (Ipv4TotalLength(packet) != packet.size() || Ipv4IsFragment(packet)) return false;
    protocol = Ipv4Protocol(packet);
  } else if (IpVersion(packet) == 6) {
    ipv6 = true;
    ip_header = kIpv6HeaderLength;
    if (packet.size() < ip_header) return false;
    if (ReadU16BE(packet.data() + 4) + kIpv6HeaderLength != packet.size()) return false;
    protocol = packet[6];
  } else {
    return false;
  }
  udp = protocol == kIpProtocolUdp;
  if (udp) {
    if (!join_udp_) return false;
    headers = ip_header + kUdpHeaderLength;
    if (headers >= packet.size() || ReadU16BE(packet.data() + ip_header + 4) != packet.size() - ip_header) {
      return false;
    }
    // No checksum (zero) is not one the kernel could trust.
    if (ReadU16BE(packet.data() + ip_header + 6) == 0) return false;
    return TransportChecksumHolds(packet, ipv6, ip_header, kIpProtocolUdp);
  }
  if (protocol != kIpProtocolTcp) return false;
  if (packet.size() < ip_header + kTcpMinimumHeaderLength) return false;
  headers = ip_header + static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
  // A packet without payload, such as a bare ACK, is refused: it would add nothing to the run.
  if (headers < ip_header + kTcpMinimumHeaderLength || headers >= packet.size()) return false;
  // ACK, and PSH at most: anything else (SYN, FIN, RST, URG, ECN marks)
  // goes alone, as the kernel would take it.
  constexpr std::uint8_t kAck = 0x10;
  const std::uint8_t flags = packet[ip_header + 13] & static_cast<std::uint8_t>(~kTcpPsh);
  if (flags != kAck || (packet[ip_header + 12] & 0x0F) != 0) return false;
  // Joining replaces the segments' own checksums by one that is computed later. A damaged segment
  // would then come out with a correct checksum, so it has to be refused here.
  return TransportChecksumHolds(packet, ipv6, ip_header, kIpProtocolTcp);
}

bool TunOffloadWriter::TryAppend(ByteSpan packet) noexcept {
  std::size_t ip_header = 0;
  std::size_t headers = 0;
  bool udp = false;
  // A refusal leaves the held packets as they were. On an empty writer it means that the packet
  // cannot be joined at all; otherwise it may still fit after TakeFrame.
  if (closed_ || !CanStart(packet, ip_header, headers, udp)) return false;
  const std::size_t payload = packet.size() - headers;
  const std::uint32_t sequence = udp ? 0 : ReadU32BE(packet.data() + ip_header + 4);
  std::uint8_t* held = frame_.data() + VirtioNetHeader::kSize;
  if (count_ > 0) {
    if (udp != udp_ || ip_header != ip_header_length_ || headers != headers_length_) return false;
    // TCP bytes must follow on without gap or overlap. UDP has no sequence to compare, only a
    // limit on the number of datagrams.
    if (udp ? count_ >= kMaximumUdpSegments : sequence != next_sequence_) return false;
    // A shorter payload is allowed, as the last segment may be short; a longer one would be cut in
    // the wrong place.
    if (payload > segment_size_ || length_ + payload > 65535) return false;
    if (IpVersion(packet) != (ipv6_ ? 6 : 4)) return false;
    // Alike but for the fields each segment has of its own.
    const auto same = [&](std::size_t from, std::size_t to) {
      return std::memcmp(held + from, packet.data() + from, to - from) == 0;
    };
    const std::size_t tcp = ip_header;
    // Left out are the IPv6 payload length (bytes 4-5), and for IPv4 the total length and
    // identification (2-5) and the header checksum (10-11).
    const bool ip_alike =
        ipv6_ ? same(0, 4) && same(6, kIpv6HeaderLength) : same(0, 2) && same(6, 10) && same(12, ip_header);
    if (!ip_alike || !same(tcp, tcp + 4)) return false;
    if (!udp) {
      const std::uint8_t flags_held = held[tcp + 13] & static_cast<std::uint8_t>(~kTcpPsh);
      const std::uint8_t flags_new = packet[tcp + 13] & static_cast<std::uint8_t>(~kTcpPsh);
      // Acknowledgement, header length, window, urgent pointer and options must agree, since a
      // single header will stand for all segments. The sequence number and checksum are skipped,
      // and PSH is masked out.
      if (!same(tcp + 8, tcp + 13) || flags_held != flags_new || !same(tcp + 14, tcp + 16) ||
          !same(tcp + 18, headers)) {
        return false;
      }
    }
    std::memcpy(held + length_, packet.data() + headers, payload);
    // A push on the arriving segment moves to the shared header, so that it is not lost with the
    // segment's own.
    if (!udp) held[tcp + 13] |= packet[tcp + 13] & kTcpPsh;
  } else {
    std::memcpy(held, packet.data(), packet.size());
    ipv6_ = IpVersion(packet) == 6;
    udp_ = udp;
    ip_header_length_ = ip_header;
    headers_length_ = headers;
    // The first payload sets the size at which the frame will be cut again.
    segment_size_ = payload;
    length_ = headers;
  }
  length_ += payload;
  // The addition wraps: 0xFFFFFC00 plus 1400 bytes expects 376 next.
  next_sequence_ = sequence + static_cast<std::uint32_t>(payload);
  ++count_;
  // A short segment or a push ends the run, as it ends the sender's burst.
  closed_ = payload < segment_size_ || (!udp && (packet[ip_header + 13] & kTcpPsh) != 0);
  return true;
}

ByteSpan TunOffloadWriter::TakeFrame() noexcept {
  std::uint8_t* ip = frame_.data() + VirtioNetHeader::kSize;
  VirtioNetHeader header;
  // A single packet goes out with the bytes it came with, its verified checksum included, behind a
  // default header.
  if (count_ > 1) {
    if (ipv6_) {
      WriteU16BE(ip + 4, static_cast<std::uint16_t>(length_ - kIpv6HeaderLength));
    } else {
      // The held header still carries the first packet's length, so length and header checksum are
      // written anew for the joined one.
      WriteU16BE(ip + 2, static_cast<std::uint16_t>(length_));
      WriteU16BE(ip + 10, 0);
      WriteU16BE(ip + 10, ComputeInternetChecksum(ByteSpan(ip, ip_header_length_)));
    }
    // The kernel finishes the checksum from the pseudo-header's sum, and
    // cuts the segment again should it forward it (a UDP one always, before
    // a socket takes it).
    const std::size_t transport_length = length_ - ip_header_length_;
    std::uint8_t* transport = ip + ip_header_length_;
    // Folded but not complemented: this is the partial sum that LoadWhole, too, expects in the
    // field of an unfinished packet.
    const std::uint16_t pseudo =
        FoldInternetChecksum(PseudoHeaderSum(ip, ipv6_, udp_ ? kIpProtocolUdp : kIpProtocolTcp, transport_length));
    if (udp_) {
      WriteU16BE(transport + 4, static_cast<std::uint16_t>(transport_length));
      WriteU16BE(transport + 6, pseudo);
    } else {
      WriteU16BE(transport + 16, pseudo);
    }
    header.flags = VirtioNetHeader::kNeedsChecksum;
    header.gso_type = udp_    ? VirtioNetHeader::kGsoUdpL4
                      : ipv6_ ? VirtioNetHeader::kGsoTcpV6
                              : VirtioNetHeader::kGsoTcpV4;
    // IPv4 and TCP without options, holding 1400, 1400 and 600 bytes, make a packet of 3440:
    // header_length 40, gso_size 1400, checksum_start 20 and checksum_offset 16.
    header.header_length = static_cast<std::uint16_t>(headers_length_);
    header.gso_size = static_cast<std::uint16_t>(segment_size_);
    header.checksum_start = static_cast<std::uint16_t>(ip_header_length_);
    header.checksum_offset = udp_ ? 6 : 16;
  }
  header.WriteTo(frame_);
  const std::size_t length = length_;
  count_ = 0;
  length_ = 0;
  closed_ = false;
  // The result points into frame_, so it must be used before the next TryAppend overwrites it.
  return ByteSpan(frame_.data(), VirtioNetHeader::kSize + length);
}

}  // namespace morvane::platform
