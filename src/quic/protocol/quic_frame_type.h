// Kinds of frame the reader recognises. Several wire types map to one kind
// (STREAM 0x08..0x0F, ACK 0x02/0x03, ...); QuicFrameView::Flag and the
// value fields carry what tells them apart.
#pragma once

#include <cstdint>

namespace morvane::quic {

enum class QuicFrameType : std::uint8_t {
  Padding = 0,
  Ping = 1,
  Ack = 2,
  ResetStream = 3,
  StopSending = 4,
  Crypto = 5,
  NewToken = 6,
  Stream = 7,
  MaxData = 8,
  MaxStreamData = 9,
  MaxStreams = 10,
  DataBlocked = 11,
  StreamDataBlocked = 12,
  StreamsBlocked = 13,
  // 14 is unused: NEW_CONNECTION_ID frames are not read.
  RetireConnectionId = 15,
  PathChallenge = 16,
  PathResponse = 17,
  ConnectionClose = 18,
  HandshakeDone = 19,
  Datagram = 20,
};

// Every frame except PADDING, ACK and CONNECTION_CLOSE asks for an
// acknowledgement.
constexpr bool IsAckEliciting(QuicFrameType type) noexcept {
  return type != QuicFrameType::Padding && type != QuicFrameType::Ack && type != QuicFrameType::ConnectionClose;
}

}  // namespace morvane::quic
