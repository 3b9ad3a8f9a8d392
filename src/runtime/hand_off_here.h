// Lets a coroutine that is about to suspend hand the work it wakes to its own
// thread instead of an idle one.
//
//   {
//     runtime::HandOffHere here;   // the loop waits right after this
//     batch.Flush();               // wakes the connection's send loop
//   }
//   co_await device->ReadAsync(buffer, token);
//
// A wait of the kit's primitives (queues, semaphores, one-shots) that ends is
// resumed through its executor, never inside the call that ended it.
// Normally that is a post: the scheduler wakes an idle pool thread for it
// (a futex call on each side and a context switch on this quiet path, and
// under load a wait for a CPU). A wait ended on a pool thread while a
// HandOffHere lives there is resumed as a continuation instead: it waits in
// that thread's own queue until the current handler returns, then joins the
// shared queue, and the same thread takes it next when nothing else is
// queued (when other work is queued, idle threads are woken as for a post).
// So use it only where the current handler returns soon, right before the
// code suspends: a handler that goes on working holds up what it woke.
//
// Threads: the scope belongs to the thread that made it (a thread-local
// flag), so it must never live across a co_await, after which the coroutine
// may go on elsewhere; scopes nest. On a thread outside the pool, and for
// waiters on other executors, it changes nothing.
#pragma once

namespace morvane::runtime {

class HandOffHere {
 public:
  // An inactive scope (false) changes nothing, for code that decides at run time.
  explicit HandOffHere(bool active = true) noexcept;
  ~HandOffHere();
  HandOffHere(const HandOffHere&) = delete;
  HandOffHere& operator=(const HandOffHere&) = delete;

  // True while a scope lives on the calling thread.
  static bool Active() noexcept;

 private:
  bool outer_;
};

}  // namespace morvane::runtime
