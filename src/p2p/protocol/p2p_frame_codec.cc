/*
 * Writes and reads the frame header and derives 64-bit ids from text. Both encoders run
 * CheckFields and then WriteHeader; Encode copies the payload into a new buffer, while
 * EncodeHeader expects it in place behind the head room. TryDecode reads the same offsets and
 * shares FieldsAgree with the encoders, but has its own copy of the range checks, so a new type,
 * mode or class must be admitted on both sides. Bad fields make the encoders throw and the decoder
 * return false.
 */
#include "p2p/protocol/p2p_frame_codec.h"

#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/text.h"

namespace morvane::p2p {
namespace {

constexpr std::size_t kTypeOffset = 5;
constexpr std::size_t kLengthOffset = 48;
constexpr std::size_t kReservedOffset = 52;

[[noreturn]] void ThrowOutOfRange(const char* name) {
  throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", name);
}

void CheckFields(P2PFrameType type, P2PDeliveryMode delivery_mode, P2PTrafficClass traffic_class,
                 std::uint64_t session_id, std::uint64_t source_peer_id, std::uint64_t target_peer_id,
                 std::uint64_t sequence, std::uint64_t acknowledgement, std::size_t payload_length) {
  // Compared as a number, since a cast can put any byte into the enumeration.
  const auto raw_type = static_cast<std::uint8_t>(type);
  if (raw_type < 1 || raw_type > 4) ThrowOutOfRange("type");
  if (static_cast<std::uint8_t>(delivery_mode) > 1) ThrowOutOfRange("deliveryMode");
  if (static_cast<std::uint8_t>(traffic_class) > kMaxTrafficClass) ThrowOutOfRange("trafficClass");
  if (session_id == 0) ThrowOutOfRange("sessionId");
  if (source_peer_id == 0) ThrowOutOfRange("sourcePeerId");
  if (target_peer_id == 0) ThrowOutOfRange("targetPeerId");
  // Runs after the range checks, so a bad type is reported by name and not as a mismatch.
  if (!P2PFrameCodec::FieldsAgree(type, delivery_mode, sequence, acknowledgement, payload_length)) {
    throw ArgumentError("数据帧字段与其类型及交付模式不匹配。", "");
  }
  // The header is subtracted from the limit instead of added to the length, which avoids overflow.
  // The largest payload is 2147483647 - 56 = 2147483591 bytes, so the narrowing casts in Encode
  // and WriteHeader lose nothing.
  if (payload_length >
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - P2PFrameCodec::kHeaderSize)) {
    throw OverflowError();
  }
}

// Expects checked fields and at least 56 writable bytes at out. It fills all 56 of them, so the
// buffer need not be cleared first.
void WriteHeader(std::uint8_t* out, P2PFrameType type, P2PDeliveryMode delivery_mode, P2PTrafficClass traffic_class,
                 std::uint64_t session_id, std::uint64_t source_peer_id, std::uint64_t target_peer_id,
                 std::uint64_t sequence, std::uint64_t acknowledgement, std::size_t payload_length) noexcept {
  std::memcpy(out, P2PFrameCodec::kMagic, 4);
  out[4] = P2PFrameCodec::kVersion;
  out[kTypeOffset] = static_cast<std::uint8_t>(type);
  out[6] = static_cast<std::uint8_t>(delivery_mode);
  out[7] = static_cast<std::uint8_t>(traffic_class);
  WriteU64BE(out + 8, session_id);
  WriteU64BE(out + 16, source_peer_id);
  WriteU64BE(out + 24, target_peer_id);
  WriteU64BE(out + 32, sequence);
  WriteU64BE(out + 40, acknowledgement);
  WriteU32BE(out + kLengthOffset, static_cast<std::uint32_t>(payload_length));
  // Must be zero, or TryDecode refuses the frame.
  WriteU32BE(out + kReservedOffset, 0);
}

}  // namespace

bool P2PFrameCodec::FieldsAgree(P2PFrameType type, P2PDeliveryMode delivery_mode, std::uint64_t sequence,
                                std::uint64_t acknowledgement, std::size_t payload_length) noexcept {
  switch (type) {
    case P2PFrameType::Data:
      // Sequence 0 means "not sequenced", so a reliable frame cannot use it and an unreliable one
      // must.
      return delivery_mode == P2PDeliveryMode::Reliable ? sequence != 0 : sequence == 0;
    case P2PFrameType::Ack:
      return delivery_mode == P2PDeliveryMode::Unreliable && sequence == 0 && acknowledgement != 0 &&
             payload_length == 0;
    case P2PFrameType::KeepAlive:
    case P2PFrameType::Close:
      return delivery_mode == P2PDeliveryMode::Unreliable && sequence == 0 && acknowledgement == 0 &&
             payload_length == 0;
  }
  // Reached for a type outside the enumeration, which agrees with nothing.
  return false;
}

P2POwnedBuffer P2PFrameCodec::Encode(P2PFrameType type, P2PDeliveryMode delivery_mode, P2PTrafficClass traffic_class,
                                     std::uint64_t session_id, std::uint64_t source_peer_id,
                                     std::uint64_t target_peer_id, std::uint64_t sequence,
                                     std::uint64_t acknowledgement, ByteSpan payload) {
  // Must come before Rent, whose signed 32-bit size could otherwise overflow.
  CheckFields(type, delivery_mode, traffic_class, session_id, source_peer_id, target_peer_id, sequence, acknowledgement,
              payload.size());
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(static_cast<std::int32_t>(kHeaderSize + payload.size()));
  const MutableByteSpan out = buffer.Memory();
  WriteHeader(out.data(), type, delivery_mode, traffic_class, session_id, source_peer_id, target_peer_id, sequence,
              acknowledgement, payload.size());
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return buffer;
}

void P2PFrameCodec::EncodeHeader(MutableByteSpan frame, P2PFrameType type, P2PDeliveryMode delivery_mode,
                                 P2PTrafficClass traffic_class, std::uint64_t session_id, std::uint64_t source_peer_id,
                                 std::uint64_t target_peer_id, std::uint64_t sequence, std::uint64_t acknowledgement) {
  // Must precede the subtraction, which is unsigned: 55 - 56 would wrap to a huge payload length.
  if (frame.size() < static_cast<std::size_t>(kHeaderSize)) ThrowOutOfRange("frame");
  const std::size_t payload_length = frame.size() - kHeaderSize;
  // A failure throws before the first header byte is written, so frame stays as it was.
  CheckFields(type, delivery_mode, traffic_class, session_id, source_peer_id, target_peer_id, sequence, acknowledgement,
              payload_length);
  WriteHeader(frame.data(), type, delivery_mode, traffic_class, session_id, source_peer_id, target_peer_id, sequence,
              acknowledgement, payload_length);
}

bool P2PFrameCodec::TryDecode(ByteSpan frame, P2PDecodedFrame& decoded) noexcept {
  // Cleared first, so that no early return leaves the fields of a previous frame behind.
  decoded = P2PDecodedFrame{};
  // No byte is read before this test; after it, all header offsets lie within the frame.
  if (frame.size() < static_cast<std::size_t>(kHeaderSize)) return false;
  const std::uint8_t* in = frame.data();
  if (std::memcmp(in, kMagic, 4) != 0 || in[4] != kVersion) return false;
  if (ReadU32BE(in + kReservedOffset) != 0) return false;
  const std::uint8_t type = in[kTypeOffset];
  const std::uint8_t mode = in[6];
  const std::uint8_t traffic_class = in[7];
  if (type < 1 || type > 4 || mode > 1 || traffic_class > kMaxTrafficClass) return false;
  // A length with the top bit set turns negative and is refused. Otherwise it must match exactly:
  // a 60-byte frame has to state 4, so both cut-off frames and trailing bytes fail.
  const auto payload_length = static_cast<std::int32_t>(ReadU32BE(in + kLengthOffset));
  if (payload_length < 0 || static_cast<std::size_t>(payload_length) != frame.size() - kHeaderSize) return false;

  // Collected in a local, so decoded stays cleared if a later check fails.
  P2PDecodedFrame out;
  out.Type = static_cast<P2PFrameType>(type);
  out.DeliveryMode = static_cast<P2PDeliveryMode>(mode);
  out.TrafficClass = static_cast<P2PTrafficClass>(traffic_class);
  out.SessionId = ReadU64BE(in + 8);
  out.SourcePeerId = ReadU64BE(in + 16);
  out.TargetPeerId = ReadU64BE(in + 24);
  out.Sequence = ReadU64BE(in + 32);
  out.Acknowledgement = ReadU64BE(in + 40);
  if (out.SessionId == 0 || out.SourcePeerId == 0 || out.TargetPeerId == 0) return false;
  if (!FieldsAgree(out.Type, out.DeliveryMode, out.Sequence, out.Acknowledgement,
                   static_cast<std::size_t>(payload_length))) {
    return false;
  }
  // For a frame of just 56 bytes this is an empty view.
  out.Payload = frame.subspan(kHeaderSize);
  decoded = out;
  return true;
}

std::uint64_t P2PFrameCodec::HashIdentifier(std::string_view value) {
  if (IsNullOrWhiteSpace(value)) {
    throw ArgumentError("The value cannot be an empty string or composed entirely of whitespace.", "value");
  }
  // Sized for the largest digest OpenSSL supports; SHA-256 fills 32 bytes, of which the first
  // eight are used.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(value.data(), value.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    throw CryptographicError("SHA-256 is not available.");
  }
  // A digest starting with six zero bytes, then 01 02, gives 258.
  const std::uint64_t id = ReadU64BE(digest);
  // The encoders and TryDecode refuse an id of 0, so it is moved to 1.
  return id == 0 ? 1 : id;
}

}  // namespace morvane::p2p
