// Runs a coroutine to its end on an io_context of the calling thread, so
// everything it opens belongs to that thread's network namespace.
//
//   auto gateway = RunBlocking(ClientUpnpMapper::LoadGatewayAsync(url, {}));
//
// Returns its value or raises what it raised.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "client/service/http_client.h"

namespace morvane::test {

template <typename T>
T RunBlocking(asio::awaitable<T> work) {
  asio::io_context io;
  // Work completed by other threads (HTTP requests) resumes here; keep the
  // loop alive until the coroutine has ended.
  auto guard = asio::make_work_guard(io);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
      } else {
        result.emplace(co_await std::move(work));
      }
    } catch (...) {
      error = std::current_exception();
    }
    guard.reset();
  };
  asio::co_spawn(io, body(), [](std::exception_ptr) {});
  io.run();
  // A request thread may still be inside io's post; let it leave first.
  client::HttpClient::WaitForRequestThreads(std::chrono::seconds(30));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace morvane::test
