#include "quic/protocol/ack_range_set.h"

#include <algorithm>

#include "common/errors.h"

// Packet numbers are never negative, so "x - 1" below cannot overflow
// where "x + 1" could.

namespace morvane::quic {

AckRangeSet::AckRangeSet() { ranges_.reserve(kMaxRanges + 1); }

bool AckRangeSet::Add(std::int64_t n) {
  if (n < 0 || n <= floor_) return false;
  // Walk from the highest range down.
  for (std::size_t index = 0; index < ranges_.size(); ++index) {
    Range& r = ranges_[Position(index)];
    if (n >= r.Start && n <= r.End) return false;
    if (n - 1 == r.End) {
      r.End = n;
      MergeAt(index);
      return true;
    }
    if (n == r.Start - 1) {
      r.Start = n;
      MergeAt(index);
      return true;
    }
    if (n > r.End) {
      // Above this range and not touching it: a new range in front of it.
      ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(Position(index)) + 1, Range{n, n});
      Trim();
      return true;
    }
  }
  ranges_.insert(ranges_.begin(), Range{n, n});
  Trim();
  return true;
}

AckRangeSet::Range AckRangeSet::At(std::size_t index) const {
  if (index >= ranges_.size()) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "index");
  }
  return (*this)[index];
}

void AckRangeSet::MergeAt(std::size_t index) {
  if (index >= ranges_.size()) return;
  std::size_t pos = Position(index);
  // Higher neighbour: at pos + 1 in storage.
  if (pos + 1 < ranges_.size() && ranges_[pos].End >= ranges_[pos + 1].Start - 1) {
    Range& higher = ranges_[pos + 1];
    higher.Start = std::min(higher.Start, ranges_[pos].Start);
    higher.End = std::max(higher.End, ranges_[pos].End);
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(pos));
    // The merged range now sits at pos.
  }
  // Lower neighbour: at pos - 1 in storage.
  if (pos > 0 && pos < ranges_.size() && ranges_[pos - 1].End >= ranges_[pos].Start - 1) {
    Range& lower = ranges_[pos - 1];
    ranges_[pos].Start = std::min(ranges_[pos].Start, lower.Start);
    ranges_[pos].End = std::max(ranges_[pos].End, lower.End);
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(pos - 1));
  }
}

void AckRangeSet::Trim() {
  if (ranges_.size() <= kMaxRanges) return;
  std::size_t drop = ranges_.size() - kMaxRanges;
  floor_ = std::max(floor_, ranges_[drop - 1].End);
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace morvane::quic
