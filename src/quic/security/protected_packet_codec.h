// Builds and opens the two packet layouts the transport writes: the
// long-header Initial and the short-header 1-RTT packet, both with a
// four-byte packet number, AES-GCM payload protection and AES header
// protection from the connection's AesGcmPacketProtector.
//
// Stateless. Encoders write straight into a rented PooledDatagram that the
// caller then owns; TryDecode writes the plaintext into the caller's
// reused buffer and copies only the header (on the stack up to 128 bytes).
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_packet_header.h"
#include "quic/security/aes_gcm_packet_protector.h"

namespace morvane::quic {

class ProtectedPacketCodec {
 public:
  ProtectedPacketCodec() = delete;

  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kPacketNumberLength = 4;

  // One Initial packet. The plaintext is padded with zero bytes inside the
  // encryption so that the datagram reaches `minimum_datagram_size` (with
  // the usual two-byte Length field exactly that size); a longer plaintext
  // is not padded.
  static PooledDatagram EncodeInitial(const QuicConnectionId& destination_id, const QuicConnectionId& source_id,
                                      std::uint64_t packet_number, ByteSpan plaintext, AesGcmPacketProtector& protector,
                                      int minimum_datagram_size);

  // One 1-RTT packet of destination_id.Length() + plaintext.size() + 21 bytes.
  static PooledDatagram EncodeOneRtt(const QuicConnectionId& destination_id, std::uint64_t packet_number,
                                     ByteSpan plaintext, AesGcmPacketProtector& protector);

  // Parses, unmasks and opens the first packet of `datagram` (bytes after
  // it are ignored) into `plaintext`. True only when the packet
  // authenticated; neither version nor type is checked. `expected_packet_number`
  // is the largest packet number received so far plus one (0 before any).
  // When the result is false the outputs hold nothing usable.
  static bool TryDecode(ByteSpan datagram, int short_header_id_length, AesGcmPacketProtector& protector,
                        std::uint64_t expected_packet_number, MutableByteSpan plaintext, QuicPacketHeader& header,
                        std::uint64_t& packet_number, int& plaintext_length) noexcept;

  // The full packet number nearest to `expected_packet_number` whose low
  // 32 bits are `truncated` (a 32-bit window).
  static std::uint64_t DecodePacketNumber(std::uint32_t truncated, std::uint64_t expected_packet_number) noexcept;

  // Masks (sender side, send header key) the low four (long header) or five
  // (short header) bits of the first byte and the four packet-number bytes
  // at `packet_number_offset`. InvalidOperationError when fewer than 16
  // bytes follow the packet number.
  static void ApplyHeaderProtection(MutableByteSpan packet, int packet_number_offset, bool is_long_header,
                                    AesGcmPacketProtector& protector);
};

}  // namespace morvane::quic
