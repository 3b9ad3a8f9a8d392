#include "runtime/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <openssl/crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "runtime/cleanup.h"

namespace morvane::runtime {
namespace {

thread_local bool is_pool_thread = false;

constexpr std::size_t kPoolThreads = 2;

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

bool ThreadPool::IsPoolThread() noexcept { return is_pool_thread; }

// The second thread sleeps on `wanted` until a backlog is noted.
struct ThreadPool::Helper {
  explicit Helper(asio::io_context& c) : context(c) {}

  bool TakeNote() noexcept {
    return backlog.load(std::memory_order_relaxed) && backlog.exchange(false, std::memory_order_relaxed);
  }

  void Note() noexcept {
    backlog.store(true, std::memory_order_relaxed);
    if (joined.load(std::memory_order_relaxed)) return;
    // Under the lock, so the note cannot slip between the helper's look at
    // `backlog` and its sleep.
    std::lock_guard lock(mutex);
    wanted.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wanted.notify_all();
  }

  void Serve() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wanted.wait(lock, [&] { return stopping || TakeNote(); });
        if (stopping) return;
        joined.store(true, std::memory_order_release);
      }
      std::size_t quiet = 0;
      while (quiet < kQuietHandlers && !context.stopped()) {
        RunQuietly([&] { (void)context.run_one(); });
        quiet = TakeNote() ? 0 : quiet + 1;
      }
      // run_one leaves what its last handler handed to this thread queued
      // without waking anyone, and the other thread may be asleep in the
      // reactor: poll runs it (and whatever else is ready) before leaving.
      bool drained = false;
      while (!drained && !context.stopped()) {
        RunQuietly([&] {
          (void)context.poll();
          drained = true;
        });
      }
      joined.store(false, std::memory_order_release);
    }
  }

  asio::io_context& context;
  std::atomic<bool> backlog{false};
  std::atomic<bool> joined{false};
  std::mutex mutex;
  std::condition_variable wanted;
  bool stopping = false;
};

ThreadPool::ThreadPool()
    : context_(new asio::io_context(static_cast<int>(kPoolThreads))),
      work_(asio::make_work_guard(*context_)),
      helper_(new Helper(*context_)) {
  // Registers OpenSSL's exit handler before this pool's own, so at exit it
  // runs after the pool's threads are gone and their per-thread OpenSSL state
  // is freed; the other way round, LeakSanitizer reports that state as lost.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  threads_.reserve(kPoolThreads);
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
  threads_.emplace_back([helper = helper_] {
    is_pool_thread = true;
    helper->Serve();
  });
}

ThreadPool::~ThreadPool() {
  helper_->Stop();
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

std::size_t ThreadPool::ActiveThreads() const noexcept {
  return helper_->joined.load(std::memory_order_acquire) ? 2 : 1;
}

void ThreadPool::NoteBacklog() noexcept { helper_->Note(); }

asio::awaitable<void> Delay(std::chrono::nanoseconds duration, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(WithCancellation(std::move(token)));
}

}  // namespace morvane::runtime
