// What a traversal event reports. The member names travel as text in
// traversal reports, so they are fixed. There is no member 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane::p2p {

enum class P2PTraversalEventKind : std::uint8_t {
  UdpAttemptStarted = 1,
  UdpAttemptFailed = 2,
  TcpAttemptStarted = 3,
  TcpAttemptFailed = 4,
  QuicDirectSucceeded = 5,
  TcpDirectSucceeded = 6,
  DirectDisconnected = 7,
  RetryScheduled = 8,
  AttemptsExhausted = 9,
};

// The member name; a value outside the enumeration as its decimal number.
std::string_view P2PTraversalEventKindName(P2PTraversalEventKind value) noexcept;

}  // namespace morvane::p2p
