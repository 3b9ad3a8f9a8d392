// The manual clock for tests: a clock that moves only when the test says so.
// It lives with the other clocks; this header is where tests take it from.
#pragma once

#include "common/clock.h"

namespace morvane::test {

using ::morvane::ManualClock;

}  // namespace morvane::test
