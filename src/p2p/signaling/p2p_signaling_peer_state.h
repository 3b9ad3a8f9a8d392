// One peer the coordinator offered, as the signalling client keeps it
// (P2PSignalingClient::PeerState): what the coordinator said about it, its
// two relay links for the entry's whole life, the direct links the
// traversal code publishes, the attempt gate and the pairing nonces seen
// under the current token.
//
// Locks: `mutex_` guards the offer's fields, the direct links, the attempt
// schedule and the nonces; the activity stamp, the attempt flag, the
// failure count and the relay announcement are atomics of their own. No
// lock is held while a link is disposed. Shared by the client's table and
// the tasks working on the peer; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/ipv4.h"
#include "common/secret_bytes.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/links/p2p_relay_link.h"
#include "p2p/links/quic_datagram_p2p_link.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "p2p/signaling/discovered_peer.h"

namespace morvane::p2p {

class P2PSignalingPeerState {
 public:
  struct Offer {
    std::string PeerId;
    std::optional<IpEndPoint> PublicEndPoint;
    std::optional<IpEndPoint> PrivateEndPoint;
    std::optional<IpEndPoint> TcpPublicEndPoint;
    std::optional<IpEndPoint> TcpPrivateEndPoint;
    ByteSpan Token;
    std::uint32_t VirtualAddress = 0;
  };

  static constexpr std::size_t kHelloNonceMemory = 1024;

  P2PSignalingPeerState(std::uint64_t numeric_peer_id, const Offer& offer, std::shared_ptr<P2PRelayLink> stream_relay,
                        std::shared_ptr<P2PRelayLink> datagram_relay, const Clock& clock);
  ~P2PSignalingPeerState();
  P2PSignalingPeerState(const P2PSignalingPeerState&) = delete;
  P2PSignalingPeerState& operator=(const P2PSignalingPeerState&) = delete;

  std::uint64_t NumericPeerId() const noexcept { return numeric_peer_id_; }
  const std::shared_ptr<P2PRelayLink>& StreamRelay() const noexcept { return stream_relay_; }
  const std::shared_ptr<P2PRelayLink>& DatagramRelay() const noexcept { return datagram_relay_; }

  // True when the pairing token changed. Changed end points or token reset
  // the attempt counters; a changed token also forgets the confirmed end point.
  bool Update(const Offer& offer);
  DiscoveredPeer Snapshot() const;
  // The peer's TCP candidates: its private end point, then its public one
  // and the fanned-out ports (-i, then +i), each asked of `filter` (when
  // given) and without repeats.
  std::vector<IpEndPoint> TcpCandidates(std::int32_t fanout,
                                        const std::function<bool(const IpEndPoint&)>& filter) const;
  Ipv4Address VirtualAddress() const;
  SecretBytes CopyToken() const;
  std::optional<IpEndPoint> PublicEndPoint() const;
  std::optional<IpEndPoint> PrivateEndPoint() const;
  // What the hole puncher needs: ids, end points and a copy of the token.
  P2PPunchCandidate PunchCandidate() const;

  void MarkApplicationTraffic() noexcept;
  bool HasRecentApplicationTraffic(std::chrono::nanoseconds duration) const noexcept;
  bool HasQuicDirect() const;
  bool HasTcpDirect() const;
  bool HasDirect() const;
  void SetConfirmedEndPoint(const IpEndPoint& end_point);
  bool IsExpectedEndpoint(const IpEndPoint& end_point) const;

  // The direct links (their owners hand them over here).
  std::vector<std::shared_ptr<IP2PLink>> SetDirect(std::shared_ptr<QuicP2PLink> stream,
                                                   std::shared_ptr<QuicDatagramP2PLink> datagram);
  std::vector<std::shared_ptr<IP2PLink>> ClearDirect(const IP2PLink& stream);
  std::shared_ptr<TcpP2PLink> SetTcpDirect(std::shared_ptr<TcpP2PLink> link);
  bool ClearTcpDirect(const IP2PLink& link);
  std::vector<std::shared_ptr<IP2PLink>> TakeDirectLinks();

  // The attempt gate. A peer wants an attempt while it has no direct QUIC
  // path, unless it has direct TCP and no UDP path is possible (`udp`).
  bool NeedsDirectAttempt(bool udp) const;
  bool CanAttemptDirect(std::int32_t maximum_rounds, bool udp) const;
  bool TryBeginDirectAttempt(std::int32_t maximum_rounds, bool udp, std::int64_t interval_ms, std::int32_t& attempt);
  std::int32_t EndDirectAttempt(bool success);
  std::int32_t ConsecutiveFailures() const noexcept { return failures_.load(std::memory_order_acquire); }
  std::int32_t AttemptNumber() const;

  // Records the nonce of a pairing hello that validated under the current
  // token: false when it was seen before (a replay). The most recent
  // kHelloNonceMemory nonces are kept; a new token forgets them.
  bool TryRecordHelloNonce(ByteSpan nonce);

  // Announced the relay pair yet? True for the first caller only.
  bool TryMarkRelayLinksPublished() noexcept { return !relays_published_.exchange(true); }

  // Disposes every link (direct ones first, then the relays), going on past
  // a failing one; zeroes the token. Raises nothing.
  asio::awaitable<void> DisposeAsync();

 private:
  const std::uint64_t numeric_peer_id_;
  const std::shared_ptr<P2PRelayLink> stream_relay_;
  const std::shared_ptr<P2PRelayLink> datagram_relay_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  SecretBytes token_;
  std::string peer_id_;
  std::optional<IpEndPoint> public_;
  std::optional<IpEndPoint> private_;
  std::optional<IpEndPoint> tcp_public_;
  std::optional<IpEndPoint> tcp_private_;
  std::optional<IpEndPoint> confirmed_;
  std::uint32_t virtual_address_ = 0;
  std::shared_ptr<QuicP2PLink> quic_stream_;
  std::shared_ptr<QuicDatagramP2PLink> quic_datagram_;
  std::shared_ptr<TcpP2PLink> tcp_;
  std::int64_t next_attempt_ms_ = 0;
  std::int32_t attempt_number_ = 0;
  std::deque<std::array<std::uint8_t, 16>> hello_nonces_;

  std::atomic<std::int64_t> last_traffic_{0};  // clock ticks; 0 = never
  std::atomic<bool> attempt_in_progress_{false};
  std::atomic<std::int32_t> failures_{0};
  std::atomic<bool> relays_published_{false};
};

}  // namespace morvane::p2p
