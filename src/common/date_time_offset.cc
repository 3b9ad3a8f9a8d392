/*
 * Converts between ISO 8601 text, system time points and ticks of 100 ns counted from 0001-01-01
 * on the local clock reading. Parsing checks the date and time fields, turns the date into a day
 * number with DaysFromCivil and adds the time of day; ToIsoString goes back through CivilFromDays.
 * The parser and both factories pass through InRange before they build a value, so the formatter
 * can rely on a reading within years 1 to 9999.
 */
#include "common/date_time_offset.h"

#include <cstdio>

#include "common/errors.h"

namespace morvane {

namespace {

constexpr std::int64_t kTicksPerDay = 24 * 60 * DateTimeOffset::kTicksPerMinute;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719'162;

// Days since 0001-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil, shifted to that origin).
constexpr std::int64_t DaysFromCivil(int year, int month, int day) noexcept {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the year before.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = month > 2 ? month - 3 : month + 9;
  // Month lengths from March on repeat in runs of five months with 153 days. For August mp is 5,
  // and (153 * 5 + 2) / 5 = 153 days lie before its first day.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 0001-01-01, y is 0 and doy and doe are 306, so the
  // result is 306 - 719468 + 719162 = 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468 + kUnixEpochDays;
}

struct CivilDate {
  int year;
  int month;
  int day;
};

constexpr CivilDate CivilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days - kUnixEpochDays + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = static_cast<int>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int day = doy - (153 * mp + 2) / 5 + 1;
  const int month = mp < 10 ? mp + 3 : mp - 9;
  const int year = static_cast<int>(yoe + era * 400) + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// These checks tie the epoch constant, the day arithmetic and kMaxTicks together, so changing one
// alone stops the build.
static_assert(DaysFromCivil(1, 1, 1) == 0);
static_assert(DaysFromCivil(1970, 1, 1) == kUnixEpochDays);
static_assert(DaysFromCivil(9999, 12, 31) * kTicksPerDay + kTicksPerDay - 1 == DateTimeOffset::kMaxTicks);

constexpr bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr int DaysInMonth(int year, int month) noexcept {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t& pos, int count, int& out) noexcept {
  // The subtraction cannot wrap, because the parser never moves pos past the end. On failure pos
  // and out stay as they were.
  if (text.size() - pos < static_cast<std::size_t>(count)) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// Moves pos only on a match, which lets the parser use it to probe for optional parts.
bool Consume(std::string_view text, std::size_t& pos, char c) noexcept {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

bool DateTimeOffset::InRange(std::int64_t ticks, int offset_minutes) noexcept {
  if (offset_minutes < -kMaxOffsetMinutes || offset_minutes > kMaxOffsetMinutes) return false;
  if (ticks < 0 || ticks > kMaxTicks) return false;
  // The instant in UTC must fit as well: 0001-01-01T00:00 at +08:00 is a valid reading, but its
  // UTC instant lies before year 1.
  std::int64_t utc = ticks - offset_minutes * kTicksPerMinute;
  return utc >= 0 && utc <= kMaxTicks;
}

DateTimeOffset DateTimeOffset::FromTicks(std::int64_t ticks, int offset_minutes) {
  // Tested apart from InRange so that the error names the offset, not the ticks.
  if (offset_minutes < -kMaxOffsetMinutes || offset_minutes > kMaxOffsetMinutes) {
    throw ArgumentOutOfRangeError("Offset must be within -14:00 and +14:00.", "offset_minutes");
  }
  if (!InRange(ticks, offset_minutes)) {
    throw ArgumentOutOfRangeError("Date and time must lie within the years 1 to 9999.", "ticks");
  }
  return DateTimeOffset(ticks, offset_minutes);
}

DateTimeOffset DateTimeOffset::FromTimePoint(std::chrono::system_clock::time_point utc, int offset_minutes) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
  // Floor rounds to the earlier tick before 1970 too, where a truncating cast would round towards
  // zero and so to a later one.
  std::int64_t since_epoch = std::chrono::floor<Ticks>(utc.time_since_epoch()).count();
  return FromTicks(kUnixEpochDays * kTicksPerDay + since_epoch + offset_minutes * kTicksPerMinute, offset_minutes);
}

std::string DateTimeOffset::ToIsoString() const {
  CivilDate date = CivilFromDays(ticks_ / kTicksPerDay);
  std::int64_t in_day = ticks_ % kTicksPerDay;
  int seconds_in_day = static_cast<int>(in_day / kTicksPerSecond);
  int fraction = static_cast<int>(in_day % kTicksPerSecond);
  int offset = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;

  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", date.year, date.month, date.day,
                        seconds_in_day / 3600, seconds_in_day / 60 % 60, seconds_in_day % 60);
  std::string text(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%07d", fraction);
    std::string digits(buffer);
    // A fraction of 2500000 is ".2500000" and becomes ".25". Since the fraction isn't zero, a
    // digit always remains after the dot.
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  // The sign is written on its own because the hours may be zero: -30 minutes must read "-00:30".
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes_ < 0 ? '-' : '+', offset / 60, offset % 60);
  text += buffer;
  return text;
}

bool DateTimeOffset::TryParse(std::string_view text, DateTimeOffset& out) noexcept {
  std::size_t pos = 0;
  int year, month, day;
  if (!ReadDigits(text, pos, 4, year) || !Consume(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Consume(text, pos, '-') || !ReadDigits(text, pos, 2, day)) {
    return false;
  }
  // The month is checked before DaysInMonth runs, since that uses it as a table index.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;

  int hour = 0, minute = 0, second = 0;
  std::int64_t fraction = 0;
  if (Consume(text, pos, 'T')) {
    if (!ReadDigits(text, pos, 2, hour) || !Consume(text, pos, ':') || !ReadDigits(text, pos, 2, minute)) {
      return false;
    }
    if (Consume(text, pos, ':')) {
      if (!ReadDigits(text, pos, 2, second)) return false;
      if (Consume(text, pos, '.')) {
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Further digits are consumed but not added, so the fraction is cut off rather than
          // rounded and cannot overflow.
          if (digits < 7) fraction = fraction * 10 + (text[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return false;
        // Scales a short fraction to ticks: ".25" gives 25, and five more zeros make it 2500000.
        for (; digits < 7; ++digits) fraction *= 10;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
  }

  int offset_minutes = 0;
  if (Consume(text, pos, 'Z')) {
    // UTC.
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    bool negative = text[pos++] == '-';
    int offset_hours, offset_mins;
    if (!ReadDigits(text, pos, 2, offset_hours) || !Consume(text, pos, ':') || !ReadDigits(text, pos, 2, offset_mins) ||
        offset_mins > 59) {
      return false;
    }
    offset_minutes = offset_hours * 60 + offset_mins;
    if (negative) offset_minutes = -offset_minutes;
  }
  // Leftover characters fail the whole text. An offset may also follow a bare date, as in
  // "2024-05-01Z".
  if (pos != text.size()) return false;

  std::int64_t ticks = DaysFromCivil(year, month, day) * kTicksPerDay +
                       (hour * 3600 + minute * 60 + second) * kTicksPerSecond + fraction;
  // Also refuses offsets beyond 14 hours, which the digit checks above let through; out is
  // assigned only after this.
  if (!InRange(ticks, offset_minutes)) return false;
  out = DateTimeOffset(ticks, offset_minutes);
  return true;
}

}  // namespace morvane
