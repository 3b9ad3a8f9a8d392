// Range checks shared by the option sets. Each throws the error that names
// the option, with the platform's standard wording where no text of its
// own is given.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/time_span.h"

namespace morvane::quic::option_checks {

inline constexpr const char* kOutOfRangeMessage = "Specified argument was out of the range of valid values.";
inline constexpr const char* kMissingMessage = "Value cannot be null.";

[[noreturn]] inline void ThrowOutOfRange(const char* name) { throw ArgumentOutOfRangeError(kOutOfRangeMessage, name); }
[[noreturn]] inline void ThrowMissing(const char* name) { throw ArgumentError(kMissingMessage, name); }

inline void RequireRange(std::int64_t value, std::int64_t min, std::int64_t max, const char* name) {
  if (value < min || value > max) ThrowOutOfRange(name);
}
inline void RequireAtLeast(std::int64_t value, std::int64_t min, const char* name) {
  if (value < min) ThrowOutOfRange(name);
}
// At least one 100 ns unit.
inline void RequireDurationPositive(TimeSpan value, const char* name) {
  if (value <= TimeSpan::zero()) ThrowOutOfRange(name);
}

}  // namespace morvane::quic::option_checks
