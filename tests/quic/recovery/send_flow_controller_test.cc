#include "quic/recovery/send_flow_controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"

namespace morvane::quic {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationSource;
using runtime::ThreadPool;

// Counts the reservations that succeeded, for a test that waits for some.
class Successes {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // True once `count` have succeeded within `limit`.
  bool WaitFor(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One reservation running on the pool, observed from the test thread; a
// success is also counted in `successes` when given.
class Reservation {
 public:
  Reservation(SendFlowController& flow, std::uint64_t stream_id, std::int32_t count,
              runtime::CancellationToken token = {}, std::shared_ptr<Successes> successes = nullptr)
      : state_(std::make_shared<State>()) {
    asio::co_spawn(ThreadPool::Instance().Executor(), flow.ReserveAsync(stream_id, count, std::move(token)),
                   [state = state_, successes](std::exception_ptr error) {
                     const bool succeeded = error == nullptr;
                     {
                       std::lock_guard lock(state->mutex);
                       state->error = std::move(error);
                       state->done = true;
                       state->changed.notify_all();
                     }
                     if (succeeded && successes != nullptr) successes->Add();
                   });
  }

  // True if it ended within `limit`.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->done; });
  }
  bool Done() {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  bool Succeeded() {
    std::lock_guard lock(state_->mutex);
    return state_->done && state_->error == nullptr;
  }
  bool Canceled() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done || state_->error == nullptr) return false;
    try {
      std::rethrow_exception(state_->error);
    } catch (const OperationCanceledError&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// Long enough for a woken reservation to have run on the pool.
constexpr auto kSettle = 50ms;
constexpr auto kEnd = 5s;

TEST(SendFlowControllerTest, LimitsOnlyGrow) {
  SendFlowController flow(1000, 500);
  EXPECT_EQ(flow.ConnectionLimit(), 1000u);
  EXPECT_EQ(flow.DefaultStreamLimit(), 500u);
  EXPECT_EQ(flow.ConnectionSent(), 0u);
  EXPECT_EQ(flow.StreamSent(4), 0u);

  flow.UpdateConnectionLimit(999);
  flow.UpdateConnectionLimit(1000);
  EXPECT_EQ(flow.ConnectionLimit(), 1000u);
  flow.UpdateConnectionLimit(1001);
  EXPECT_EQ(flow.ConnectionLimit(), 1001u);

  flow.UpdateDefaultStreamLimit(400);
  EXPECT_EQ(flow.DefaultStreamLimit(), 500u);
  flow.UpdateDefaultStreamLimit(600);
  EXPECT_EQ(flow.DefaultStreamLimit(), 600u);
}

TEST(SendFlowControllerTest, AStreamsOwnLimitIsComparedWithTheDefaultUntilItHasOne) {
  SendFlowController flow(1 << 20, 500);
  EXPECT_EQ(flow.StreamLimit(8), 500u);
  flow.UpdateStreamLimit(8, 300);  // below the default it already has
  EXPECT_EQ(flow.StreamLimit(8), 500u);
  flow.UpdateStreamLimit(8, 800);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  flow.UpdateStreamLimit(8, 700);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  // Its own limit now stands apart from the default.
  flow.UpdateDefaultStreamLimit(2000);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  EXPECT_EQ(flow.StreamLimit(12), 2000u);
}

TEST(SendFlowControllerTest, ReservationWithCreditCompletesAndCountsOnBothLevels) {
  SendFlowController flow(10000, 3000);
  Reservation a(flow, 4, 1200);
  ASSERT_TRUE(a.WaitFor(kEnd));
  EXPECT_TRUE(a.Succeeded());
  Reservation b(flow, 4, 1800);
  ASSERT_TRUE(b.WaitFor(kEnd));
  EXPECT_TRUE(b.Succeeded());
  Reservation c(flow, 8, 500);
  ASSERT_TRUE(c.WaitFor(kEnd));
  EXPECT_EQ(flow.ConnectionSent(), 3500u);
  EXPECT_EQ(flow.StreamSent(4), 3000u);
  EXPECT_EQ(flow.StreamSent(8), 500u);
}

TEST(SendFlowControllerTest, ZeroOrNegativeCountCompletesWithoutCredit) {
  SendFlowController flow(0, 0);
  for (std::int32_t count : {0, -1, -100000}) {
    Reservation r(flow, 4, count);
    ASSERT_TRUE(r.WaitFor(kEnd)) << count;
    EXPECT_TRUE(r.Succeeded());
  }
  EXPECT_EQ(flow.ConnectionSent(), 0u);
  EXPECT_EQ(flow.StreamSent(4), 0u);
}

TEST(SendFlowControllerTest, WaitsForConnectionCreditThenOneMoreByteCompletesIt) {
  SendFlowController flow(999, 1 << 20);
  Reservation r(flow, 4, 1000);
  EXPECT_FALSE(r.WaitFor(kSettle));
  // A lower or equal limit changes nothing.
  flow.UpdateConnectionLimit(500);
  flow.UpdateConnectionLimit(999);
  EXPECT_FALSE(r.WaitFor(kSettle));
  EXPECT_EQ(flow.ConnectionSent(), 0u);

  flow.UpdateConnectionLimit(1000);
  ASSERT_TRUE(r.WaitFor(kEnd));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(flow.ConnectionSent(), 1000u);
  EXPECT_EQ(flow.StreamSent(4), 1000u);
}

TEST(SendFlowControllerTest, WaitsForStreamCreditEvenWithConnectionCredit) {
  SendFlowController flow(1 << 20, 100);
  Reservation r(flow, 4, 150);
  EXPECT_FALSE(r.WaitFor(kSettle));
  // Credit on another stream does not help.
  flow.UpdateStreamLimit(8, 1000);
  EXPECT_FALSE(r.WaitFor(kSettle));
  flow.UpdateStreamLimit(4, 150);
  ASSERT_TRUE(r.WaitFor(kEnd));
  EXPECT_TRUE(r.Succeeded());

  // The default limit serves streams without their own.
  Reservation other(flow, 12, 200);
  EXPECT_FALSE(other.WaitFor(kSettle));
  flow.UpdateDefaultStreamLimit(200);
  ASSERT_TRUE(other.WaitFor(kEnd));
  EXPECT_EQ(flow.StreamSent(12), 200u);
  EXPECT_EQ(flow.ConnectionSent(), 350u);
}

TEST(SendFlowControllerTest, AllOrNothing) {
  SendFlowController flow(100, 1 << 20);
  Reservation big(flow, 4, 1000);
  flow.UpdateConnectionLimit(600);  // some credit, not enough
  EXPECT_FALSE(big.WaitFor(kSettle));
  EXPECT_EQ(flow.ConnectionSent(), 0u);
  EXPECT_EQ(flow.StreamSent(4), 0u);
  // A smaller one fits in what the big one is waiting for.
  Reservation small(flow, 8, 600);
  ASSERT_TRUE(small.WaitFor(kEnd));
  flow.UpdateConnectionLimit(1599);
  EXPECT_FALSE(big.WaitFor(kSettle));
  flow.UpdateConnectionLimit(1600);
  ASSERT_TRUE(big.WaitFor(kEnd));
  EXPECT_EQ(flow.ConnectionSent(), 1600u);
}

TEST(SendFlowControllerTest, CancelledReservationLeavesTheCountersUnchanged) {
  SendFlowController flow(1000, 1000);
  Reservation first(flow, 4, 400);
  ASSERT_TRUE(first.WaitFor(kEnd));

  CancellationSource cancel;
  Reservation waiting(flow, 4, 700, cancel.Token());
  EXPECT_FALSE(waiting.WaitFor(kSettle));
  cancel.Cancel();
  ASSERT_TRUE(waiting.WaitFor(kEnd));
  EXPECT_TRUE(waiting.Canceled());
  EXPECT_EQ(flow.ConnectionSent(), 400u);
  EXPECT_EQ(flow.StreamSent(4), 400u);

  // The credit it waited for is still there for others.
  flow.UpdateConnectionLimit(2000);
  flow.UpdateStreamLimit(4, 2000);
  Reservation next(flow, 4, 1600);
  ASSERT_TRUE(next.WaitFor(kEnd));
  EXPECT_EQ(flow.ConnectionSent(), 2000u);

  // A token cancelled before the call fails the wait at once.
  CancellationSource early;
  early.Cancel();
  Reservation refused(flow, 4, 1, early.Token());
  ASSERT_TRUE(refused.WaitFor(kEnd));
  EXPECT_TRUE(refused.Canceled());
  EXPECT_EQ(flow.ConnectionSent(), 2000u);
}

// Many reservations wait; one increase has room for only some of them.
// Exactly those complete, whole; the others keep waiting and, cancelled,
// leave nothing behind.
TEST(SendFlowControllerTest, OneIncreaseAmongManyWaitersNeverCompletesOnePartly) {
  constexpr int kWaiters = 24;
  constexpr std::int32_t kEach = 100;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SendFlowController flow(50, 1 << 20);
    CancellationSource cancel;
    auto successes = std::make_shared<Successes>();
    std::vector<std::unique_ptr<Reservation>> waiting;
    for (int i = 0; i < kWaiters; ++i) {
      // Two waiters per stream, so stream counters are shared too.
      waiting.push_back(std::make_unique<Reservation>(flow, static_cast<std::uint64_t>(4 * (i / 2)), kEach,
                                                      cancel.Token(), successes));
    }
    std::this_thread::sleep_for(5ms);
    // Room for 7 whole reservations (50 + 700 + 49 = 799).
    flow.UpdateConnectionLimit(799);

    ASSERT_TRUE(successes->WaitFor(7, kEnd));
    // Time for an eighth to complete wrongly before the rest are cancelled.
    successes->WaitFor(8, 5ms);
    int succeeded = 0;
    for (auto& r : waiting) succeeded += r->Succeeded() ? 1 : 0;
    ASSERT_EQ(succeeded, 7);
    cancel.Cancel();
    for (auto& r : waiting) ASSERT_TRUE(r->WaitFor(kEnd));

    int canceled = 0;
    succeeded = 0;
    std::uint64_t stream_total = 0;
    for (int i = 0; i < kWaiters; ++i) {
      succeeded += waiting[i]->Succeeded() ? 1 : 0;
      canceled += waiting[i]->Canceled() ? 1 : 0;
    }
    for (int s = 0; s < kWaiters / 2; ++s) {
      std::uint64_t sent = flow.StreamSent(static_cast<std::uint64_t>(4 * s));
      EXPECT_EQ(sent % kEach, 0u) << "stream " << 4 * s << " holds part of a reservation";
      stream_total += sent;
    }
    EXPECT_EQ(succeeded, 7);
    EXPECT_EQ(canceled, kWaiters - 7);
    EXPECT_EQ(flow.ConnectionSent(), 7u * kEach);
    EXPECT_EQ(stream_total, 7u * kEach);
  }
}

}  // namespace
}  // namespace morvane::quic
