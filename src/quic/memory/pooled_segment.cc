/*
 * Copies bytes into a rented array and views just the copied length, whatever the array's
 * capacity.
 */
#include "quic/memory/pooled_segment.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace morvane::quic {

PooledSegment PooledSegment::CopyFrom(ByteSpan bytes) {
  PooledSegment segment;
  // An empty copy needs an array too: Memory takes a null buffer_ as disposed.
  segment.buffer_ = PooledArray::Rent(std::max<std::size_t>(1, bytes.size()));
  if (!bytes.empty()) std::memcpy(segment.buffer_.data(), bytes.data(), bytes.size());
  segment.length_ = bytes.size();
  return segment;
}

ByteSpan PooledSegment::Memory() const {
  if (!buffer_) throw ObjectDisposedError("PooledSegment");
  return {buffer_.data(), length_};
}

}  // namespace morvane::quic
