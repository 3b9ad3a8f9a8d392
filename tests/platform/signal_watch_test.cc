#include "platform/signal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "common/errors.h"

namespace morvane::platform {
namespace {

std::atomic<int> previous_handler_calls{0};
extern "C" void CountingHandler(int) { ++previous_handler_calls; }

TEST(SignalWatchTest, SignalsReachTheCallbackAndThePreviousHandlerComesBack) {
  previous_handler_calls = 0;  // the count is global: a repeated run starts afresh
  struct sigaction counting {};
  counting.sa_handler = CountingHandler;
  sigemptyset(&counting.sa_mask);
  struct sigaction original {};
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &original), 0);
  {
    std::atomic<int> seen{0};
    SignalWatch watch({SIGUSR1, SIGUSR2}, [&seen](int signal) {
      if (signal == SIGUSR1) ++seen;
      // A failing reaction does not end the watch.
      throw std::runtime_error("ignored");
    });
    EXPECT_THROW(SignalWatch({SIGUSR2}, [](int) {}), InvalidOperationError);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::raise(SIGUSR1), 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (seen.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    EXPECT_EQ(seen.load(), 2);
    EXPECT_EQ(previous_handler_calls.load(), 0);
  }
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(previous_handler_calls.load(), 1);
  // A new watch can be made once the first is gone.
  {
    SignalWatch again({SIGUSR2}, [](int) {});
  }
  ::sigaction(SIGUSR1, &original, nullptr);
}

}  // namespace
}  // namespace morvane::platform
