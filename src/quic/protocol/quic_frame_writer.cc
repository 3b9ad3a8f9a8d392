/*
 * Encodes frames into a caller's buffer behind the cursor pos_. The frame methods total their
 * variable-length sizes with VarSizes and compare them with Remaining before the first byte goes
 * out, because PutVar and PutBytes check nothing themselves. The set-based WriteAck works
 * differently: how many ranges fit is known only along the way, so it writes at a local offset and
 * moves pos_ once at the end.
 */
#include "quic/protocol/quic_frame_writer.h"

#include <cstring>

#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {
namespace {

// Encoded size of each value, or 0 when one of them is out of range.
std::size_t VarSizes(std::initializer_list<std::uint64_t> values) noexcept {
  std::size_t total = 0;
  for (std::uint64_t v : values) {
    std::size_t n = QuicVarInt::EncodedLength(v);
    // A real value takes at least one byte, so a total of 0 can only mean failure.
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
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

bool QuicFrameWriter::WriteStream(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin) noexcept {
  std::size_t header = VarSizes({stream_id, offset, data.size()});
  // The order of the tests matters: only once 1 + header fits can Remaining() - 1 - header be
  // computed without wrapping. With 10 bytes left and a 3-byte header, up to 6 data bytes are
  // accepted.
  if (header == 0 || 1 + header > Remaining() || data.size() > Remaining() - 1 - header) return false;
  out_[pos_++] = fin ? 0x0F : 0x0E;
  PutVar(stream_id);
  PutVar(offset);
  PutVar(data.size());
  PutBytes(data);
  return true;
}

bool QuicFrameWriter::WriteAck(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range) noexcept {
  // The range reaches down from the largest number, so a longer one would go below packet number
  // 0.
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
  // type, largest, delay 0, count 0, first range
  const std::size_t room = Remaining();
  if (values + 3 > room) return false;

  // The ACK with no further ranges is known to fit from here on, so each break in the loop below
  // leaves a frame that can still be completed.
  std::uint8_t* const base = out_.data() + pos_;
  std::size_t at = 0;
  auto put = [base, &at](std::uint64_t v, std::size_t n) {
    QuicVarInt::WriteWithLength(base + at, v, n);
    at += n;
  };
  base[at++] = 0x02;
  put(largest, QuicVarInt::EncodedLength(largest));
  base[at++] = 0x00;
  const std::size_t count_at = at;
  std::size_t count_length = 1;
  at += count_length;
  put(first_range, QuicVarInt::EncodedLength(first_range));

  // Take ranges newest first while the frame, with its range count, still
  // fits. The count is written last; when it outgrows one byte the pairs
  // written so far move up to make room.
  std::uint64_t taken = 0;
  for (std::size_t i = 1; i < ranges.Count(); ++i) {
    const AckRangeSet::Range& prev = ranges[i - 1];
    const AckRangeSet::Range& r = ranges[i];
    // The wire gap is the number of missing packets less one. If prev starts at 10 and r ends at
    // 7, packets 8 and 9 are missing and the gap is 10 - 7 - 2 = 1. Ranges that touch or overlap
    // give a negative gap, which cannot be encoded and ends the list.
    const std::int64_t gap = prev.Start - r.End - 2;
    if (gap < 0) break;
    const auto length = static_cast<std::uint64_t>(r.End - r.Start);
    const std::size_t gap_size = QuicVarInt::EncodedLength(static_cast<std::uint64_t>(gap));
    const std::size_t length_size = QuicVarInt::EncodedLength(length);
    if (gap_size == 0 || length_size == 0) break;
    // Extra bytes the count field needs for one more range: 1 when the count goes from 63 to 64,
    // as one byte holds values up to 63, and 0 on the steps before that.
    const std::size_t grow = QuicVarInt::EncodedLength(taken + 1) - count_length;
    if (at + grow + gap_size + length_size > room) break;
    if (grow != 0) {
      std::uint8_t* tail = base + count_at + count_length;
      // The move takes the first range along with the pairs, since both sit behind the count.
      // Source and destination overlap, hence memmove.
      std::memmove(tail + grow, tail, static_cast<std::size_t>(base + at - tail));
      at += grow;
      count_length += grow;
    }
    put(static_cast<std::uint64_t>(gap), gap_size);
    put(length, length_size);
    ++taken;
  }
  // The count's bytes were only reserved until now, so this is needed even when no pair was taken.
  // count_length matches the encoded size of taken because the two grew together.
  QuicVarInt::WriteWithLength(base + count_at, taken, count_length);
  pos_ += at;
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
  // Type 0x1C has a frame type field, and without this byte a reader would take the reason length
  // for it.
  out_[pos_++] = 0x00;
  PutVar(reason.size());
  PutBytes(reason);
  return true;
}

// Leaves the range and room checks to TryWrite, so no size has to be counted beforehand as for
// PutVar.
bool QuicFrameWriter::WriteVar(std::uint64_t value) noexcept { return QuicVarInt::TryWrite(out_, pos_, value); }

bool QuicFrameWriter::WriteBytes(ByteSpan bytes) noexcept {
  if (bytes.size() > Remaining()) return false;
  PutBytes(bytes);
  return true;
}

}  // namespace morvane::quic
