#include "runtime/timer_source.h"

#include "runtime/thread_pool.h"

namespace morvane::runtime {
namespace {

class SystemTimerSource final : public TimerSource {
 public:
  const Clock& GetClock() const noexcept override { return Clock::System(); }

  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token) override {
    if (delay.count() <= 0) {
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
};

}  // namespace

TimerSource& TimerSource::System() noexcept {
  static SystemTimerSource timers;
  return timers;
}

}  // namespace morvane::runtime
