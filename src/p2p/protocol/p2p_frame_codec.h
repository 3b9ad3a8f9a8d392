// The data frame every link carries: a fixed 56-byte header and the payload.
//
//   0  magic "VKP2"        4  version 2         5  frame type (1..4)
//   6  delivery mode (0,1) 7  traffic class (0..2)
//   8  session id          16 source peer id    24 target peer id
//   32 sequence            40 acknowledged sequence
//   48 payload length (signed, = frame length - 56)   52 reserved 0
//   56 payload
//
// All integers are big-endian; the three ids are never 0. Type, mode,
// sequence, acknowledgement and payload must agree (the same rules bind the
// encoder and the decoder):
//   Data reliable    sequence != 0, any ack, any payload
//   Data unreliable  sequence == 0, any ack, any payload
//   Ack              unreliable, sequence == 0, ack != 0, no payload
//   KeepAlive/Close  unreliable, sequence == 0, ack == 0, no payload
//
// Stateless; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "p2p/protocol/p2p_decoded_frame.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/protocol/p2p_frame_type.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

class P2PFrameCodec {
 public:
  static constexpr std::int32_t kHeaderSize = 56;
  static constexpr char kMagic[4] = {'V', 'K', 'P', '2'};
  static constexpr std::uint8_t kVersion = 2;

  P2PFrameCodec() = delete;

  // A new buffer of exactly 56 + payload bytes holding the frame; the
  // caller owns it. Throws ArgumentOutOfRangeError naming the first bad
  // parameter in order ("type", "deliveryMode", "trafficClass",
  // "sessionId", "sourcePeerId", "targetPeerId"), then ArgumentError
  // "数据帧字段与其类型及交付模式不匹配。" when the fields disagree, and
  // OverflowError when 56 + payload does not fit a signed 32-bit length.
  static P2POwnedBuffer Encode(P2PFrameType type, P2PDeliveryMode delivery_mode, P2PTrafficClass traffic_class,
                               std::uint64_t session_id, std::uint64_t source_peer_id, std::uint64_t target_peer_id,
                               std::uint64_t sequence, std::uint64_t acknowledgement, ByteSpan payload);

  // The same frame written in place: `frame` is the 56 bytes of head room
  // followed by the payload already there, and gets exactly the header that
  // Encode would write for that payload. Same checks as Encode.
  static void EncodeHeader(MutableByteSpan frame, P2PFrameType type, P2PDeliveryMode delivery_mode,
                           P2PTrafficClass traffic_class, std::uint64_t session_id, std::uint64_t source_peer_id,
                           std::uint64_t target_peer_id, std::uint64_t sequence, std::uint64_t acknowledgement);

  // True and the fields, with Payload a view into `frame`; false with every
  // field zero for anything malformed. Never reads past `frame`. The ids
  // are not compared with any expected value.
  static bool TryDecode(ByteSpan frame, P2PDecodedFrame& decoded) noexcept;

  // The 64-bit wire id of a text identifier: the first eight bytes of the
  // SHA-256 of its UTF-8 bytes, big-endian, with 0 replaced by 1.
  // ArgumentError naming "value" for an empty or white-space text.
  static std::uint64_t HashIdentifier(std::string_view value);

  // Whether the fields agree by the rules above.
  static bool FieldsAgree(P2PFrameType type, P2PDeliveryMode delivery_mode, std::uint64_t sequence,
                          std::uint64_t acknowledgement, std::size_t payload_length) noexcept;
};

}  // namespace morvane::p2p
