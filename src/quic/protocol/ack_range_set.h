// The packet numbers a connection has received, as at most 256 disjoint
// ranges, highest first. It is both the source of ACK frames and the
// duplicate check of the receive path.
//
// When more than 256 ranges would remain, the lowest ones are dropped and
// the floor rises to the highest packet number dropped: every number at or
// below the floor counts as already received, so dropping old ranges never
// lets a replayed packet through again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::quic {

class AckRangeSet {
 public:
  struct Range {
    std::int64_t Start = 0;
    std::int64_t End = 0;

    friend bool operator==(const Range&, const Range&) = default;
  };

  static constexpr std::size_t kMaxRanges = 256;

  AckRangeSet();

  // True when `packet_number` was new and is now recorded; false for a
  // negative number, one already inside a range, or one at or below the
  // floor.
  bool Add(std::int64_t packet_number);

  // End of the highest range, or -1 when the set is empty.
  std::int64_t Largest() const noexcept { return ranges_.empty() ? -1 : ranges_.back().End; }

  std::size_t Count() const noexcept { return ranges_.size(); }
  bool Empty() const noexcept { return ranges_.empty(); }
  // The range at `index`, 0 being the highest. Throws ArgumentOutOfRangeError
  // naming `index` outside the list.
  Range At(std::size_t index) const;
  // The same without the bounds check; `index` < Count().
  const Range& operator[](std::size_t index) const noexcept { return ranges_[ranges_.size() - 1 - index]; }

  // Highest packet number that trimming has dropped; -1 before any trim.
  std::int64_t Floor() const noexcept { return floor_; }

  // Joins the range at `index` with a neighbour it now touches or overlaps.
  void MergeAt(std::size_t index);
  // Drops every range after the 256th, raising the floor.
  void Trim();

 private:
  // Stored lowest first, so that the common case (the next packet number
  // in order) only touches the back of the vector.
  std::size_t Position(std::size_t index) const noexcept { return ranges_.size() - 1 - index; }

  std::vector<Range> ranges_;
  std::int64_t floor_ = -1;
};

}  // namespace morvane::quic
