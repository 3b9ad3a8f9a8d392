// A list of subscribers called one after another.
//
//   Event<const PeerId&> disconnected;
//   auto subscription = disconnected.Subscribe([](const PeerId& id) { ... });
//   disconnected.Invoke(peer);
//   disconnected.Unsubscribe(subscription);
//
// Invoke calls every subscriber in the order they subscribed, on the calling
// thread and outside the list's lock, so a subscriber may subscribe or
// unsubscribe. An exception from a subscriber is swallowed and the others
// still run. Invoke works on the list as it was when it started: a subscriber
// removed meanwhile by another thread may still be called once by an Invoke
// already under way. InvokeDirect is the same without the guard: the first
// exception stops it and reaches the caller. Thread-safe; neither allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/cleanup.h"

namespace morvane::runtime {

template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;

  // Names one subscription; the default value names none.
  class Subscription {
   public:
    Subscription() noexcept = default;
    explicit operator bool() const noexcept { return id_ != 0; }

   private:
    friend class Event;
    explicit Subscription(std::uint64_t id) noexcept : id_(id) {}
    std::uint64_t id_ = 0;
  };

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Subscription Subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<Entry>>();
    if (entries_ != nullptr) {
      next->reserve(entries_->size() + 1);
      *next = *entries_;
    }
    const std::uint64_t id = next_id_++;
    next->push_back(Entry{id, std::make_shared<const Handler>(std::move(handler))});
    entries_ = std::move(next);
    return Subscription(id);
  }

  // Returns false when `subscription` is not (or no longer) subscribed.
  bool Unsubscribe(Subscription subscription) {
    std::lock_guard lock(mutex_);
    if (entries_ == nullptr || subscription.id_ == 0) return false;
    auto next = std::make_shared<std::vector<Entry>>();
    next->reserve(entries_->size());
    for (const Entry& entry : *entries_) {
      if (entry.id != subscription.id_) next->push_back(entry);
    }
    if (next->size() == entries_->size()) return false;
    entries_ = std::move(next);
    return true;
  }

  void Invoke(Args... args) const {
    const auto entries = Snapshot();
    if (entries == nullptr) return;
    for (const Entry& entry : *entries) {
      // One failing subscriber must not keep the event from the others.
      RunQuietly([&] { (*entry.handler)(args...); });
    }
  }

  // Calls the subscribers as Invoke does, but unguarded: a subscriber's
  // exception goes to the caller at once, and the subscribers after it are
  // not called.
  void InvokeDirect(Args... args) const {
    const auto entries = Snapshot();
    if (entries == nullptr) return;
    for (const Entry& entry : *entries) (*entry.handler)(args...);
  }

  std::size_t SubscriberCount() const {
    std::lock_guard lock(mutex_);
    return entries_ == nullptr ? 0 : entries_->size();
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const Handler> handler;
  };

  std::shared_ptr<const std::vector<Entry>> Snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<Entry>> entries_;  // replaced, never changed in place
  std::uint64_t next_id_ = 1;
};

}  // namespace morvane::runtime
