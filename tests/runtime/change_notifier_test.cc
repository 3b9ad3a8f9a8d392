#include "runtime/change_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChangeNotifierTest, AnswersAtOnceWhenReadyAndFalseWhenNothingChanges) {
  ChangeNotifier changed;
  int checks = 0;
  EXPECT_TRUE(changed.WaitFor(
      [&] {
        ++checks;
        return true;
      },
      0ms));
  EXPECT_EQ(checks, 1);
  checks = 0;
  EXPECT_FALSE(changed.WaitFor(
      [&] {
        ++checks;
        return false;
      },
      5ms));
  EXPECT_EQ(checks, 2) << "checked once, and once more when the time is up";
}

// The condition reads state under a lock of its own, which the changing side
// holds while it notifies: neither waits for the other.
TEST(ChangeNotifierTest, WakesForEachChangeAndChecksOutsideItsOwnLock) {
  ChangeNotifier changed;
  std::mutex state_lock;
  int value = 0;
  auto value_is = [&](int wanted) {
    return [&, wanted] {
      std::lock_guard lock(state_lock);
      return value == wanted;
    };
  };
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    std::thread changer([&, i] {
      std::lock_guard lock(state_lock);
      value = i;
      changed.Notify();
    });
    EXPECT_TRUE(changed.WaitFor(value_is(i), 10s));
    changer.join();
  }
  EXPECT_FALSE(changed.WaitFor(value_is(4), 5ms));
}

}  // namespace
}  // namespace morvane::runtime
