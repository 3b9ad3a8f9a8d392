/*
 * Keeps what is known of one peer: its latest offer, its relay and direct links, and the pacing of
 * direct attempts. Offers enter through the constructor and Update, and the getters hand out
 * copies. An attempt is claimed by TryBeginDirectAttempt and given back by EndDirectAttempt; links
 * it produces go in through SetDirect or SetTcpDirect, which hand displaced links to the caller.
 * One mutex guards the offer, links and nonces, while the failure count, attempt flag and traffic
 * time are atomics. DisposeAsync, not the destructor, releases the links.
 */
#include "p2p/signaling/p2p_signaling_peer_state.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/text.h"
#include "p2p/links/p2p_link_support.h"

namespace morvane::p2p {

std::string PeerIdHex(std::uint64_t peer_id) {
  // Sixteen digits and the terminating zero; 255 gives "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(peer_id));
  return text;
}

P2PSignalingPeerState::P2PSignalingPeerState(std::uint64_t numeric_peer_id, const Offer& offer,
                                             std::shared_ptr<P2PRelayLink> stream_relay,
                                             std::shared_ptr<P2PRelayLink> datagram_relay, const Clock& clock)
    : numeric_peer_id_(numeric_peer_id),
      stream_relay_(std::move(stream_relay)),
      datagram_relay_(std::move(datagram_relay)),
      clock_(clock),
      token_(offer.Token),
      peer_id_(offer.PeerId),
      public_(offer.PublicEndPoint),
      private_(offer.PrivateEndPoint),
      tcp_public_(offer.TcpPublicEndPoint),
      tcp_private_(offer.TcpPrivateEndPoint),
      virtual_address_(offer.VirtualAddress) {}

P2PSignalingPeerState::~P2PSignalingPeerState() = default;

// True only for a new token. Changed end points alone also restart the attempt pacing, yet return
// false and keep the confirmed end point and the nonces.
bool P2PSignalingPeerState::Update(const Offer& offer) {
  std::lock_guard lock(mutex_);
  // Both comparisons must come before the assignments below, which overwrite the old values.
  const bool token_changed = !ConstantTimeEquals(token_.span(), offer.Token);
  const bool end_points_changed = public_ != offer.PublicEndPoint || private_ != offer.PrivateEndPoint ||
                                  tcp_public_ != offer.TcpPublicEndPoint || tcp_private_ != offer.TcpPrivateEndPoint;
  peer_id_ = offer.PeerId;
  public_ = offer.PublicEndPoint;
  private_ = offer.PrivateEndPoint;
  tcp_public_ = offer.TcpPublicEndPoint;
  tcp_private_ = offer.TcpPrivateEndPoint;
  virtual_address_ = offer.VirtualAddress;
  if (token_changed) {
    token_ = SecretBytes(offer.Token);  // the old one is zeroed as it goes
    confirmed_.reset();
    hello_nonces_.clear();  // nonces count per token
  }
  if (token_changed || end_points_changed) {
    // Zero lies in the past for the pacing check, so the next attempt need not wait out the
    // previous interval.
    next_attempt_ms_ = 0;
    attempt_number_ = 0;
    failures_.store(0, std::memory_order_release);
  }
  return token_changed;
}

DiscoveredPeer P2PSignalingPeerState::Snapshot() const {
  std::lock_guard lock(mutex_);
  DiscoveredPeer peer;
  peer.PeerId = peer_id_;
  peer.NumericPeerId = numeric_peer_id_;
  peer.PublicEndPoint = public_;
  peer.PrivateEndPoint = private_;
  peer.TcpPublicEndPoint = tcp_public_;
  peer.TcpPrivateEndPoint = tcp_private_;
  // Borrowed from the shared_ptr members; it stays valid because the lock is held until the
  // return.
  const IP2PLink* chosen = nullptr;
  // QUIC wins when both paths are up, and its stream link alone decides; the datagram link is not
  // consulted.
  if (quic_stream_ != nullptr && quic_stream_->IsConnected()) {
    peer.DirectTransport = P2PTransportKind::Quic;
    chosen = quic_stream_.get();
  } else if (tcp_ != nullptr && tcp_->IsConnected()) {
    peer.DirectTransport = P2PTransportKind::TcpDirect;
    chosen = tcp_.get();
  }
  peer.DirectConnected = peer.DirectTransport != P2PTransportKind::Unknown;
  peer.VirtualAddress = Ipv4Address(virtual_address_);
  if (chosen != nullptr) {
    peer.DirectLocalEndPoint = chosen->LocalEndPoint();
    peer.DirectRemoteEndPoint = chosen->RemoteEndPoint();
  }
  return peer;
}

// Private end point first, then the public one, then its neighbouring ports outwards, in case the
// peer's mapping moved. Public port 40000 with a fanout of 2 gives 40000, 39999, 40001, 39998,
// 40002. Duplicates are dropped, and the filter runs with the lock held.
std::vector<IpEndPoint> P2PSignalingPeerState::TcpCandidates(
    std::int32_t fanout, const std::function<bool(const IpEndPoint&)>& filter) const {
  std::lock_guard lock(mutex_);
  std::vector<IpEndPoint> out;
  const auto add = [&](const IpEndPoint& candidate) {
    if (std::find(out.begin(), out.end(), candidate) != out.end()) return;
    if (filter && !filter(candidate)) return;
    out.push_back(candidate);
  };
  if (tcp_private_) add(*tcp_private_);
  if (tcp_public_) {
    add(*tcp_public_);
    const int port = tcp_public_->port();
    for (int i = 1; i <= fanout; ++i) {
      if (port - i > 0) add(IpEndPoint(tcp_public_->address(), static_cast<unsigned short>(port - i)));
      // Near the ends of the range only one side is added: for 65535, the upper neighbour is
      // skipped and 65534 stays.
      if (port + i <= 65535) add(IpEndPoint(tcp_public_->address(), static_cast<unsigned short>(port + i)));
    }
  }
  return out;
}

Ipv4Address P2PSignalingPeerState::VirtualAddress() const {
  std::lock_guard lock(mutex_);
  return Ipv4Address(virtual_address_);
}

// A clone, so the caller's token outlives its replacement in Update and the clearing in
// DisposeAsync.
SecretBytes P2PSignalingPeerState::CopyToken() const {
  std::lock_guard lock(mutex_);
  return token_.Clone();
}

std::optional<IpEndPoint> P2PSignalingPeerState::PublicEndPoint() const {
  std::lock_guard lock(mutex_);
  return public_;
}

std::optional<IpEndPoint> P2PSignalingPeerState::PrivateEndPoint() const {
  std::lock_guard lock(mutex_);
  return private_;
}

P2PPunchCandidate P2PSignalingPeerState::PunchCandidate() const {
  std::lock_guard lock(mutex_);
  P2PPunchCandidate candidate;
  candidate.PeerId = numeric_peer_id_;
  // Without a public end point the candidate's field keeps its default.
  if (public_) candidate.PublicEndPoint = *public_;
  candidate.PrivateEndPoint = private_;
  candidate.Token = P2PToken(token_.span());
  return candidate;
}

void P2PSignalingPeerState::MarkApplicationTraffic() noexcept {
  last_traffic_.store(clock_.GetTimestamp(), std::memory_order_release);
}

bool P2PSignalingPeerState::HasRecentApplicationTraffic(std::chrono::nanoseconds duration) const noexcept {
  const std::int64_t last = last_traffic_.load(std::memory_order_acquire);
  // Zero stands for no traffic yet.
  if (last == 0) return false;
  return clock_.GetTimestamp() - last < Clock::ToTicks(duration);
}

bool P2PSignalingPeerState::HasQuicDirect() const {
  std::lock_guard lock(mutex_);
  return quic_stream_ != nullptr && quic_stream_->IsConnected();
}

bool P2PSignalingPeerState::HasTcpDirect() const {
  std::lock_guard lock(mutex_);
  return tcp_ != nullptr && tcp_->IsConnected();
}

bool P2PSignalingPeerState::HasDirect() const { return HasQuicDirect() || HasTcpDirect(); }

void P2PSignalingPeerState::SetConfirmedEndPoint(const IpEndPoint& end_point) {
  std::lock_guard lock(mutex_);
  confirmed_ = end_point;
}

bool P2PSignalingPeerState::IsExpectedEndpoint(const IpEndPoint& end_point) const {
  std::lock_guard lock(mutex_);
  return confirmed_.has_value() && *confirmed_ == end_point;
}

// Fires at the next SetDirect. A waiter should take the token before checking HasQuicDirect; the
// other way round, a link set in between would go unnoticed.
runtime::CancellationToken P2PSignalingPeerState::QuicDirectArrival() const {
  std::lock_guard lock(mutex_);
  return quic_arrival_.Token();
}

std::vector<std::shared_ptr<IP2PLink>> P2PSignalingPeerState::SetDirect(std::shared_ptr<QuicP2PLink> stream,
                                                                        std::shared_ptr<QuicDatagramP2PLink> datagram) {
  std::vector<std::shared_ptr<IP2PLink>> previous;
  runtime::CancellationSource arrived;
  {
    std::lock_guard lock(mutex_);
    if (quic_stream_) previous.push_back(std::move(quic_stream_));
    if (quic_datagram_) previous.push_back(std::move(quic_datagram_));
    quic_stream_ = std::move(stream);
    quic_datagram_ = std::move(datagram);
    failures_.store(0, std::memory_order_release);
    // A fresh source takes the member's place, so tokens handed out from now on wait for the next
    // link pair, while earlier ones fire below.
    std::swap(arrived, quic_arrival_);
  }
  arrived.Cancel();  // outside the lock: the waiter's wake-up runs here
  return previous;
}

std::vector<std::shared_ptr<IP2PLink>> P2PSignalingPeerState::ClearDirect(const IP2PLink& stream) {
  std::vector<std::shared_ptr<IP2PLink>> cleared;
  std::lock_guard lock(mutex_);
  // Compared by identity: a late call for a stream already replaced by SetDirect leaves the newer
  // pair alone.
  if (quic_stream_.get() != &stream) return cleared;
  if (quic_datagram_) cleared.push_back(std::move(quic_datagram_));
  cleared.push_back(std::move(quic_stream_));
  quic_datagram_.reset();
  quic_stream_.reset();
  return cleared;
}

std::shared_ptr<TcpP2PLink> P2PSignalingPeerState::SetTcpDirect(std::shared_ptr<TcpP2PLink> link) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<TcpP2PLink> previous = std::move(tcp_);
  tcp_ = std::move(link);
  failures_.store(0, std::memory_order_release);
  return previous;
}

bool P2PSignalingPeerState::ClearTcpDirect(const IP2PLink& link) {
  std::lock_guard lock(mutex_);
  if (tcp_.get() != &link) return false;
  tcp_.reset();
  return true;
}

std::vector<std::shared_ptr<IP2PLink>> P2PSignalingPeerState::TakeDirectLinks() {
  std::lock_guard lock(mutex_);
  return TakeDirectLinksLocked();
}

// The caller holds mutex_. The members are left empty, so each link is handed out once.
std::vector<std::shared_ptr<IP2PLink>> P2PSignalingPeerState::TakeDirectLinksLocked() {
  std::vector<std::shared_ptr<IP2PLink>> taken;
  if (tcp_) taken.push_back(std::move(tcp_));
  if (quic_datagram_) taken.push_back(std::move(quic_datagram_));
  if (quic_stream_) taken.push_back(std::move(quic_stream_));
  tcp_.reset();
  quic_datagram_.reset();
  quic_stream_.reset();
  return taken;
}

// With `udp`, a TCP link alone does not satisfy the peer and attempts go on; without it, either
// path is enough.
bool P2PSignalingPeerState::NeedsDirectAttempt(bool udp) const { return !HasQuicDirect() && (udp || !HasTcpDirect()); }

bool P2PSignalingPeerState::CanAttemptDirect(std::int32_t maximum_rounds, bool udp) const {
  // With a maximum of 3, failure counts 0 to 2 pass and 3 stops attempts until something resets
  // the count: a new link, a changed offer or a successful attempt.
  return NeedsDirectAttempt(udp) && failures_.load(std::memory_order_acquire) < maximum_rounds;
}

// On true the caller owns the attempt flag and must call EndDirectAttempt, or no further attempt
// can start. With 2 failures, a clock of 10000 and an interval of 5000, `attempt` becomes 3 and
// the next start is allowed from 15000.
bool P2PSignalingPeerState::TryBeginDirectAttempt(std::int32_t maximum_rounds, bool udp, std::int64_t interval_ms,
                                                  std::int32_t& attempt) {
  attempt = 0;
  if (!CanAttemptDirect(maximum_rounds, udp)) return false;
  bool expected = false;
  if (!attempt_in_progress_.compare_exchange_strong(expected, true)) return false;
  const std::int64_t now = clock_.TickCount64();
  // Checked again because a link or a failure may have arrived between the first check and the
  // claim. It runs before the lock is taken, as it takes the lock itself.
  if (CanAttemptDirect(maximum_rounds, udp)) {
    std::lock_guard lock(mutex_);
    if (now >= next_attempt_ms_) {
      const std::int64_t step = std::max<std::int64_t>(interval_ms, 1);
      next_attempt_ms_ =
          now > std::numeric_limits<std::int64_t>::max() - step ? std::numeric_limits<std::int64_t>::max() : now + step;
      attempt = failures_.load(std::memory_order_acquire) + 1;
      attempt_number_ = attempt;
      return true;
    }
  }
  // Refused after the claim, so the flag goes back without counting a failure.
  attempt_in_progress_.store(false, std::memory_order_release);
  return false;
}

// Only for the holder of the flag, which is cleared unconditionally. Returns the failures in a
// row, 0 after success.
std::int32_t P2PSignalingPeerState::EndDirectAttempt(bool success) {
  std::int32_t failures = 0;
  if (success) {
    failures_.store(0, std::memory_order_release);
  } else {
    failures = failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // Released after the count is updated, so the next claimant sees the new value.
  attempt_in_progress_.store(false, std::memory_order_release);
  return failures;
}

std::int32_t P2PSignalingPeerState::AttemptNumber() const {
  std::lock_guard lock(mutex_);
  return attempt_number_;
}

// Direct links and token are taken under the lock, but the links are released after it, since that
// awaits. The relay members keep their pointers.
asio::awaitable<void> P2PSignalingPeerState::DisposeAsync() {
  std::vector<std::shared_ptr<IP2PLink>> links;
  {
    std::lock_guard lock(mutex_);
    links = TakeDirectLinksLocked();
    token_.Clear();
  }
  links.push_back(stream_relay_);
  links.push_back(datagram_relay_);
  // Each link is released even when one before it fails.
  co_await detail::DisposeLinksQuietlyAsync(std::move(links));
}

// False for a nonce that is not 16 bytes or is still remembered. Only the latest kHelloNonceMemory
// are kept, the oldest making room, and a new token empties the list.
bool P2PSignalingPeerState::TryRecordHelloNonce(ByteSpan nonce) {
  std::array<std::uint8_t, 16> value{};
  if (nonce.size() != value.size()) return false;
  std::copy(nonce.begin(), nonce.end(), value.begin());
  // Lookup and insertion share one lock, so of two simultaneous calls with the same nonce only one
  // succeeds.
  std::lock_guard lock(mutex_);
  if (std::find(hello_nonces_.begin(), hello_nonces_.end(), value) != hello_nonces_.end()) return false;
  if (hello_nonces_.size() == kHelloNonceMemory) hello_nonces_.pop_front();
  hello_nonces_.push_back(value);
  return true;
}

}  // namespace morvane::p2p
