#include "runtime/thread_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>

#include <openssl/crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "runtime/cleanup.h"

namespace morvane::runtime {
namespace {

thread_local bool is_pool_thread = false;

// As many threads as the processors the process may run on: more only take
// turns on the same processors, and every hand-over between them is then a
// wake-up and a context switch.
std::size_t PoolSize() {
  std::size_t processors = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
  return std::max<std::size_t>(2, processors);
}

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

bool ThreadPool::IsPoolThread() noexcept { return is_pool_thread; }

ThreadPool::ThreadPool()
    : context_(new asio::io_context(static_cast<int>(PoolSize()))), work_(asio::make_work_guard(*context_)) {
  // Registers OpenSSL's exit handler before this pool's own, so at exit it
  // runs after the pool's threads are gone and their per-thread OpenSSL state
  // is freed; the other way round, LeakSanitizer reports that state as lost.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const std::size_t count = PoolSize();
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([context = context_] {
      is_pool_thread = true;
      // A handler that lets an exception escape ends run(). Keep serving the
      // others: one faulty handler must not take a thread away from the process.
      bool stopped = false;
      while (!stopped) {
        RunQuietly([&] {
          context->run();
          stopped = true;
        });
      }
    });
  }
}

ThreadPool::~ThreadPool() {
  work_.reset();
  context_->stop();
  for (auto& thread : threads_) {
    // exit() may be called from a handler; that thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

asio::awaitable<void> Delay(std::chrono::nanoseconds duration, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(WithCancellation(std::move(token)));
}

}  // namespace morvane::runtime
