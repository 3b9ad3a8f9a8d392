// Helpers shared by the link tests: run a coroutine from the test thread and
// see how it ended, with the error's kind, text and parameter taken on the
// thread that raised it (an exception object handed across threads is
// released wherever it is let go last, which ThreadSanitizer cannot follow).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/errors.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p::test_support {

// How an operation failed. `kind` names the most derived error type it is
// one of: "ArgumentOutOfRange", "Argument", "ObjectDisposed",
// "ChannelClosed", "InvalidOperation", "EndOfStream", "Io", "InvalidData",
// "Canceled", "Timeout", "Other".
struct Failure {
  std::string kind;
  std::string message;
  std::string param;
};

inline Failure Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const ArgumentOutOfRangeError& e) {
    return {"ArgumentOutOfRange", e.what(), e.ParamName()};
  } catch (const ArgumentError& e) {
    return {"Argument", e.what(), e.ParamName()};
  } catch (const ObjectDisposedError& e) {
    return {"ObjectDisposed", e.what(), e.ObjectName()};
  } catch (const ChannelClosedError& e) {
    return {"ChannelClosed", e.what(), {}};
  } catch (const InvalidOperationError& e) {
    return {"InvalidOperation", e.what(), {}};
  } catch (const EndOfStreamError& e) {
    return {"EndOfStream", e.what(), {}};
  } catch (const IoError& e) {
    return {"Io", e.what(), {}};
  } catch (const InvalidDataError& e) {
    return {"InvalidData", e.what(), {}};
  } catch (const OperationCanceledError& e) {
    return {"Canceled", e.what(), {}};
  } catch (const TimeoutError& e) {
    return {"Timeout", e.what(), {}};
  } catch (const std::exception& e) {
    return {"Other", e.what(), {}};
  } catch (...) {
    return {"Other", "unknown", {}};
  }
}

template <typename T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::optional<Failure> failure;
};

template <typename T>
asio::awaitable<Outcome<T>> CaptureAsync(asio::awaitable<T> work) {
  Outcome<T> outcome;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      outcome.value = true;
    } else {
      outcome.value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error != nullptr) outcome.failure = Describe(std::move(error));
  co_return outcome;
}

// Runs `work` on the pool and waits for it; generous, since sanitizer
// builds on a loaded machine are slow.
template <typename T>
Outcome<T> Run(asio::awaitable<T> work, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  return runtime::RunSync(CaptureAsync(std::move(work)), timeout);
}

// The result of `work`, which must succeed.
template <typename T>
T Await(asio::awaitable<T> work, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  Outcome<T> outcome = Run(std::move(work), timeout);
  if (outcome.failure) {
    ADD_FAILURE() << "failed: " << outcome.failure->kind << ": " << outcome.failure->message;
    throw Error(outcome.failure->message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// How `work`, which must fail, failed.
template <typename T>
Failure AwaitFailure(asio::awaitable<T> work, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  Outcome<T> outcome = Run(std::move(work), timeout);
  if (!outcome.failure) {
    ADD_FAILURE() << "succeeded where a failure was expected";
    return {};
  }
  return *outcome.failure;
}

// Bytes 0, 1, 2 ... (mod 251) starting from `seed`, so that a shifted or
// mixed frame shows.
inline Bytes Pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((seed + i) % 251);
  return bytes;
}

inline Bytes ToBytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

}  // namespace morvane::p2p::test_support
