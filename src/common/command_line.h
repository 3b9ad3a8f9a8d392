// Helpers for the command lines of the tools.
#pragma once

namespace morvane {

// Overwrites the value after every `option` in argv with 'x's, so a secret
// given on the command line no longer shows in the process list once it
// has been read.
void HideOptionValues(int argc, char** argv, const char* option) noexcept;

}  // namespace morvane
