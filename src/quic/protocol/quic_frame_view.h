// One frame as read. Data points into the packet's plaintext and is valid
// only as long as that buffer is; whatever must outlive the packet has to
// be copied.
//
// Fields by kind (unused ones are 0 or empty):
//   Padding            Value1 = bytes of the run, the type byte included
//   Ack                Value1 = largest acknowledged, Value2 = ACK delay,
//                      Value3 = first ACK range, Flag = ECN counts present,
//                      Data = the (Gap, ACK Range Length) pairs
//   ResetStream        Value1 = stream ID, Value2 = error code, Value3 = final size
//   StopSending        Value1 = stream ID, Value2 = error code
//   Crypto             Value1 = offset, Value2 = length, Data
//   NewToken           Value1 = length, Data = token
//   Stream             Value1 = stream ID, Value2 = offset, Value3 = length,
//                      Flag = FIN, Data
//   MaxData            Value1 = maximum
//   MaxStreamData      Value1 = stream ID, Value2 = maximum
//   MaxStreams         Value1 = maximum, Flag = bidirectional
//   DataBlocked        Value1 = limit
//   StreamDataBlocked  Value1 = stream ID, Value2 = limit
//   StreamsBlocked     Value1 = limit, Flag = bidirectional
//   RetireConnectionId Value1 = sequence number
//   PathChallenge/PathResponse  Data = the 8 bytes
//   ConnectionClose    Value1 = error code, Value2 = frame type (0 for the
//                      application close), Value3 = reason length,
//                      Flag = application close (0x1D), Data = reason
//   Datagram           Value1 = payload length, Data = payload
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "quic/protocol/quic_frame_type.h"

namespace morvane::quic {

struct QuicFrameView {
  QuicFrameType Type = QuicFrameType::Padding;
  std::uint64_t Value1 = 0;
  std::uint64_t Value2 = 0;
  std::uint64_t Value3 = 0;
  bool Flag = false;
  ByteSpan Data;
};

}  // namespace morvane::quic
