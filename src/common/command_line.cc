/*
 * Masks option values inside argv itself, keeping their lengths; an option in last place has no
 * value to mask.
 */
#include "common/command_line.h"

#include <cstring>

namespace morvane {

void HideOptionValues(int argc, char** argv, const char* option) noexcept {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
  }
}

}  // namespace morvane
