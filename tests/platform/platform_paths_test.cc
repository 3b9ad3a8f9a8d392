/*
 * Checks where the program finds its own binary and its data, legacy and program folders, with and
 * without the environment variable that moves the data folder. A scoped guard sets or clears that
 * variable before the paths are asked for and puts the old value back at the end of its scope, so
 * the tests don't affect each other. The environment is shared by the whole process, so these
 * tests must not run in parallel threads.
 */
#include "platform/platform_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or clears) the data-folder override for one test and restores it.
class ScopedDataDirOverride {
 public:
  explicit ScopedDataDirOverride(const char* value) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once the variable is changed.
    if (const char* old = std::getenv(PlatformPaths::kDataDirectoryVariable)) saved_ = old;
    if (value == nullptr) {
      ::unsetenv(PlatformPaths::kDataDirectoryVariable);
    } else {
      ::setenv(PlatformPaths::kDataDirectoryVariable, value, 1);
    }
  }
  ~ScopedDataDirOverride() {
    if (saved_) {
      ::setenv(PlatformPaths::kDataDirectoryVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(PlatformPaths::kDataDirectoryVariable);
    }
  }

 private:
  // No value means the variable was not set before, so the destructor removes it rather than
  // setting it to nothing.
  std::optional<std::string> saved_;
};

TEST(PlatformPathsTest, ExecutableIsThisTestBinary) {
  fs::path exe = PlatformPaths::ExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "morvane_platform_test");
  // argv[0] as the test was started, resolved independently of /proc.
  EXPECT_TRUE(fs::equivalent(exe, fs::absolute(program_invocation_name)));
  EXPECT_EQ(PlatformPaths::ExecutableDirectory(), exe.parent_path());
  EXPECT_TRUE(fs::is_directory(PlatformPaths::ExecutableDirectory()));
}

TEST(PlatformPathsTest, DefaultFolders) {
  // An override inherited from the shell that runs the tests would otherwise change the first two
  // results.
  ScopedDataDirOverride unset(nullptr);
  EXPECT_EQ(PlatformPaths::DataDirectory(), fs::path("/var/lib/Morvane"));
  EXPECT_EQ(PlatformPaths::LegacyDataDirectory(), fs::path("/var/lib/Vesk/MorvaneClient"));
  EXPECT_EQ(PlatformPaths::ProgramDirectory(), fs::path("/opt/Morvane"));
}

TEST(PlatformPathsTest, EmptyOverrideIsIgnored) {
  ScopedDataDirOverride empty("");
  EXPECT_EQ(PlatformPaths::DataDirectory(), fs::path("/var/lib/Morvane"));
  EXPECT_EQ(PlatformPaths::LegacyDataDirectory(), fs::path("/var/lib/Vesk/MorvaneClient"));
}

TEST(PlatformPathsTest, OverrideMovesDataAndLegacyFolders) {
  struct Case {
    const char* value;
    fs::path data;
    fs::path legacy;
  };
  const fs::path cwd = fs::current_path();
  // The data folder is the override made absolute and normalized: in the third case x/.. cancels
  // out, leaving /tmp/scratch/data. The legacy folder hangs off its parent, /tmp/scratch, giving
  // /tmp/scratch/Vesk/MorvaneClient.
  const Case cases[] = {
      {"/tmp/scratch/data", "/tmp/scratch/data", "/tmp/scratch/Vesk/MorvaneClient"},
      {"/tmp/scratch/data/", "/tmp/scratch/data", "/tmp/scratch/Vesk/MorvaneClient"},
      {"/tmp/scratch/./x/../data", "/tmp/scratch/data", "/tmp/scratch/Vesk/MorvaneClient"},
      {"rel/data", cwd / "rel/data", cwd / "rel/Vesk/MorvaneClient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Lives for one pass of the loop, so the old value is back before the next case saves it
    // again.
    ScopedDataDirOverride set(c.value);
    EXPECT_EQ(PlatformPaths::DataDirectory(), c.data);
    EXPECT_EQ(PlatformPaths::LegacyDataDirectory(), c.legacy);
    EXPECT_EQ(PlatformPaths::ProgramDirectory(), fs::path("/opt/Morvane"));
  }
}

}  // namespace
}  // namespace morvane::platform
