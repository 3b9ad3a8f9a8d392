/*
 * Checks MemoryWire, an in-memory datagram network, by sending one-byte tags between bound ports
 * and looking at what arrives, from whom and in what order. A background thread runs the
 * io_context that carries sends and deliveries, while the test thread blocks on futures, inbox
 * waits or the wire's own waits. Each inbox is therefore shared between the two threads and
 * guarded by its mutex. To show that something did not arrive, most tests let the wire settle
 * first and then compare exact counts. Delays are tried on real time and also on a manual clock,
 * which makes due times exact.
 */
#include "testing/quic/memory_wire.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/errors.h"
#include "testing/manual_timer_source.h"

namespace morvane::test {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// What one port received, in order.
class Inbox {
 public:
  // The function returned keeps a plain pointer to this inbox, so the inbox has to outlive every
  // delivery made through it. It copies the bytes and the source under the lock, because it runs
  // on the context thread while the test thread reads.
  MemoryWire::Receiver Receiver() {
    return [this](ByteSpan data, const udp::endpoint& from) {
      std::lock_guard lock(mutex_);
      items_.push_back({Bytes(data.begin(), data.end()), from});
      changed_.notify_all();
    };
  }
  // The first `count` datagrams, waiting up to 2 s for them.
  std::vector<std::pair<Bytes, udp::endpoint>> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is not looked at. After a time-out the copy returned is shorter than
    // `count`, and it is longer when more has already arrived, so a caller must check the size
    // before indexing.
    changed_.wait_for(lock, 2s, [&] { return items_.size() >= count; });
    return items_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The one-byte datagrams received so far, in order.
  Bytes Tags() {
    std::lock_guard lock(mutex_);
    Bytes tags;
    // Datagrams are joined without boundaries. One element stands for one datagram only because
    // the fixture's Send puts a single byte in each.
    for (const auto& item : items_) tags.insert(tags.end(), item.first.begin(), item.first.end());
    return tags;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Bytes, udp::endpoint>> items_;
};

class MemoryWireTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, which matters here: the context exists first,
  // then the work guard, then the thread. Without the guard in place, run() could find nothing to
  // do and return before the first send.
  MemoryWireTest() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~MemoryWireTest() override {
    // Dropping the guard and stopping the context makes run() return even if handlers are still
    // queued. The join must come before the members are destroyed, since destroying a joinable
    // std::thread terminates the process and the thread still uses context_.
    work_.reset();
    context_.stop();
    thread_.join();
  }

  std::shared_ptr<MemoryWire> MakeWire(std::uint64_t seed = 1) {
    return MemoryWire::Create(context_.get_executor(), seed);
  }
  void Send(MemoryWire::Port& port, std::uint8_t tag, const udp::endpoint& to) {
    const Bytes data{tag};
    // Blocks until the send coroutine has finished, which keeps `data` alive for it and puts
    // successive sends in a fixed order. get() also rethrows what the coroutine threw. Calling
    // this on the context thread would deadlock, as that thread has to run the coroutine.
    asio::co_spawn(context_, port.SendToAsync(data, to), asio::use_future).get();
  }
  // Waits until the wire has nothing left in flight.
  void Settle(const std::shared_ptr<MemoryWire>& wire) { EXPECT_TRUE(wire->WaitForDelivered(2s)); }

  const udp::endpoint a_ = EndPoint("10.0.0.1", 1000);
  const udp::endpoint b_ = EndPoint("10.0.0.2", 2000);
  asio::io_context context_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(MemoryWireTest, DeliversWithSourceAndCapturesEverythingSent) {
  auto wire = MakeWire();
  Inbox inbox_b;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox_b.Receiver());
  Send(*a, 1, b_);
  Send(*a, 2, b_);
  Send(*a, 3, EndPoint("10.0.0.9", 9));  // nobody there: lost quietly

  auto got = inbox_b.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Bytes{1});
  EXPECT_EQ(got[1].first, Bytes{2});
  EXPECT_EQ(got[0].second, a_);

  // The capture records what was sent, not what arrived: the datagram to the unbound address is
  // still there, with sequence 2.
  auto captured = wire->Captured();
  ASSERT_EQ(captured.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(captured[i].Sequence, i);
  EXPECT_EQ(captured[2].To, EndPoint("10.0.0.9", 9));
  EXPECT_EQ(captured[0].From, a_);
  EXPECT_EQ(a->LocalEndPoint(), a_);
  EXPECT_THROW(wire->Bind(a_, nullptr), InvalidOperationError);
}

TEST_F(MemoryWireTest, RandomFaultsRepeatForTheSameSeed) {
  // Every run gets a fresh wire, so its random choices start again from the seed. The sends go one
  // at a time, so choice i belongs to datagram i in each run.
  auto run = [&](std::uint64_t seed) {
    auto wire = MakeWire(seed);
    auto a = wire->Bind(a_, nullptr);
    auto b = wire->Bind(b_, nullptr);
    wire->SetLossRate(0.3);
    wire->SetDuplicationRate(0.3);
    wire->SetReorderRate(0.3);
    for (int i = 0; i < 40; ++i) Send(*a, static_cast<std::uint8_t>(i), b_);
    std::vector<WireAction> actions;
    for (const auto& d : wire->Captured()) actions.push_back(d.Action);
    wire->ReleaseHeld();
    return actions;
  };
  const auto first = run(42);
  EXPECT_EQ(first, run(42));
  EXPECT_NE(first, run(43));
  // All four outcomes show up at these rates.
  for (WireAction action : {WireAction::Deliver, WireAction::Drop, WireAction::Duplicate, WireAction::Hold}) {
    EXPECT_NE(std::find(first.begin(), first.end(), action), first.end());
  }
}

TEST_F(MemoryWireTest, LossAndDuplicationChangeWhatArrives) {
  auto wire = MakeWire();
  Inbox inbox;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox.Receiver());
  wire->SetLossRate(1.0);
  Send(*a, 1, b_);
  wire->SetLossRate(0.0);
  wire->SetDuplicationRate(1.0);
  Send(*a, 2, b_);
  // Tag 1 is lost at rate 1.0 and tag 2 arrives twice. Settling after the wait gives a third,
  // unwanted datagram time to show up before the exact count.
  auto got = inbox.WaitFor(2);
  Settle(wire);
  ASSERT_EQ(inbox.Count(), 2u);
  EXPECT_EQ(got[0].first, Bytes{2});
  EXPECT_EQ(got[1].first, Bytes{2});
}

TEST_F(MemoryWireTest, HeldDatagramIsOvertakenByTheNextOne) {
  auto wire = MakeWire();
  Inbox inbox;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox.Receiver());
  wire->SetFilter([](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.Sequence == 0) return WireAction::Hold;
    return std::nullopt;
  });
  Send(*a, 1, b_);
  // A held datagram does not count as in flight, so settling succeeds while HeldCount is still 1.
  Settle(wire);
  EXPECT_EQ(inbox.Count(), 0u);
  EXPECT_EQ(wire->HeldCount(), 1u);
  // The second send releases the first: tag 2 is delivered, then the held tag 1, giving 2, 1.
  Send(*a, 2, b_);
  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Bytes{2});
  EXPECT_EQ(got[1].first, Bytes{1});

  // ReleaseHeld lets a lone held datagram go.
  wire->SetFilter([](const WireDatagram&) { return std::optional<WireAction>(WireAction::Hold); });
  Send(*a, 3, b_);
  Settle(wire);
  EXPECT_EQ(inbox.Count(), 2u);
  wire->ReleaseHeld();
  EXPECT_EQ(inbox.WaitFor(3).size(), 3u);
}

TEST_F(MemoryWireTest, DelayHoldsDeliveryBackAndKeepsOrder) {
  auto wire = MakeWire();
  Inbox inbox;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox.Receiver());
  wire->SetDelay(30ms);
  // Taken before the first send, so 30 ms is a true lower bound for the last arrival. There is no
  // upper bound, as a busy machine may be late.
  const auto start = std::chrono::steady_clock::now();
  for (std::uint8_t i = 0; i < 5; ++i) Send(*a, i, b_);
  auto got = inbox.WaitFor(5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_EQ(got.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].first, Bytes{i});
}

// A wire on a manual timer source, driven by a script: sends, delay
// changes, moves of the time, and what must have arrived by then.
struct ManualDelayStep {
  enum Kind { Send, Delay, Advance, Expect } kind;
  int value;      // the tag sent, or milliseconds
  Bytes arrived;  // Expect: every tag received so far, in order
};

struct ManualDelayCase {
  std::string name;
  std::vector<ManualDelayStep> steps;
};

TEST_F(MemoryWireTest, DelayOnManualTimeDeliversOnlyWhenTheTimeHasPassed) {
  using S = ManualDelayStep;
  // Each datagram is due at its send time plus the delay set at that moment. In the large-step
  // case tag 1 is due at 50 ms, tag 2 at 20, and tag 3, sent at 5, at 25; one advance past them
  // all must therefore give 2, 3, 1. In the second case tag 2 is sent at 10 and due at 40, so it
  // is still missing at 39.
  const std::vector<ManualDelayCase> cases = {
      {"same delay keeps the sending order",
       {{S::Delay, 30, {}},
        {S::Send, 1, {}},
        {S::Send, 2, {}},
        {S::Send, 3, {}},
        {S::Send, 4, {}},
        {S::Send, 5, {}},
        {S::Advance, 29, {}},
        {S::Expect, 0, {}},
        {S::Advance, 1, {}},
        {S::Expect, 0, {1, 2, 3, 4, 5}}}},
      {"due from the time each was sent",
       {{S::Delay, 30, {}},
        {S::Send, 1, {}},
        {S::Advance, 10, {}},
        {S::Send, 2, {}},
        {S::Advance, 20, {}},
        {S::Expect, 0, {1}},
        {S::Advance, 9, {}},
        {S::Expect, 0, {1}},
        {S::Advance, 1, {}},
        {S::Expect, 0, {1, 2}}}},
      {"a shorter delay overtakes and the later one still comes",
       {{S::Delay, 30, {}},
        {S::Send, 1, {}},
        {S::Send, 2, {}},
        {S::Delay, 10, {}},
        {S::Send, 3, {}},
        {S::Send, 4, {}},
        {S::Advance, 10, {}},
        {S::Expect, 0, {3, 4}},
        {S::Advance, 19, {}},
        {S::Expect, 0, {3, 4}},
        {S::Advance, 1, {}},
        {S::Expect, 0, {3, 4, 1, 2}}}},
      {"one large step delivers everything in due order",
       {{S::Delay, 50, {}},
        {S::Send, 1, {}},
        {S::Delay, 20, {}},
        {S::Send, 2, {}},
        {S::Advance, 5, {}},
        {S::Send, 3, {}},
        {S::Advance, 1000, {}},
        {S::Expect, 0, {2, 3, 1}}}},
      {"no delay is delivered without moving the time", {{S::Send, 1, {}}, {S::Send, 2, {}}, {S::Expect, 0, {1, 2}}}},
  };
  for (const ManualDelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerSource timers;
    auto wire = MemoryWire::Create(context_.get_executor(), timers);
    Inbox inbox;
    auto a = wire->Bind(a_, nullptr);
    auto b = wire->Bind(b_, inbox.Receiver());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const ManualDelayStep& step = c.steps[i];
      switch (step.kind) {
        case S::Send:
          Send(*a, static_cast<std::uint8_t>(step.value), b_);
          break;
        case S::Delay:
          wire->SetDelay(std::chrono::milliseconds(step.value));
          break;
        case S::Advance:
          timers.Advance(std::chrono::milliseconds(step.value));
          break;
        case S::Expect:
          // What a time-out posted to the strand has run once a round trip
          // through the single-threaded context is back; a delivery that
          // found the time moved on while it ran posts one more pass, so a
          // few round trips are allowed for what is due to arrive.
          for (int round = 0; round < 20; ++round) {
            asio::co_spawn(
                context_, []() -> asio::awaitable<void> { co_return; }, asio::use_future)
                .get();
            // Only the number of tags ends the loop early; wrong or misordered tags are caught by
            // the comparison below. When nothing is expected, 0 >= 0 ends it after one round trip.
            if (inbox.Tags().size() >= step.arrived.size()) break;
          }
          EXPECT_EQ(inbox.Tags(), step.arrived);
          break;
      }
    }
    // Every script ends with all its datagrams delivered, so anything still pending was left
    // behind by the wire.
    EXPECT_EQ(wire->PendingCount(), 0u);
    // A pass still posted to the wire's strand outlives this case's clock.
    wire->ReleaseTimers();
  }
}

TEST_F(MemoryWireTest, ReleasedTimersAreLeftAloneOnceTheirSourceHasGone) {
  // Held by pointer so that the test can destroy the source while the wire lives on.
  auto timers = std::make_unique<ManualTimerSource>();
  auto wire = MemoryWire::Create(context_.get_executor(), *timers);
  Inbox inbox;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox.Receiver());
  wire->SetDelay(30ms);
  Send(*a, 1, b_);
  EXPECT_EQ(wire->PendingCount(), 1u);

  wire->ReleaseTimers();
  EXPECT_EQ(wire->PendingCount(), 0u);
  // A time-out left on the source would fire here, and a send would read
  // the freed source's time (AddressSanitizer reports both).
  timers->Advance(1s);
  timers.reset();
  wire->SetDelay(1ms);
  Send(*a, 2, b_);
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
  Settle(wire);
  // What was on its way at the release is lost; the later send came on real time.
  EXPECT_EQ(inbox.Tags(), Bytes{2});
}

TEST_F(MemoryWireTest, ChangedAddressSendsAndReceivesThereOnly) {
  auto wire = MakeWire();
  Inbox inbox_a, inbox_b;
  auto a = wire->Bind(a_, inbox_a.Receiver());
  auto b = wire->Bind(b_, inbox_b.Receiver());
  const udp::endpoint moved = EndPoint("10.0.0.1", 1001);
  a->ChangeAddress(moved);
  EXPECT_EQ(a->Address(), moved);
  Send(*a, 1, b_);
  EXPECT_EQ(inbox_b.WaitFor(1).at(0).second, moved);
  Send(*b, 2, a_);  // the old address is gone
  Send(*b, 3, moved);
  auto got = inbox_a.WaitFor(1);
  // Tag 2 went to the old address before tag 3 was sent. Settling lets it turn up if it were still
  // delivered, so a count of one shows it was lost.
  Settle(wire);
  ASSERT_EQ(inbox_a.Count(), 1u);
  EXPECT_EQ(got[0].first, Bytes{3});
  EXPECT_THROW(a->ChangeAddress(b_), InvalidOperationError);
}

TEST_F(MemoryWireTest, ClosedPortNeitherSendsNorReceives) {
  auto wire = MakeWire();
  Inbox inbox_b;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox_b.Receiver());
  b->Close();
  Send(*a, 1, b_);
  Settle(wire);
  EXPECT_EQ(inbox_b.Count(), 0u);
  EXPECT_FALSE(b->LocalEndPoint().has_value());
  // The error is thrown inside the coroutine and reaches the test through the future in Send.
  // Sending to the closed port, as above, throws nothing; the datagram is just lost.
  EXPECT_THROW(Send(*b, 2, a_), ObjectDisposedError);
  // The address is free again.
  EXPECT_NO_THROW(wire->Bind(b_, nullptr));
}

TEST_F(MemoryWireTest, PausedSenderWaitsInsideItsSendUntilResumed) {
  auto wire = MakeWire();
  Inbox inbox;
  auto a = wire->Bind(a_, nullptr);
  auto b = wire->Bind(b_, inbox.Receiver());
  a->PauseSends();
  const Bytes data{7};
  // Spawned directly rather than through Send, which would block on the paused coroutine so that
  // ResumeSends was never reached. `data` stays in scope until pending.get() returns.
  auto pending = asio::co_spawn(context_, a->SendToAsync(data, b_), asio::use_future);
  ASSERT_TRUE(a->WaitForBlockedSends(1, 2s));
  EXPECT_EQ(a->BlockedSends(), 1u);
  // A paused send is not captured yet: the wire records the datagram only after the pause has let
  // it through.
  EXPECT_TRUE(wire->Captured().empty());
  a->ResumeSends();
  pending.get();
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
  EXPECT_EQ(a->BlockedSends(), 0u);
}

}  // namespace
}  // namespace morvane::test
