/*
 * Runs the current test again in a child of the same binary under `ip netns exec`, and turns the
 * child's result into the parent's. An environment variable marks the child, so
 * CurrentTestNamespace has a value there and the test goes on to its body instead of starting
 * another child.
 */
#include "testing/netns_process.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "testing/child_process.h"

namespace morvane::test {
namespace {

constexpr const char* kVariable = "MORVANE_TEST_NETNS";

std::filesystem::path FindIp() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return "/usr/sbin/ip";
}

}  // namespace

std::optional<std::string> CurrentTestNamespace() {
  const char* value = std::getenv(kVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Must be called while a test is running, as GoogleTest has no current test info otherwise.
void RunCurrentTestInNamespace(const NetworkNamespace& ns) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Going through env sets the variable for the child alone; later tests in this process must not
  // see it.
  ChildProcess child(FindIp(), {"netns", "exec", ns.Name(), "/usr/bin/env", std::string(kVariable) + "=" + ns.Name(),
                                self, "--gtest_filter=" + filter, "--gtest_color=no"});
  std::optional<int> code = child.Wait(std::chrono::minutes(4));
  if (!code) child.Stop(std::chrono::seconds(1));
  std::string output = child.StandardOutput() + child.StandardError();
  ASSERT_TRUE(code.has_value()) << "the test did not end inside the namespace\n" << output;
  EXPECT_EQ(*code, 0) << "inside namespace " << ns.Name() << ":\n" << output;
  // A body that skipped inside shows as skipped here as well.
  if (*code == 0 && output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace morvane::test
