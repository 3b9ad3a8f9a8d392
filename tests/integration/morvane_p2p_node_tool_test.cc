// The node tool's command line: values it cannot take end it with the usage
// and exit code 2 before it opens any device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_paths.h"
#include "testing/child_process.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the built morvane-p2p-node with one bad punch option at a time and expects the process to
// end by itself with exit code 2. The other arguments are the same in each run, so the added
// option is what the error text must name, together with its permitted range and the usage.
fs::path Tool() { return platform::PlatformPaths::ExecutableDirectory() / "morvane-p2p-node"; }

TEST(MorvaneP2PNodeToolTest, PunchPaceOutOfRangeGivesTheUsageAndExitCode2) {
  ASSERT_TRUE(fs::exists(Tool())) << Tool();
  const std::vector<std::string> base = {"--coordinator", "127.0.0.1:49000", "--secret", "s",     "--session",
                                         "lab",           "--peer-id",       "node-a",   "--tun", "mvt-none"};
  // The numeric limits are probed one step outside, such as 0 and 101 for a range of 1 to 100. The
  // value 3x must be refused rather than read as 3, and the twenty-digit value, which does not fit
  // in 64 bits, must give the ordinary range message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--punch-rounds", "0"}, "--punch-rounds needs a whole number from 1 to 100"},
      {{"--punch-rounds", "101"}, "--punch-rounds needs a whole number from 1 to 100"},
      {{"--punch-rounds", "3x"}, "--punch-rounds needs a whole number from 1 to 100"},
      {{"--punch-retry-ms", "99"}, "--punch-retry-ms needs a whole number from 100 to 300000"},
      {{"--punch-timeout-ms", "199"}, "--punch-timeout-ms needs a whole number from 200 to 120000"},
      {{"--punch-timeout-ms", "120001"}, "--punch-timeout-ms needs a whole number from 200 to 120000"},
      {{"--punch-timeout-ms", "99999999999999999999"}, "--punch-timeout-ms needs a whole number from 200 to 120000"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    test::ChildProcess tool(Tool(), arguments);
    const std::optional<int> code = tool.Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    EXPECT_THAT(tool.StandardError(), HasSubstr(message));
    EXPECT_THAT(tool.StandardError(), HasSubstr("usage: morvane-p2p-node"));
  }
}

}  // namespace
}  // namespace morvane
