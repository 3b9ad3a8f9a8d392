/*
 * Pairs a frame's byte owner with its valid length and arrival time. Whoever exchanges owned_ from
 * true to false gets the owner: Dispose releases it, DetachOwner returns it, and a move carries it
 * to the new result. Length and timestamp are plain values that remain readable afterwards.
 */
#include "p2p/protocol/p2p_receive_result.h"

#include <utility>

#include "common/errors.h"

namespace morvane::p2p {

P2PReceiveResult::P2PReceiveResult(P2PMemoryOwner owner, std::int32_t length, std::int64_t timestamp)
    : length_(length), timestamp_(timestamp) {
  if (!owner.HasMemory()) throw ArgumentError("Value cannot be null.", "owner");
  // The cast folds two checks into one: a length of -1 becomes 4294967295, which exceeds the size
  // of an ordinary frame buffer just as a too large length does.
  if (static_cast<std::uint32_t>(length) > owner.Memory().size()) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "length");
  }
  owner_ = std::move(owner);
  owned_.store(true, std::memory_order_release);
}

P2PReceiveResult::P2PReceiveResult(P2PReceiveResult&& other) noexcept
    : length_(other.length_), timestamp_(other.timestamp_) {
  // If the source has already given up its owner, this result gets the length and timestamp but
  // stays unowned, so Memory throws.
  if (other.owned_.exchange(false, std::memory_order_acq_rel)) {
    owner_ = std::move(other.owner_);
    owned_.store(true, std::memory_order_release);
  }
}

P2PReceiveResult& P2PReceiveResult::operator=(P2PReceiveResult&& other) noexcept {
  if (this != &other) {
    Dispose();
    length_ = other.length_;
    timestamp_ = other.timestamp_;
    if (other.owned_.exchange(false, std::memory_order_acq_rel)) {
      owner_ = std::move(other.owner_);
      owned_.store(true, std::memory_order_release);
    }
  }
  return *this;
}

MutableByteSpan P2PReceiveResult::Memory() const {
  if (!owned_.load(std::memory_order_acquire)) throw ObjectDisposedError("P2PReceiveResult");
  return owner_.Memory().first(static_cast<std::size_t>(length_));
}

P2PMemoryOwner P2PReceiveResult::DetachOwner() {
  // The claim comes before the move, so a later Dispose or destructor finds false and leaves the
  // caller's buffer alone.
  if (!owned_.exchange(false, std::memory_order_acq_rel)) throw ObjectDisposedError("P2PReceiveResult");
  return std::move(owner_);
}

void P2PReceiveResult::Dispose() noexcept {
  if (owned_.exchange(false, std::memory_order_acq_rel)) owner_.Dispose();
}

}  // namespace morvane::p2p
