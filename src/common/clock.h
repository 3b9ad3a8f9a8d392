// Injectable time source. Timestamps are monotonic ticks at
// kTimestampFrequency per second; wall time is UTC.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvane {

class Clock {
 public:
  // A tick is one nanosecond at this frequency, so the integer factor in ToTicks and FromTicks is
  // 1. A frequency below 1'000'000'000 would make that factor 0, and FromTicks would divide by
  // zero.
  static constexpr std::int64_t kTimestampFrequency = 1'000'000'000;

  virtual ~Clock() = default;

  // High-resolution monotonic timestamp in ticks.
  virtual std::int64_t GetTimestamp() const noexcept = 0;
  // Monotonic milliseconds.
  std::int64_t TickCount64() const noexcept { return GetTimestamp() / (kTimestampFrequency / 1000); }
  virtual std::chrono::system_clock::time_point UtcNow() const noexcept = 0;

  static constexpr std::int64_t ToTicks(std::chrono::nanoseconds d) noexcept {
    return d.count() * (kTimestampFrequency / 1'000'000'000);
  }
  static constexpr std::chrono::nanoseconds FromTicks(std::int64_t ticks) noexcept {
    return std::chrono::nanoseconds(ticks / (kTimestampFrequency / 1'000'000'000));
  }

  // The process-wide real clock.
  static Clock& System() noexcept;
};

class SystemClock final : public Clock {
 public:
  std::int64_t GetTimestamp() const noexcept override;
  std::chrono::system_clock::time_point UtcNow() const noexcept override;
};

// A clock that moves only when told. Safe to read and advance from any thread.
class ManualClock final : public Clock {
 public:
  // The two arguments form a pair: utc_start is the wall time that belongs to the timestamp
  // start_ticks.
  explicit ManualClock(std::int64_t start_ticks = kTimestampFrequency,
                       std::chrono::system_clock::time_point utc_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)))
      : ticks_(start_ticks), start_ticks_(start_ticks), utc_start_(utc_start) {}

  std::int64_t GetTimestamp() const noexcept override { return ticks_.load(std::memory_order_acquire); }
  std::chrono::system_clock::time_point UtcNow() const noexcept override {
    // Wall time is derived from the ticks elapsed since the start, so both readings move together:
    // after an advance of two seconds this gives utc_start_ plus two seconds.
    return utc_start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(FromTicks(GetTimestamp() - start_ticks_));
  }

  // An atomic add, so advances made by several threads at once add up and none is lost.
  void Advance(std::chrono::nanoseconds d) noexcept { ticks_.fetch_add(ToTicks(d), std::memory_order_acq_rel); }
  void AdvanceTicks(std::int64_t ticks) noexcept { ticks_.fetch_add(ticks, std::memory_order_acq_rel); }
  // Replaces the timestamp outright, and UtcNow() follows; a value below start_ticks_ puts wall
  // time before utc_start_.
  void SetTimestamp(std::int64_t ticks) noexcept { ticks_.store(ticks, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> ticks_;
  const std::int64_t start_ticks_;
  const std::chrono::system_clock::time_point utc_start_;
};

}  // namespace morvane
