/*
 * Makes a uniquely named directory and deletes its whole tree on destruction, ignoring errors
 * there because a destructor must not throw.
 */
#include "testing/temp_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace morvane::test {

TempDirectory::TempDirectory(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so this string ends up holding the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace morvane::test
