// Builds IPv4 and IPv6 test packets (TCP, UDP, ICMP) with correct lengths
// and checksums, and checks the checksums of any packet from scratch.
//
// Deliberately independent of the production packet helpers: its checksum
// code is written differently, so a shared mistake cannot hide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace morvane::test {

class PacketForge {
 public:
  // Dotted-decimal text to a 32-bit address (first octet in the top byte).
  static std::uint32_t Address(std::string_view dotted);

  static PacketForge Ipv4(std::uint32_t source, std::uint32_t destination);
  static PacketForge Ipv4(std::string_view source, std::string_view destination);
  // IPv6 addresses as text (e.g. "fd00::1").
  static PacketForge Ipv6(std::string_view source, std::string_view destination);

  // Transport. Without one the packet carries the raw protocol number and payload.
  PacketForge& Tcp(std::uint16_t source_port, std::uint16_t destination_port);
  PacketForge& Udp(std::uint16_t source_port, std::uint16_t destination_port);
  // ICMP (or ICMPv6 for an IPv6 packet). `rest` fills bytes 4-7: identifier
  // and sequence for echo messages, zero for errors.
  PacketForge& Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t identifier = 0, std::uint16_t sequence = 0);
  PacketForge& Protocol(std::uint8_t protocol);

  // TCP fields. Flags default to ACK.
  PacketForge& TcpFlags(std::uint8_t flags);
  PacketForge& Sequence(std::uint32_t sequence);
  PacketForge& Acknowledgement(std::uint32_t ack);
  // Appends raw option bytes; the header is padded with End of Option List
  // bytes to a multiple of 4.
  PacketForge& TcpOption(const Bytes& option_bytes);
  PacketForge& Mss(std::uint16_t mss);
  // The advertised window (65,535 unless set).
  PacketForge& Window(std::uint16_t window);
  // Sends a UDP checksum of 0 (none).
  PacketForge& NoUdpChecksum();

  PacketForge& Payload(Bytes payload);
  // `size` bytes of a fixed pattern.
  PacketForge& PayloadSize(std::size_t size);

  // IPv4 header fields.
  PacketForge& Identification(std::uint16_t id);
  PacketForge& Ttl(std::uint8_t ttl);
  PacketForge& DontFragment();
  PacketForge& MoreFragments();
  // In 8-byte units.
  PacketForge& FragmentOffset(std::uint16_t units);
  // Raw option bytes, padded with zeros to a multiple of 4.
  PacketForge& Ipv4Options(const Bytes& options);

  // IPv6 extension headers (Hop-by-Hop 0, Destination Options 60), in the
  // order added, each `length` bytes long (a multiple of 8, at least 8).
  PacketForge& Ipv6ExtensionHeader(std::uint8_t type, std::size_t length);

  Bytes Build() const;

 private:
  PacketForge() = default;

  int version_ = 4;
  std::uint32_t source_ = 0;
  std::uint32_t destination_ = 0;
  std::uint8_t source6_[16] = {};
  std::uint8_t destination6_[16] = {};
  std::uint8_t protocol_ = 0;
  enum class Kind { kRaw, kTcp, kUdp, kIcmp } kind_ = Kind::kRaw;
  std::uint16_t source_port_ = 0;
  std::uint16_t destination_port_ = 0;
  std::uint8_t tcp_flags_ = 0x10;
  std::uint32_t sequence_ = 1000;
  std::uint32_t ack_ = 0;
  std::uint16_t window_ = 65535;
  Bytes tcp_options_;
  bool udp_checksum_ = true;
  std::uint8_t icmp_type_ = 0;
  std::uint8_t icmp_code_ = 0;
  std::uint16_t icmp_identifier_ = 0;
  std::uint16_t icmp_sequence_ = 0;
  Bytes payload_;
  std::uint16_t identification_ = 0x1234;
  std::uint8_t ttl_ = 64;
  std::uint16_t flags_ = 0;
  std::uint16_t fragment_offset_ = 0;
  Bytes ipv4_options_;
  std::vector<std::pair<std::uint8_t, std::size_t>> extension_headers_;
};

// Recomputes the IPv4 header checksum and, for a whole (unfragmented)
// packet, the TCP, UDP, ICMP or ICMPv6 checksum from scratch and compares
// them with what the packet carries. Returns "" when everything matches,
// else a description of each mismatch. A UDP checksum of 0 (none) passes.
std::string ChecksumErrors(ByteSpan packet);

// The RFC 1071 checksum, computed byte by byte.
std::uint16_t ReferenceChecksum(ByteSpan data);

// Splits an unfragmented IPv4 packet into fragments carrying at most
// `fragment_payload` bytes (a multiple of 8) of its payload each, with
// correct headers; and joins such fragments back into one packet.
std::vector<Bytes> FragmentIpv4(ByteSpan packet, std::size_t fragment_payload);
Bytes ReassembleIpv4(const std::vector<Bytes>& fragments);

}  // namespace morvane::test
