// Reads the frames of one packet's plaintext, one view at a time. Never
// throws: a frame that is truncated, malformed or of a type this transport
// does not read makes TryRead return false and leaves the cursor at that
// frame, so the frames before it stay as they were read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "quic/protocol/quic_frame_view.h"

namespace morvane::quic {

class QuicFrameReader {
 public:
  explicit QuicFrameReader(ByteSpan plaintext) noexcept : data_(plaintext) {}

  // Reads the next frame and advances past it. False at the end of the
  // bytes or for a frame that cannot be read.
  bool TryRead(QuicFrameView& frame) noexcept;

  // The next `count` bytes; false (and no move) when fewer remain.
  bool Take(std::uint64_t count, ByteSpan& out) noexcept;

  std::size_t Position() const noexcept { return pos_; }
  std::size_t Remaining() const noexcept { return data_.size() - pos_; }

 private:
  bool ReadVar(std::uint64_t& value) noexcept;
  bool ReadStream(std::uint64_t type, QuicFrameView& frame) noexcept;
  bool ReadAck(std::uint64_t type, QuicFrameView& frame) noexcept;
  bool ReadClose(std::uint64_t type, QuicFrameView& frame) noexcept;
  bool ReadBody(std::uint64_t type, QuicFrameView& frame) noexcept;

  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace morvane::quic
