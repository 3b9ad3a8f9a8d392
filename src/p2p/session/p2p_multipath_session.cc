/*
 * Sends frames to remote peers over whichever attached link scores best, and gathers what the
 * links receive into one inbound queue. Each link has a receive loop that decodes, acknowledges
 * and delivers; one maintenance loop retransmits, sends keep-alives and retires idle links. A
 * reliable frame holds an in-flight slot until its pending entry is removed, and whoever removes
 * the entry releases the slot. Where two locks nest, the peer's mutex is taken before
 * peers_mutex_. The loops own the session, so it lives on until DisposeAsync cancels them.
 */
#include "p2p/session/p2p_multipath_session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "p2p/protocol/p2p_decoded_frame.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "runtime/cleanup.h"

namespace morvane::p2p {
namespace {

// The texts say, in order: the target peer has no attached path; no healthy P2P path can carry the
// frame; the link limit for one peer is reached; the send sequence is a duplicate.
constexpr char kNoAttachedPath[] = "目标对端没有已附加路径。";
constexpr char kNoHealthyPath[] = "没有能够承载该数据帧的健康 P2P 路径。";
constexpr char kTooManyLinks[] = "已经达到单个对端的链路数量上限。";
constexpr char kDuplicateSequence[] = "发送序号重复。";
constexpr char kObjectName[] = "P2PMultipathSession";
// Retransmission delays stop doubling after this many retries.
constexpr std::int32_t kMaximumBackoffExponent = 8;
constexpr std::chrono::milliseconds kMinimumMaintenancePeriod{20};

// Keeps the session alive for as long as `task` runs.
asio::awaitable<void> Owned(std::shared_ptr<P2PMultipathSession> self, asio::awaitable<void> task) {
  (void)self;
  // The parameter self lives in this coroutine's frame, so the reference is dropped only after the
  // awaited task has ended.
  co_await std::move(task);
}

// Kinds listed here survive ResetPeerGeneration; links of other kinds are dropped by it.
bool IsRelay(P2PTransportKind kind) noexcept {
  return kind == P2PTransportKind::QuicRelay || kind == P2PTransportKind::QuicDatagramRelay;
}

// Adds a frame's length to a link's bytes in flight for as long as it lives.
class PendingBytesScope {
 public:
  PendingBytesScope(P2PLinkState& link, std::int64_t bytes) noexcept : link_(link), bytes_(bytes) {
    // Relaxed order is enough, since Score uses the figure only as a weight and no other data is
    // published through it.
    link_.PendingBytes.fetch_add(bytes_, std::memory_order_relaxed);
  }
  ~PendingBytesScope() { link_.PendingBytes.fetch_sub(bytes_, std::memory_order_relaxed); }
  // A copy would subtract the same bytes a second time when it goes.
  PendingBytesScope(const PendingBytesScope&) = delete;
  PendingBytesScope& operator=(const PendingBytesScope&) = delete;

 private:
  P2PLinkState& link_;
  const std::int64_t bytes_;
};

// Runs an action at most once; a second caller returns only once the first
// has finished it, so whoever returns sees its effect.
class ChargeOnce {
 public:
  template <typename F>
  void Run(F action) {
    // Held while the action runs, which is what makes a second caller wait. The action must
    // therefore not call Run on the same object, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (done_) return;
    // Set before the action, so one that throws is not run again by the next caller.
    done_ = true;
    action();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

[[noreturn]] void ThrowNoHealthyPath(const std::exception_ptr& last_failure) {
  if (last_failure == nullptr) throw IoError(kNoHealthyPath);
  try {
    // Rethrown only to make it the exception being handled: throw_with_nested attaches that one as
    // the cause, and a caller can reach it with std::rethrow_if_nested.
    std::rethrow_exception(last_failure);
  } catch (...) {
    std::throw_with_nested(IoError(kNoHealthyPath));
  }
}

}  // namespace

std::shared_ptr<P2PMultipathSession> P2PMultipathSession::Create(std::shared_ptr<const P2PConnectionOptions> options,
                                                                 runtime::TimerSource& timers,
                                                                 asio::any_io_executor executor) {
  if (options == nullptr) throw ArgumentError("Value cannot be null.", "options");
  // Comes before construction because the constructor already sizes the queue and hashes the
  // identifiers from these options.
  options->Validate();
  std::shared_ptr<P2PMultipathSession> session(new P2PMultipathSession(std::move(options), timers, executor));
  // Started here and not in the constructor, because the loop needs an owning shared_ptr and none
  // exists until construction has finished.
  session->maintenance_.Spawn(Owned(session, session->MaintenanceLoopAsync()));
  return session;
}

// Members are initialised in declaration order, so options_ and cancellation_ have to be declared
// ahead of those built from them, such as inbound_, token_ and the two hashes.
P2PMultipathSession::P2PMultipathSession(std::shared_ptr<const P2PConnectionOptions> options,
                                         runtime::TimerSource& timers, const asio::any_io_executor& executor)
    : options_(std::move(options)),
      timers_(timers),
      inbound_(static_cast<std::size_t>(options_->ReceiveQueueCapacity)),
      token_(cancellation_.Token()),
      maintenance_(executor),
      link_tasks_(executor),
      session_hash_(P2PFrameCodec::HashIdentifier(options_->SessionId)),
      local_peer_id_(P2PFrameCodec::HashIdentifier(options_->PeerId)) {}

P2PMultipathSession::~P2PMultipathSession() = default;

// Doubles the timeout for each retry, up to the maximum. With a timeout of 200 ms and a maximum of
// 5000 ms, retry 0 gives 200 ms, retry 3 gives 1600 ms, and retry 5 would give 6400 ms and is cut
// to 5000 ms. The exponent stays within 0 to 8, so the factor never exceeds 256, and a negative
// count acts like 0.
std::chrono::nanoseconds P2PMultipathSession::ComputeRetryDelay(std::int32_t retry_count, TimeSpan retransmit_timeout,
                                                                TimeSpan maximum_retransmit_timeout) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  const double initial = std::chrono::duration_cast<Milliseconds>(retransmit_timeout).count();
  const double maximum = std::chrono::duration_cast<Milliseconds>(maximum_retransmit_timeout).count();
  const int exponent = std::clamp(retry_count, 0, kMaximumBackoffExponent);
  const double delay = std::min(maximum, initial * std::ldexp(1.0, exponent));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Milliseconds(delay));
}

// The second bound leaves room for four payloads of the largest size even when the packet window
// is small: with MaximumPayloadSize 65536 the result is at least 262144. The casts come before the
// multiplications, so these run in size_t.
std::size_t P2PMultipathSession::ReceiveWindowBytes(const P2PConnectionOptions& options) noexcept {
  const auto per_slot = static_cast<std::size_t>(options.ReceiveWindowPackets) * kReceiveWindowBytesPerPacket;
  return std::max(per_slot, 4 * static_cast<std::size_t>(options.MaximumPayloadSize));
}

// Half the timeout, so that a due frame is noticed soon after its time. A timeout of 200 ms gives
// a period of 100 ms; one of 30 ms would give 15 ms and is raised to the 20 ms floor, which keeps
// the loop from spinning.
std::chrono::nanoseconds P2PMultipathSession::MaintenancePeriod(TimeSpan retransmit_timeout) {
  return std::max<std::chrono::nanoseconds>(kMinimumMaintenancePeriod, retransmit_timeout / 2);
}

void P2PMultipathSession::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
}

void P2PMultipathSession::CheckRemotePeerId(std::uint64_t remote_peer_id) const {
  if (remote_peer_id == 0 || remote_peer_id == local_peer_id_) {
    throw ArgumentOutOfRangeError("The peer id must be neither 0 nor this node's own id.", "remotePeerId");
  }
}

// The peer returned may already have left the map by the time the caller locks it, since
// peers_mutex_ is released on return. AddLink checks for that; a caller that adds to the peer's
// links has to do the same.
std::shared_ptr<P2PPeerState> P2PMultipathSession::GetOrCreatePeer(std::uint64_t remote_peer_id) {
  std::lock_guard lock(peers_mutex_);
  auto& entry = peers_[remote_peer_id];
  if (entry == nullptr) entry = std::make_shared<PeerState>(remote_peer_id, options_->MaxInFlightPackets);
  return entry;
}

// Returns a shared reference, so the peer stays usable even if a retirement takes its entry out of
// the map afterwards.
std::shared_ptr<P2PPeerState> P2PMultipathSession::FindPeer(std::uint64_t remote_peer_id) const {
  std::lock_guard lock(peers_mutex_);
  auto found = peers_.find(remote_peer_id);
  return found == peers_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<P2PPeerState>> P2PMultipathSession::SnapshotPeers() const {
  std::vector<std::shared_ptr<PeerState>> peers;
  SnapshotPeers(peers);
  return peers;
}

void P2PMultipathSession::SnapshotPeers(std::vector<std::shared_ptr<PeerState>>& peers) const {
  // Emptied before the lock is taken, so that a peer whose last reference sits in this vector is
  // destroyed outside peers_mutex_.
  peers.clear();
  std::lock_guard lock(peers_mutex_);
  peers.reserve(peers_.size());
  // Only references are copied under the lock. Callers can then lock a peer or await without
  // holding peers_mutex_, which would break the lock order.
  for (const auto& [id, peer] : peers_) peers.push_back(peer);
}

// Compares the object and not just the id: the id may by now belong to a newer PeerState with live
// links, and that one must stay. RetireLinkAsync calls this with the peer's mutex held.
void P2PMultipathSession::RemovePeerIfSame(const PeerState& peer) {
  std::lock_guard lock(peers_mutex_);
  auto found = peers_.find(peer.PeerId);
  if (found != peers_.end() && found->second.get() == &peer) peers_.erase(found);
}

std::int32_t P2PMultipathSession::LinkCount() const {
  std::int32_t count = 0;
  // Peers are visited one after another from a snapshot, so the total may mix moments when links
  // come and go meanwhile.
  for (const auto& peer : SnapshotPeers()) count += peer->LinkCount();
  return count;
}

// Stamps each frame with this session's hash and the local peer id, the fields that
// TryExtractFrame compares on arrival.
P2POwnedBuffer P2PMultipathSession::EncodeFrame(P2PFrameType type, P2PDeliveryMode mode, P2PTrafficClass traffic_class,
                                                std::uint64_t target, std::uint64_t sequence,
                                                std::uint64_t acknowledgement, ByteSpan payload) const {
  return P2PFrameCodec::Encode(type, mode, traffic_class, session_hash_, local_peer_id_, target, sequence,
                               acknowledgement, payload);
}

// ---------------------------------------------------------------------------
// Links and generations

void P2PMultipathSession::AddLink(std::uint64_t remote_peer_id, std::shared_ptr<IP2PLink> link) {
  ThrowIfDisposed();
  CheckRemotePeerId(remote_peer_id);
  if (link == nullptr) throw ArgumentError("Value cannot be null.", "link");
  // The current time seeds both LastReceive and LastSend, so a fresh link gets the whole idle
  // timeout before upkeep may retire it.
  auto state = std::make_shared<LinkState>(link, timers_.Now());
  std::shared_ptr<PeerState> peer;
  for (;;) {
    peer = GetOrCreatePeer(remote_peer_id);
    // RetireLinkAsync removes a peer's entry under this same mutex, so once the check below passes
    // the peer stays in the map until the link is listed. A link added to a removed peer would be
    // out of reach for every send, since they look peers up in the map.
    std::lock_guard lock(peer->Mutex());
    // A retirement may have taken this peer's entry out in between.
    if (FindPeer(remote_peer_id) != peer) continue;
    LinkList& links = peer->LinksLocked();
    for (const auto& existing : links) {
      if (existing->Link == link) throw InvalidOperationError("链路“" + link->Id() + "”已经附加。");
    }
    // Checked under the same lock as the insertion, so concurrent calls cannot push the list past
    // MaxLinksPerPeer.
    if (links.size() >= static_cast<std::size_t>(options_->MaxLinksPerPeer)) {
      throw InvalidOperationError(kTooManyLinks);
    }
    links.push_back(state);
    break;
  }
  // Started only after the link is listed. The loop ends by retiring the link, and if that ran
  // before the insertion it would erase nothing and leave a retired link in the list.
  link_tasks_.Spawn(Owned(shared_from_this(), ReceiveLoopAsync(std::move(peer), std::move(state))));
}

// Starts over with a peer: links other than relays are dropped, receive state is cleared, send
// numbering restarts and unacknowledged frames are given up, each reported through
// ReliableFrameDropped. An unknown peer gets an entry first, so the call also works before any
// link exists.
void P2PMultipathSession::ResetPeerGeneration(std::uint64_t remote_peer_id) {
  ThrowIfDisposed();
  CheckRemotePeerId(remote_peer_id);
  std::shared_ptr<PeerState> peer = GetOrCreatePeer(remote_peer_id);
  LinkList reset;
  {
    std::lock_guard lock(peer->Mutex());
    LinkList& links = peer->LinksLocked();
    std::erase_if(links, [&reset](const std::shared_ptr<LinkState>& link) {
      if (IsRelay(link->Kind)) return false;
      // Whoever flips the flag disposes the link. One that RetireLinkAsync has already claimed is
      // still erased here but not collected, so its LinkRemoved event is raised once.
      if (!link->Retired.exchange(true, std::memory_order_acq_rel)) reset.push_back(link);
      return true;
    });
    peer->ResetReceiveLocked();
    // SendReliableAsync adds 1 to the value it takes, so the next reliable frame after this
    // carries sequence 1.
    peer->NextSendSequence.exchange(0, std::memory_order_acq_rel);
  }
  P2PPeerState::PendingEntry entry;
  std::uint64_t cursor = 0;
  while (peer->NextPending(cursor, entry)) {
    const auto& [sequence, frame] = entry;
    // An acknowledgement may take the entry at the same moment. Only the side that removed it
    // settles the frame and releases the slot; releasing twice would let more than
    // MaxInFlightPackets frames out.
    if (peer->TryRemovePending(sequence, *frame)) {
      frame->FailAndDispose();
      peer->InFlightSlots.Release();
      ReliableFrameDropped.Invoke(peer->PeerId, sequence);
    }
    // Adding 1 to the largest value would wrap the cursor to 0 and start the walk again.
    if (sequence == std::numeric_limits<std::uint64_t>::max()) break;
    cursor = sequence + 1;
  }
  auto self = shared_from_this();
  // Disposal has to be awaited and this method is not a coroutine, so each link gets its own task,
  // started once the peer's mutex is free.
  for (auto& link : reset) link_tasks_.Spawn(Owned(self, DisposeResetLinkAsync(peer, std::move(link))));
}

asio::awaitable<void> P2PMultipathSession::DisposeResetLinkAsync(std::shared_ptr<PeerState> peer,
                                                                 std::shared_ptr<LinkState> link) {
  // The link is gone from the session either way.
  co_await runtime::DisposeQuietlyAsync(link->Link->DisposeAsync());
  LinkRemoved.Invoke(peer->PeerId, link->Link->Id());
}

void P2PMultipathSession::StartRetirement(const std::shared_ptr<PeerState>& peer,
                                          const std::shared_ptr<LinkState>& link) {
  // Just a shortcut that saves a task; the exchange in RetireLinkAsync is what decides between two
  // callers that both pass it.
  if (link->Retired.load(std::memory_order_acquire)) return;
  link_tasks_.Spawn(Owned(shared_from_this(), RetireLinkAsync(peer, link)));
}

asio::awaitable<void> P2PMultipathSession::RetireLinkAsync(std::shared_ptr<PeerState> peer,
                                                           std::shared_ptr<LinkState> link) {
  // A failed send, an idle timeout and the end of the receive loop can each retire the same link.
  // The first to set the flag does the work; the others return at once, without waiting for the
  // disposal.
  if (link->Retired.exchange(true, std::memory_order_acq_rel)) co_return;
  {
    std::lock_guard lock(peer->Mutex());
    LinkList& links = peer->LinksLocked();
    std::erase(links, link);
    // A peer without links has left: what it left waiting in the reorder
    // buffer goes with it (a peer that comes back starts a new generation).
    if (links.empty()) peer->ResetReceiveLocked();
    // The entry stays while frames await acknowledgement, because the maintenance loop finds peers
    // through the map: without it those frames would be neither retried nor reported as dropped.
    // The erasure happens under the peer's mutex, which AddLink relies on.
    if (links.empty() && peer->PendingEmpty() && peer->ReorderBufferEmptyLocked()) RemovePeerIfSame(*peer);
  }
  // A link that fails to dispose is still retired.
  co_await runtime::DisposeQuietlyAsync(link->Link->DisposeAsync());
  LinkRemoved.Invoke(peer->PeerId, link->Link->Id());
}

// ---------------------------------------------------------------------------
// Sending

std::shared_ptr<P2PLinkState> P2PMultipathSession::SelectBestLink(PeerState& peer, std::size_t required_size,
                                                                  P2PDeliveryMode mode, P2PTrafficClass traffic_class,
                                                                  std::span<const LinkState* const> excluded) {
  // Takes the lowest score among the usable links. For a reliable, non-interactive frame with both
  // links idle and marked IsReliable, TcpDirect scores 10000 and QuicRelay 50000, so TCP wins;
  // after one failure TCP scores 1010000 and the relay takes over.
  std::lock_guard lock(peer.Mutex());
  const std::shared_ptr<LinkState>* best = nullptr;
  std::int64_t best_score = std::numeric_limits<std::int64_t>::max();
  for (const auto& candidate : peer.LinksLocked()) {
    const LinkState& link = *candidate;
    // The retirement flag is set before the link leaves the list, so a listed link can already be
    // on its way out.
    if (link.Retired.load(std::memory_order_acquire) || !link.Link->IsConnected()) continue;
    const std::int32_t maximum = link.Link->MaximumPacketSize();
    // The sign is tested first, since a negative maximum cast to size_t would pass as an enormous
    // one.
    if (maximum < 0 || static_cast<std::size_t>(maximum) < required_size) continue;
    if (std::find(excluded.begin(), excluded.end(), &link) != excluded.end()) continue;
    const std::int64_t score = link.Score(mode, traffic_class);
    // A strict comparison, so among equal scores the link attached earliest is kept.
    if (best == nullptr || score < best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  // The pointer leads into the peer's list, so the shared_ptr is copied into the result while the
  // lock is still held.
  return best == nullptr ? nullptr : *best;
}

void P2PMultipathSession::OnSendSucceeded(LinkState& link) const noexcept {
  // A send counts as activity: upkeep measures idleness from the later of LastSend and
  // LastReceive, so a busy link gets no keep-alives.
  link.LastSend.store(timers_.Now(), std::memory_order_release);
  link.Failures.store(0, std::memory_order_relaxed);
}

void P2PMultipathSession::OnSendFailed(const std::shared_ptr<PeerState>& peer, const std::shared_ptr<LinkState>& link) {
  // fetch_add returns the value before the addition. On the third failure in a row it returns 2,
  // failures becomes 3 and the link is retired; a disconnected link goes on its first failure.
  const std::int32_t failures = link->Failures.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!link->Link->IsConnected() || failures >= LinkState::kFailuresBeforeRetirement) StartRetirement(peer, link);
}

// Flushes each recorded link once and drops the reference, so an empty batch keeps no link alive.
// FastSend is used unchecked here, so only links that have one may be passed to Add.
void P2PSendBatch::Flush() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    links_[i]->FastSend->Flush();
    links_[i].reset();
  }
  count_ = 0;
}

void P2PSendBatch::Add(const std::shared_ptr<P2PLinkState>& link) noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    if (links_[i] == link) return;
  }
  // A full batch is flushed to make room, after which the new link takes the first place.
  if (count_ == kLinks) Flush();
  links_[count_++] = link;
}

// Needs a link whose FastSend is not null. The bytes count as pending only during the call, and a
// refusal adds no failure to the link, so a link whose queue is merely full is not pushed towards
// retirement.
bool P2PMultipathSession::TryQueue(LinkState& link, ByteSpan frame, P2PTrafficClass traffic_class, bool batched) {
  bool queued;
  {
    PendingBytesScope in_flight(link, static_cast<std::int64_t>(frame.size()));
    try {
      queued = batched ? link.FastSend->TryQueue(frame, traffic_class) : link.FastSend->TrySend(frame, traffic_class);
    } catch (...) {
      // Counted like a refusal: the ordinary send on the same link decides.
      queued = false;
    }
  }
  if (queued) OnSendSucceeded(link);
  return queued;
}

// Tries links from the best score on until one takes the frame; a link that fails is excluded, so
// the next round picks another. Two tokens end the call early: cancel leaves the current link
// unblamed, while give_up counts a failure against the link being tried. The bytes behind frame
// must stay valid until the call ends, since each attempt reads them again.
asio::awaitable<void> P2PMultipathSession::SendOnBestPathAsync(std::shared_ptr<PeerState> peer, ByteSpan frame,
                                                               P2PDeliveryMode mode, P2PTrafficClass traffic_class,
                                                               runtime::CancellationToken cancel,
                                                               std::shared_ptr<LinkState> chosen,
                                                               runtime::CancellationToken give_up) {
  std::vector<const LinkState*> excluded;
  std::exception_ptr last_failure;
  bool given_up = false;
  // A link handed in by SendAsync has either refused its fast path already or has none, so the
  // first round goes straight to the ordinary send.
  bool fast_path_tried = chosen != nullptr;
  const auto stall_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->SendStallTimeout);
  for (;;) {
    if (give_up.IsCancellationRequested()) throw OperationCanceledError();
    // The move leaves chosen empty, so later rounds make a fresh selection.
    std::shared_ptr<LinkState> link = std::move(chosen);
    if (link == nullptr) link = SelectBestLink(*peer, frame.size(), mode, traffic_class, excluded);
    if (link == nullptr) ThrowNoHealthyPath(last_failure);
    std::exception_ptr failure;
    // Charges the link once for this frame, from whichever side comes first.
    std::shared_ptr<ChargeOnce> charged;
    {
      PendingBytesScope in_flight(*link, static_cast<std::int64_t>(frame.size()));
      try {
        bool sent = false;
        if (!fast_path_tried && mode == P2PDeliveryMode::Unreliable && link->FastSend != nullptr) {
          sent = link->FastSend->TrySend(frame, traffic_class);
        }
        if (!sent) {
          // Four things end an attempt: the caller's cancel, session disposal, give_up and the
          // stall timeout. A stall arrives as a cancellation while cancel itself is not set, so
          // the handler below records it as a failure and the loop moves on to another link.
          runtime::CancellationSource attempt = timers_.CreateTimeout({cancel, token_, give_up}, stall_timeout);
          runtime::CancellationRegistration charge;
          if (give_up.CanBeCanceled()) {
            // Charged the moment the caller gives up, before the link's send
            // has unwound: the caller's next frame already avoids the link.
            charged = std::make_shared<ChargeOnce>();
            // The callback may run on whichever thread cancels, so it holds its own references to
            // the session, the peer, the link and the guard.
            charge = give_up.Register([self = shared_from_this(), peer, link, charged] {
              charged->Run([&] { self->OnSendFailed(peer, link); });
            });
          }
          co_await link->Link->SendAsync(frame, traffic_class, attempt.Token());
        }
      } catch (const OperationCanceledError&) {
        // Tells the caller's cancellation from a stall: the first leaves at once without a mark
        // against the link.
        if (cancel.IsCancellationRequested()) throw;
        failure = std::current_exception();
        given_up = give_up.IsCancellationRequested();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    fast_path_tried = false;
    if (failure == nullptr) {
      OnSendSucceeded(*link);
      co_return;
    }
    // The link may have failed for its own reasons just as the caller cancelled; the cancellation
    // wins and no other link is tried.
    if (cancel.IsCancellationRequested()) throw OperationCanceledError();
    last_failure = std::move(failure);
    excluded.push_back(link.get());
    if (charged == nullptr) {
      OnSendFailed(peer, link);
    } else {
      // If the give_up callback is charging the link right now, Run waits for it; if it has
      // finished, nothing more happens. The frame thus adds one failure to the link, not two.
      charged->Run([&] { OnSendFailed(peer, link); });
    }
    // The caller no longer wants this frame: the link is charged, no other is tried.
    if (given_up || give_up.IsCancellationRequested()) throw OperationCanceledError();
  }
}

void P2PMultipathSession::CheckSendable(ByteSpan payload) const {
  ThrowIfDisposed();
  if (payload.size() > static_cast<std::size_t>(options_->MaximumPayloadSize)) {
    throw ArgumentOutOfRangeError("The payload exceeds the largest payload the session sends.", "payload");
  }
}

// Sending does not create a peer; AddLink and ResetPeerGeneration do. A known peer without links
// passes here and fails later, when no link can be selected.
std::shared_ptr<P2PPeerState> P2PMultipathSession::FindPeerToSend(std::uint64_t remote_peer_id) const {
  std::shared_ptr<PeerState> peer = FindPeer(remote_peer_id);
  if (peer == nullptr) throw InvalidOperationError(kNoAttachedPath);
  return peer;
}

// Completion means that a link took the frame, not that the peer has it, for Reliable too: its
// acknowledgement and retransmissions go on after the return. The payload must stay valid until
// the call completes, because a reliable frame is encoded only after the wait for a slot.
asio::awaitable<void> P2PMultipathSession::SendAsync(std::uint64_t remote_peer_id, ByteSpan payload,
                                                     P2PDeliveryMode mode, P2PTrafficClass traffic_class,
                                                     runtime::CancellationToken cancel,
                                                     runtime::CancellationToken give_up) {
  CheckSendable(payload);
  std::shared_ptr<PeerState> peer = FindPeerToSend(remote_peer_id);
  ApplicationTrafficObserved.InvokeDirect(remote_peer_id);
  if (mode == P2PDeliveryMode::Reliable) {
    co_await SendReliableAsync(std::move(peer), payload, traffic_class, std::move(cancel), std::move(give_up));
    co_return;
  }
  // The frame's buffer goes back to the pool when this scope ends, whatever the outcome.
  P2POwnedBuffer frame =
      EncodeFrame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, traffic_class, remote_peer_id, 0, 0, payload);
  std::shared_ptr<LinkState> chosen =
      SelectBestLink(*peer, static_cast<std::size_t>(frame.Length()), P2PDeliveryMode::Unreliable, traffic_class, {});
  if (chosen != nullptr && chosen->FastSend != nullptr && TryQueue(*chosen, frame.Memory(), traffic_class)) {
    co_return;
  }
  // Carries on with the link already chosen. If none was found, the selection is made once more
  // there and throws when it still finds nothing.
  co_await SendOnBestPathAsync(std::move(peer), frame.Memory(), P2PDeliveryMode::Unreliable, traffic_class,
                               std::move(cancel), std::move(chosen), std::move(give_up));
}

// Never suspends and tries just the best link. False means that no link fits, that the best one
// has no FastSend, or that it refused the frame; SendAsync can then be used for the same payload.
// An unknown peer or an oversized payload throws instead.
bool P2PMultipathSession::TrySendUnreliable(std::uint64_t remote_peer_id, ByteSpan payload,
                                            P2PTrafficClass traffic_class, P2PSendBatch* batch) {
  CheckSendable(payload);
  std::shared_ptr<PeerState> peer = FindPeerToSend(remote_peer_id);
  // Worked out from the header size, so a link is found before the cost of encoding is paid.
  const std::size_t frame_size = payload.size() + static_cast<std::size_t>(P2PFrameCodec::kHeaderSize);
  const std::shared_ptr<LinkState> link =
      SelectBestLink(*peer, frame_size, P2PDeliveryMode::Unreliable, traffic_class, {});
  if (link == nullptr || link->FastSend == nullptr) return false;
  ApplicationTrafficObserved.InvokeDirect(remote_peer_id);
  P2POwnedBuffer frame =
      EncodeFrame(P2PFrameType::Data, P2PDeliveryMode::Unreliable, traffic_class, remote_peer_id, 0, 0, payload);
  if (batch == nullptr) return TryQueue(*link, frame.Memory(), traffic_class);
  // Recorded before the try: a refusal may leave earlier frames queued.
  batch->Add(link);
  return TryQueue(*link, frame.Memory(), traffic_class, /*batched=*/true);
}

asio::awaitable<void> P2PMultipathSession::SendReliableAsync(std::shared_ptr<PeerState> peer, ByteSpan payload,
                                                             P2PTrafficClass traffic_class,
                                                             runtime::CancellationToken cancel,
                                                             runtime::CancellationToken give_up) {
  // Bounds the unacknowledged frames per peer to MaxInFlightPackets: with a limit of 64 the 65th
  // send waits here until an earlier frame is settled.
  co_await peer->InFlightSlots.WaitAsync(cancel);
  std::shared_ptr<PendingFrame> pending;
  try {
    // The counter holds the last sequence used, so a new peer's first reliable frame gets 1.
    const std::uint64_t sequence = peer->NextSendSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
    P2POwnedBuffer frame =
        EncodeFrame(P2PFrameType::Data, P2PDeliveryMode::Reliable, traffic_class, peer->PeerId, sequence, 0, payload);
    pending = std::make_shared<PendingFrame>(sequence, std::move(frame), timers_.Now());
    // Registered before the send, because a receive loop may see the acknowledgement before the
    // send has returned; without an entry it would be ignored and the frame sent again for
    // nothing.
    if (!peer->TryAddPending(sequence, pending)) throw InvalidOperationError(kDuplicateSequence);
  } catch (...) {
    // No entry stands for this frame, so nobody else will return the slot.
    peer->InFlightSlots.Release();
    throw;
  }
  const auto retransmit_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->RetransmitTimeout);
  std::exception_ptr failure;
  try {
    co_await SendOnBestPathAsync(peer, pending->Memory(), P2PDeliveryMode::Reliable, traffic_class, cancel, nullptr,
                                 give_up);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure == nullptr) {
    // From here the frame belongs to the maintenance loop, which resends it until it is
    // acknowledged or its retries run out.
    pending->CompleteSend(timers_.Now(), retransmit_timeout);
    co_return;
  }
  // A first send that fails on every link tried is reported by the exception and not retried.
  // Removing the entry decides who releases the slot, as an acknowledgement may still come in over
  // a link whose send seemed to fail.
  if (peer->TryRemovePending(pending->Sequence(), *pending)) {
    pending->CompleteSend(timers_.Now(), std::chrono::nanoseconds::zero());
    pending->FailAndDispose();
    peer->InFlightSlots.Release();
  } else {
    // An acknowledgement or a generation reset took the entry, and its slot.
    pending->CompleteSend(timers_.Now(), retransmit_timeout);
  }
  std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Receiving

bool P2PMultipathSession::TryExtractFrame(const PeerState& peer, P2PReceiveResult& result, ReceivedFrame& frame) const {
  ByteSpan bytes;
  try {
    bytes = result.Memory();
  } catch (const ObjectDisposedError&) {
    return false;
  }
  P2PDecodedFrame decoded;
  if (!P2PFrameCodec::TryDecode(bytes, decoded)) return false;
  // The frame must belong to this session, come from the peer this link was attached for and be
  // addressed to this node. The receive loop counts a mismatch in rejected_frames_ and carries on.
  if (decoded.SessionId != session_hash_ || decoded.SourcePeerId != peer.PeerId ||
      decoded.TargetPeerId != local_peer_id_) {
    return false;
  }
  frame.Type = decoded.Type;
  frame.DeliveryMode = decoded.DeliveryMode;
  frame.Sequence = decoded.Sequence;
  frame.Acknowledgement = decoded.Acknowledgement;
  if (decoded.Type == P2PFrameType::Data) {
    const auto length = static_cast<std::int32_t>(decoded.Payload.size());
    // The message takes over the owner of the receive buffer, so this is the last use of result.
    frame.Message = P2PMessage(result.DetachOwner(), peer.PeerId, length, decoded.DeliveryMode, decoded.TrafficClass);
  }
  return true;
}

void P2PMultipathSession::Acknowledge(PeerState& peer, std::uint64_t sequence) {
  std::shared_ptr<PendingFrame> frame = peer.TryRemovePending(sequence);
  // A repeated or late acknowledgement finds no entry and is ignored, which keeps the slot from
  // being released twice.
  if (frame == nullptr) return;
  frame->Acknowledge();
  peer.InFlightSlots.Release();
}

// Goes back over the link that brought the frame, without a selection. The acknowledged number
// travels in the acknowledgement field while the frame's own sequence is 0. A failure reaches the
// receive loop, which then retires the link.
asio::awaitable<void> P2PMultipathSession::SendAckAsync(const PeerState& peer, LinkState& link,
                                                        std::uint64_t sequence) {
  P2POwnedBuffer frame = EncodeFrame(P2PFrameType::Ack, P2PDeliveryMode::Unreliable, P2PTrafficClass::Interactive,
                                     peer.PeerId, 0, sequence, {});
  co_await link.Link->SendAsync(frame.Memory(), P2PTrafficClass::Interactive, token_);
  link.LastSend.store(timers_.Now(), std::memory_order_release);
}

asio::awaitable<void> P2PMultipathSession::DeliverReadyAsync(PeerState& peer) {
  P2PMessage message;
  try {
    // Writes in the order TakeReady hands messages out. When the inbound queue is full the write
    // waits, so a slow reader holds back this link's receive loop.
    while (peer.TakeReady(message)) {
      // TryWrite leaves a message it refuses as it was.
      if (inbound_.TryWrite(std::move(message))) continue;
      // NOLINTNEXTLINE(bugprone-use-after-move)
      co_await inbound_.WriteAsync(std::move(message), token_);
    }
  } catch (...) {
    // The message being written went with the failed write.
    peer.AbandonReady();
    throw;
  }
}

// Serves one link until a Close frame, an error or disposal, and then retires it whatever the
// reason. Frames are handled one at a time, so while a delivery waits for room, acknowledgements
// arriving on the same link wait too.
asio::awaitable<void> P2PMultipathSession::ReceiveLoopAsync(std::shared_ptr<PeerState> peer,
                                                            std::shared_ptr<LinkState> link) {
  bool failed = false;
  try {
    while (!token_.IsCancellationRequested()) {
      P2PReceiveResult result = co_await link->Link->ReceiveAsync(token_);
      ReceivedFrame frame;
      if (!TryExtractFrame(*peer, result, frame)) {
        rejected_frames_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Set only for frames that passed the checks, so rejected bytes do not keep an idle link
      // alive.
      link->LastReceive.store(result.Timestamp(), std::memory_order_release);
      if (frame.Type == P2PFrameType::Close) break;
      if (frame.Type == P2PFrameType::Ack) {
        Acknowledge(*peer, frame.Acknowledgement);
        continue;
      }
      if (frame.Type != P2PFrameType::Data) continue;  // a keep-alive: nothing more
      ApplicationTrafficObserved.InvokeDirect(peer->PeerId);
      if (frame.DeliveryMode == P2PDeliveryMode::Unreliable) {
        // Queued on the spot when there is room: a write that waits costs
        // a coroutine frame, and this runs once a frame. TryWrite leaves a
        // message it refuses as it was.
        if (inbound_.TryWrite(std::move(frame.Message))) continue;
        // NOLINTNEXTLINE(bugprone-use-after-move)
        co_await inbound_.WriteAsync(std::move(frame.Message), token_);
        continue;
      }
      const std::uint64_t sequence = frame.Sequence;
      const P2PPeerState::Acceptance acceptance = peer->AcceptReliable(
          std::move(frame.Message), sequence, options_->ReceiveWindowPackets, ReceiveWindowBytes(*options_));
      // An unacknowledged frame stays pending at its sender and comes again later, so refusing it
      // here leaves it another chance.
      if (!acceptance.Acknowledge) continue;
      std::exception_ptr ack_failure;
      try {
        co_await SendAckAsync(*peer, *link, sequence);
      } catch (...) {
        ack_failure = std::current_exception();
      }
      // What the frame released has left the reorder buffer for good:
      // deliver it even when the acknowledgement could not be sent.
      if (acceptance.Deliver) co_await DeliverReadyAsync(*peer);
      if (ack_failure != nullptr) std::rethrow_exception(ack_failure);
    }
  } catch (...) {
    // During disposal the cancelled receive is the normal way out and does not count as a failure.
    failed = !token_.IsCancellationRequested();
  }
  if (failed) link->Failures.fetch_add(1, std::memory_order_acq_rel);
  co_await RetireLinkAsync(std::move(peer), std::move(link));
}

// ---------------------------------------------------------------------------
// Upkeep

asio::awaitable<void> P2PMultipathSession::MaintenanceLoopAsync() {
  const std::chrono::nanoseconds period = MaintenancePeriod(options_->RetransmitTimeout);
  // Snapshots taken every period into the same memory; emptied after each
  // round, so that a peer or link that leaves is not kept until the next.
  std::vector<std::shared_ptr<PeerState>> peers;
  std::vector<std::shared_ptr<LinkState>> links;
  try {
    while (!token_.IsCancellationRequested()) {
      co_await timers_.DelayAsync(period, token_);
      // Read once for the whole round. If sends make the round long the stamp is merely old, which
      // makes frames and links look less overdue, not more.
      const std::int64_t now = timers_.Now();
      SnapshotPeers(peers);
      for (const auto& peer : peers) {
        co_await MaintainPendingAsync(peer, now);
        co_await MaintainLinksAsync(peer, now, links);
      }
      peers.clear();
    }
  } catch (const OperationCanceledError&) {
    // Disposal.
  }
}

// Walks the pending frames by sequence through a cursor, so entries may be added or removed while
// a retransmission is awaited.
asio::awaitable<void> P2PMultipathSession::MaintainPendingAsync(std::shared_ptr<PeerState> peer, std::int64_t now) {
  const auto retransmit_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->RetransmitTimeout);
  P2PPeerState::PendingEntry entry;
  std::uint64_t cursor = 0;
  while (peer->NextPending(cursor, entry)) {
    const auto [sequence, frame] = entry;
    // The copy above now holds the frame alone, so the memory of one acknowledged meanwhile is not
    // kept by entry until the next lookup.
    entry.second.reset();
    std::int32_t retry_count = 0;
    switch (frame->TryBeginRetry(now, options_->MaximumRetries, retry_count)) {
      case PendingFrame::RetryOutcome::NotDue:
        break;
      case PendingFrame::RetryOutcome::Retry:
        // A plain try/catch: this runs once per retransmission, and the
        // cleanup helper would cost a coroutine frame each time.
        try {
          // Resends the same encoded bytes with the same sequence, so the receiver can recognise a
          // duplicate. Link selection treats the frame as Normal, whatever class its first send
          // had.
          co_await SendOnBestPathAsync(peer, frame->Memory(), P2PDeliveryMode::Reliable, P2PTrafficClass::Normal,
                                       token_);
        } catch (...) {
          // One attempt, failed or not: the frame waits for its next delay.
        }
        // Runs after a failed attempt too. With a RetransmitTimeout of 200 ms and a retry_count of
        // 2, the next try is asked for 800 ms from now, if the maximum allows that much.
        frame->CompleteSend(timers_.Now(), ComputeRetryDelay(retry_count, options_->RetransmitTimeout,
                                                             options_->MaximumRetransmitTimeout));
        break;
      case PendingFrame::RetryOutcome::Exhausted:
        // An acknowledgement may arrive at the last moment; if it took the entry, the frame was
        // delivered and must not be reported as dropped.
        if (peer->TryRemovePending(sequence, *frame)) {
          frame->FailAndDispose();
          peer->InFlightSlots.Release();
          ReliableFrameDropped.Invoke(peer->PeerId, sequence);
        } else {
          frame->CompleteSend(now, retransmit_timeout);
        }
        break;
    }
    if (sequence == std::numeric_limits<std::uint64_t>::max()) break;
    cursor = sequence + 1;
  }
}

asio::awaitable<void> P2PMultipathSession::MaintainLinksAsync(std::shared_ptr<PeerState> peer, std::int64_t now,
                                                              std::vector<std::shared_ptr<LinkState>>& links) {
  const std::int64_t idle_timeout = Clock::ToTicks(options_->LinkIdleTimeout);
  const std::int64_t keep_alive_interval = Clock::ToTicks(options_->KeepAliveInterval);
  // A snapshot, because the peer's mutex must not be held across the awaits below and retirement
  // changes the list itself.
  peer->SnapshotLinks(links);
  const runtime::ScopeExit release([&links] { links.clear(); });
  for (const auto& link : links) {
    const std::int64_t last =
        std::max(link->LastReceive.load(std::memory_order_acquire), link->LastSend.load(std::memory_order_acquire));
    // Comes out negative when the link was used after now was read, and then reaches neither
    // limit.
    const std::int64_t idle = now - last;
    // With a keep-alive interval of 5 s and an idle timeout of 30 s, a link idle for 6 s gets a
    // keep-alive, whose success renews LastSend and restarts the count. One whose keep-alives go
    // on failing reaches 30 s and is retired.
    if (idle >= idle_timeout) {
      co_await RetireLinkAsync(peer, link);
    } else if (idle >= keep_alive_interval && !link->KeepAliveInFlight.exchange(true, std::memory_order_acq_rel)) {
      co_await SendKeepAliveAsync(*peer, *link);
    }
  }
}

asio::awaitable<void> P2PMultipathSession::SendKeepAliveAsync(const PeerState& peer, LinkState& link) {
  try {
    P2POwnedBuffer frame = EncodeFrame(P2PFrameType::KeepAlive, P2PDeliveryMode::Unreliable,
                                       P2PTrafficClass::Interactive, peer.PeerId, 0, 0, {});
    // The maintenance loop awaits this send, so the timeout keeps one stuck link from stopping
    // upkeep for every peer.
    runtime::CancellationSource attempt = timers_.CreateTimeout(
        {token_}, std::chrono::duration_cast<std::chrono::nanoseconds>(options_->SendStallTimeout));
    co_await link.Link->SendAsync(frame.Memory(), P2PTrafficClass::Interactive, attempt.Token());
    link.LastSend.store(timers_.Now(), std::memory_order_release);
  } catch (...) {
    // Selection avoids the link from now on; idleness retires it.
    link.Failures.fetch_add(1, std::memory_order_acq_rel);
  }
  // Cleared after a failure as well; left set, it would keep the link from ever getting another
  // keep-alive.
  link.KeepAliveInFlight.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Disposal

asio::awaitable<void> P2PMultipathSession::DisposeAsync() {
  // The first call does the work; a later one returns at once and does not wait for it to finish.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  // The loops drop their references as they end, so this one keeps the session alive through the
  // awaits below.
  auto self = shared_from_this();
  const auto shutdown_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->ShutdownTimeout);
  // Cancellation callbacks belong to the loops; their failures do not stop disposal.
  runtime::DisposeQuietly([&] { cancellation_.Cancel(); });
  // Comes before the waits, so that no new message can enter the queue while the tasks wind down.
  inbound_.CompleteWriting();
  // Upkeep is awaited first so that it stops sending before the links go. This wait and the one
  // for link_tasks_ each get the full timeout: with 5 s the two can take 10 s together.
  co_await maintenance_.WaitAsync(shutdown_timeout);
  const auto peers = SnapshotPeers();
  for (const auto& peer : peers) {
    for (const auto& link : peer->SnapshotLinks()) {
      // Every link gets its disposal.
      co_await runtime::DisposeQuietlyAsync(link->Link->DisposeAsync());
    }
  }
  // The receive loops still use their peers, so the wait comes before the peers are disposed.
  co_await link_tasks_.WaitAsync(shutdown_timeout);
  for (const auto& peer : peers) peer->Dispose();
  {
    std::lock_guard lock(peers_mutex_);
    peers_.clear();
  }
  // Takes out the messages nobody read, so the buffers they own do not stay with the queue for as
  // long as someone holds the session.
  while (inbound_.TryRead().has_value()) {
  }
}

}  // namespace morvane::p2p
