// A mutex for critical sections of a few dozen instructions that two busy
// threads share, such as a queue between a producer and its consumer. A
// locker that finds it taken tries again for a moment before it sleeps: the
// holder is almost always about to leave, and a sleeper costs a futex call
// on both sides (the wait, and the wake in the holder's unlock), each dearer
// than the whole critical section.
#pragma once

#include <mutex>

namespace morvane::runtime::detail {

class SpinningMutex {
 public:
  // Tries before sleeping; a critical section this mutex is meant for ends
  // within a few of them, and a holder that was preempted is not waited on
  // for long.
  static constexpr int kSpins = 64;

  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
      Relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static void Relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mutex_;
};

}  // namespace morvane::runtime::detail
