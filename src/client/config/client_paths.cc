#include "client/config/client_paths.h"

#include <system_error>

#include "common/errors.h"
#include "platform/platform_paths.h"

namespace morvane::client {

namespace {

std::filesystem::path ResolveExecutableDirectory() {
  try {
    return platform::PlatformPaths::ExecutableDirectory();
  } catch (const SystemError&) {
    // No process path: fall back to the folder the program was started in.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
  }
}

}  // namespace

const ClientPaths& ClientPaths::Default() {
  static const ClientPaths paths{
      ResolveExecutableDirectory(),
      platform::PlatformPaths::DataDirectory(),
      platform::PlatformPaths::LegacyDataDirectory(),
  };
  return paths;
}

}  // namespace morvane::client
