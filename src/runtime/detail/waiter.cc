#include "runtime/detail/waiter.h"

#include <typeinfo>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/execution.hpp>

#include "runtime/handler_arena.h"
#include "runtime/thread_pool.h"

namespace morvane::runtime::detail {
namespace {

// Resumptions in flight at once across every connection and loop; past
// that they come from the heap.
constexpr std::size_t kResumeArenaBlocks = 1024;

HandlerArena& ResumeArena() {
  static HandlerArena* const arena = new HandlerArena(kResumeArenaBlocks);  // never destroyed, like the pool
  return *arena;
}

// Runs `function` later on `executor`, never inline, with its memory from
// the resumption arena, as a continuation of the current handler (see Post).
template <typename Executor, typename Function>
void ExecuteFromArena(const Executor& executor, Function&& function) {
  asio::execution::execute(
      asio::prefer(executor, asio::execution::blocking.never, asio::execution::relationship.continuation,
                   asio::execution::allocator(HandlerAllocator<void>(ResumeArena()))),
      std::forward<Function>(function));
}

}  // namespace

Waiter::~Waiter() {
  // When the token's callback completed this waiter, it may still be
  // returning on its thread: Unregister waits for that.
  DisarmToken();
}

void Waiter::Arm(ResumeHandler&& handler, CancelState* token) {
  slot_ = asio::get_associated_cancellation_slot(handler);
  handler_.emplace(std::move(handler));
  if (slot_.is_connected()) {
    slot_armed_ = true;
    slot_.assign([this](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) OnSlotCancel();
    });
  }
  if (token != nullptr) {
    token_ = token;
    token->Register(*this);  // may run OnCancel at once
  }
}

void Waiter::OnCancel() {
  if (!owner_->CancelWaiter(*this)) return;
  // This runs inside the token's callback: the token detaches itself, and
  // the destructor waits for this call to return.
  DisarmSlot();
  Post(std::make_exception_ptr(OperationCanceledError()));
}

void Waiter::OnSlotCancel() noexcept {
  {
    std::lock_guard lock(slot_mutex_);
    if (!slot_armed_) return;
    if (!owner_->CancelWaiter(*this)) return;
    slot_armed_ = false;
  }
  DisarmToken();
  Post(std::make_exception_ptr(OperationCanceledError()));
}

void Waiter::Resume(std::exception_ptr error) noexcept {
  DisarmSlot();
  DisarmToken();
  Post(std::move(error));
}

void Waiter::ResumeCanceled() noexcept { Resume(std::make_exception_ptr(OperationCanceledError())); }

void Waiter::DisarmSlot() noexcept {
  if (!slot_.is_connected()) return;
  std::lock_guard lock(slot_mutex_);  // waits out a cancellation in progress
  slot_armed_ = false;
}

void Waiter::DisarmToken() noexcept {
  if (token_ == nullptr) return;
  token_->Unregister(*this);
  token_ = nullptr;
}

void Waiter::Post(std::exception_ptr error) noexcept {
  // The coroutine may run, and destroy this waiter, as soon as it is posted.
  ResumeHandler handler = std::move(*handler_);
  handler_.reset();
  ResumeLater(std::move(handler), std::move(error));
}

void ResumeLater(ResumeHandler&& handler, std::exception_ptr error) noexcept {
  auto executor = asio::get_associated_executor(handler);
  auto resume = [handler = std::move(handler), error = std::move(error)]() mutable {
    std::move(handler)(std::move(error));
  };
  // The resumption is a continuation of the handler that ended the wait: on
  // a thread that runs the executor's context it waits in that thread's own
  // queue until the handler returns, then joins the shared queue without
  // waking another thread, and this thread takes it next when nothing else
  // is queued. A post would wake the pool's other thread whenever it is idle
  // (a futex call, or an interrupt of its epoll wait, and a switch to
  // another processor per hand-off), which on a busy connection cost more
  // than the parallel work it bought: measured on loopback, a connection's
  // goodput rose by about a third without it. From a thread outside the
  // context it is an ordinary post.
  //
  // A posted handler's memory is taken on one pool thread and, often, given
  // back on the other, which defeats Asio's per-thread handler caches. On the
  // pool's own executor and on its strands the handler (and a strand's own
  // scheduling) take their memory from one arena instead; the executor is
  // addressed by its own type, since the type-erased executor drops an
  // allocator. (target() does not check the type in this Asio version, hence
  // the explicit comparison.)
  if (executor.target_type() == typeid(ThreadPool::StrandType)) {
    ExecuteFromArena(*executor.target<ThreadPool::StrandType>(), std::move(resume));
    return;
  }
  if (executor.target_type() == typeid(ThreadPool::ExecutorType)) {
    ExecuteFromArena(*executor.target<ThreadPool::ExecutorType>(), std::move(resume));
    return;
  }
  asio::defer(executor, std::move(resume));
}

void WaitList::PushBack(Waiter& waiter) noexcept {
  waiter.prev_ = tail_;
  waiter.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  waiter.list_ = this;
  waiter.stage_ = Waiter::Stage::kQueued;
}

void WaitList::Remove(Waiter& waiter) noexcept {
  if (waiter.prev_ != nullptr) {
    waiter.prev_->next_ = waiter.next_;
  } else {
    head_ = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->prev_ = waiter.prev_;
  } else {
    tail_ = waiter.prev_;
  }
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.list_ = nullptr;
  waiter.stage_ = Waiter::Stage::kDone;
}

Waiter* WaitList::PopFront() noexcept {
  Waiter* first = head_;
  if (first != nullptr) Remove(*first);
  return first;
}

Waiter* WaitList::TakeAll() noexcept {
  Waiter* first = head_;
  for (Waiter* w = head_; w != nullptr; w = w->next_) {
    w->list_ = nullptr;
    w->stage_ = Waiter::Stage::kDone;
  }
  head_ = tail_ = nullptr;
  return first;
}

Waiter* WaitList::TakeFirst(std::size_t max, std::size_t& taken) noexcept {
  taken = 0;
  if (max == 0 || head_ == nullptr) return nullptr;
  Waiter* first = head_;
  Waiter* last = head_;
  for (;;) {
    last->list_ = nullptr;
    last->stage_ = Waiter::Stage::kDone;
    ++taken;
    if (taken == max || last->next_ == nullptr) break;
    last = last->next_;
  }
  head_ = last->next_;
  if (head_ != nullptr) {
    head_->prev_ = nullptr;
  } else {
    tail_ = nullptr;
  }
  last->next_ = nullptr;
  return first;
}

bool WaitList::CancelLocked(Waiter& waiter) noexcept {
  switch (waiter.stage_) {
    case Waiter::Stage::kQueued:
      waiter.list_->Remove(waiter);
      return true;
    case Waiter::Stage::kNew:
      waiter.cancel_requested_ = true;
      return false;
    case Waiter::Stage::kDone:
      return false;
  }
  return false;
}

void ResumeAll(Waiter* first, const std::exception_ptr& error) noexcept {
  ResumeEachWith(first, [&error] { return error; });
}

}  // namespace morvane::runtime::detail
