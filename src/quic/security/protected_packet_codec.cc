/*
 * Builds and opens Initial and 1-RTT packets that carry a four-byte packet number. Encoding writes
 * the clear header, seals the payload with that header as associated data, and only then masks the
 * header with a sample of the ciphertext. TryDecode goes the other way: it takes the mask from the
 * ciphertext, unmasks a copy of the header, rebuilds the full packet number and authenticates
 * last. Changing either order, or the bytes that count as header, makes the two sides disagree and
 * decryption fail.
 */
#include "quic/security/protected_packet_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "quic/memory/pooled_array.h"
#include "quic/protocol/quic_packet_parser.h"
#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {
namespace {

constexpr std::uint8_t kInitialFirstByte = 0xC3;  // long, fixed, Initial, PN length code 3
constexpr std::uint8_t kOneRttFirstByte = 0x43;   // short, fixed, key phase 0, PN length code 3
constexpr std::size_t kTag = AesGcmPacketProtector::kTagLength;
constexpr std::size_t kPn = ProtectedPacketCodec::kPacketNumberLength;
constexpr std::size_t kStackHeader = 128;
// Packets stay far below this; it keeps every offset a valid 32-bit value.
constexpr std::size_t kMaxPacket = std::size_t{1} << 30;

// The bits that tell long from short headers stay unmasked, so a receiver can choose the right
// mask. With a mask byte of 0xFF, 0xC3 becomes 0xCC and 0x43 becomes 0x5C.
inline std::uint8_t FirstByteMask(bool is_long_header) { return is_long_header ? 0x0F : 0x1F; }

}  // namespace

PooledDatagram ProtectedPacketCodec::EncodeInitial(const QuicConnectionId& destination_id,
                                                   const QuicConnectionId& source_id, std::uint64_t packet_number,
                                                   ByteSpan plaintext, AesGcmPacketProtector& protector,
                                                   int minimum_datagram_size) {
  if (plaintext.size() > kMaxPacket) throw ArgumentOutOfRangeError("The plaintext is too large.", "plaintext");
  const std::size_t d = static_cast<std::size_t>(destination_id.Length());
  const std::size_t s = static_cast<std::size_t>(source_id.Length());
  // The 10 is first byte 1, version 4, two ID lengths, token length 1 and an assumed two-byte
  // Length field. The 20 subtracted below is packet number plus tag. For a minimum of 1200 and two
  // 8-byte IDs: 1200 - 26 - 20 = 1154 bytes of padded plaintext, and the total comes back to 26 +
  // 4 + 1154 + 16 = 1200.
  const std::size_t header_estimate = d + s + 10;
  // P: the plaintext, zero-padded towards the minimum datagram size.
  const std::int64_t padded_target =
      static_cast<std::int64_t>(minimum_datagram_size) - static_cast<std::int64_t>(header_estimate) - 20;
  // The target is signed, so a small minimum gives a negative number, taken as 0, instead of
  // wrapping. A plaintext above the target is never cut.
  const std::size_t padded_length =
      std::max<std::size_t>(plaintext.size(), padded_target > 0 ? static_cast<std::size_t>(padded_target) : 0);
  // Length counts packet number, ciphertext and tag; TryDecode subtracts the same two constants.
  const std::uint64_t length_value = kPn + padded_length + kTag;
  // The buffer is sized from the real size of the Length field, which is
  // not always the two bytes the padding rule assumes.
  const std::size_t length_field = QuicVarInt::EncodedLength(length_value);
  const std::size_t pn_offset = 1 + 4 + 1 + d + 1 + s + 1 + length_field;
  const std::size_t total = pn_offset + kPn + padded_length + kTag;

  PooledDatagram datagram = PooledDatagram::Rent(total);
  std::uint8_t* p = datagram.WritableMemory().data();
  std::size_t pos = 0;
  p[pos++] = kInitialFirstByte;
  WriteU32BE(p + pos, kVersion);
  pos += 4;
  p[pos++] = static_cast<std::uint8_t>(d);
  destination_id.TryWrite(MutableByteSpan(p + pos, d));
  pos += d;
  p[pos++] = static_cast<std::uint8_t>(s);
  source_id.TryWrite(MutableByteSpan(p + pos, s));
  pos += s;
  p[pos++] = 0;  // no token
  QuicVarInt::WriteWithLength(p + pos, length_value, length_field);
  pos += length_field;
  // Only the low 32 bits travel, while Encrypt puts all 64 into the nonce. The receiver has to
  // recover the rest with DecodePacketNumber.
  WriteU32BE(p + pos, static_cast<std::uint32_t>(packet_number));
  pos += kPn;

  // The padded plaintext is laid out in place and sealed there.
  std::uint8_t* payload = p + pos;
  if (!plaintext.empty()) std::memcpy(payload, plaintext.data(), plaintext.size());
  // The padding is sealed with the plaintext, so the receiver's plaintext_length includes these
  // zeros.
  std::memset(payload + plaintext.size(), 0, padded_length - plaintext.size());
  protector.Encrypt(ByteSpan(p, pos), ByteSpan(payload, padded_length), packet_number,
                    MutableByteSpan(payload, padded_length), MutableByteSpan(payload + padded_length, kTag));
  // Must follow Encrypt: the sample is ciphertext, and the associated data is the unmasked header.
  ApplyHeaderProtection(MutableByteSpan(p, total), static_cast<int>(pn_offset), true, protector);
  datagram.SetLength(total);
  return datagram;
}

PooledDatagram ProtectedPacketCodec::EncodeOneRtt(const QuicConnectionId& destination_id, std::uint64_t packet_number,
                                                  ByteSpan plaintext, AesGcmPacketProtector& protector) {
  if (plaintext.size() > kMaxPacket) throw ArgumentOutOfRangeError("The plaintext is too large.", "plaintext");
  const std::size_t d = static_cast<std::size_t>(destination_id.Length());
  const std::size_t pn_offset = 1 + d;
  const std::size_t header_length = pn_offset + kPn;
  // Even an empty plaintext leaves the 16 tag bytes after the packet number, just enough for the
  // sample.
  const std::size_t total = header_length + plaintext.size() + kTag;

  PooledDatagram datagram = PooledDatagram::Rent(total);
  std::uint8_t* p = datagram.WritableMemory().data();
  p[0] = kOneRttFirstByte;
  // total >= 21, so the whole ID area fits; the packet number and the
  // ciphertext then overwrite the zeros after the ID.
  destination_id.CopyAreaTo(p + 1);
  WriteU32BE(p + pn_offset, static_cast<std::uint32_t>(packet_number));
  protector.Encrypt(ByteSpan(p, header_length), plaintext, packet_number,
                    MutableByteSpan(p + header_length, plaintext.size()),
                    MutableByteSpan(p + header_length + plaintext.size(), kTag));
  ApplyHeaderProtection(MutableByteSpan(p, total), static_cast<int>(pn_offset), false, protector);
  datagram.SetLength(total);
  return datagram;
}

void ProtectedPacketCodec::ApplyHeaderProtection(MutableByteSpan packet, int packet_number_offset, bool is_long_header,
                                                 AesGcmPacketProtector& protector) {
  // The order of the tests matters: the sign before the cast, and the size before the subtraction,
  // which would otherwise wrap. With the packet number at offset 9, the packet needs at least 9 +
  // 4 + 16 = 29 bytes.
  if (packet_number_offset < 0 || packet.size() < static_cast<std::size_t>(packet_number_offset) + kPn ||
      packet.size() - static_cast<std::size_t>(packet_number_offset) - kPn < AesGcmPacketProtector::kSampleLength) {
    throw InvalidOperationError("A protected packet must provide a complete header-protection sample.");
  }
  const std::size_t pn_offset = static_cast<std::size_t>(packet_number_offset);
  std::uint8_t mask[AesGcmPacketProtector::kMaskLength];
  // Both sizes are exactly what the call requires, so its false result cannot occur here; a
  // disposed protector throws instead.
  protector.TryCreateHeaderMask(ByteSpan(packet.data() + pn_offset + kPn, AesGcmPacketProtector::kSampleLength),
                                MutableByteSpan(mask), true);
  packet[0] ^= static_cast<std::uint8_t>(mask[0] & FirstByteMask(is_long_header));
  // Mask byte 0 went to the first byte, bytes 1 to 4 go to the packet number. XOR undoes itself,
  // so TryDecode repeats the same step.
  for (std::size_t i = 0; i < kPn; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

std::uint64_t ProtectedPacketCodec::DecodePacketNumber(std::uint32_t truncated,
                                                       std::uint64_t expected_packet_number) noexcept {
  constexpr std::uint64_t kWindow = std::uint64_t{1} << 32;
  constexpr std::uint64_t kHalfWindow = kWindow / 2;
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 62) - kWindow;
  const std::uint64_t expected = expected_packet_number;
  // Joins the high bits of the expected number to the received 32 bits; the result can be one
  // window off near a boundary. Expected 0xFFFFFFFF with received 3 gives candidate 3, corrected
  // up to 0x100000003. Expected 0x100000002 with received 0xFFFFFFFE gives 0x1FFFFFFFE, corrected
  // down to 0xFFFFFFFE.
  const std::uint64_t candidate = (expected & ~(kWindow - 1)) | truncated;
  // The comparisons of RFC 9000 appendix A.3, written so that no operand
  // can wrap: candidate <= expected - 2^31 and candidate > expected + 2^31.
  if (expected >= kHalfWindow && candidate <= expected - kHalfWindow && candidate < kLimit) {
    return candidate + kWindow;
  }
  if (expected <= std::numeric_limits<std::uint64_t>::max() - kHalfWindow && candidate > expected + kHalfWindow &&
      candidate >= kWindow) {
    // A candidate in the first window is left alone, since there is no earlier one: expected 0
    // with received 0xFFFFFFFF stays 0xFFFFFFFF.
    return candidate - kWindow;
  }
  return candidate;
}

bool ProtectedPacketCodec::TryDecode(ByteSpan datagram, int short_header_id_length, AesGcmPacketProtector& protector,
                                     std::uint64_t expected_packet_number, MutableByteSpan plaintext,
                                     QuicPacketHeader& header, std::uint64_t& packet_number,
                                     int& plaintext_length) noexcept {
  QuicPacketHeader& parsed = header;  // outputs are unspecified when the result is false
  if (!QuicPacketParser::TryParse(datagram, short_header_id_length, parsed)) return false;
  // Tested while still signed, so the unsigned subtraction below cannot wrap. Exactly 20 is
  // accepted and means an empty plaintext.
  if (parsed.PayloadLength < static_cast<std::int32_t>(kPn + kTag)) return false;
  const std::size_t ciphertext_length = static_cast<std::size_t>(parsed.PayloadLength) - kPn - kTag;
  if (ciphertext_length > plaintext.size()) return false;

  const std::size_t pn_offset = static_cast<std::size_t>(parsed.PacketNumberOffset);
  const std::size_t header_length = pn_offset + kPn;
  if (datagram.size() < header_length + AesGcmPacketProtector::kSampleLength) return false;

  // The function is noexcept, so an exception leaving it would end the process.
  try {
    // The header is unmasked in a copy, so the datagram stays as received.
    std::uint8_t stack_copy[kStackHeader];
    PooledArray pooled_copy;
    std::uint8_t* copy = stack_copy;
    if (header_length > kStackHeader) {
      pooled_copy = PooledArray::Rent(header_length);
      copy = pooled_copy.data();
    }
    // Runs on each way out, including the early returns and a throw from the mask call.
    struct ClearOnExit {
      PooledArray& array;
      ~ClearOnExit() { array.ReturnCleared(); }
    } clear_on_exit{pooled_copy};
    std::memcpy(copy, datagram.data(), header_length);

    std::uint8_t mask[AesGcmPacketProtector::kMaskLength];
    if (!protector.TryCreateHeaderMask(datagram.subspan(header_length, AesGcmPacketProtector::kSampleLength),
                                       MutableByteSpan(mask), false)) {
      return false;
    }
    // Reading the form bit from the still masked byte works because neither mask touches 0x80.
    copy[0] ^= static_cast<std::uint8_t>(mask[0] & FirstByteMask((copy[0] & 0x80) != 0));
    for (std::size_t i = 0; i < kPn; ++i) copy[pn_offset + i] ^= mask[1 + i];

    const std::uint64_t number = DecodePacketNumber(ReadU32BE(copy + pn_offset), expected_packet_number);
    const ByteSpan ciphertext = datagram.subspan(header_length, ciphertext_length);
    const ByteSpan tag = datagram.subspan(header_length + ciphertext_length, kTag);
    // The unmasked copy is the associated data, as it was for Encrypt. A changed header or a
    // wrongly rebuilt packet number fails here.
    if (!protector.TryDecrypt(ByteSpan(copy, header_length), ciphertext, number, tag, plaintext)) return false;

    // Written only after authentication, whereas `header` was already filled by the parser and may
    // hold unverified values when the result is false.
    packet_number = number;
    plaintext_length = static_cast<int>(ciphertext_length);
    return true;
  } catch (...) {
    // A disposed protector or an exhausted heap: the packet is dropped.
    return false;
  }
}

}  // namespace morvane::quic
