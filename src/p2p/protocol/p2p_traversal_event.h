// One step of direct-path traversal towards a peer, raised by the signalling
// client and read by the worker and the management agent. A plain value with
// member-wise equality, a hash and a readable text form:
//
//   P2PTraversalEvent { Kind = RetryScheduled, PeerId = node-1, NumericPeerId = 42,
//     Transport = Quic, AttemptNumber = 2, RemoteEndPoint = 1.2.3.4:5, RetryDelay = 00:00:05,
//     Detail = timed out }
//
// (one line). Absent members print as the empty text. PeerId and Detail may
// hold text that came from the network, so their control characters are
// escaped in the text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/time_span.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_transport_kind.h"
#include "p2p/protocol/p2p_traversal_event_kind.h"

namespace morvane::p2p {

struct P2PTraversalEvent {
  P2PTraversalEventKind Kind = P2PTraversalEventKind::UdpAttemptStarted;
  std::string PeerId;
  std::uint64_t NumericPeerId = 0;
  P2PTransportKind Transport = P2PTransportKind::Unknown;
  std::int32_t AttemptNumber = 0;
  std::optional<IpEndPoint> RemoteEndPoint;
  std::optional<TimeSpan> RetryDelay;
  std::optional<std::string> Detail;

  std::string ToString() const;
  std::size_t Hash() const noexcept;

  friend bool operator==(const P2PTraversalEvent&, const P2PTraversalEvent&) = default;
};

}  // namespace morvane::p2p

template <>
struct std::hash<morvane::p2p::P2PTraversalEvent> {
  std::size_t operator()(const morvane::p2p::P2PTraversalEvent& value) const noexcept { return value.Hash(); }
};
