// Appends frames to the plaintext of a packet being built. Each write
// either fits whole or writes nothing and returns false; the caller learns
// what was written from the space consumed.
//
// The span given to the writer must be the room the packet really has for
// frames: the ACK writer trims its ranges to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace morvane::quic {

class AckRangeSet;

class QuicFrameWriter {
 public:
  explicit QuicFrameWriter(MutableByteSpan destination) noexcept : out_(destination) {}

  // STREAM 0x0E (0x0F when it ends the stream) with offset and length.
  bool WriteStream(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin) noexcept;
  // A single-range ACK (range count 0): acknowledges largest - first_range
  // through largest.
  bool WriteAck(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range) noexcept;
  // An ACK of the whole set, newest ranges first, keeping as many as fit.
  // False, with nothing written, when the set is empty or even its first
  // range does not fit.
  bool WriteAck(const AckRangeSet& ranges) noexcept;
  // DATAGRAM 0x31 with its length.
  bool WriteDatagram(ByteSpan payload) noexcept;
  // CONNECTION_CLOSE 0x1C with frame type 0.
  bool WriteClose(std::uint64_t error_code, ByteSpan reason) noexcept;
  // One variable-length integer, shortest form; false from 2^62 up.
  bool WriteVar(std::uint64_t value) noexcept;
  bool WriteBytes(ByteSpan bytes) noexcept;

  std::size_t BytesWritten() const noexcept { return pos_; }
  std::size_t Remaining() const noexcept { return out_.size() - pos_; }
  ByteSpan Written() const noexcept { return ByteSpan(out_.data(), pos_); }

 private:
  // Writes a value whose size the caller has already counted.
  void PutVar(std::uint64_t value) noexcept;
  void PutBytes(ByteSpan bytes) noexcept;

  MutableByteSpan out_;
  std::size_t pos_ = 0;
};

}  // namespace morvane::quic
