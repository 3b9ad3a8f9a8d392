// Durations at a resolution of 100 ns, the unit in which option sets state
// their time limits. A std::chrono duration of any coarser unit converts
// implicitly; finer ones need an explicit duration_cast.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace morvane {

using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// The constant ("c") text form: [-][d.]hh:mm:ss[.fffffff], the fraction in
// seven digits and only when not zero ("00:00:05", "1.02:03:04.5000000").
std::string FormatTimeSpan(TimeSpan value);

}  // namespace morvane
