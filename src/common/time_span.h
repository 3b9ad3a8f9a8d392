// Durations at a resolution of 100 ns, the unit in which option sets state
// their time limits. A std::chrono duration of any coarser unit converts
// implicitly; finer ones need an explicit duration_cast.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace morvane {

using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace morvane
