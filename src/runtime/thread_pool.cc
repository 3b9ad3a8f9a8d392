#include "runtime/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <openssl/crypto.h>

#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/cleanup.h"
#include "runtime/detail/waiter.h"
#include "runtime/handler_arena.h"

namespace morvane::runtime {
namespace {

thread_local bool is_pool_thread = false;

constexpr std::size_t kPoolThreads = 2;
// Yields in flight at once across every loop (each has at most one); past
// that their posts come from the heap.
constexpr std::size_t kYieldArenaBlocks = 256;

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

bool ThreadPool::IsPoolThread() noexcept { return is_pool_thread; }

// The second thread sleeps on `wanted` until a backlog is noted. While it
// serves, a check every kQuietCheck sends it away once a whole period has
// passed without a note. It serves through run(), as the other thread does:
// the recycled handler memory of a thread lives as long as its run() call,
// so leaving and rejoining run_one() for each handler would give every one
// of them to the heap.
struct ThreadPool::Helper {
  explicit Helper(asio::io_context& c) : context(c), check(c) {}

  // Thrown by the check on the second thread to end its run().
  struct Leave {};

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

  // On the pool, whichever thread the timer's completion lands on. Only the
  // second thread can leave; landing on the other, a quiet period waits for
  // the next check, which the threads' turns at the reactor soon give to the
  // second. The wait's memory is the check's own: from a thread's cache it
  // would go to the heap whenever the completion lands on the other thread,
  // a hundred times a second while the second thread serves.
  void ArmCheck() {
    check.expires_after(kQuietCheck);
    check.async_wait(asio::bind_allocator(HandlerAllocator<void>(check_arena), [this](const std::error_code& error) {
      if (error) return;
      if (!TakeNote() && is_helper_thread) throw Leave{};
      ArmCheck();
    }));
  }

  void Serve() {
    is_helper_thread = true;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wanted.wait(lock, [&] { return stopping || TakeNote(); });
        if (stopping) return;
        joined.store(true, std::memory_order_release);
      }
      // No check is pending here (the last one ended in a leave), so the
      // timer has one user at a time: this call, then its own completion.
      ArmCheck();
      bool left = false;
      while (!left && !context.stopped()) {
        try {
          context.run();
        } catch (const Leave&) {
          left = true;
        } catch (...) {
          // As on the other thread: a faulty handler takes no thread away.
        }
      }
      joined.store(false, std::memory_order_release);
    }
  }

  static constexpr std::chrono::milliseconds kQuietCheck{10};
  static thread_local bool is_helper_thread;

  asio::io_context& context;
  // One wait at a time, and the next is armed from inside the completion,
  // while the last one's block may not have been given back yet.
  HandlerArena check_arena{2};
  asio::steady_timer check;
  std::atomic<bool> backlog{false};
  std::atomic<bool> joined{false};
  std::mutex mutex;
  std::condition_variable wanted;
  bool stopping = false;
};

thread_local bool ThreadPool::Helper::is_helper_thread = false;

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

asio::awaitable<void> YieldAfterBatchAsync() { return YieldAfterBatchAsync(ThreadPool::Instance().Executor()); }

asio::awaitable<void> YieldAfterBatchAsync(const ThreadPool::ExecutorType& context) {
  // The arena is the process's (never destroyed): a yield still queued when
  // the pool stops is freed after the loop that made it.
  static HandlerArena* const arena = new HandlerArena(kYieldArenaBlocks);
  // A continuation on the pool itself, not a post to the loop's strand: it
  // queues behind the wakes the loop's handler made (those wait in this
  // thread's own queue until the handler returns), where a post to a strand
  // the loop holds would go ahead of them. It then resumes the loop on the
  // loop's own executor, as a wait that ended would be.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [context](detail::ResumeHandler handler) {
        asio::defer(context,
                    asio::bind_allocator(HandlerAllocator<void>(*arena), [handler = std::move(handler)]() mutable {
                      detail::ResumeLater(std::move(handler), nullptr);
                    }));
      },
      asio::use_awaitable);
}

asio::awaitable<void> Delay(std::chrono::nanoseconds duration, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(WithCancellation(std::move(token)));
}

}  // namespace morvane::runtime
