// Runs a test body in a child process that lives wholly inside a network
// namespace the test created, for code that cannot be confined to one
// thread: the process-wide thread pool, child processes it starts (which are
// spawned from pool threads) and sysfs (remounted by `ip netns exec`).
//
//   class AdapterNetnsTest : public morvane::test::NetnsTest {};
//   TEST_F(AdapterNetnsTest, Something) {
//     MORVANE_RUN_IN_NEW_NAMESPACE();
//     // from here on the body runs in the child, inside the namespace
//   }
//
// The parent makes the namespace (deleted with the fixture), runs this test
// binary again with a filter naming only this test under `ip netns exec`, and
// fails when the child fails, with the child's output attached.
#pragma once

#include <optional>
#include <string>

#include "testing/netns.h"

namespace morvane::test {

// The namespace this process was started in by RunCurrentTestInNamespace, or
// nothing in an ordinary test process.
std::optional<std::string> CurrentTestNamespace();

// Runs the current test in a child process inside `ns` and records the
// child's failures (with its output) as failures of the current test.
void RunCurrentTestInNamespace(const NetworkNamespace& ns);

#define MORVANE_RUN_IN_NEW_NAMESPACE()                            \
  do {                                                            \
    if (!::morvane::test::CurrentTestNamespace()) {               \
      ::morvane::test::RunCurrentTestInNamespace(AddNamespace()); \
      return;                                                     \
    }                                                             \
  } while (0)

}  // namespace morvane::test
