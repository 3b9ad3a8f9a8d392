/*
 * Checks two test helpers: a temporary folder that lives as long as its object, and a clock that
 * moves only by explicit steps.
 */
#include "testing/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/manual_clock.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDirectoryTest, FreshPrivateFolderRemovedWithItsContents) {
  fs::path kept;
  {
    // Equal prefixes must still give different folders. Both objects end with this block, so the
    // path is copied out to be looked up afterwards.
    TempDirectory a("morvane-x"), b("morvane-x");
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));
    EXPECT_TRUE(fs::is_empty(a.Path()));
    // The mask drops the set-id and sticky bits and leaves mode 0700 to compare.
    EXPECT_EQ(fs::status(a.Path()).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock;
  const auto start = clock.GetTimestamp();
  EXPECT_EQ(clock.GetTimestamp(), start);
  clock.Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.GetTimestamp() - start, ManualClock::kTimestampFrequency / 4);
}

}  // namespace
}  // namespace morvane::test
