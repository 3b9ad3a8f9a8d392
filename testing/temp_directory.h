// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace morvane::test {

class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix = "morvane-test");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  // Path() / name.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvane::test
