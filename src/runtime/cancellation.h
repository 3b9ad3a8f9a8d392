// Cooperative cancellation: a CancellationSource requests it, the
// CancellationTokens it hands out observe it.
//
//   CancellationSource timeout = CancellationSource::CreateLinked(caller_token);
//   timeout.CancelAfter(std::chrono::seconds(5));
//   co_await queue.WriteAsync(item, timeout.Token());
//
// Everything here is thread-safe except CancellationSource::Dispose and the
// move operations, which must not race with other calls on the same source.
// Callbacks run once, on the thread that cancels, with no lock held.
//
// Asio operations: pass WithCancellation(token) as the completion token. The
// operation then returns an asio::awaitable, like asio::use_awaitable, and a
// token that fires while it is pending cancels it (Asio's per-operation
// cancellation, type terminal); it then ends with OperationCanceledError.
// Other failures raise asio::system_error as with use_awaitable, and an
// operation that completed before the cancellation reached it keeps its
// result (a datagram received is never dropped).
//
//   co_await timer.async_wait(WithCancellation(token));
//   std::size_t n = co_await socket.async_receive_from(buffer, from, WithCancellation(token));
//
// The cancellation is signalled from the thread that fires the token, under a
// lock shared with the operation's start. Asio's single operations (timer
// waits, socket and acceptor operations, connect) handle that; a composed
// operation (asio::async_read, async_write, ...) must run on a strand, as Asio
// requires for any cancellation signalled from another thread. Cancellation of
// the awaiting coroutine itself (co_spawn with a bound slot, awaitable
// operators) still reaches the operation.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "runtime/detail/cancel_state.h"

namespace morvane::runtime {

class CancellationToken;

namespace detail {
struct TokenAccess;
}  // namespace detail

// Keeps a callback registered on a token; destroying it (or Unregister)
// removes the callback. Move-only.
class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() noexcept = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept = default;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
      Unregister();
      state_ = std::move(other.state_);
      node_ = std::move(other.node_);
    }
    return *this;
  }
  ~CancellationRegistration() { Unregister(); }

  // Removes the callback. Returns true if it had not started; if it is
  // running on another thread, waits until it has returned.
  bool Unregister() noexcept {
    bool removed = false;
    if (node_ != nullptr) removed = state_->Unregister(*node_);
    node_.reset();
    state_.reset();
    return removed;
  }

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancelState> state, std::unique_ptr<detail::CancelNode> node)
      : state_(std::move(state)), node_(std::move(node)) {}

  std::shared_ptr<detail::CancelState> state_;
  std::unique_ptr<detail::CancelNode> node_;
};

// Observes one source. Copyable and cheap (one shared pointer). A
// default-constructed token, like None(), is never cancelled.
class CancellationToken {
 public:
  CancellationToken() noexcept = default;
  static CancellationToken None() noexcept { return CancellationToken(); }

  bool CanBeCanceled() const noexcept { return state_ != nullptr; }
  bool IsCancellationRequested() const noexcept { return state_ != nullptr && state_->IsCancelled(); }
  void ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw OperationCanceledError();
  }

  // Runs `callback` once when cancellation is requested; at once on this
  // thread if it already was. A callback may throw: the source's Cancel then
  // rethrows the first such exception after running all the others.
  template <std::invocable F>
  CancellationRegistration Register(F&& callback) const {
    if (state_ == nullptr) return {};
    auto node = std::make_unique<CallbackNode<std::decay_t<F>>>(std::forward<F>(callback));
    if (!state_->Register(*node)) return {};
    return CancellationRegistration(state_, std::move(node));
  }

 private:
  friend class CancellationSource;
  friend struct detail::TokenAccess;

  template <typename F>
  class CallbackNode final : public detail::CancelNode {
   public:
    explicit CallbackNode(F f) : f_(std::move(f)) {}

   private:
    void OnCancel() override { f_(); }
    F f_;
  };

  explicit CancellationToken(std::shared_ptr<detail::CancelState> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// Requests cancellation for the tokens it hands out. Move-only. Destroying it
// disposes it; tokens already handed out stay valid.
class CancellationSource {
 public:
  CancellationSource();
  CancellationSource(CancellationSource&& other) noexcept;
  CancellationSource& operator=(CancellationSource&& other) noexcept;
  ~CancellationSource();

  // A source that is cancelled as soon as any of `parents` is (at once if one
  // already is), and can still be cancelled by itself.
  static CancellationSource CreateLinked(std::span<const CancellationToken> parents);
  template <typename... Tokens>
  requires(sizeof...(Tokens) > 0 && (std::convertible_to<const Tokens&, const CancellationToken&> &&
                                     ...)) static CancellationSource CreateLinked(const Tokens&... parents) {
    const CancellationToken list[] = {parents...};
    return CreateLinked(std::span<const CancellationToken>(list));
  }

  // Requests cancellation and runs the callbacks. If some threw, rethrows the
  // first after all have run. Throws ObjectDisposedError after Dispose.
  void Cancel();
  // Requests cancellation after `delay` (now if it is not positive); a later
  // call replaces the time. Throws ObjectDisposedError after Dispose.
  void CancelAfter(std::chrono::nanoseconds delay);
  // Throws ObjectDisposedError after Dispose.
  CancellationToken Token() const;
  bool IsCancellationRequested() const noexcept { return state_ != nullptr && state_->IsCancelled(); }

  // Detaches from the parents and drops a pending CancelAfter; the source can
  // no longer be cancelled, and its tokens never fire unless they already
  // have. Idempotent.
  void Dispose() noexcept;

 private:
  class Link;

  void ThrowIfDisposed() const;

  std::shared_ptr<detail::CancelState> state_;
  std::vector<std::unique_ptr<Link>> links_;
  bool disposed_ = false;
};

namespace detail {

struct TokenAccess {
  static CancelState* State(const CancellationToken& token) noexcept { return token.state_.get(); }
};

// Ties one Asio operation to a token: the token's callback emits the signal
// bound to the operation, but only between the operation's start and its end.
class AsioCancelBridge final : public CancelNode {
 public:
  explicit AsioCancelBridge(CancelState* token) : token_(token) {}
  ~AsioCancelBridge() override {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    if (registered_) token_->Unregister(*this);
  }

  // Registers on the token; must precede Start.
  void Arm() {
    if (token_ != nullptr) registered_ = token_->Register(*this);
  }

  // Starts the operation with its handler bound to the bridge's signal.
  template <typename Initiation, typename Handler, typename... Args>
  void Start(Initiation& initiation, Handler&& handler, Args&&... args) {
    std::lock_guard lock(mutex_);
    std::move(initiation)(asio::bind_cancellation_slot(signal_.slot(), std::forward<Handler>(handler)),
                          std::forward<Args>(args)...);
    started_ = true;
    if (fired_) signal_.emit(asio::cancellation_type::terminal);
  }

  // Forwards cancellation of the awaiting coroutine.
  void Forward(asio::cancellation_type type) {
    std::lock_guard lock(mutex_);
    if (started_ && !finished_) signal_.emit(type);
  }

  bool Fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void OnCancel() override {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (started_ && !finished_) signal_.emit(asio::cancellation_type::terminal);
  }

  CancelState* token_;
  bool registered_ = false;
  std::mutex mutex_;
  asio::cancellation_signal signal_;
  bool started_ = false;
  bool fired_ = false;
  bool finished_ = false;
};

template <typename Signature>
using AwaitableFor = typename asio::async_result<asio::use_awaitable_t<>, Signature>::return_type;

template <typename Signature, typename Initiation, typename... InitArgs>
AwaitableFor<Signature> RunWithCancellation(Initiation initiation, CancellationToken token, InitArgs... args) {
  token.ThrowIfCancellationRequested();
  AsioCancelBridge bridge(TokenAccess::State(token));
  bridge.Arm();
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  // Cancellation of this coroutine reaches the operation through the bridge;
  // the forwarding handler must be gone before the bridge is.
  struct OuterSlot {
    ~OuterSlot() {
      if (slot.is_connected()) slot.clear();
    }
    asio::cancellation_slot slot;
  } outer_slot{outer.slot()};
  if (outer_slot.slot.is_connected()) {
    outer_slot.slot.assign([&bridge](asio::cancellation_type type) { bridge.Forward(type); });
  }
  auto start = [&bridge, &initiation](auto handler, auto&&... start_args) {
    bridge.Start(initiation, std::move(handler), std::forward<decltype(start_args)>(start_args)...);
  };
  try {
    using Value = typename AwaitableFor<Signature>::value_type;
    if constexpr (std::is_void_v<Value>) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(start, asio::use_awaitable,
                                                                               std::move(args)...);
    } else {
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(start, asio::use_awaitable,
                                                                                         std::move(args)...);
    }
  } catch (const asio::system_error& error) {
    if (error.code() == asio::error::operation_aborted && bridge.Fired()) throw OperationCanceledError();
    throw;
  }
}

}  // namespace detail

// The completion token made by WithCancellation.
struct CancellableUseAwaitable {
  CancellationToken token;
};

inline CancellableUseAwaitable WithCancellation(CancellationToken token) noexcept {
  return CancellableUseAwaitable{std::move(token)};
}

}  // namespace morvane::runtime

template <typename R, typename... Args>
class asio::async_result<morvane::runtime::CancellableUseAwaitable, R(Args...)> {
 public:
  using return_type = morvane::runtime::detail::AwaitableFor<R(Args...)>;

  template <typename Initiation, typename RawToken, typename... InitArgs>
  static return_type initiate(Initiation&& initiation, RawToken&& token, InitArgs&&... args) {
    return morvane::runtime::detail::RunWithCancellation<R(Args...)>(
        std::forward<Initiation>(initiation), std::forward<RawToken>(token).token, std::forward<InitArgs>(args)...);
  }
};
