/*
 * Pins down a timestamp made of a tick count and an offset in minutes: how it is written, built
 * from ticks or a system clock time, range-checked and parsed. Ticks hold the clock reading at the
 * offset, while UtcTicks gives the instant, and several expectations depend on keeping the two
 * apart. Building from an out-of-range value throws, whereas parsing bad text returns false and
 * leaves the output untouched. Formatting is the common yardstick: most expectations compare the
 * ISO text.
 */
#include "common/date_time_offset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/errors.h"

namespace morvane {
namespace {

constexpr std::int64_t kSecond = DateTimeOffset::kTicksPerSecond;
// A tick is 100 nanoseconds, which is why a fraction has at most seven digits.
constexpr std::int64_t kDay = 86'400 * kSecond;

TEST(DateTimeOffsetTest, DefaultIsTheSmallestValue) {
  DateTimeOffset min;
  EXPECT_EQ(min.Ticks(), 0);
  EXPECT_EQ(min.OffsetMinutes(), 0);
  EXPECT_EQ(min.ToIsoString(), "0001-01-01T00:00:00+00:00");
}

TEST(DateTimeOffsetTest, WritesFractionWithoutTrailingZerosAndANumericOffset) {
  struct Case {
    // Clock time at the offset, not UTC: 3661 seconds past midnight with offset 480 prints
    // 01:01:01+08:00, unshifted.
    std::int64_t ticks;
    // Minutes east of UTC, so -330 prints as -05:30.
    int offset;
    const char* text;
  };
  // Tick 0 is midnight of 0001-01-01, and 719,162 days lie between that day and 1970-01-01.
  const std::int64_t epoch = 719'162 * kDay;  // 1970-01-01
  // Day 19,723 after the epoch is 2024-01-01. The days added to it are zero-based: 59 is 31 + 28
  // and lands on 29 February, and 365 is the last day of a 366-day year.
  const Case cases[] = {
      {epoch, 0, "1970-01-01T00:00:00+00:00"},
      {epoch + 5'000'000, 0, "1970-01-01T00:00:00.5+00:00"},
      {epoch + 1, 0, "1970-01-01T00:00:00.0000001+00:00"},
      {epoch + 1'230'000, 0, "1970-01-01T00:00:00.123+00:00"},
      {epoch + 3661 * kSecond + 1'234'567, 480, "1970-01-01T01:01:01.1234567+08:00"},
      {epoch + 59 * kSecond, -330, "1970-01-01T00:00:59-05:30"},
      {DateTimeOffset::kMaxTicks, 0, "9999-12-31T23:59:59.9999999+00:00"},
      // 2024 is a leap year: day 60 of the year is 29 February.
      {epoch + (19'723 + 59) * kDay, 0, "2024-02-29T00:00:00+00:00"},
      {epoch + (19'723 + 365) * kDay, 0, "2024-12-31T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeOffset::FromTicks(c.ticks, c.offset).ToIsoString(), c.text);
  }
}

TEST(DateTimeOffsetTest, FromTimePointReadsTheInstantAtTheOffset) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1'714'552'215) + milliseconds(250)};  // 2024-05-01T08:30:15.25Z
  EXPECT_EQ(DateTimeOffset::FromTimePoint(t).ToIsoString(), "2024-05-01T08:30:15.25+00:00");
  DateTimeOffset east = DateTimeOffset::FromTimePoint(t, 480);
  EXPECT_EQ(east.ToIsoString(), "2024-05-01T16:30:15.25+08:00");
  // The offset moves the clock reading by eight hours but not the instant, so the UTC ticks match
  // the value built at offset zero.
  EXPECT_EQ(east.UtcTicks(), DateTimeOffset::FromTimePoint(t).Ticks());
  // One nanosecond is less than a tick, so the conversion has to round towards the past; cutting
  // towards zero would give midnight of 1970-01-01.
  EXPECT_EQ(DateTimeOffset::FromTimePoint(system_clock::time_point{} - nanoseconds(1)).ToIsoString(),
            "1969-12-31T23:59:59.9999999+00:00");
}

TEST(DateTimeOffsetTest, FromTicksRefusesValuesOutOfRange) {
  EXPECT_THROW(DateTimeOffset::FromTicks(-1, 0), ArgumentOutOfRangeError);
  EXPECT_THROW(DateTimeOffset::FromTicks(DateTimeOffset::kMaxTicks + 1, 0), ArgumentOutOfRangeError);
  // 840 minutes is the largest offset either way. A whole day of ticks leaves room for the shift,
  // so the offset alone causes the refusal.
  EXPECT_THROW(DateTimeOffset::FromTicks(kDay, 14 * 60 + 1), ArgumentOutOfRangeError);
  // Midnight of the first day east of UTC would be an instant before the year 1.
  EXPECT_THROW(DateTimeOffset::FromTicks(0, 60), ArgumentOutOfRangeError);
  // West of UTC the instant is later than the clock reading: 00:00 at -01:00 is 01:00 UTC, which
  // is in range.
  EXPECT_NO_THROW(DateTimeOffset::FromTicks(0, -60));
  EXPECT_NO_THROW(DateTimeOffset::FromTicks(kDay, -14 * 60));
}

TEST(DateTimeOffsetTest, ParsesWhatItWritesAndTheUsualIsoForms) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Digits past the seventh are cut, not rounded: .123456789 becomes .1234567. Absent seconds
  // count as 00, and an absent offset or a Z is written back as +00:00.
  const Case cases[] = {
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
      {"2024-05-01T08:30:15.25+08:00", "2024-05-01T08:30:15.25+08:00"},
      {"2024-05-01T08:30:15.1234567-05:30", "2024-05-01T08:30:15.1234567-05:30"},
      {"2024-05-01T08:30:15.123456789+00:00", "2024-05-01T08:30:15.1234567+00:00"},
      {"2024-05-01T08:30:15.500Z", "2024-05-01T08:30:15.5+00:00"},
      {"2024-05-01T08:30:15", "2024-05-01T08:30:15+00:00"},
      {"2024-05-01T08:30+02:00", "2024-05-01T08:30:00+02:00"},
      {"2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"2000-02-29T23:59:59+14:00", "2000-02-29T23:59:59+14:00"},
      {"9999-12-31T23:59:59.9999999+00:00", "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const Case& c : cases) {
    DateTimeOffset value;
    ASSERT_TRUE(DateTimeOffset::TryParse(c.text, value)) << c.text;
    EXPECT_EQ(value.ToIsoString(), c.written) << c.text;
  }
}

TEST(DateTimeOffsetTest, RefusesMalformedTextAndLeavesTheOutputAlone) {
  // Some entries are well formed but impossible: 1900 is not a leap year although 2000 is, and the
  // last two name instants before year 1 and after year 9999 once converted to UTC.
  const char* cases[] = {
      "",
      "2024-5-01",
      "2024-05-01T",
      "2024-05-01 08:30:15",
      "2024-13-01",
      "2024-00-10",
      "2023-02-29",
      "1900-02-29",
      "2024-04-31",
      "0000-12-31",
      "2024-05-01T24:00:00",
      "2024-05-01T08:60:00",
      "2024-05-01T08:30:60",
      "2024-05-01T08:30:15.",
      "2024-05-01T08:30:15+8:00",
      "2024-05-01T08:30:15+0800",
      "2024-05-01T08:30:15+14:01",
      "2024-05-01T08:30:15+08:60",
      "2024-05-01T08:30:15Zjunk",
      " 2024-05-01",
      "0001-01-01T00:00:00+01:00",
      "9999-12-31T23:59:59-00:01",
  };
  for (const char* text : cases) {
    // A non-default value, so that a parser that resets its output on failure is caught too.
    DateTimeOffset value = DateTimeOffset::FromTicks(kDay, 60);
    EXPECT_FALSE(DateTimeOffset::TryParse(text, value)) << text;
    EXPECT_EQ(value, DateTimeOffset::FromTicks(kDay, 60)) << text;
  }
}

}  // namespace
}  // namespace morvane
