// Settings of the UDP hole puncher: how long one attempt runs, how its
// pauses between bursts grow, and how many ports around the peer's public
// port each burst covers.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/time_span.h"

namespace morvane::p2p {

struct P2PHolePunchOptions {
  static constexpr std::int32_t kMaximumPublicPortFanout = 128;

  // How long one attempt runs, and how long a caller waits for it.
  TimeSpan Timeout = std::chrono::seconds(10);
  // The pause after the first burst; each later pause is 1.5 times the one
  // before, up to MaximumRetryInterval.
  TimeSpan InitialRetryInterval = std::chrono::milliseconds(40);
  TimeSpan MaximumRetryInterval = std::chrono::milliseconds(500);
  // Ports probed above and below the peer's public port.
  std::int32_t PublicPortFanout = 8;

  // ArgumentOutOfRangeError naming the first option out of range: Timeout
  // not positive, InitialRetryInterval below 10 ms, MaximumRetryInterval
  // below InitialRetryInterval, PublicPortFanout outside 0 to 128.
  void Validate() const;

  // The pause that follows `interval`.
  TimeSpan NextRetryInterval(TimeSpan interval) const noexcept;
};

}  // namespace morvane::p2p
