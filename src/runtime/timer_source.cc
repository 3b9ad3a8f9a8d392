/*
 * Sleeps a loop can cut short, and the real-time timers behind them. An alarm wait returns true
 * when its deadline passed and false when a wake ended it; a wake with no wait in progress is kept
 * in a flag and ends the next wait. DelayAlarm builds this from any TimerSource by cancelling a
 * delay, with a mutex between waiter and waker. SteadyAlarm uses one timer and no lock, because
 * both sides run on the loop's strand. Both alarms hold a single wait's state, so one loop waits
 * on an alarm at a time.
 */
#include "runtime/timer_source.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "runtime/cleanup.h"

namespace morvane::runtime {
namespace {

// Any source's alarm: one DelayAsync per wait, cancelled by Wake.
class DelayAlarm final : public Alarm {
 public:
  explicit DelayAlarm(TimerSource& timers) noexcept : timers_(timers) {}

  asio::awaitable<bool> WaitUntilAsync(std::int64_t deadline) override {
    CancellationSource wait;
    bool woken = false;
    // Read before the lock, but a stored wake still wins: with both true the result is false.
    const bool passed = deadline <= timers_.Now();
    {
      std::lock_guard lock(mutex_);
      woken = std::exchange(woken_, false);
      // The flag is consumed and the wait published under one lock, so a wake comes either before,
      // and is seen in woken_, or after, and finds current_ to cancel.
      if (!woken && !passed) current_ = &wait;
    }
    if (woken) co_return false;
    if (passed) co_return true;
    bool elapsed = true;
    std::exception_ptr failure;
    try {
      // Time may have moved on since `passed` was computed; a difference that is now zero or
      // negative makes the delay end without waiting.
      co_await timers_.DelayAsync(Clock::FromTicks(deadline - timers_.Now()), wait.Token());
    } catch (const OperationCanceledError&) {
      elapsed = false;
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // current_ points at a local of this coroutine, so it is cleared before any way out, the
      // rethrow included. A wake that raced with the delay's normal end is consumed here and turns
      // the result to false.
      std::lock_guard lock(mutex_);
      current_ = nullptr;
      if (std::exchange(woken_, false)) elapsed = false;
    }
    if (failure != nullptr) std::rethrow_exception(failure);
    co_return elapsed;
  }

  void Wake() noexcept override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    if (current_ == nullptr) return;
    // Only the wait's own registration listens to this source.
    RunQuietly([this] { current_->Cancel(); });
  }

 private:
  TimerSource& timers_;
  std::mutex mutex_;
  // The wait in progress; null between waits.
  CancellationSource* current_ = nullptr;
  bool woken_ = false;
};

// The system source's alarm: one pool timer, touched only on the loop's
// strand. A wake from another thread is posted there.
class SteadyAlarm final : public Alarm {
 public:
  explicit SteadyAlarm(ThreadPool::StrandType strand) : state_(std::make_shared<State>(std::move(strand))) {}

  asio::awaitable<bool> WaitUntilAsync(std::int64_t deadline) override {
    // The state, not `this`: the alarm may go while a posted wake is queued.
    const std::shared_ptr<State> state = state_;
    // A wake that came between two waits ends this one before the timer is armed.
    if (std::exchange(state->woken, false)) co_return false;
    const std::int64_t left = deadline - Clock::System().GetTimestamp();
    if (left <= 0) co_return true;
    state->timer.expires_after(Clock::FromTicks(left));
    std::error_code error;
    // Cancelling the timer arrives as an error code here, not as an exception.
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // When the timer has expired and its completion is already queued, cancel() changes nothing
    // any more; the flag still reports the wake.
    if (std::exchange(state->woken, false)) co_return false;
    co_return !error;
  }

  void Wake() noexcept override {
    if (state_->strand.running_in_this_thread()) {
      state_->Wake();
      return;
    }
    // Posting fails only when the pool is shutting down: nothing waits any more.
    RunQuietly([this] { asio::post(state_->strand, [state = state_] { state->Wake(); }); });
  }

 private:
  struct State {
    // The timer is built from the member, `s` being moved from by then, so `strand` has to stay
    // declared before `timer`.
    explicit State(ThreadPool::StrandType s) : strand(std::move(s)), timer(strand) {}
    void Wake() noexcept {
      woken = true;
      timer.cancel();
    }
    ThreadPool::StrandType strand;
    asio::steady_timer timer;
    bool woken = false;
  };
  std::shared_ptr<State> state_;
};

class SystemTimerSource final : public TimerSource {
 public:
  const Clock& GetClock() const noexcept override { return Clock::System(); }

  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) override {
    if (delay.count() <= 0) {
      // A delay that needs no waiting still reports a token that has already fired.
      token.ThrowIfCancellationRequested();
      co_return;
    }
    co_await Delay(delay, std::move(token));
  }

  CancellationSource CreateTimeout(std::span<const CancellationToken> parents,
                                   std::chrono::nanoseconds delay) override {
    CancellationSource source = CancellationSource::CreateLinked(parents);
    source.CancelAfter(delay);
    return source;
  }

  std::unique_ptr<Alarm> CreateAlarm(ThreadPool::StrandType strand) override {
    return std::make_unique<SteadyAlarm>(std::move(strand));
  }
};

}  // namespace

std::unique_ptr<Alarm> TimerSource::CreateAlarm(ThreadPool::StrandType /*strand*/) {
  return std::make_unique<DelayAlarm>(*this);
}

TimerSource& TimerSource::System() noexcept {
  static SystemTimerSource timers;
  return timers;
}

}  // namespace morvane::runtime
