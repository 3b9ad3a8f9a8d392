/*
 * Builds IPv4 and IPv6 packets for tests and can verify, fragment and reassemble them. A factory
 * fixes the IP version and addresses, chained setters only store values, and Build turns them into
 * bytes without changing the forge, so one forge can build repeatedly. Build lays out the
 * transport segment first, because the IP length fields and the pseudo-header need its size.
 * Building and checking share one plain byte-by-byte checksum.
 */
#include "testing/packet_forge.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "asio/ip/address.hpp"

namespace morvane::test {
namespace {

// Writes in network order, so 0x1234 becomes 0x12, 0x34. Bits above the low 16 are dropped, and
// the caller must have sized the buffer to hold both bytes.
void Put16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, v >> 16);
  Put16(out, at + 2, v & 0xFFFF);
}
std::uint32_t Get16(ByteSpan in, std::size_t at) { return (std::uint32_t{in[at]} << 8) | in[at + 1]; }

// Ones' complement sum kept in 32 bits, byte by byte: even positions are the
// high half of a word.
struct Summer {
  // At most 0xFFFF after each Add, which Checksum relies on.
  std::uint32_t sum = 0;
  // Runs on across Add calls. The pseudo-headers have an even length, so the segment after them
  // starts on a high half again.
  std::size_t position = 0;
  void Add(std::uint8_t b) {
    sum += (position % 2 == 0) ? std::uint32_t{b} * 256 : b;
    ++position;
    // Folds the carry back in: 0xFFFF + 0x0100 = 0x100FF becomes 0x00FF + 1 = 0x0100. One fold is
    // enough, since one byte adds at most 0xFF00.
    if (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  void Add(ByteSpan bytes) {
    for (std::uint8_t b : bytes) Add(b);
  }
  void Add16(std::uint32_t v) {
    Add(static_cast<std::uint8_t>(v >> 8));
    Add(static_cast<std::uint8_t>(v));
  }
  // An odd last byte was counted as a high half, which equals padding the data with a zero byte.
  std::uint16_t Checksum() const { return static_cast<std::uint16_t>(0xFFFF - sum); }
};

// Sum of the pseudo-header, then the segment with its checksum field zeroed.
std::uint16_t TransportChecksum(ByteSpan pseudo, ByteSpan segment, std::size_t checksum_at) {
  Summer s;
  s.Add(pseudo);
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // The field is counted as zeros instead of skipped, so later bytes keep their even or odd
    // place. A segment with its checksum already filled in therefore gives the same result as one
    // without.
    s.Add((i == checksum_at || i == checksum_at + 1) ? std::uint8_t{0} : segment[i]);
  }
  return s.Checksum();
}

}  // namespace

// The caller must zero the checksum field first: over data that already holds its correct checksum
// the result is 0.
std::uint16_t ReferenceChecksum(ByteSpan data) {
  Summer s;
  s.Add(data);
  return s.Checksum();
}

// Returns a number with the first octet in the top byte, which Put32 writes back in dotted order.
// Malformed text throws.
std::uint32_t PacketForge::Address(std::string_view dotted) {
  return asio::ip::make_address_v4(std::string(dotted)).to_uint();
}

PacketForge PacketForge::Ipv4(std::uint32_t source, std::uint32_t destination) {
  PacketForge f;
  f.version_ = 4;
  f.source_ = source;
  f.destination_ = destination;
  return f;
}

PacketForge PacketForge::Ipv4(std::string_view source, std::string_view destination) {
  return Ipv4(Address(source), Address(destination));
}

PacketForge PacketForge::Ipv6(std::string_view source, std::string_view destination) {
  PacketForge f;
  f.version_ = 6;
  // These bytes are already in network order and are copied without conversion.
  const auto s = asio::ip::make_address_v6(std::string(source)).to_bytes();
  const auto d = asio::ip::make_address_v6(std::string(destination)).to_bytes();
  std::copy(s.begin(), s.end(), f.source6_);
  std::copy(d.begin(), d.end(), f.destination6_);
  return f;
}

PacketForge& PacketForge::Tcp(std::uint16_t source_port, std::uint16_t destination_port) {
  kind_ = Kind::kTcp;
  protocol_ = 6;
  source_port_ = source_port;
  destination_port_ = destination_port;
  return *this;
}

PacketForge& PacketForge::Udp(std::uint16_t source_port, std::uint16_t destination_port) {
  kind_ = Kind::kUdp;
  protocol_ = 17;
  source_port_ = source_port;
  destination_port_ = destination_port;
  return *this;
}

PacketForge& PacketForge::Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t identifier, std::uint16_t sequence) {
  kind_ = Kind::kIcmp;
  // ICMP has a different protocol number under IPv6, so this depends on the version the factory
  // has already set.
  protocol_ = version_ == 6 ? 58 : 1;
  icmp_type_ = type;
  icmp_code_ = code;
  icmp_identifier_ = identifier;
  icmp_sequence_ = sequence;
  return *this;
}

// Build then emits the payload alone after the IP headers, with no transport header or checksum.
PacketForge& PacketForge::Protocol(std::uint8_t protocol) {
  kind_ = Kind::kRaw;
  protocol_ = protocol;
  return *this;
}

PacketForge& PacketForge::TcpFlags(std::uint8_t flags) {
  tcp_flags_ = flags;
  return *this;
}
PacketForge& PacketForge::Sequence(std::uint32_t sequence) {
  sequence_ = sequence;
  return *this;
}
PacketForge& PacketForge::Acknowledgement(std::uint32_t ack) {
  ack_ = ack;
  return *this;
}
// Repeated calls append in order. Padding waits until Build, so no filler lands between two
// options.
PacketForge& PacketForge::TcpOption(const Bytes& option_bytes) {
  tcp_options_.insert(tcp_options_.end(), option_bytes.begin(), option_bytes.end());
  return *this;
}
PacketForge& PacketForge::Mss(std::uint16_t mss) {
  // Option kind 2 with a total length of 4: an MSS of 1460 (0x05B4) becomes 2, 4, 0x05, 0xB4.
  return TcpOption({2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss & 0xFF)});
}
PacketForge& PacketForge::Window(std::uint16_t window) {
  window_ = window;
  return *this;
}
// Leaves the field zero, which over IPv4 means that no checksum was sent; over IPv6 ChecksumErrors
// reports it as a mismatch.
PacketForge& PacketForge::NoUdpChecksum() {
  udp_checksum_ = false;
  return *this;
}
PacketForge& PacketForge::Payload(Bytes payload) {
  payload_ = std::move(payload);
  return *this;
}
PacketForge& PacketForge::PayloadSize(std::size_t size) {
  payload_.resize(size);
  // The bytes run 3, 10, 17 and so on, repeating only after 256, so shifted or swapped data shows
  // up in a comparison. Replaces any earlier payload.
  for (std::size_t i = 0; i < size; ++i) payload_[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return *this;
}
PacketForge& PacketForge::Identification(std::uint16_t id) {
  identification_ = id;
  return *this;
}
PacketForge& PacketForge::Ttl(std::uint8_t ttl) {
  ttl_ = ttl;
  return *this;
}
PacketForge& PacketForge::DontFragment() {
  // The flags share a 16-bit word with the fragment offset and are ORed in, so this combines with
  // MoreFragments.
  flags_ |= 0x4000;
  return *this;
}
PacketForge& PacketForge::MoreFragments() {
  flags_ |= 0x2000;
  return *this;
}
// Counts units of 8 bytes, so 185 means byte 1480. The value must stay below 0x2000, or it would
// run into the flag bits when Build ORs them together.
PacketForge& PacketForge::FragmentOffset(std::uint16_t units) {
  fragment_offset_ = units;
  return *this;
}
// Replaces earlier options, unlike TcpOption, and pads with zeros because the header length is
// counted in 4-byte words.
PacketForge& PacketForge::Ipv4Options(const Bytes& options) {
  ipv4_options_ = options;
  while (ipv4_options_.size() % 4) ipv4_options_.push_back(0);
  return *this;
}
PacketForge& PacketForge::Ipv6ExtensionHeader(std::uint8_t type, std::size_t length) {
  // The length covers the whole header. Its length byte counts 8-byte units after the first, so
  // the largest is (255 + 1) * 8 = 2048.
  if (length < 8 || length % 8 || length > 2048) throw std::invalid_argument("extension header length");
  extension_headers_.emplace_back(type, length);
  return *this;
}

// Throws invalid_argument when options or the whole packet exceed what their length fields can
// express.
Bytes PacketForge::Build() const {
  // The transport segment first, with its checksum field left zero.
  Bytes segment;
  std::size_t checksum_at = 0;
  bool has_checksum = false;
  switch (kind_) {
    case Kind::kTcp: {
      Bytes options = tcp_options_;
      while (options.size() % 4) options.push_back(0);
      const std::size_t header = 20 + options.size();
      // The header length field has four bits and counts 4-byte words, so 15 * 4 = 60 is the
      // limit.
      if (header > 60) throw std::invalid_argument("TCP options too long");
      segment.assign(header, 0);
      Put16(segment, 0, source_port_);
      Put16(segment, 2, destination_port_);
      Put32(segment, 4, sequence_);
      Put32(segment, 8, ack_);
      // Four bytes of options make a 24-byte header: 24 / 4 = 6, stored in the high half as 0x60.
      segment[12] = static_cast<std::uint8_t>((header / 4) << 4);
      segment[13] = tcp_flags_;
      Put16(segment, 14, window_);
      std::copy(options.begin(), options.end(), segment.begin() + 20);
      checksum_at = 16;
      has_checksum = true;
      break;
    }
    case Kind::kUdp:
      segment.assign(8, 0);
      Put16(segment, 0, source_port_);
      Put16(segment, 2, destination_port_);
      // A payload too big for this field would wrap here, but the packet length checks below throw
      // before such a packet is returned.
      Put16(segment, 4, static_cast<std::uint32_t>(8 + payload_.size()));
      checksum_at = 6;
      has_checksum = udp_checksum_;
      break;
    case Kind::kIcmp:
      segment.assign(8, 0);
      segment[0] = icmp_type_;
      segment[1] = icmp_code_;
      Put16(segment, 4, icmp_identifier_);
      Put16(segment, 6, icmp_sequence_);
      checksum_at = 2;
      has_checksum = true;
      break;
    case Kind::kRaw:
      break;
  }
  // The payload must be in place before the checksum, which covers it.
  segment.insert(segment.end(), payload_.begin(), payload_.end());

  if (version_ == 4) {
    const std::size_t header = 20 + ipv4_options_.size();
    if (header > 60) throw std::invalid_argument("IPv4 options too long");
    const std::size_t total = header + segment.size();
    if (total > 65535) throw std::invalid_argument("packet too long");
    if (has_checksum) {
      Bytes pseudo(12, 0);
      Put32(pseudo, 0, source_);
      Put32(pseudo, 4, destination_);
      pseudo[9] = protocol_;
      Put16(pseudo, 10, static_cast<std::uint32_t>(segment.size()));
      // ICMP over IPv4 covers only its own bytes; TCP and UDP also cover the addresses, protocol
      // and segment length in the pseudo-header.
      std::uint16_t c = kind_ == Kind::kIcmp ? TransportChecksum({}, segment, checksum_at)
                                             : TransportChecksum(pseudo, segment, checksum_at);
      // A stored zero would mean that no checksum was sent, so a computed zero goes out as 0xFFFF,
      // its equal in ones' complement.
      if (kind_ == Kind::kUdp && c == 0) c = 0xFFFF;
      Put16(segment, checksum_at, c);
    }
    Bytes out(header, 0);
    out[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
    Put16(out, 2, static_cast<std::uint32_t>(total));
    Put16(out, 4, identification_);
    Put16(out, 6, flags_ | fragment_offset_);
    out[8] = ttl_;
    out[9] = protocol_;
    Put32(out, 12, source_);
    Put32(out, 16, destination_);
    std::copy(ipv4_options_.begin(), ipv4_options_.end(), out.begin() + 20);
    // Must come before the segment is appended: at this point the buffer holds just the header,
    // with its checksum field still zero.
    Put16(out, 10, ReferenceChecksum(out));
    out.insert(out.end(), segment.begin(), segment.end());
    return out;
  }

  // IPv6: extension headers chain to the transport.
  Bytes extensions;
  std::uint8_t first_next = protocol_;
  // Runs from the last header to the first, because each must name the type that follows it. For
  // types 0 and 60 before TCP, the second stores 6, the first stores 60, and the fixed header gets
  // 0.
  for (std::size_t i = extension_headers_.size(); i-- > 0;) {
    Bytes ext(extension_headers_[i].second, 0);
    ext[0] = first_next;
    // Counts 8-byte units beyond the first: a length of 8 gives 0, and 16 gives 1.
    ext[1] = static_cast<std::uint8_t>(extension_headers_[i].second / 8 - 1);
    ext[2] = 1;  // PadN over the rest
    ext[3] = static_cast<std::uint8_t>(extension_headers_[i].second - 4);
    extensions.insert(extensions.begin(), ext.begin(), ext.end());
    first_next = extension_headers_[i].first;
  }
  if (has_checksum) {
    Bytes pseudo(40, 0);
    std::copy(source6_, source6_ + 16, pseudo.begin());
    std::copy(destination6_, destination6_ + 16, pseudo.begin() + 16);
    // The length and protocol here describe the transport segment alone, even when extension
    // headers precede it.
    Put32(pseudo, 32, static_cast<std::uint32_t>(segment.size()));
    pseudo[39] = protocol_;
    std::uint16_t c = TransportChecksum(pseudo, segment, checksum_at);
    if (kind_ == Kind::kUdp && c == 0) c = 0xFFFF;
    Put16(segment, checksum_at, c);
  }
  // Extension headers count towards the payload length; the fixed 40-byte header does not.
  const std::size_t payload_length = extensions.size() + segment.size();
  if (payload_length > 65535) throw std::invalid_argument("packet too long");
  Bytes out(40, 0);
  out[0] = 0x60;
  Put16(out, 4, static_cast<std::uint32_t>(payload_length));
  out[6] = first_next;
  out[7] = ttl_;
  std::copy(source6_, source6_ + 16, out.begin() + 8);
  std::copy(destination6_, destination6_ + 16, out.begin() + 24);
  out.insert(out.end(), extensions.begin(), extensions.end());
  out.insert(out.end(), segment.begin(), segment.end());
  return out;
}

// Returns an empty string when no checked sum is wrong. A mismatch is noted and checking goes on,
// while a broken length or a truncated header ends it at once. Transports without a case below are
// not verified and add no error.
std::string ChecksumErrors(ByteSpan packet) {
  std::ostringstream errors;
  auto check = [&](const char* what, std::uint32_t stored, std::uint32_t expected) {
    if (stored != expected) {
      errors << what << " checksum is 0x" << std::hex << stored << ", expected 0x" << expected << std::dec << "; ";
    }
  };
  if (packet.empty()) return "empty packet";
  const int version = packet[0] >> 4;
  std::size_t upper = 0;
  std::size_t end = 0;
  std::uint8_t protocol = 0;
  Bytes pseudo;
  if (version == 4) {
    if (packet.size() < 20) return "IPv4 header truncated";
    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
    if (header < 20 || header > packet.size()) return "bad IPv4 header length";
    Bytes zeroed(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header));
    zeroed[10] = zeroed[11] = 0;
    check("IPv4 header", Get16(packet, 10), ReferenceChecksum(zeroed));
    // The end comes from the length field, so bytes after the packet are ignored.
    end = Get16(packet, 2);
    if (end < header || end > packet.size()) return errors.str() + "bad IPv4 total length";
    // The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment
    // (0x4000), so an ordinary unfragmented packet passes on to the transport check.
    if (Get16(packet, 6) & 0x3FFF) return errors.str();  // a fragment: the transport is incomplete
    upper = header;
    protocol = packet[9];
    if (protocol != 1) {
      pseudo.assign(12, 0);
      std::copy(packet.begin() + 12, packet.begin() + 20, pseudo.begin());
      pseudo[9] = protocol;
      Put16(pseudo, 10, static_cast<std::uint32_t>(end - upper));
    }
  } else if (version == 6) {
    if (packet.size() < 40) return "IPv6 header truncated";
    end = 40 + Get16(packet, 4);
    if (end > packet.size()) return "bad IPv6 payload length";
    protocol = packet[6];
    upper = 40;
    // These types share one layout, with the next type in byte 0 and the length in byte 1. Each
    // step advances at least 8 bytes, so the loop ends.
    while (protocol == 0 || protocol == 60 || protocol == 43) {
      if (upper + 2 > end) return "IPv6 extension header truncated";
      const std::size_t len = std::size_t{packet[upper + 1]} * 8 + 8;
      protocol = packet[upper];
      upper += len;
      if (upper > end) return "IPv6 extension header truncated";
    }
    pseudo.assign(40, 0);
    std::copy(packet.begin() + 8, packet.begin() + 40, pseudo.begin());
    Put32(pseudo, 32, static_cast<std::uint32_t>(end - upper));
    pseudo[39] = protocol;
  } else {
    return "not an IP packet";
  }

  const ByteSpan segment = packet.subspan(upper, end - upper);
  switch (protocol) {
    case 6:
      if (segment.size() < 20) return errors.str() + "TCP header truncated";
      check("TCP", Get16(segment, 16), TransportChecksum(pseudo, segment, 16));
      break;
    case 17: {
      if (segment.size() < 8) return errors.str() + "UDP header truncated";
      const std::uint32_t stored = Get16(segment, 6);
      if (stored == 0 && version == 4) break;  // no checksum sent
      std::uint16_t expected = TransportChecksum(pseudo, segment, 6);
      // Mirrors the substitution in Build; without it a correct 0xFFFF would be reported.
      if (expected == 0) expected = 0xFFFF;
      check("UDP", stored, expected);
      break;
    }
    case 1:
      if (version != 4) break;
      if (segment.size() < 8) return errors.str() + "ICMP header truncated";
      check("ICMP", Get16(segment, 2), TransportChecksum({}, segment, 2));
      break;
    case 58:
      if (segment.size() < 8) return errors.str() + "ICMPv6 header truncated";
      check("ICMPv6", Get16(segment, 2), TransportChecksum(pseudo, segment, 2));
      break;
    default:
      break;
  }
  return errors.str();
}

// Expects an unfragmented packet with a complete header, and repeats that header, options
// included, in each fragment. A 1200-byte payload cut at 512 gives pieces of 512, 512 and 176
// bytes at offsets 0, 64 and 128 in 8-byte units.
std::vector<Bytes> FragmentIpv4(ByteSpan packet, std::size_t fragment_payload) {
  // Offsets are stored in units of 8 bytes, so a piece of another size could not be followed by
  // one at a valid offset.
  if (fragment_payload == 0 || fragment_payload % 8) throw std::invalid_argument("fragment size");
  const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t total = Get16(packet, 2);
  std::vector<Bytes> out;
  for (std::size_t at = header; at < total; at += fragment_payload) {
    const std::size_t n = std::min(fragment_payload, total - at);
    Bytes f(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header));
    f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
             packet.begin() + static_cast<std::ptrdiff_t>(at + n));
    const bool more = at + n < total;
    Put16(f, 2, static_cast<std::uint32_t>(header + n));
    // Keeps the packet's don't-fragment bit and sets more-fragments on every piece but the last.
    Put16(f, 6, (Get16(packet, 6) & 0x4000) | (more ? 0x2000 : 0) | static_cast<std::uint32_t>((at - header) / 8));
    f[10] = f[11] = 0;
    Put16(f, 10, ReferenceChecksum(ByteSpan(f).first(header)));
    out.push_back(std::move(f));
  }
  return out;
}

// Fragments may come in any order, since each is placed by its own offset; the header is taken
// from the first in the list. Where two overlap the later one in the list wins, and a gap stays
// zero.
Bytes ReassembleIpv4(const std::vector<Bytes>& fragments) {
  if (fragments.empty()) throw std::invalid_argument("no fragments");
  const ByteSpan first = fragments.front();
  const std::size_t header = std::size_t{first[0] & 0x0Fu} * 4;
  Bytes out(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(header));
  for (const Bytes& f : fragments) {
    const std::size_t h = std::size_t{f[0] & 0x0Fu} * 4;
    const std::size_t offset = (Get16(f, 6) & 0x1FFF) * 8;
    // Only ever grows the buffer, so a fragment with a low offset arriving late does not cut off
    // data already placed.
    if (out.size() < header + offset + (f.size() - h)) out.resize(header + offset + (f.size() - h));
    std::copy(f.begin() + static_cast<std::ptrdiff_t>(h), f.end(),
              out.begin() + static_cast<std::ptrdiff_t>(header + offset));
  }
  Put16(out, 2, static_cast<std::uint32_t>(out.size()));
  // Clears more-fragments and the offset but keeps don't-fragment, so the result reads as a whole
  // packet.
  Put16(out, 6, Get16(first, 6) & 0x4000);
  out[10] = out[11] = 0;
  Put16(out, 10, ReferenceChecksum(ByteSpan(out).first(header)));
  return out;
}

}  // namespace morvane::test
