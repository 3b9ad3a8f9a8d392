/*
 * The platform text is chosen at compile time, so a build always gives one answer.
 */
#include "client/config/client_runtime_info.h"

namespace morvane::client {

std::string_view ClientRuntimeInfo::Platform() noexcept {
#if defined(_WIN32)
  return "win-x64";
#else
  return "linux-x64";
#endif
}

}  // namespace morvane::client
