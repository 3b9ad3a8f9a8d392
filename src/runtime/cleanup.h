// Cleanup said once: running a disposal whose failure changes nothing, and
// running a cleanup after a body whether the body threw or not.
//
//   DisposeQuietly([&] { socket.close(); });                    // what close throws is dropped
//   RunQuietly([&] { handler(event); });                         // the same for a callback
//   co_await DisposeQuietlyAsync(connection->DisposeAsync());    // the same for an awaitable
//   ScopeExit restore([&] { busy = false; });                    // runs when the scope ends
//   co_await FinallyAsync(RunAsync(link), [&] { return link->DisposeAsync(); });
//
// A disposal that fails is dropped, or handed to `on_error` when the caller
// wants to log it, unless it failed with one of the types named as template
// arguments, which go on to the caller:
//
//   co_await DisposeQuietlyAsync<OperationCanceledError>(RemoveRouteAsync(cidr, token));
//
// `on_error` `on_error` itself must not throw (what it throws is
// dropped as well). These are the only places where a failure is swallowed on
// purpose, so a search for them finds every such decision.
//
// FinallyAsync awaits the cleanup in the body's coroutine, after the body has
// ended (a co_await is not allowed inside a catch handler, hence the
// capture). When the body threw, its exception is the one rethrown and the
// cleanup's own failure goes to `on_error`; when the body succeeded, the
// cleanup's failure propagates. Cancellation is an exception like any other:
// the cleanup still runs, then OperationCanceledError is rethrown.
//
// Every co_await here is a statement of its own and no braced temporary lives
// across one (a g++ 12 coroutine fault); callers should do the same.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/error_is.h"

namespace morvane::runtime {

// The default `on_error`: the failure is dropped.
struct DropError {
  void operator()(const std::exception_ptr&) const noexcept {}
};

namespace detail {

template <typename OnError>
void ReportQuietly(OnError& on_error, const std::exception_ptr& error) noexcept {
  try {
    on_error(error);
  } catch (...) {
    // A failing report must not undo the disposal it reports on.
  }
}

template <typename T>
inline constexpr bool kIsAwaitable = false;
template <typename T>
inline constexpr bool kIsAwaitable<asio::awaitable<T>> = true;

// True if `error` holds one of `Rethrown` (or a class derived from one).
template <typename... Rethrown>
bool IsAnyOf(const std::exception_ptr& error) {
  return (ErrorIs<Rethrown>(error) || ...);
}

}  // namespace detail

// A cleanup that returns an awaitable (a coroutine's factory; a result it
// yields is not looked at) or nothing.
template <typename F>
concept AsyncCleanup = std::invocable<F&> && detail::kIsAwaitable<std::invoke_result_t<F&>>;
template <typename F>
concept SyncCleanup = std::invocable<F&> && std::is_void_v<std::invoke_result_t<F&>>;

// Runs `f`; what it throws goes to `on_error`, never to the caller. For a
// callback whose failure must not stop the caller (a subscriber, a handler).
template <typename... Rethrown, SyncCleanup F, typename OnError = DropError>
void RunQuietly(F&& f, OnError on_error = {}) noexcept(sizeof...(Rethrown) == 0) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if constexpr (sizeof...(Rethrown) > 0) {
      if (detail::IsAnyOf<Rethrown...>(failure)) throw;
    }
    detail::ReportQuietly(on_error, failure);
  }
}

// The same for a disposal, a close, an undo.
template <typename... Rethrown, SyncCleanup F, typename OnError = DropError>
void DisposeQuietly(F&& cleanup, OnError on_error = {}) noexcept(sizeof...(Rethrown) == 0) {
  RunQuietly<Rethrown...>(std::forward<F>(cleanup), std::move(on_error));
}

// Awaits the cleanup `make_cleanup` returns; what either throws goes to
// `on_error`, never to the caller. A factory covers a call that throws before
// it returns its awaitable.
template <typename... Rethrown, AsyncCleanup F, typename OnError = DropError>
asio::awaitable<void> DisposeQuietlyAsync(F make_cleanup, OnError on_error = {}) {
  std::exception_ptr failure;
  try {
    co_await make_cleanup();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure == nullptr) co_return;
  if (detail::IsAnyOf<Rethrown...>(failure)) std::rethrow_exception(failure);
  detail::ReportQuietly(on_error, failure);
}

// The same for an awaitable already made.
template <typename... Rethrown, typename T, typename OnError = DropError>
asio::awaitable<void> DisposeQuietlyAsync(asio::awaitable<T> cleanup, OnError on_error = {}) {
  return DisposeQuietlyAsync<Rethrown...>([cleanup = std::move(cleanup)]() mutable { return std::move(cleanup); },
                                          std::move(on_error));
}

// Runs a callable when the scope ends, however it ends. It runs in a
// destructor, so what it throws goes to quiet disposal (and `on_error`).
template <SyncCleanup F, typename OnError = DropError>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F cleanup, OnError on_error = {}) : cleanup_(std::move(cleanup)), on_error_(std::move(on_error)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) DisposeQuietly(cleanup_, on_error_);
  }

  // The cleanup will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F cleanup_;
  OnError on_error_;
  bool armed_ = true;
};

// Awaits `body`, then runs `cleanup` (sync or async) whether the body threw or
// not, then returns the body's result or rethrows its exception.
template <typename T, typename F, typename OnError = DropError>
requires AsyncCleanup<F> || SyncCleanup<F> asio::awaitable<T> FinallyAsync(asio::awaitable<T> body, F cleanup,
                                                                           OnError on_error = {}) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> result;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      result.emplace(true);
    } else {
      Value value = co_await std::move(body);
      result.emplace(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    if constexpr (AsyncCleanup<F>) {
      co_await DisposeQuietlyAsync(std::move(cleanup), std::move(on_error));
    } else {
      DisposeQuietly(cleanup, std::move(on_error));
    }
    std::rethrow_exception(failure);
  }
  if constexpr (AsyncCleanup<F>) {
    co_await cleanup();
  } else {
    cleanup();
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace morvane::runtime
