/*
 * Writes and checks the header of tunnel fragments and rebuilds one packet from fragments that may
 * arrive in any order. TryRead accepts only a count that matches the total length, and
 * P2PTunFragmentAssembly relies on that for its bitmap and its copy offsets. TryAdd, IsComplete,
 * Dispose and Reopen share one lock, so the buffer, the bitmap and the count change together.
 */
#include "p2p/tunneling/p2p_tun_fragment.h"

#include <algorithm>
#include <cstring>

namespace morvane::p2p {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'K', 'F', '2'};

}  // namespace

std::int32_t P2PTunFragmentHeader::LengthOf(std::int32_t index, std::int32_t total_length) noexcept {
  // For a total of 3000, indexes 0 and 1 give 1200 and index 2 gives 3000 - 2400 = 600.
  return std::min(kMaximumFragmentLength, total_length - index * kMaximumFragmentLength);
}

void P2PTunFragmentHeader::WriteTo(MutableByteSpan destination) const noexcept {
  std::uint8_t* p = destination.data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  WriteU32BE(p + 4, PacketId);
  WriteU16BE(p + 8, FragmentIndex);
  WriteU16BE(p + 10, FragmentCount);
  WriteU16BE(p + 12, TotalLength);
  WriteU16BE(p + 14, FragmentLength);
}

bool P2PTunFragmentHeader::TryRead(ByteSpan message, P2PTunFragmentHeader& header) noexcept {
  header = {};
  if (message.size() < kSize || std::memcmp(message.data(), kMagic, sizeof(kMagic)) != 0) return false;
  const std::uint8_t* p = message.data();
  P2PTunFragmentHeader h;
  h.PacketId = ReadU32BE(p + 4);
  h.FragmentIndex = ReadU16BE(p + 8);
  h.FragmentCount = ReadU16BE(p + 10);
  h.TotalLength = ReadU16BE(p + 12);
  h.FragmentLength = ReadU16BE(p + 14);
  if (h.PacketId == 0) return false;
  if (h.FragmentCount < 1 || h.FragmentCount > kMaximumFragmentCount) return false;
  if (h.FragmentIndex >= h.FragmentCount) return false;
  if (h.TotalLength < kMinimumTotalLength) return false;  // the field cannot exceed 65535
  // Ties the count to the total: 3000 bytes are accepted only with 3 fragments, and the largest
  // total, 65535, needs 55.
  if (CountFor(h.TotalLength) != h.FragmentCount) return false;
  if (h.FragmentLength < 1 || h.FragmentLength > kMaximumFragmentLength) return false;
  if (message.size() != kSize + h.FragmentLength) return false;
  // Assigned only after every check, so a rejected message leaves the caller a zeroed header.
  header = h;
  return true;
}

P2PTunFragmentAssembly::P2PTunFragmentAssembly(std::int32_t fragment_count, std::int32_t total_length,
                                               std::int64_t created_at)
    : buffer_(P2POwnedBuffer::Rent(total_length)),
      created_at_(created_at),
      total_length_(total_length),
      fragment_count_(fragment_count) {}

bool P2PTunFragmentAssembly::TryAdd(std::int32_t index, ByteSpan fragment) {
  std::lock_guard lock(lock_);
  if (buffer_.IsDisposed() || index < 0 || index >= fragment_count_) return false;
  // The shift is defined because the index is below a count of at most 64, the width of the
  // bitmap.
  const std::uint64_t bit = std::uint64_t{1} << index;
  if ((received_ & bit) != 0) return false;
  // An exact length keeps the copy inside the buffer, and means that once every bit is set every
  // byte has been written.
  if (static_cast<std::int32_t>(fragment.size()) != P2PTunFragmentHeader::LengthOf(index, total_length_)) {
    return false;
  }
  std::memcpy(buffer_.Memory().data() + static_cast<std::size_t>(index) * P2PTunFragmentHeader::kMaximumFragmentLength,
              fragment.data(), fragment.size());
  received_ |= bit;
  ++received_count_;
  return true;
}

bool P2PTunFragmentAssembly::IsComplete() const {
  std::lock_guard lock(lock_);
  return !buffer_.IsDisposed() && received_count_ == fragment_count_;
}

ByteSpan P2PTunFragmentAssembly::Packet() const {
  std::lock_guard lock(lock_);
  if (buffer_.IsDisposed()) return {};
  // The lock covers only the making of this view, not its later use.
  return buffer_.Memory();
}

void P2PTunFragmentAssembly::Dispose() noexcept {
  std::lock_guard lock(lock_);
  buffer_.Dispose();
}

void P2PTunFragmentAssembly::Reopen(std::int32_t fragment_count, std::int32_t total_length, std::int64_t created_at) {
  std::lock_guard lock(lock_);
  buffer_.Dispose();
  buffer_ = P2POwnedBuffer::Rent(total_length);
  received_ = 0;
  received_count_ = 0;
  created_at_ = created_at;
  total_length_ = total_length;
  fragment_count_ = fragment_count;
}

}  // namespace morvane::p2p
