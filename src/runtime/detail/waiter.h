// How the kit's primitives suspend a coroutine. Internal to the runtime kit.
//
// A Waiter lives in the waiting coroutine's frame, so queueing one allocates
// nothing. Its owner (a queue, a semaphore, ...) keeps it in a WaitList under
// the owner's mutex. Exactly one party completes it: whoever removes it from
// the list under that mutex (a writer handing over an item, a release, a
// disposal, or the cancellation path). That party then calls Resume with no
// lock held, which detaches the waiter from its token and hands the
// coroutine's resumption to the coroutine's own executor as a continuation of
// the current handler (it runs once that handler returns, on the same thread
// unless another one is free and other work is queued); nothing resumes
// inline.
//
// Cancellation comes from the operation's token or from Asio's cancellation
// of the awaiting coroutine. Both end in WaitOwner::CancelWaiter, which only
// succeeds while the waiter is still queued, so a cancellation that loses
// the race to a hand-over changes nothing and the hand-over wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/detail/cancel_state.h"

namespace morvane::runtime::detail {

using ResumeHandler = asio::async_result<asio::use_awaitable_t<>, void(std::exception_ptr)>::handler_type;

class Waiter;
class WaitList;

// Resumes the coroutine `handler` belongs to on its own executor, with
// `error` (none for a plain resumption), as a continuation of the current
// handler; never inline.
void ResumeLater(ResumeHandler&& handler, std::exception_ptr error) noexcept;

class WaitOwner {
 public:
  // Called with no lock held when the waiter's cancellation fires. Returns
  // true if it took the waiter out of its list; the caller then resumes it.
  // Implementations lock and call WaitList::CancelLocked.
  virtual bool CancelWaiter(Waiter& waiter) noexcept = 0;

 protected:
  ~WaitOwner() = default;
};

class Waiter : private CancelNode {
 public:
  enum class Stage : std::uint8_t { kNew, kQueued, kDone };

  explicit Waiter(WaitOwner& owner) noexcept : owner_(&owner) {}
  ~Waiter() override;

  // The owner's part, guarded by the owner's mutex.
  Stage stage() const noexcept { return stage_; }
  // Cancellation fired before the owner queued the waiter: the owner's
  // enqueue step must complete it as cancelled instead of queueing it.
  bool cancel_requested() const noexcept { return cancel_requested_; }
  void MarkDone() noexcept { stage_ = Stage::kDone; }

  // Completes a waiter taken out of the owner's list (or never queued), with
  // no lock held: a null error resumes it normally.
  void Resume(std::exception_ptr error) noexcept;
  void ResumeCanceled() noexcept;

 private:
  friend class WaitList;
  template <typename Enqueue>
  friend asio::awaitable<void> Suspend(Waiter& waiter, const CancellationToken& token, Enqueue enqueue);

  void Arm(ResumeHandler&& handler, CancelState* token);
  void OnCancel() override;
  void OnSlotCancel() noexcept;
  void DisarmSlot() noexcept;
  void DisarmToken() noexcept;
  void Post(std::exception_ptr error) noexcept;

  WaitOwner* owner_;
  WaitList* list_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  Stage stage_ = Stage::kNew;
  bool cancel_requested_ = false;

  CancelState* token_ = nullptr;  // registered on, until disarmed
  std::optional<ResumeHandler> handler_;
  asio::cancellation_slot slot_;
  std::mutex slot_mutex_;  // orders an Asio cancellation against the completing party
  bool slot_armed_ = false;
};

// FIFO of waiters, guarded by its owner's mutex.
class WaitList {
 public:
  bool Empty() const noexcept { return head_ == nullptr; }
  void PushBack(Waiter& waiter) noexcept;
  // Takes the first waiter out and marks it done; null when empty.
  Waiter* PopFront() noexcept;
  // Takes every waiter out, marks each done, and returns them as a detached
  // list to walk with Next() after the owner's lock is released.
  Waiter* TakeAll() noexcept;
  // Like TakeAll for at most `max` waiters from the front; `taken` gets how many.
  Waiter* TakeFirst(std::size_t max, std::size_t& taken) noexcept;
  static Waiter* Next(Waiter& waiter) noexcept { return waiter.next_; }
  // The cancellation rule, under the owner's lock: takes the waiter out of
  // whichever list holds it and returns true, or notes the request for the
  // enqueue step when it is not queued yet.
  static bool CancelLocked(Waiter& waiter) noexcept;

 private:
  void Remove(Waiter& waiter) noexcept;

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Resumes every waiter of a list returned by TakeAll with the same error.
void ResumeAll(Waiter* first, const std::exception_ptr& error) noexcept;

// Resumes every waiter of a list returned by TakeAll with an error object of
// its own, made by `make_error`. Waiters resume on other threads, and an
// exception object they share is destroyed on whichever thread drops it
// last, behind a reference count inside the C++ runtime that the race
// detector cannot see: it then reports the destructor as racing with a
// reader's what(). Errors the owner was given (and so cannot copy) are still
// shared through ResumeAll.
template <typename MakeError>
void ResumeEachWith(Waiter* first, MakeError make_error) noexcept {
  while (first != nullptr) {
    Waiter* next = WaitList::Next(*first);  // read before the waiter may vanish
    first->Resume(make_error());
    first = next;
  }
}

// Suspends the calling coroutine on `waiter`. `enqueue(waiter)` runs once the
// suspension is set up, with no lock held: under the owner's lock it either
// queues the waiter or completes it at once (cancel_requested, or the
// resource is there now), and after unlocking resumes whatever it took out.
// `token` must outlive the waiter.
template <typename Enqueue>
asio::awaitable<void> Suspend(Waiter& waiter, const CancellationToken& token, Enqueue enqueue) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&waiter, state = TokenAccess::State(token), enqueue = std::move(enqueue)](ResumeHandler handler) mutable {
        waiter.Arm(std::move(handler), state);
        enqueue(waiter);
      },
      asio::use_awaitable);
}

}  // namespace morvane::runtime::detail
