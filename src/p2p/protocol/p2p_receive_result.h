// One frame received by a link: the owner of its bytes, the number of valid
// bytes and the high-resolution timestamp taken when it arrived (the session
// records it as the link's last receive time).
//
// The owner leaves the result exactly once, by DetachOwner (ownership moves
// to the caller: the session keeps the buffer for a P2PMessage this way) or
// by Dispose (or destruction), whichever comes first, even when threads race.
// Moving must not race with another use of either object.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/bytes.h"
#include "p2p/protocol/p2p_memory_owner.h"

namespace morvane::p2p {

class P2PReceiveResult {
 public:
  // An empty result, as after disposal.
  P2PReceiveResult() noexcept = default;
  // ArgumentError naming "owner" when `owner` holds nothing;
  // ArgumentOutOfRangeError naming "length" when `length` is negative or
  // more than the owner's bytes.
  P2PReceiveResult(P2PMemoryOwner owner, std::int32_t length, std::int64_t timestamp);
  ~P2PReceiveResult() { Dispose(); }

  P2PReceiveResult(P2PReceiveResult&& other) noexcept;
  P2PReceiveResult& operator=(P2PReceiveResult&& other) noexcept;
  P2PReceiveResult(const P2PReceiveResult&) = delete;
  P2PReceiveResult& operator=(const P2PReceiveResult&) = delete;

  std::int64_t Timestamp() const noexcept { return timestamp_; }
  std::int32_t Length() const noexcept { return length_; }

  // The first Length bytes of the owner's memory. ObjectDisposedError naming
  // "P2PReceiveResult" once the owner is gone.
  MutableByteSpan Memory() const;
  // Takes the owner out and hands it to the caller. ObjectDisposedError when
  // it was already taken.
  P2PMemoryOwner DetachOwner();
  // Disposes the owner unless it was already taken.
  void Dispose() noexcept;

 private:
  P2PMemoryOwner owner_;
  std::atomic<bool> owned_{false};
  std::int32_t length_ = 0;
  std::int64_t timestamp_ = 0;
};

}  // namespace morvane::p2p
