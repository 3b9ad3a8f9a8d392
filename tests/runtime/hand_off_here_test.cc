#include "runtime/hand_off_here.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/async_queue.h"
#include "runtime/async_semaphore.h"

namespace morvane::runtime {
namespace {

// How the scope is set up around the wake-up, in the handler that wakes.
enum class Scope { kNone, kActive, kInactive, kEndedBeforeTheWake, kInactiveInsideActive };

// The test thread runs the context alone, so the order in which handlers run
// is the order in which they reach its shared queue: a post goes there at
// once; a continuation waits in the thread's own queue until the waking
// handler returns.
struct Case {
  const char* name;
  Scope scope;
  bool handed_off;  // the resumption runs after a handler the waker posts later
};

const Case kCases[] = {
    {"no scope", Scope::kNone, false},
    {"active scope", Scope::kActive, true},
    {"inactive scope", Scope::kInactive, false},
    {"scope ended before the wake", Scope::kEndedBeforeTheWake, false},
    {"inactive scope inside an active one", Scope::kInactiveInsideActive, true},
};

// Runs `wake` in a handler under `scope`, then posts a marker from the same
// handler; returns the order in which the woken reader and the marker ran.
// `resumed_inside` tells whether the reader ran before the waking call
// returned (it never may).
template <typename Wake>
std::vector<std::string> OrderAfterWake(Scope scope, Wake wake, bool& resumed_inside) {
  asio::io_context context;
  std::vector<std::string> order;
  resumed_inside = false;
  wake.Start(context, order);
  context.poll();  // the reader is waiting now
  EXPECT_TRUE(order.empty());
  asio::post(context, [&] {
    {
      std::optional<HandOffHere> outer;
      std::optional<HandOffHere> inner;
      switch (scope) {
        case Scope::kNone:
          break;
        case Scope::kActive:
          outer.emplace();
          break;
        case Scope::kInactive:
          outer.emplace(false);
          break;
        case Scope::kEndedBeforeTheWake: {
          HandOffHere ended;
        } break;
        case Scope::kInactiveInsideActive:
          outer.emplace();
          inner.emplace(false);
          break;
      }
      EXPECT_EQ(HandOffHere::Active(), scope == Scope::kActive || scope == Scope::kInactiveInsideActive);
      wake.Wake();
      resumed_inside = !order.empty();
    }
    EXPECT_FALSE(HandOffHere::Active());
    asio::post(context, [&] { order.push_back("marker"); });
  });
  context.poll();
  return order;
}

struct QueueWake {
  AsyncQueue<int> queue;
  void Start(asio::io_context& context, std::vector<std::string>& order) {
    asio::co_spawn(
        context,
        [this, &order]() -> asio::awaitable<void> {
          const int item = co_await queue.ReadAsync();
          order.push_back("reader " + std::to_string(item));
        },
        asio::detached);
  }
  void Wake() { EXPECT_TRUE(queue.TryWrite(7)); }
};

struct SemaphoreWake {
  AsyncSemaphore semaphore{0, 1};
  void Start(asio::io_context& context, std::vector<std::string>& order) {
    asio::co_spawn(
        context,
        [this, &order]() -> asio::awaitable<void> {
          co_await semaphore.WaitAsync();
          order.push_back("reader 7");
        },
        asio::detached);
  }
  void Wake() { semaphore.Release(); }
};

TEST(HandOffHereTest, AWakeInsideTheScopeResumesAfterTheWakingHandler) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> handed_off = {"marker", "reader 7"};
    const std::vector<std::string> posted = {"reader 7", "marker"};
    bool resumed_inside = true;
    EXPECT_EQ(OrderAfterWake(c.scope, QueueWake{}, resumed_inside), c.handed_off ? handed_off : posted);
    EXPECT_FALSE(resumed_inside);
    resumed_inside = true;
    EXPECT_EQ(OrderAfterWake(c.scope, SemaphoreWake{}, resumed_inside), c.handed_off ? handed_off : posted);
    EXPECT_FALSE(resumed_inside);
  }
}

// Outside any handler of the context (here the test thread itself) there is
// no current handler to follow: the resumption is posted as usual.
TEST(HandOffHereTest, AWakeFromOutsideTheExecutorIsPosted) {
  asio::io_context context;
  std::vector<std::string> order;
  QueueWake wake;
  wake.Start(context, order);
  context.poll();
  {
    HandOffHere here;
    wake.Wake();
  }
  asio::post(context, [&] { order.push_back("marker"); });
  context.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"reader 7", "marker"}));
}

}  // namespace
}  // namespace morvane::runtime
