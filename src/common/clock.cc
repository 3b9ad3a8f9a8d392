/*
 * Supplies real time: steady_clock for timestamps, so wall-clock adjustments don't disturb
 * measured intervals, and system_clock for UTC.
 */
#include "common/clock.h"

namespace morvane {

std::int64_t SystemClock::GetTimestamp() const noexcept {
  return ToTicks(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::system_clock::time_point SystemClock::UtcNow() const noexcept { return std::chrono::system_clock::now(); }

Clock& Clock::System() noexcept {
  static SystemClock clock;
  return clock;
}

}  // namespace morvane
