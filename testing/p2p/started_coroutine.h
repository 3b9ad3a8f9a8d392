// Starting a coroutine from a test thread and collecting its result later,
// for tests that need several operations running at once.
//
//   std::future<int> answer = StartCoroutine(strand, ComputeAsync());
//   ... let it proceed ...
//   EXPECT_EQ(answer.get(), 42);
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "runtime/thread_pool.h"

namespace morvane::p2p::testing {

template <typename Executor, typename T>
std::future<T> StartCoroutine(const Executor& executor, asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(executor, std::move(work), [promise](std::exception_ptr error, T value) {
    if (error) {
      promise->set_exception(error);
    } else {
      promise->set_value(std::move(value));
    }
  });
  return future;
}

template <typename T>
std::future<T> StartCoroutine(asio::awaitable<T> work) {
  return StartCoroutine(runtime::ThreadPool::Instance().MakeStrand(), std::move(work));
}

}  // namespace morvane::p2p::testing
