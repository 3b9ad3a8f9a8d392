// A calendar date and time of day with the offset from UTC at which it was
// read, to 100 ns, for years 1 to 9999.
//
// Its text form is ISO 8601: "2024-05-01T08:30:15.25+08:00", seconds
// always written, the fraction with up to seven digits and its trailing
// zeros dropped (no dot when it is zero), the offset always numeric.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

class DateTimeOffset {
 public:
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  static constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
  // 9999-12-31T23:59:59.9999999.
  static constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999;
  // Offsets lie within -14:00 to +14:00.
  static constexpr int kMaxOffsetMinutes = 14 * 60;

  // 0001-01-01T00:00:00+00:00, the smallest value.
  constexpr DateTimeOffset() noexcept = default;

  // `ticks` counts 100 ns since 0001-01-01T00:00:00 of the clock reading;
  // `offset_minutes` is that clock's offset east of UTC. Raises
  // ArgumentOutOfRangeError when the reading, the offset or the instant in
  // UTC falls outside the ranges above.
  static DateTimeOffset FromTicks(std::int64_t ticks, int offset_minutes);

  // The instant `utc` as a clock `offset_minutes` east of UTC reads it.
  static DateTimeOffset FromTimePoint(std::chrono::system_clock::time_point utc, int offset_minutes = 0);

  std::int64_t Ticks() const noexcept { return ticks_; }
  int OffsetMinutes() const noexcept { return offset_minutes_; }
  std::int64_t UtcTicks() const noexcept { return ticks_ - offset_minutes_ * kTicksPerMinute; }

  std::string ToIsoString() const;

  // Reads "yyyy-MM-dd", optionally followed by "T" and "HH:mm", ":ss" and a
  // fraction of one or more digits (digits past the seventh are dropped),
  // and then optionally by "Z" or an offset "+hh:mm" / "-hh:mm". A text
  // without an offset is read as UTC.
  static bool TryParse(std::string_view text, DateTimeOffset& out) noexcept;

  // Same clock reading and same offset.
  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;

 private:
  constexpr DateTimeOffset(std::int64_t ticks, int offset_minutes) noexcept
      : ticks_(ticks), offset_minutes_(offset_minutes) {}

  static bool InRange(std::int64_t ticks, int offset_minutes) noexcept;

  std::int64_t ticks_ = 0;
  int offset_minutes_ = 0;
};

}  // namespace morvane
