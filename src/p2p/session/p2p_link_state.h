// One link attached to the session (P2PMultipathSession::LinkState), and the
// score by which a frame picks its link.
//
// Everything that changes is atomic: senders, the link's receive loop and
// the maintenance loop read and update it without a lock. The fast-send
// view, the kind and the reliability are read once at attachment, since
// selection reads them for every frame under the peer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "p2p/links/ip2p_fast_send_link.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/protocol/p2p_transport_kind.h"

namespace morvane::p2p {

struct P2PLinkState {
  // Score terms: lower wins. One failure outweighs every kind preference.
  static constexpr std::int64_t kFailureWeight = 1'000'000;
  static constexpr std::int64_t kRelayPenalty = 50'000;
  static constexpr std::int64_t kTcpPenalty = 10'000;
  static constexpr std::int64_t kStreamForUnreliablePenalty = 100'000;
  static constexpr std::int64_t kDatagramForReliablePenalty = 20'000;
  static constexpr std::int64_t kStreamForInteractivePenalty = 2'000;
  // Consecutive failures after which a link is retired.
  static constexpr std::int32_t kFailuresBeforeRetirement = 3;

  P2PLinkState(std::shared_ptr<IP2PLink> link, std::int64_t now)
      : Link(std::move(link)),
        FastSend(dynamic_cast<IP2PFastSendLink*>(Link.get())),
        Kind(Link->Kind()),
        IsReliable(Link->IsReliable()),
        LastReceive(now),
        LastSend(now) {}
  P2PLinkState(const P2PLinkState&) = delete;
  P2PLinkState& operator=(const P2PLinkState&) = delete;

  // The link's score for a frame; the caller has checked that it can carry it.
  std::int64_t Score(P2PDeliveryMode mode, P2PTrafficClass traffic_class) const noexcept {
    const std::int64_t pending = PendingBytes.load(std::memory_order_relaxed);
    const std::int32_t failures = Failures.load(std::memory_order_relaxed);
    std::int64_t score = (pending > 0 ? pending : 0) + (failures > 0 ? failures : 0) * kFailureWeight;
    if (Kind == P2PTransportKind::QuicRelay || Kind == P2PTransportKind::QuicDatagramRelay) score += kRelayPenalty;
    if (Kind == P2PTransportKind::TcpDirect) score += kTcpPenalty;
    const bool reliable_frame = mode == P2PDeliveryMode::Reliable;
    if (!reliable_frame && IsReliable) score += kStreamForUnreliablePenalty;
    if (reliable_frame && !IsReliable) score += kDatagramForReliablePenalty;
    if (traffic_class == P2PTrafficClass::Interactive && IsReliable) score += kStreamForInteractivePenalty;
    return score;
  }

  const std::shared_ptr<IP2PLink> Link;
  IP2PFastSendLink* const FastSend;  // the link itself when it can send without waiting; not owned
  const P2PTransportKind Kind;
  const bool IsReliable;
  // Bytes of frames being sent on the link now.
  std::atomic<std::int64_t> PendingBytes{0};
  // Arrival time of the last valid frame, and completion time of the last
  // successful send; both start at attachment.
  std::atomic<std::int64_t> LastReceive;
  std::atomic<std::int64_t> LastSend;
  std::atomic<bool> Retired{false};
  std::atomic<bool> KeepAliveInFlight{false};
  // Consecutive send failures.
  std::atomic<std::int32_t> Failures{0};
};

}  // namespace morvane::p2p
