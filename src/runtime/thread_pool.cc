#include "runtime/thread_pool.h"

#include <openssl/crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "runtime/cleanup.h"

namespace morvane::runtime {
namespace {

thread_local bool is_pool_thread = false;

// Two threads whatever the number of processors. A tunnel's packets pass
// from the socket to the connection, the session and the device as posted
// handlers, and a post wakes an idle pool thread whenever there is one: with
// a thread per processor most hand-offs became a futex wake and a switch to
// another processor, which cost more than the extra threads gained (through
// the tunnel, UDP fell by a quarter and a ping's added round trip grew by a
// sixth with three threads instead of two on the same three processors). Two
// still let sealing on one thread overlap socket work on the other.
constexpr std::size_t kPoolThreads = 2;

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

bool ThreadPool::IsPoolThread() noexcept { return is_pool_thread; }

ThreadPool::ThreadPool()
    : context_(new asio::io_context(static_cast<int>(kPoolThreads))), work_(asio::make_work_guard(*context_)) {
  // Registers OpenSSL's exit handler before this pool's own, so at exit it
  // runs after the pool's threads are gone and their per-thread OpenSSL state
  // is freed; the other way round, LeakSanitizer reports that state as lost.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  threads_.reserve(kPoolThreads);
  for (std::size_t i = 0; i < kPoolThreads; ++i) {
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
