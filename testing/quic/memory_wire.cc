/*
 * Carries datagrams between ports in memory. A send copies the datagram, decides its fate, puts it
 * on a schedule ordered by due time and captures it, all under the wire's mutex. The strand later
 * takes what is due off the schedule and calls the receivers with the mutex released, so they may
 * send in turn. One time-out is armed at a time, for the earliest entry. Ports know only their ID
 * and have their address looked up on use, which lets them move. Methods ending in Locked expect
 * the mutex to be held.
 */
#include "testing/quic/memory_wire.h"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "common/errors.h"
#include "runtime/cleanup.h"

namespace morvane::test {

using asio::ip::udp;

udp::endpoint EndPoint(std::string_view address, unsigned short port) {
  return udp::endpoint(asio::ip::make_address(std::string(address)), port);
}

// --- Port ---

MemoryWire::Port::Port(std::shared_ptr<MemoryWire> wire, udp::endpoint, std::uint64_t id)
    : wire_(std::move(wire)), id_(id) {}

MemoryWire::Port::~Port() {
  ResumeSends();
  Close();
}

std::optional<udp::endpoint> MemoryWire::Port::LocalEndPoint() const { return wire_->AddressOf(id_); }

udp::endpoint MemoryWire::Port::Address() const {
  auto address = wire_->AddressOf(id_);
  if (!address) throw ObjectDisposedError("MemoryWire.Port");
  return *address;
}

asio::awaitable<void> MemoryWire::Port::SendToAsync(ByteSpan datagram, udp::endpoint remote,
                                                    runtime::CancellationToken cancel) {
  std::shared_ptr<runtime::AsyncQueue<bool>> pause;
  {
    std::lock_guard lock(pause_mutex_);
    pause = pause_;
    if (pause) {
      // Counted before the wait begins, so a test that sees the count may catch the sender just
      // short of waiting; its datagram has not entered the wire either way.
      ++blocked_;
      blocked_changed_.notify_all();
    }
  }
  if (pause) {
    // Nothing is ever written to this queue; ResumeSends ends the wait by completing it. The local
    // pointer keeps the queue alive after ResumeSends has taken it out of the port.
    asio::awaitable<bool> resumed = pause->WaitToReadAsync(cancel);
    co_await runtime::FinallyAsync(std::move(resumed), [this] {
      std::lock_guard lock(pause_mutex_);
      --blocked_;
    });
  }
  wire_->Send(id_, datagram, remote);
}

std::size_t MemoryWire::Port::TrySendBatchTo(std::span<const ByteSpan> datagrams, const udp::endpoint& remote) {
  {
    std::lock_guard lock(pause_mutex_);
    if (pause_) return 0;
  }
  // With 5 datagrams and a limit of 2, the first two are sent and 2 is returned. Each send locks
  // the wire separately, so other ports' datagrams can be numbered in between.
  const std::size_t count = std::min(datagrams.size(), taken_at_once_.load());
  for (std::size_t i = 0; i < count; ++i) wire_->Send(id_, datagrams[i], remote);
  return count;
}

void MemoryWire::Port::PauseSends() {
  std::lock_guard lock(pause_mutex_);
  // A second pause keeps the queue: replacing it would strand the sends already waiting on the
  // first one.
  if (!pause_) pause_ = std::make_shared<runtime::AsyncQueue<bool>>();
}

void MemoryWire::Port::ResumeSends() {
  std::shared_ptr<runtime::AsyncQueue<bool>> pause;
  {
    std::lock_guard lock(pause_mutex_);
    pause = std::move(pause_);
  }
  // Completed outside the lock, because a woken send takes pause_mutex_ to count itself off.
  if (pause) pause->CompleteWriting();
}

std::size_t MemoryWire::Port::BlockedSends() const {
  std::lock_guard lock(pause_mutex_);
  return blocked_;
}

bool MemoryWire::Port::WaitForBlockedSends(std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(pause_mutex_);
  return blocked_changed_.wait_for(lock, timeout, [&] { return blocked_ >= count; });
}

void MemoryWire::Port::ChangeAddress(const udp::endpoint& address) { wire_->Rebind(id_, address); }

void MemoryWire::Port::Close() { wire_->Unbind(id_); }

// --- MemoryWire ---

std::shared_ptr<MemoryWire> MemoryWire::Create(asio::any_io_executor executor, std::uint64_t seed) {
  return std::shared_ptr<MemoryWire>(new MemoryWire(std::move(executor), nullptr, seed));
}

std::shared_ptr<MemoryWire> MemoryWire::Create(asio::any_io_executor executor, runtime::TimerSource& timers,
                                               std::uint64_t seed) {
  return std::shared_ptr<MemoryWire>(new MemoryWire(std::move(executor), &timers, seed));
}

// `timer_` is built on the strand, so its handlers run there, in turn with the posted OnTimer
// calls.
MemoryWire::MemoryWire(asio::any_io_executor executor, runtime::TimerSource* timers, std::uint64_t seed)
    : strand_(asio::make_strand(executor)), timers_(timers), timer_(strand_), random_(seed) {}

MemoryWire::TimePoint MemoryWire::Now() const {
  return timers_ != nullptr ? timers_->Now() : Clock::ToTicks(std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<MemoryWire::Port> MemoryWire::Bind(const udp::endpoint& address, Receiver receiver) {
  std::lock_guard lock(mutex_);
  if (bindings_.contains(address)) throw InvalidOperationError("The address is already bound on the wire.");
  // IDs are not reused, so a closed port cannot reach a later binding of the same address.
  const std::uint64_t id = next_port_id_++;
  bindings_.emplace(address, Binding{id, std::move(receiver)});
  return std::shared_ptr<Port>(new Port(shared_from_this(), address, id));
}

std::optional<udp::endpoint> MemoryWire::AddressOf(std::uint64_t port_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [address, binding] : bindings_) {
    if (binding.port_id == port_id) return address;
  }
  return std::nullopt;
}

void MemoryWire::Rebind(std::uint64_t port_id, const udp::endpoint& address) {
  std::lock_guard lock(mutex_);
  auto it = bindings_.begin();
  while (it != bindings_.end() && it->second.port_id != port_id) ++it;
  if (it == bindings_.end()) throw ObjectDisposedError("MemoryWire.Port");
  // Must come before the next check, which would find the port's own binding and throw.
  if (it->first == address) return;
  if (bindings_.contains(address)) throw InvalidOperationError("The address is already bound on the wire.");
  Binding binding = std::move(it->second);
  bindings_.erase(it);
  bindings_.emplace(address, std::move(binding));
}

void MemoryWire::Unbind(std::uint64_t port_id) {
  // Declared ahead of the lock so that it is destroyed after the unlock: a receiver may own the
  // last reference to a port, whose destructor locks this mutex again.
  Receiver dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if (it->second.port_id == port_id) {
      dropped = std::move(it->second.receiver);
      bindings_.erase(it);
      return;
    }
  }
}

void MemoryWire::SetLossRate(double probability) {
  std::lock_guard lock(mutex_);
  loss_ = probability;
}

void MemoryWire::SetDuplicationRate(double probability) {
  std::lock_guard lock(mutex_);
  duplication_ = probability;
}

void MemoryWire::SetReorderRate(double probability) {
  std::lock_guard lock(mutex_);
  reorder_ = probability;
}

void MemoryWire::SetDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mutex_);
  // Applies to later sends only, so a shorter delay can reorder: sent at 0 ms with 50 ms delay is
  // due at 50, sent at 20 ms with 10 ms delay is due at 30.
  delay_ = delay;
}

void MemoryWire::SetFilter(Filter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

std::vector<WireDatagram> MemoryWire::Captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

void MemoryWire::ClearCaptured() {
  std::lock_guard lock(mutex_);
  // Sequence numbers run on; only the records go.
  captured_.clear();
}

std::size_t MemoryWire::PendingCount() const {
  std::lock_guard lock(mutex_);
  return scheduled_.size();
}

std::size_t MemoryWire::HeldCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::uint64_t MemoryWire::SentCount() const {
  std::lock_guard lock(mutex_);
  return next_sequence_;
}

WireAction MemoryWire::DecideLocked(const WireDatagram& datagram) {
  // Runs with mutex_ held, so a filter must not call wire methods that lock it. A datagram it
  // decides uses up no random draws.
  if (filter_) {
    if (auto action = filter_(datagram)) return *action;
  }
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  // Always three draws, so that changing one rate does not shift the
  // random sequence the others see.
  const double loss = draw(random_);
  const double duplication = draw(random_);
  const double reorder = draw(random_);
  // The first hit wins. With loss 0.1 and duplication 0.5, draws of 0.3 and 0.2 duplicate the
  // datagram. Draws stay below 1, so rate 0 never hits and rate 1 always does.
  if (loss < loss_) return WireAction::Drop;
  if (duplication < duplication_) return WireAction::Duplicate;
  if (reorder < reorder_) return WireAction::Hold;
  return WireAction::Deliver;
}

void MemoryWire::Send(std::uint64_t port_id, ByteSpan datagram, const udp::endpoint& remote) {
  {
    std::lock_guard lock(mutex_);
    auto from = bindings_.begin();
    while (from != bindings_.end() && from->second.port_id != port_id) ++from;
    if (from == bindings_.end()) throw ObjectDisposedError("MemoryWire.Port");

    WireDatagram record{next_sequence_++, from->first, remote, Bytes(datagram.begin(), datagram.end())};
    record.Action = DecideLocked(record);
    const TimePoint due = Now() + Clock::ToTicks(delay_);
    switch (record.Action) {
      case WireAction::Drop:
        break;
      case WireAction::Deliver:
        ScheduleLocked(Pending{record.From, record.To, record.Data}, due);
        break;
      case WireAction::Duplicate:
        ScheduleLocked(Pending{record.From, record.To, record.Data}, due);
        // The same due time keeps insertion order, so the copy follows the original.
        ScheduleLocked(Pending{record.From, record.To, record.Data}, due);
        break;
      case WireAction::Hold:
        held_.push_back(Pending{record.From, record.To, record.Data});
        break;
    }
    // Moved only now, since the cases above copy from the record. Still under the lock, so
    // captures stay in sequence order.
    captured_.push_back(std::move(record));
    // On a timer source the time-out is set before the send returns, so
    // that it is due on the time of sending even when the clock moves on
    // before the strand runs.
    if (timers_ != nullptr) ArmTimerLocked();
  }
  // On real time this is what gets the timer armed: `timer_` is touched only on the strand.
  asio::post(strand_, [self = shared_from_this()] { self->OnTimer(); });
}

void MemoryWire::ScheduleLocked(Pending pending, TimePoint due) { scheduled_.emplace(due, std::move(pending)); }

void MemoryWire::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    // Due at once, without the configured delay; equal times keep the order of holding.
    for (auto& pending : held_) ScheduleLocked(std::move(pending), now);
    held_.clear();
  }
  asio::post(strand_, [self = shared_from_this()] { self->OnTimer(); });
}

void MemoryWire::ReleaseTimers() {
  std::lock_guard lock(mutex_);
  if (timers_ == nullptr) return;
  armed_registration_ = {};
  armed_timeout_.reset();
  armed_for_.reset();
  // These due times are ticks of the source's clock and mean nothing on the real-time clock that
  // Now() reads from here on.
  scheduled_.clear();
  if (delivering_ == 0) delivered_.notify_all();
  held_.clear();
  timers_ = nullptr;
}

// Runs on the strand: delivers everything due, then waits for the next.
void MemoryWire::OnTimer() {
  std::vector<Pending> due;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = Now();
    while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
      Pending pending = std::move(scheduled_.begin()->second);
      scheduled_.erase(scheduled_.begin());
      const udp::endpoint to = pending.to;
      due.push_back(std::move(pending));
      // Datagrams held for this address follow the one that overtook them.
      for (auto it = held_.begin(); it != held_.end();) {
        // If A is held and B follows to the same address, B arrives before A. If B is duplicated,
        // A lands between its copies.
        if (it->to == to) {
          due.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Raised under the same lock that emptied the schedule; otherwise WaitForDelivered could
    // report completion before the receivers had run.
    delivering_ += due.size();
    ArmTimerLocked();
  }
  // Counted off however the receivers return.
  struct Delivered {
    // The batch is counted off as a whole, also when a receiver throws and the rest of it is lost.
    // Receivers may have sent more, so the schedule is checked again before notifying.
    ~Delivered() {
      if (count == 0) return;
      std::lock_guard lock(wire.mutex_);
      wire.delivering_ -= count;
      if (wire.delivering_ == 0 && wire.scheduled_.empty()) wire.delivered_.notify_all();
    }
    MemoryWire& wire;
    std::size_t count;
  } delivered{*this, due.size()};
  for (auto& pending : due) Deliver(std::move(pending));
}

bool MemoryWire::WaitForDelivered(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A running receiver counts as a delivery in progress, so waiting here from inside one can only
  // time out.
  return delivered_.wait_for(lock, timeout, [&] { return delivering_ == 0 && scheduled_.empty(); });
}

void MemoryWire::ArmTimerLocked() {
  if (scheduled_.empty()) {
    armed_for_.reset();
    return;
  }
  const TimePoint next = scheduled_.begin()->first;
  // Most sends under a constant delay end here, as the earliest due time has not changed.
  if (armed_for_ && *armed_for_ == next) return;
  armed_for_ = next;
  if (timers_ != nullptr) {
    const TimePoint now = Now();
    if (next <= now) {
      // Due already: the strand delivers it.
      armed_for_.reset();
      asio::post(strand_, [self = shared_from_this()] { self->OnTimer(); });
      return;
    }
    // A time-out rather than a sleeping coroutine: it leaves nothing behind
    // waiting on the source when the wire goes first.
    armed_registration_ = {};
    armed_timeout_.emplace(timers_->CreateTimeout({}, Clock::FromTicks(next - now)));
    // The weak pointer keeps a pending time-out from holding the wire alive. The callback only
    // posts, so it never waits for mutex_ on the thread that fires it.
    armed_registration_ = armed_timeout_->Token().Register([weak = weak_from_this(), next] {
      auto self = weak.lock();
      if (self == nullptr) return;
      asio::post(self->strand_, [self, next] { self->OnTimerFired(next); });
    });
    // The time-out counts from the source's time when it is made, and a test
    // moving the time from another thread may have passed `next` since `now`
    // was read: it would then be set past what is due. The strand delivers
    // what is due now instead; the time-out firing later finds nothing.
    if (Now() >= next) {
      armed_for_.reset();
      asio::post(strand_, [self = shared_from_this()] { self->OnTimer(); });
    }
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error. A time
  // already past fires at once.
  timer_.expires_after(Clock::FromTicks(next - Now()));
  timer_.async_wait([self = shared_from_this(), next](const std::error_code& error) {
    if (error) return;  // re-armed for another time
    self->OnTimerFired(next);
  });
}

void MemoryWire::OnTimerFired(TimePoint armed_for) {
  {
    std::lock_guard lock(mutex_);
    // A late firing must not clear a newer arming: if the one for 100 runs after the wire was
    // armed for 150, 150 stays.
    if (armed_for_ == armed_for) armed_for_.reset();
  }
  OnTimer();
}

void MemoryWire::Deliver(Pending pending) {
  Receiver receiver;
  {
    std::lock_guard lock(mutex_);
    // Looked up at delivery, not at sending, so a datagram reaches whoever holds the address by
    // then.
    auto it = bindings_.find(pending.to);
    if (it == bindings_.end()) return;
    // Copied so that the call can run unlocked and survive an Unbind in the meantime.
    receiver = it->second.receiver;
  }
  if (receiver) receiver(pending.data, pending.from);
}

}  // namespace morvane::test
