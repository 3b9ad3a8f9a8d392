/*
 * Checks an event that calls its subscribers in the order they were added, swallows what they
 * throw and lets them change the list while it is calling them. Subscribe returns a handle that
 * Unsubscribe accepts once. The stress test changes the list and invokes from separate threads,
 * and counts on one permanent subscriber to show that no call was lost.
 */
#include "runtime/event_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvane::runtime {
namespace {

TEST(EventTest, CallsEverySubscriberInOrderAndSwallowsTheirExceptions) {
  Event<const std::string&, int> event;
  std::vector<std::string> calls;
  event.Subscribe([&](const std::string& s, int n) { calls.push_back("a" + s + std::to_string(n)); });
  event.Subscribe([&](const std::string&, int) {
    calls.push_back("throws");
    throw std::runtime_error("subscriber failed");
  });
  // An int is not a std::exception, so this needs Invoke to catch everything; the fourth
  // subscriber shows that the calls go on after both throws.
  event.Subscribe([&](const std::string&, int) { throw 42; });
  event.Subscribe([&](const std::string& s, int n) { calls.push_back("d" + s + std::to_string(n)); });
  EXPECT_NO_THROW(event.Invoke("x", 1));
  EXPECT_EQ(calls, (std::vector<std::string>{"ax1", "throws", "dx1"}));
  EXPECT_EQ(event.SubscriberCount(), 4u);
}

TEST(EventTest, UnsubscribeRemovesOnlyThatSubscriber) {
  Event<> event;
  int a = 0;
  int b = 0;
  auto first = event.Subscribe([&] { ++a; });
  auto second = event.Subscribe([&] { ++b; });
  EXPECT_TRUE(first && second);
  EXPECT_TRUE(event.Unsubscribe(first));
  EXPECT_FALSE(event.Unsubscribe(first));
  EXPECT_FALSE(event.Unsubscribe(Event<>::Subscription()));
  event.Invoke();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(EventTest, SubscribersMayChangeTheListWhileBeingCalled) {
  Event<> event;
  int later_calls = 0;
  int self_calls = 0;
  // Declared ahead of the lambda that captures it by reference; Subscribe fills it in before
  // Invoke first runs that lambda.
  Event<>::Subscription self;
  self = event.Subscribe([&] {
    ++self_calls;
    event.Unsubscribe(self);
    event.Subscribe([&] { ++later_calls; });
  });
  event.Invoke();  // would deadlock if the lock were held around subscribers
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(later_calls, 0);  // not part of the Invoke under way
  event.Invoke();
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(later_calls, 1);
}

// Subscribing and unsubscribing on some threads while others invoke.
TEST(EventStressTest, ConcurrentSubscribeUnsubscribeInvoke) {
  Event<int> event;
  std::atomic<long> sum{0};
  auto permanent = event.Subscribe([&](int v) { sum.fetch_add(v); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto s = event.Subscribe([](int) {});
        EXPECT_TRUE(event.Unsubscribe(s));
      }
    });
  }
  constexpr int kInvokers = 2;
  constexpr int kInvokes = 2000;
  std::vector<std::thread> invokers;
  invokers.reserve(kInvokers);
  for (int t = 0; t < kInvokers; ++t) {
    invokers.emplace_back([&] {
      for (int i = 0; i < kInvokes; ++i) event.Invoke(1);
    });
  }
  // The invokers are joined first, so the list can keep changing through all their calls; stop
  // then ends the other threads.
  for (auto& t : invokers) t.join();
  stop.store(true);
  for (auto& t : threads) t.join();
  // 2 invokers times 2000 calls with value 1 make 4000; a smaller sum would mean a call missed the
  // permanent subscriber.
  EXPECT_EQ(sum.load(), kInvokers * kInvokes);
  EXPECT_EQ(event.SubscriberCount(), 1u);
  EXPECT_TRUE(event.Unsubscribe(permanent));
}

}  // namespace
}  // namespace morvane::runtime
