#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "runtime/async_queue.h"
#include "runtime/async_semaphore.h"

namespace morvane::runtime {
namespace {

// The test thread runs the context alone, so the order in which handlers run
// is the order in which they reach its shared queue: a post goes there at
// once; a continuation waits in the thread's own queue until the handler that
// made it returns.

struct QueueWake {
  AsyncQueue<int> queue;
  asio::awaitable<void> Wait() { (void)co_await queue.ReadAsync(); }
  void Wake() { EXPECT_TRUE(queue.TryWrite(7)); }
};

struct SemaphoreWake {
  AsyncSemaphore semaphore{0, 1};
  asio::awaitable<void> Wait() { co_await semaphore.WaitAsync(); }
  void Wake() { semaphore.Release(); }
};

// Starts a reader of `wake` on the context (or on a strand of it), lets it
// wait, then ends its wait, from a handler of the context or from the test
// thread, and posts a marker right after. Returns the order in which the
// reader and the marker ran; `resumed_inside` tells whether the reader ran
// before the waking call returned (it never may).
template <typename Wake>
std::vector<std::string> OrderAfterWake(bool on_strand, bool from_handler, bool& resumed_inside) {
  asio::io_context context;
  Wake wake;
  std::vector<std::string> order;
  auto reader = [&]() -> asio::awaitable<void> {
    co_await wake.Wait();
    order.push_back("reader");
  };
  if (on_strand) {
    asio::co_spawn(asio::make_strand(context), reader, asio::detached);
  } else {
    asio::co_spawn(context, reader, asio::detached);
  }
  context.poll();  // the reader is waiting now
  EXPECT_TRUE(order.empty());
  const std::function<void()> wake_then_mark = [&] {
    wake.Wake();
    resumed_inside = !order.empty();
    asio::post(context, [&] { order.push_back("marker"); });
  };
  if (from_handler) {
    asio::post(context, wake_then_mark);
  } else {
    wake_then_mark();
  }
  context.poll();
  return order;
}

TEST(WaiterResumptionTest, AWakeInAHandlerResumesOnceThatHandlerReturnsAndFromOutsideAsAPost) {
  const std::vector<std::string> after_the_handler = {"marker", "reader"};
  const std::vector<std::string> posted = {"reader", "marker"};
  for (const bool on_strand : {false, true}) {
    for (const bool from_handler : {true, false}) {
      SCOPED_TRACE(std::string(on_strand ? "strand" : "context") +
                   (from_handler ? ", from a handler" : ", from outside"));
      const std::vector<std::string>& expected = from_handler ? after_the_handler : posted;
      bool resumed_inside = true;
      EXPECT_EQ(OrderAfterWake<QueueWake>(on_strand, from_handler, resumed_inside), expected);
      EXPECT_FALSE(resumed_inside);
      resumed_inside = true;
      EXPECT_EQ(OrderAfterWake<SemaphoreWake>(on_strand, from_handler, resumed_inside), expected);
      EXPECT_FALSE(resumed_inside);
    }
  }
}

}  // namespace
}  // namespace morvane::runtime
