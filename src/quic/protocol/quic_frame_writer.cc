#include "quic/protocol/quic_frame_writer.h"

#include <cstring>

#include "quic/protocol/quic_var_int.h"
#include "quic/recovery/ack_range_set.h"

namespace morvane::quic {
namespace {

// Encoded size of each value, or 0 when one of them is out of range.
std::size_t VarSizes(std::initializer_list<std::uint64_t> values) noexcept {
  std::size_t total = 0;
  for (std::uint64_t v : values) {
    std::size_t n = QuicVarInt::EncodedLength(v);
    if (n == 0) return 0;
    total += n;
  }
  return total;
}

}  // namespace

void QuicFrameWriter::PutVar(std::uint64_t value) noexcept {
  std::size_t n = QuicVarInt::EncodedLength(value);
  QuicVarInt::WriteWithLength(out_.data() + pos_, value, n);
  pos_ += n;
}

void QuicFrameWriter::PutBytes(ByteSpan bytes) noexcept {
  if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

bool QuicFrameWriter::WriteStream(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin) noexcept {
  std::size_t header = VarSizes({stream_id, offset, data.size()});
  if (header == 0 || 1 + header > Remaining() || data.size() > Remaining() - 1 - header) return false;
  out_[pos_++] = fin ? 0x0F : 0x0E;
  PutVar(stream_id);
  PutVar(offset);
  PutVar(data.size());
  PutBytes(data);
  return true;
}

bool QuicFrameWriter::WriteAck(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range) noexcept {
  if (first_ack_range > largest_acknowledged) return false;
  std::size_t values = VarSizes({largest_acknowledged, first_ack_range});
  // type, largest, delay 0, count 0, first range
  if (values == 0 || 3 + values > Remaining()) return false;
  out_[pos_++] = 0x02;
  PutVar(largest_acknowledged);
  out_[pos_++] = 0x00;
  out_[pos_++] = 0x00;
  PutVar(first_ack_range);
  return true;
}

bool QuicFrameWriter::WriteAck(const AckRangeSet& ranges) noexcept {
  if (ranges.Empty()) return false;
  const AckRangeSet::Range& first = ranges[0];
  const auto largest = static_cast<std::uint64_t>(first.End);
  const auto first_range = static_cast<std::uint64_t>(first.End - first.Start);
  const std::size_t values = VarSizes({largest, first_range});
  if (values == 0) return false;
  // type, delay 0, largest, first range
  const std::size_t fixed = 2 + values;
  if (fixed + 1 > Remaining()) return false;

  // Take ranges newest first while the frame, with its range count, fits.
  std::size_t taken = 0;
  std::size_t pair_bytes = 0;
  for (std::size_t i = 1; i < ranges.Count(); ++i) {
    const AckRangeSet::Range& prev = ranges[i - 1];
    const AckRangeSet::Range& r = ranges[i];
    const std::int64_t gap = prev.Start - r.End - 2;
    if (gap < 0) break;
    const std::size_t pair = VarSizes({static_cast<std::uint64_t>(gap), static_cast<std::uint64_t>(r.End - r.Start)});
    if (pair == 0) break;
    if (fixed + QuicVarInt::EncodedLength(taken + 1) + pair_bytes + pair > Remaining()) break;
    pair_bytes += pair;
    ++taken;
  }

  out_[pos_++] = 0x02;
  PutVar(largest);
  out_[pos_++] = 0x00;
  PutVar(taken);
  PutVar(first_range);
  for (std::size_t i = 1; i <= taken; ++i) {
    const AckRangeSet::Range& prev = ranges[i - 1];
    const AckRangeSet::Range& r = ranges[i];
    PutVar(static_cast<std::uint64_t>(prev.Start - r.End - 2));
    PutVar(static_cast<std::uint64_t>(r.End - r.Start));
  }
  return true;
}

bool QuicFrameWriter::WriteDatagram(ByteSpan payload) noexcept {
  std::size_t header = VarSizes({payload.size()});
  if (header == 0 || 1 + header > Remaining() || payload.size() > Remaining() - 1 - header) return false;
  out_[pos_++] = 0x31;
  PutVar(payload.size());
  PutBytes(payload);
  return true;
}

bool QuicFrameWriter::WriteClose(std::uint64_t error_code, ByteSpan reason) noexcept {
  std::size_t header = VarSizes({error_code, reason.size()});
  // type, error code, frame type 0, reason length, reason
  if (header == 0 || 2 + header > Remaining() || reason.size() > Remaining() - 2 - header) return false;
  out_[pos_++] = 0x1C;
  PutVar(error_code);
  out_[pos_++] = 0x00;
  PutVar(reason.size());
  PutBytes(reason);
  return true;
}

bool QuicFrameWriter::WriteVar(std::uint64_t value) noexcept { return QuicVarInt::TryWrite(out_, pos_, value); }

bool QuicFrameWriter::WriteBytes(ByteSpan bytes) noexcept {
  if (bytes.size() > Remaining()) return false;
  PutBytes(bytes);
  return true;
}

}  // namespace morvane::quic
