// Helpers for the runtime kit's tests: a test body runs as a coroutine on one
// strand (RunSync), and the coroutines it starts share that strand, so the
// order in which they reach their waits is the order they were started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error_is.h"

namespace morvane::runtime::testing {

// Lets everything already queued on the strand run (started coroutines reach
// their waits, posted resumptions happen).
inline asio::awaitable<void> Settle(int rounds = 8) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(executor, asio::use_awaitable);
}

template <typename T>
struct Outcome {
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;

  bool Succeeded() const { return done && error == nullptr; }
  template <typename E>
  bool FailedWith() const {
    return done && ErrorIs<E>(error);
  }
};

template <typename T>
asio::awaitable<void> Record(asio::awaitable<T> work, std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      outcome->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

// Starts `work` on `executor` and records how it ends.
template <typename T>
std::shared_ptr<Outcome<T>> Start(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  auto outcome = std::make_shared<Outcome<T>>();
  asio::co_spawn(executor, Record<T>(std::move(work), outcome), [](std::exception_ptr) {});
  return outcome;
}

// Counts finished tasks across threads; a bounded wait for all of them.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void CountDown() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

}  // namespace morvane::runtime::testing
