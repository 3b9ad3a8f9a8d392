/*
 * Puts a script in front of an in-memory link end, deciding what becomes of a frame before the
 * inner link sees it. SendAsync and DoTrySend both count and record the frame, check for disposal,
 * take one action from NextAction and then act on it. DoTryQueue leaves the script out and stores
 * frames that DoFlush later hands to the inner link. The script, the held frame and the queued
 * batch share one mutex, which is released before the inner link or a test's callback is called.
 */
#include "testing/p2p/scripted_p2p_link.h"

#include "common/errors.h"
#include "runtime/cleanup.h"

namespace morvane::p2p::testing {
namespace {

// Kept as a separate class so that an end made without FastSend does not implement
// IP2PFastSendLink at all, rather than implementing it and refusing.
class ScriptedFastP2PLink final : public ScriptedP2PLink, public IP2PFastSendLink {
 public:
  ScriptedFastP2PLink(Options options, std::shared_ptr<MemoryP2PLink> inner)
      : ScriptedP2PLink(std::move(options), std::move(inner)) {}

  bool TrySend(ByteSpan frame, P2PTrafficClass traffic_class) override { return DoTrySend(frame, traffic_class); }
  // Without batches the frame follows the script and counts as a fast call, not as a queue call.
  bool TryQueue(ByteSpan frame, P2PTrafficClass traffic_class) override {
    return batches_ ? DoTryQueue(frame, traffic_class) : DoTrySend(frame, traffic_class);
  }
  // Without batches nothing is ever queued, so the call returns uncounted and an action set by
  // RunOnNextFlush stays pending.
  void Flush() noexcept override {
    if (!batches_) return;
    runtime::RunQuietly([&] { DoFlush(); });
  }

 private:
  // The base class is constructed first, so its options are already in place when this reads them.
  const bool batches_ = Batches();
};

constexpr char kObjectName[] = "ScriptedP2PLink";

}  // namespace

std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> ScriptedP2PLink::CreatePair(
    Options a, std::optional<Options> b) {
  if (!b) {
    // The copied options describe the same end, so the endpoints are swapped to make each end's
    // remote the other's local.
    b = a;
    std::swap(b->Link.LocalEndPoint, b->Link.RemoteEndPoint);
  }
  auto [inner_a, inner_b] = MemoryP2PLink::CreatePair(a.Link, b->Link);
  const auto make = [](Options options, std::shared_ptr<MemoryP2PLink> inner) -> std::shared_ptr<ScriptedP2PLink> {
    if (options.FastSend) return std::make_shared<ScriptedFastP2PLink>(std::move(options), std::move(inner));
    // The constructor is protected and make_shared could not reach it; a lambda inside this member
    // function can.
    return std::shared_ptr<ScriptedP2PLink>(new ScriptedP2PLink(std::move(options), std::move(inner)));
  };
  return {make(std::move(a), std::move(inner_a)), make(std::move(*b), std::move(inner_b))};
}

ScriptedP2PLink::ScriptedP2PLink(Options options, std::shared_ptr<MemoryP2PLink> inner)
    : options_(std::move(options)), inner_(std::move(inner)) {}

bool ScriptedP2PLink::IsConnected() const noexcept {
  return connected_.load(std::memory_order_acquire) && inner_->IsConnected();
}

void ScriptedP2PLink::SetAction(LinkSendAction action) {
  std::lock_guard lock(mutex_);
  standing_ = action;
}

void ScriptedP2PLink::QueueActions(std::initializer_list<LinkSendAction> actions) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), actions.begin(), actions.end());
}

// Seeding restarts the generator, so the same seed and the same order of sends give the same
// faults.
void ScriptedP2PLink::SetRandomFaults(std::uint64_t seed, double drop, double duplicate, double hold) {
  std::lock_guard lock(mutex_);
  random_.seed(seed);
  drop_ = drop;
  duplicate_ = duplicate;
  hold_ = hold;
}

std::vector<Bytes> ScriptedP2PLink::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Takes one action per call, so callers ask only after their own checks have let the frame
// through.
LinkSendAction ScriptedP2PLink::NextAction() {
  std::lock_guard lock(mutex_);
  if (!queued_.empty()) {
    const LinkSendAction action = queued_.front();
    queued_.pop_front();
    return action;
  }
  // A standing action other than Deliver rules out random faults. Sends decided here or by the
  // queue draw no number, so they do not shift the random sequence.
  if (standing_ != LinkSendAction::Deliver || drop_ + duplicate_ + hold_ <= 0) return standing_;
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  // The chances are stacked as bands of one draw. With drop 0.1, duplicate 0.05 and hold 0.05, a
  // draw of 0.12 duplicates, 0.17 holds and 0.5 delivers.
  if (draw < drop_) return LinkSendAction::Drop;
  if (draw < drop_ + duplicate_) return LinkSendAction::Duplicate;
  if (draw < drop_ + duplicate_ + hold_) return LinkSendAction::Hold;
  return LinkSendAction::Deliver;
}

void ScriptedP2PLink::Record(ByteSpan frame) {
  if (!options_.RecordFrames) return;
  std::lock_guard lock(mutex_);
  frames_.emplace_back(frame.begin(), frame.end());
}

std::optional<std::pair<Bytes, P2PTrafficClass>> ScriptedP2PLink::TakeHeld() {
  std::lock_guard lock(mutex_);
  // Taking and clearing under one lock keeps two concurrent sends from both delivering the held
  // frame.
  return std::exchange(held_, std::nullopt);
}

asio::awaitable<void> ScriptedP2PLink::DeliverAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                                    runtime::CancellationToken cancel, bool twice) {
  co_await inner_->SendAsync(frame, traffic_class, cancel);
  if (twice) co_await inner_->SendAsync(frame, traffic_class, cancel);
  // Sent last so that it arrives out of order: with frame 1 held, sending frame 2 delivers 2, then
  // 1. If an earlier send throws, the held frame stays for a later one.
  if (auto held = TakeHeld()) co_await inner_->SendAsync(held->first, held->second, cancel);
}

asio::awaitable<void> ScriptedP2PLink::SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                                 runtime::CancellationToken cancel) {
  send_calls_.fetch_add(1, std::memory_order_acq_rel);
  Record(frame);
  if (disposed_.IsCompleted()) throw ObjectDisposedError(kObjectName);
  switch (NextAction()) {
    case LinkSendAction::Fail:
      throw IoError("The scripted link failed the send.");
    case LinkSendAction::Block:
      co_await disposed_.WaitAsync(cancel);
      throw ObjectDisposedError(kObjectName);
    case LinkSendAction::Delay:
      co_await options_.Timers->DelayAsync(options_.Delay, cancel);
      co_await DeliverAsync(frame, traffic_class, cancel, false);
      break;
    case LinkSendAction::Drop:
      break;
    case LinkSendAction::Duplicate:
      co_await DeliverAsync(frame, traffic_class, cancel, true);
      break;
    case LinkSendAction::Hold: {
      bool kept = false;
      {
        // The inner scope ends the lock before DeliverAsync, whose TakeHeld locks the same mutex,
        // and before a suspension that could resume on another thread. Only one frame fits, so a
        // second Hold delivers its own frame and then the held one.
        std::lock_guard lock(mutex_);
        if (!held_) {
          held_.emplace(Bytes(frame.begin(), frame.end()), traffic_class);
          kept = true;
        }
      }
      if (!kept) co_await DeliverAsync(frame, traffic_class, cancel, false);
      break;
    }
    case LinkSendAction::Deliver:
      co_await DeliverAsync(frame, traffic_class, cancel, false);
      break;
  }
  // Reached by dropped and held frames too; the paths that throw skip it.
  completed_sends_.fetch_add(1, std::memory_order_acq_rel);
}

bool ScriptedP2PLink::DoTrySend(ByteSpan frame, P2PTrafficClass traffic_class) {
  fast_calls_.fetch_add(1, std::memory_order_acq_rel);
  Record(frame);
  // Checked before NextAction, so a refusal here uses up no scripted action.
  if (disposed_.IsCompleted() || !fast_accepts_.load(std::memory_order_acquire)) return false;
  bool accepted = true;
  switch (NextAction()) {
    case LinkSendAction::Fail:
    case LinkSendAction::Block:
    case LinkSendAction::Delay:
      // A fast path cannot wait or fail: it refuses, and the ordinary send decides.
      return false;
    case LinkSendAction::Drop:
      break;
    case LinkSendAction::Duplicate:
      accepted = inner_->TrySend(frame, traffic_class);
      // Only the first copy decides whether the frame was accepted.
      if (accepted) inner_->TrySend(frame, traffic_class);
      break;
    case LinkSendAction::Hold: {
      bool kept = false;
      {
        std::lock_guard lock(mutex_);
        if (!held_) {
          held_.emplace(Bytes(frame.begin(), frame.end()), traffic_class);
          kept = true;
        }
      }
      // Returns early because the TakeHeld below would otherwise send the frame that was just
      // held.
      if (kept) {
        completed_sends_.fetch_add(1, std::memory_order_acq_rel);
        return true;
      }
      accepted = inner_->TrySend(frame, traffic_class);
      break;
    }
    case LinkSendAction::Deliver:
      accepted = inner_->TrySend(frame, traffic_class);
      break;
  }
  if (!accepted) return false;
  if (auto held = TakeHeld()) inner_->TrySend(held->first, held->second);
  completed_sends_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ScriptedP2PLink::DoTryQueue(ByteSpan frame, P2PTrafficClass traffic_class) {
  queue_calls_.fetch_add(1, std::memory_order_acq_rel);
  Record(frame);
  if (disposed_.IsCompleted() || !fast_accepts_.load(std::memory_order_acquire)) return false;
  // The size check and the append share one lock, so concurrent callers cannot exceed the limit.
  // With a limit of 2, a third frame is refused until a flush empties the batch.
  std::lock_guard lock(mutex_);
  if (options_.QueueLimit != 0 && queued_frames_.size() >= options_.QueueLimit) return false;
  queued_frames_.emplace_back(Bytes(frame.begin(), frame.end()), traffic_class);
  return true;
}

void ScriptedP2PLink::DoFlush() {
  flush_calls_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::pair<Bytes, P2PTrafficClass>> frames;
  {
    std::lock_guard lock(mutex_);
    // Frames queued while this batch is being sent go into the emptied vector and wait for the
    // next flush.
    frames.swap(queued_frames_);
  }
  for (const auto& [frame, traffic_class] : frames) {
    if (inner_->TrySend(frame, traffic_class)) completed_sends_.fetch_add(1, std::memory_order_acq_rel);
  }
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that it runs once, and called without the lock so that it may queue frames or
    // set another action.
    action.swap(on_next_flush_);
  }
  if (action) action();
}

void ScriptedP2PLink::RunOnNextFlush(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  on_next_flush_ = std::move(action);
}

asio::awaitable<P2PReceiveResult> ScriptedP2PLink::ReceiveAsync(runtime::CancellationToken cancel) {
  return inner_->ReceiveAsync(std::move(cancel));
}

asio::awaitable<void> ScriptedP2PLink::DisposeAsync() {
  disposals_.fetch_add(1, std::memory_order_acq_rel);
  // Completed before the inner link closes, so blocked sends wake and new ones are refused first.
  disposed_.TrySetResult();
  TakeHeld();
  co_await inner_->DisposeAsync();
}

}  // namespace morvane::p2p::testing
