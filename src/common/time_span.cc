/*
 * Turns a count of 100 ns ticks into text by splitting its magnitude into days, time of day and
 * fraction, then printing the parts in turn into one buffer. For example, -15,000,000 ticks gives
 * "-00:00:01.5000000".
 */
#include "common/time_span.h"

#include <cstdio>

namespace morvane {

std::string FormatTimeSpan(TimeSpan value) {
  std::int64_t ticks = value.count();
  // The magnitude as unsigned, so the most negative value does not overflow.
  const bool negative = ticks < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
  constexpr std::uint64_t kPerSecond = 10'000'000;
  const std::uint64_t fraction = magnitude % kPerSecond;
  const std::uint64_t seconds = magnitude / kPerSecond;
  const std::uint64_t days = seconds / 86400;
  // The longest result, for the most negative value, is 26 characters:
  // "-10675199.02:48:05.4775808".
  char text[64];
  int n = 0;
  if (days != 0) {
    n = std::snprintf(text, sizeof text, "%s%llu.", negative ? "-" : "", static_cast<unsigned long long>(days));
  } else if (negative) {
    n = std::snprintf(text, sizeof text, "-");
  }
  // n is the length so far, zero when there is neither sign nor days, so this appends after any
  // prefix.
  n += std::snprintf(text + n, sizeof text - n, "%02llu:%02llu:%02llu",
                     static_cast<unsigned long long>(seconds / 3600 % 24),
                     static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  if (fraction != 0) {
    n += std::snprintf(text + n, sizeof text - n, ".%07llu", static_cast<unsigned long long>(fraction));
  }
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace morvane
