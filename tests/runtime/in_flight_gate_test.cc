#include "runtime/in_flight_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

TEST(InFlightGateTest, CloseWaitsForEveryPassAndRefusesNewOnes) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    InFlightGate gate;
    InFlightGate::Pass first = gate.TryEnter();
    InFlightGate::Pass second = gate.TryEnter();
    EXPECT_TRUE(first && second);
    EXPECT_EQ(gate.InFlight(), 2u);

    auto closed = Start(executor, gate.CloseAsync());
    co_await Settle();
    EXPECT_TRUE(gate.IsClosed());
    EXPECT_FALSE(gate.TryEnter());
    EXPECT_FALSE(closed->done);

    first.Leave();
    co_await Settle();
    EXPECT_FALSE(closed->done);
    InFlightGate::Pass moved = std::move(second);
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from pass leaves nothing
    second.Leave();
    co_await Settle();
    EXPECT_FALSE(closed->done);
    moved.Leave();
    co_await Settle();
    EXPECT_TRUE(closed->Succeeded());
    co_await gate.CloseAsync();  // again: at once
  };
  RunSync(body(), 10s);
}

// Passes leave on pool threads while the gate closes; the closer frees the
// gate as soon as CloseAsync returns (ASan and TSan watch the last Exit).
TEST(InFlightGateTest, GateMayBeFreedRightAfterCloseReturns) {
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_unique<InFlightGate>();
    std::atomic<int> entered{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&entered, &leave, g = gate.get()] {
        InFlightGate::Pass pass = g->TryEnter();
        entered.fetch_add(1);
        while (!leave.load()) std::this_thread::yield();
        pass.Leave();  // the last touch of the gate by this thread
      });
    }
    while (entered.load() < 3) std::this_thread::yield();
    leave.store(true);
    RunSync(gate->CloseAsync(), 10s);
    gate.reset();
    for (auto& t : users) t.join();
  }
}

}  // namespace
}  // namespace morvane::runtime
