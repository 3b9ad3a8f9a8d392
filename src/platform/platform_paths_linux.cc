#include "platform/platform_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/errors.h"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

// The machine-wide application-data root on Linux.
constexpr const char* kApplicationDataRoot = "/var/lib";

// An absolute, lexically normal path without a trailing separator ("/" stays).
fs::path Normalized(const fs::path& path) {
  fs::path result = fs::absolute(path).lexically_normal();
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
    result = result.parent_path();
  }
  return result;
}

const char* DataDirectoryOverride() {
  const char* value = std::getenv(PlatformPaths::kDataDirectoryVariable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

fs::path PlatformPaths::ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      int error = errno;
      throw SystemError(error, "Cannot read /proc/self/exe: " + std::generic_category().message(error));
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

fs::path PlatformPaths::ExecutableDirectory() { return ExecutablePath().parent_path(); }

fs::path PlatformPaths::DataDirectory() {
  if (const char* value = DataDirectoryOverride()) return Normalized(value);
  return fs::path(kApplicationDataRoot) / "Morvane";
}

fs::path PlatformPaths::LegacyDataDirectory() {
  fs::path root = kApplicationDataRoot;
  if (const char* value = DataDirectoryOverride()) root = Normalized(value).parent_path();
  return root / "Vesk" / "MorvaneClient";
}

fs::path PlatformPaths::ProgramDirectory() { return fs::path("/opt/Morvane"); }

}  // namespace morvane::platform
