/*
 * Puts a movable, disposable owner over a shared CancelState, which does the locking and runs the
 * callbacks. Cancel and CancelAfter rethrow the exception the state hands back. A linked source
 * registers a node on its cancellable parents until it meets one already cancelled. A node keeps
 * its parent's state alive but holds only a raw pointer to the child's, so Dispose must unregister
 * the nodes before the child state can go.
 */
#include "runtime/cancellation.h"

namespace morvane::runtime {

// A parent token's callback that cancels the linked source.
class CancellationSource::Link final : public detail::CancelNode {
 public:
  Link(std::shared_ptr<detail::CancelState> parent, detail::CancelState* child)
      : parent_(std::move(parent)), child_(child) {}

  detail::CancelState& Parent() const noexcept { return *parent_; }

 private:
  void OnCancel() override {
    if (auto error = child_->Cancel()) std::rethrow_exception(error);
  }

  std::shared_ptr<detail::CancelState> parent_;
  detail::CancelState* child_;  // outlived: the source unregisters the link first
};

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancelState>()) {}

CancellationSource::CancellationSource(CancellationSource&& other) noexcept
    : state_(std::move(other.state_)), links_(std::move(other.links_)), disposed_(other.disposed_) {
  // The moved-from source counts as disposed: its destructor does nothing, and Cancel or Token on
  // it throws.
  other.disposed_ = true;
}

CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept {
  if (this != &other) {
    // The old links point at the old state, so they are unregistered before it is replaced.
    Dispose();
    state_ = std::move(other.state_);
    links_ = std::move(other.links_);
    disposed_ = other.disposed_;
    other.disposed_ = true;
  }
  return *this;
}

CancellationSource::~CancellationSource() { Dispose(); }

CancellationSource CancellationSource::CreateLinked(std::span<const CancellationToken> parents) {
  CancellationSource source;
  // Reserved up front so that push_back cannot reallocate and throw, destroying a link its parent
  // still lists.
  source.links_.reserve(parents.size());
  for (const CancellationToken& parent : parents) {
    if (!parent.CanBeCanceled()) continue;
    auto link = std::make_unique<Link>(parent.state_, source.state_.get());
    // A parent already cancelled runs the link at once: the source is then
    // cancelled and needs no further links.
    if (!link->Parent().Register(*link)) break;
    source.links_.push_back(std::move(link));
  }
  return source;
}

void CancellationSource::ThrowIfDisposed() const {
  if (disposed_ || state_ == nullptr) throw ObjectDisposedError("CancellationSource");
}

void CancellationSource::Cancel() {
  ThrowIfDisposed();
  if (auto error = state_->Cancel()) std::rethrow_exception(error);
}

void CancellationSource::CancelAfter(std::chrono::nanoseconds delay) {
  ThrowIfDisposed();
  if (auto error = state_->CancelAfter(delay)) std::rethrow_exception(error);
}

CancellationToken CancellationSource::Token() const {
  ThrowIfDisposed();
  return CancellationToken(state_);
}

void CancellationSource::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  // Waits out a link running on another thread, so that none uses the child state afterwards.
  for (auto& link : links_) link->Parent().Unregister(*link);
  links_.clear();
  if (state_ != nullptr) state_->StopTimer();
}

}  // namespace morvane::runtime
