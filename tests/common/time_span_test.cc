/*
 * Checks the text form of a time span: an optional sign, days only when there are some, and seven
 * fraction digits or none.
 */
#include "common/time_span.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(TimeSpanTest, ConstantFormat) {
  using namespace std::chrono;
  // The smallest value is one tick further from zero than the largest, so its magnitude has no
  // positive counterpart and plain negation would overflow.
  const struct {
    TimeSpan value;
    const char* text;
  } cases[] = {
      {TimeSpan::zero(), "00:00:00"},
      {seconds(5), "00:00:05"},
      {milliseconds(1500), "00:00:01.5000000"},
      {TimeSpan(1), "00:00:00.0000001"},
      {hours(26) + minutes(3) + seconds(4), "1.02:03:04"},
      {-seconds(90), "-00:01:30"},
      {-(hours(48) + milliseconds(1)), "-2.00:00:00.0010000"},
      {TimeSpan::min(), "-10675199.02:48:05.4775808"},
      {TimeSpan::max(), "10675199.02:48:05.4775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimeSpan(c.value), c.text);
  }
}

}  // namespace
}  // namespace morvane
