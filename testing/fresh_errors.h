// Runs a coroutine on the pool and waits for it; an error it raises is
// raised again on the waiting thread as a fresh exception of the same kind,
// text, parameter name and code. An exception object handed across threads
// is released by whichever thread lets go of it last, and ThreadSanitizer,
// which cannot see the standard library's reference count, reports that
// release as a race with the catch that read the object.
//
//   int n = RunWithFreshErrors(device->ReadAsync(buffer, {}), std::chrono::seconds(5));
//
// StartWithFreshErrors starts one on an executor and lets a test thread wait
// for it later, for tests that need several operations running at once:
//
//   auto answer = StartWithFreshErrors(strand, ComputeAsync());
//   ... let it proceed ...
//   EXPECT_EQ(answer.get(), 42);
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "runtime/thread_pool.h"

namespace morvane::test {

// An error's kind and text, taken where it was raised.
struct ErrorCopy {
  int kind = -1;  // none
  std::string message;
  std::string param;  // the parameter or object name
  int code = 0;       // of a system error
  static ErrorCopy From(std::exception_ptr error);
  void ThrowIfAny() const;
};

template <typename T>
struct CapturedOutcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  ErrorCopy error;
};

template <typename T>
asio::awaitable<CapturedOutcome<T>> CaptureOutcome(asio::awaitable<T> work) {
  CapturedOutcome<T> outcome;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      outcome.value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) outcome.error = ErrorCopy::From(std::move(error));
  co_return outcome;
}

template <typename T>
T RunWithFreshErrors(asio::awaitable<T> work, std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  CapturedOutcome<T> outcome = runtime::RunSync(CaptureOutcome(std::move(work)), timeout);
  outcome.error.ThrowIfAny();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// A coroutine started on an executor, whose end a test thread waits for.
template <typename T>
class StartedCoroutine {
 public:
  explicit StartedCoroutine(std::future<CapturedOutcome<T>> future) : future_(std::move(future)) {}

  template <typename Rep, typename Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& limit) const {
    return future_.wait_for(limit);
  }
  // The value, or the error raised fresh on this thread.
  T get() {
    CapturedOutcome<T> outcome = future_.get();
    outcome.error.ThrowIfAny();
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
  }

 private:
  std::future<CapturedOutcome<T>> future_;
};

template <typename Executor, typename T>
StartedCoroutine<T> StartWithFreshErrors(const Executor& executor, asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<CapturedOutcome<T>>>();
  std::future<CapturedOutcome<T>> future = promise->get_future();
  asio::co_spawn(executor, CaptureOutcome(std::move(work)),
                 [promise](std::exception_ptr, CapturedOutcome<T> outcome) { promise->set_value(std::move(outcome)); });
  return StartedCoroutine<T>(std::move(future));
}

template <typename T>
StartedCoroutine<T> StartWithFreshErrors(asio::awaitable<T> work) {
  return StartWithFreshErrors(runtime::ThreadPool::Instance().MakeStrand(), std::move(work));
}

}  // namespace morvane::test
