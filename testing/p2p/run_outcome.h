// Running a coroutine from a test thread and looking at how it ended,
// without handing an exception object across threads: the exception is
// caught where it was raised and only its kind and text come back (an
// exception released by another thread than the one that caught it is
// reported by ThreadSanitizer as a race in the standard library).
//
//   EXPECT_TRUE(RunThrows<ObjectDisposedError>(link->SendAsync(frame, cls)));
//   EXPECT_EQ(RunErrorText(channel->ReceiveAsync()), "协调服务器消息格式错误。");
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/error_is.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p::testing {

inline constexpr auto kRunLimit = std::chrono::seconds(60);

// True when `work` ended with an exception of type E (or derived).
template <typename E, typename T>
bool RunThrows(asio::awaitable<T> work) {
  return runtime::RunSync(
      [](asio::awaitable<T> w) -> asio::awaitable<bool> {
        std::exception_ptr error;
        try {
          co_await std::move(w);
        } catch (...) {
          error = std::current_exception();
        }
        co_return ErrorIs<E>(error);
      }(std::move(work)),
      kRunLimit);
}

// The text of the exception `work` ended with; "" when it succeeded.
template <typename T>
std::string RunErrorText(asio::awaitable<T> work) {
  return runtime::RunSync(
      [](asio::awaitable<T> w) -> asio::awaitable<std::string> {
        try {
          co_await std::move(w);
        } catch (const std::exception& e) {
          co_return e.what();
        }
        co_return std::string();
      }(std::move(work)),
      kRunLimit);
}

}  // namespace morvane::p2p::testing
