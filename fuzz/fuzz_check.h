// The fuzz targets' assertion: a broken invariant aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>

namespace morvane::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace morvane::fuzz
