// Runs a coroutine on the pool and waits for it; an error it raises is
// raised again on the waiting thread as a fresh exception of the same kind,
// text, parameter name and code. An exception object handed across threads
// is released by whichever thread lets go of it last, and ThreadSanitizer,
// which cannot see the standard library's reference count, reports that
// release as a race with the catch that read the object.
//
//   int n = RunWithFreshErrors(device->ReadAsync(buffer, {}), std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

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

}  // namespace morvane::test
