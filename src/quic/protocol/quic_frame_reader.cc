/*
 * Decodes one packet's plaintext, frame by frame, into views that borrow the packet's bytes.
 * TryRead reads the type as a variable-length integer, ReadBody picks the layout for it, and the
 * stream, ACK and close layouts have helpers of their own. These helpers share the cursor pos_ and
 * return false at the first field that does not fit, without undoing earlier moves. Only TryRead
 * puts the cursor back, so they have to be reached through it.
 */
#include "quic/protocol/quic_frame_reader.h"

#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {

bool QuicFrameReader::TryRead(QuicFrameView& frame) noexcept {
  const std::size_t start = pos_;
  std::uint64_t type = 0;
  // Fields are collected in a local view and copied out only on success, so a failed read leaves
  // `frame` as it was.
  QuicFrameView view;
  if (ReadVar(type) && ReadBody(type, view)) {
    // The run is measured from the type byte: 00 00 00 01 gives Value1 = 3 and leaves the cursor
    // on the PING.
    if (view.Type == QuicFrameType::Padding) view.Value1 = pos_ - start;
    frame = view;
    return true;
  }
  pos_ = start;
  return false;
}

bool QuicFrameReader::Take(std::uint64_t count, ByteSpan& out) noexcept {
  // The count is compared before it is narrowed to size_t, so a huge length from the wire fails
  // here instead of wrapping pos_.
  if (count > Remaining()) return false;
  out = data_.subspan(pos_, static_cast<std::size_t>(count));
  pos_ += static_cast<std::size_t>(count);
  return true;
}

bool QuicFrameReader::ReadVar(std::uint64_t& value) noexcept { return QuicVarInt::TryRead(data_, pos_, value); }

bool QuicFrameReader::ReadBody(std::uint64_t type, QuicFrameView& f) noexcept {
  switch (type) {
    case 0x00: {
      f.Type = QuicFrameType::Padding;
      while (pos_ < data_.size() && data_[pos_] == 0x00) ++pos_;
      return true;
    }
    case 0x01:
      f.Type = QuicFrameType::Ping;
      return true;
    case 0x02:
    case 0x03:
      return ReadAck(type, f);
    case 0x04:
      f.Type = QuicFrameType::ResetStream;
      return ReadVar(f.Value1) && ReadVar(f.Value2) && ReadVar(f.Value3);
    case 0x05:
      f.Type = QuicFrameType::StopSending;
      return ReadVar(f.Value1) && ReadVar(f.Value2);
    case 0x06:
      f.Type = QuicFrameType::Crypto;
      return ReadVar(f.Value1) && ReadVar(f.Value2) && Take(f.Value2, f.Data);
    case 0x07:
      f.Type = QuicFrameType::NewToken;
      return ReadVar(f.Value1) && Take(f.Value1, f.Data);
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
      return ReadStream(type, f);
    case 0x10:
      f.Type = QuicFrameType::MaxData;
      return ReadVar(f.Value1);
    case 0x11:
      f.Type = QuicFrameType::MaxStreamData;
      return ReadVar(f.Value1) && ReadVar(f.Value2);
    case 0x12:
    case 0x13:
      f.Type = QuicFrameType::MaxStreams;
      f.Flag = type == 0x12;
      return ReadVar(f.Value1);
    case 0x14:
      f.Type = QuicFrameType::DataBlocked;
      return ReadVar(f.Value1);
    case 0x15:
      f.Type = QuicFrameType::StreamDataBlocked;
      return ReadVar(f.Value1) && ReadVar(f.Value2);
    case 0x16:
    case 0x17:
      f.Type = QuicFrameType::StreamsBlocked;
      f.Flag = type == 0x16;
      return ReadVar(f.Value1);
    case 0x19:
      f.Type = QuicFrameType::RetireConnectionId;
      return ReadVar(f.Value1);
    case 0x1A:
      f.Type = QuicFrameType::PathChallenge;
      return Take(8, f.Data);
    case 0x1B:
      f.Type = QuicFrameType::PathResponse;
      return Take(8, f.Data);
    case 0x1C:
    case 0x1D:
      return ReadClose(type, f);
    case 0x1E:
      f.Type = QuicFrameType::HandshakeDone;
      return true;
    case 0x30:
      f.Type = QuicFrameType::Datagram;
      // Type 0x30 has no length field, so its payload takes the rest of the packet and no frame
      // can follow it.
      f.Value1 = Remaining();
      return Take(f.Value1, f.Data);
    case 0x31:
      f.Type = QuicFrameType::Datagram;
      return ReadVar(f.Value1) && Take(f.Value1, f.Data);
    default:
      // NEW_CONNECTION_ID (0x18) and every unknown type.
      return false;
  }
}

bool QuicFrameReader::ReadStream(std::uint64_t type, QuicFrameView& f) noexcept {
  f.Type = QuicFrameType::Stream;
  // The low type bits say which fields follow: 0x01 is FIN, 0x02 a length, 0x04 an offset. Type
  // 0x0A therefore has a length but no offset, and Value2 stays 0.
  f.Flag = (type & 0x01) != 0;
  if (!ReadVar(f.Value1)) return false;
  if ((type & 0x04) != 0 && !ReadVar(f.Value2)) return false;
  if ((type & 0x02) != 0) {
    if (!ReadVar(f.Value3)) return false;
  } else {
    // Without a length the data runs to the end of the packet.
    f.Value3 = Remaining();
  }
  return Take(f.Value3, f.Data);
}

bool QuicFrameReader::ReadAck(std::uint64_t type, QuicFrameView& f) noexcept {
  f.Type = QuicFrameType::Ack;
  f.Flag = type == 0x03;
  std::uint64_t count = 0;
  if (!ReadVar(f.Value1) || !ReadVar(f.Value2) || !ReadVar(count) || !ReadVar(f.Value3)) return false;
  // Both rules before any pair is read: a pair takes at least two bytes.
  if (f.Value3 > f.Value1) return false;
  if (count > Remaining() / 2) return false;
  const std::size_t pairs_start = pos_;
  std::uint64_t gap = 0;
  std::uint64_t length = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!ReadVar(gap) || !ReadVar(length)) return false;
  }
  // Data keeps the pairs in encoded form and stops before any ECN counts. Their arithmetic against
  // the largest number is left to whoever walks them.
  f.Data = data_.subspan(pairs_start, pos_ - pairs_start);
  if (f.Flag) {
    // The three ECN counts are read only to move the cursor past them; their values are dropped.
    std::uint64_t ecn = 0;
    for (int i = 0; i < 3; ++i) {
      if (!ReadVar(ecn)) return false;
    }
  }
  return true;
}

bool QuicFrameReader::ReadClose(std::uint64_t type, QuicFrameView& f) noexcept {
  f.Type = QuicFrameType::ConnectionClose;
  f.Flag = type == 0x1D;
  if (!ReadVar(f.Value1)) return false;
  // Type 0x1D has no frame type field; reading one would swallow the reason length.
  if (!f.Flag && !ReadVar(f.Value2)) return false;
  return ReadVar(f.Value3) && Take(f.Value3, f.Data);
}

}  // namespace morvane::quic
