// Carries application payloads between this node and its peers over every
// link that exists to each peer, picking per frame the usable link with the
// lowest score and falling back to the next when a send fails.
//
//   auto session = P2PMultipathSession::Create(options);
//   session->AddLink(peer, link);                     // starts the link's receive loop
//   co_await session->SendAsync(peer, payload, P2PDeliveryMode::Unreliable,
//                               P2PTrafficClass::Normal, token);
//   P2PMessage message = co_await session->InboundMessages().ReadAsync(token);
//   co_await session->DisposeAsync();
//
// Frames are reliable (sequenced, acknowledged per frame on the link they
// arrived on, retransmitted on whichever link is best at the time, delivered
// in order within the receive window) or unreliable (sent once, delivered as
// they arrive). Link choice, failure counting and retirement:
//   - score = bytes in flight on the link + 1,000,000 per consecutive failure
//     + 50,000 for a relay, + 10,000 for TCP, + 100,000 for a stream link
//     carrying an unreliable frame, + 20,000 for a datagram link carrying a
//     reliable frame, + 2,000 for an Interactive frame on a stream link; the
//     lowest wins, a tie goes to the link attached first;
//   - an unreliable frame on a link with a fast path is queued without
//     waiting (TrySend); otherwise the send waits at most SendStallTimeout;
//   - a failed link is left out for the rest of that frame; its third failure
//     in a row, or a failure while it reports itself disconnected, retires it;
//   - a send its caller gives up (SendAsync's `give_up`) counts as a failure
//     of the link it waited on, as a stall does: a caller whose own limit is
//     shorter than SendStallTimeout still moves the next frames off a stalled
//     link. A cancellation by the caller counts nothing.
//
// Threads. Any number of senders; one receive loop per link and one
// maintenance loop (retransmission, keep-alives, idle retirement, each tick
// of max(20 ms, RetransmitTimeout / 2)), all on the thread pool. Per peer one
// lock (links, reorder buffer, next expected sequence), a small lock over its
// pending map and one per pending frame; none is held across a send and no
// code holds two of them, except that a peer's entry is taken out of the peer
// map under that peer's lock. The bounded inbound queue is the only hand-over
// to the reader; a full queue stalls only the receive loop writing to it (for
// reliable messages, the one loop delivering that peer's; the others go on
// acknowledging within the receive window).
//
// Time comes from the TimerSource given at creation (the stall limit, the
// maintenance tick, link idleness), so tests run it on a manual clock.
//
// Lifetime: shared_ptr-owned; its loops hold it until they end. DisposeAsync
// must be called: it cancels every loop and send, waits at most
// ShutdownTimeout for the maintenance loop and again for the link loops,
// disposes the links, fails what is pending and disposes what is still queued.
//
// Guards that keep one stalled or failed part from holding up the rest:
//   - disposal closes each peer's in-flight semaphore, so a reliable send
//     waiting for a slot fails with ObjectDisposedError instead of waiting on
//     a semaphore that is gone;
//   - a keep-alive waits at most SendStallTimeout and counts a failure when it
//     stalls, so one blocked link cannot freeze the maintenance of every peer;
//   - a failed link leaves out that link object for the rest of the frame, not
//     every link that happens to share its id (relay links of two coordinator
//     sessions may);
//   - when an acknowledgement cannot be sent, the messages its frame released
//     are still delivered before the link's loop ends: they have already left
//     the reorder buffer, and the peer's retransmission would only be
//     acknowledged again, never delivered;
//   - reliable messages are delivered in sequence order even when
//     consecutive frames arrive on different links (one receive loop at a
//     time writes a peer's released messages, in the order released);
//   - frames that are malformed, of another session, from another peer or for
//     another target are counted (RejectedFrames).
//   - a peer's reorder buffer is bounded in bytes (ReceiveWindowBytes) as
//     well as in messages, and a peer whose last link leaves takes its
//     reorder buffer with it, so a member that opens a gap in its reliable
//     sequence and leaves pins nothing.
// Kept as designed, since the wire has no way to say otherwise: a reliable
// frame that the sender gives up leaves the receiver waiting for it, so that
// peer's later reliable frames stay in the reorder buffer until the next
// generation reset. The tunnel sends unreliable frames only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/time_span.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/protocol/p2p_frame_type.h"
#include "p2p/protocol/p2p_message.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/session/p2p_link_state.h"
#include "p2p/session/p2p_peer_state.h"
#include "p2p/session/p2p_pending_frame.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"
#include "runtime/event_list.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

// The links that hold unreliable frames queued by TrySendUnreliable with
// this batch: they wait in their links' queues until Flush, so that each
// link seals and sends them as one batch instead of being woken per frame.
// Flush before the caller waits for anything; destruction flushes too. One
// thread at a time.
class P2PSendBatch {
 public:
  P2PSendBatch() = default;
  P2PSendBatch(const P2PSendBatch&) = delete;
  P2PSendBatch& operator=(const P2PSendBatch&) = delete;
  ~P2PSendBatch() { Flush(); }

  void Flush() noexcept;
  bool Empty() const noexcept { return count_ == 0; }

 private:
  friend class P2PMultipathSession;
  // Distinct links; a full batch is flushed before it takes another one.
  static constexpr std::size_t kLinks = 4;
  void Add(const std::shared_ptr<P2PLinkState>& link) noexcept;

  std::array<std::shared_ptr<P2PLinkState>, kLinks> links_{};
  std::size_t count_ = 0;
};

class P2PMultipathSession : public std::enable_shared_from_this<P2PMultipathSession> {
 public:
  using PeerState = P2PPeerState;
  using LinkState = P2PLinkState;
  using PendingFrame = P2PPendingFrame;

  // What one received frame yields.
  struct ReceivedFrame {
    P2PMessage Message;  // data frames only
    std::uint64_t Sequence = 0;
    std::uint64_t Acknowledgement = 0;
    P2PFrameType Type = P2PFrameType::Data;
    P2PDeliveryMode DeliveryMode = P2PDeliveryMode::Unreliable;
  };

  // ArgumentError naming "options" when there are none; then the options'
  // own validation. Starts the maintenance loop; every loop runs on
  // `executor`.
  static std::shared_ptr<P2PMultipathSession> Create(
      std::shared_ptr<const P2PConnectionOptions> options,
      runtime::TimerSource& timers = runtime::TimerSource::System(),
      asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor());
  P2PMultipathSession(const P2PMultipathSession&) = delete;
  P2PMultipathSession& operator=(const P2PMultipathSession&) = delete;
  ~P2PMultipathSession();

  // Attaches `link` to the peer and starts its receive loop. The caller keeps
  // a link that is refused: ObjectDisposedError after disposal,
  // ArgumentOutOfRangeError naming "remotePeerId" for 0 or the local id,
  // ArgumentError naming "link" for none, InvalidOperationError
  // "链路“<id>”已经附加。" for a link already attached and
  // "已经达到单个对端的链路数量上限。" at MaxLinksPerPeer links.
  void AddLink(std::uint64_t remote_peer_id, std::shared_ptr<IP2PLink> link);

  // A new generation of the peer: its direct links are retired (relay links
  // stay), its pending reliable frames are given up (ReliableFrameDropped
  // each) and reliable sequence numbers start again at 1 both ways.
  void ResetPeerGeneration(std::uint64_t remote_peer_id);

  // Sends one payload; `payload` must stay valid until the send completes.
  // ObjectDisposedError after disposal; ArgumentOutOfRangeError naming
  // "payload" above MaximumPayloadSize; InvalidOperationError
  // "目标对端没有已附加路径。" for a peer without links; IoError
  // "没有能够承载该数据帧的健康 P2P 路径。" (nesting the last link failure)
  // when no link could carry the frame; OperationCanceledError when `cancel`
  // fires. An exception of an ApplicationTrafficObserved subscriber reaches
  // the caller. A reliable send first waits for an in-flight slot.
  // `give_up` is the caller abandoning a send that takes too long: unlike
  // `cancel` it counts as a failure of the link the frame is waiting on (so
  // that the next frames take the next link), and the frame is not tried on
  // another link; OperationCanceledError.
  asio::awaitable<void> SendAsync(std::uint64_t remote_peer_id, ByteSpan payload, P2PDeliveryMode mode,
                                  P2PTrafficClass traffic_class, runtime::CancellationToken cancel = {},
                                  runtime::CancellationToken give_up = {});

  // Sends one unreliable payload only if that needs no waiting: true when
  // the best link for it took the frame into its queue at once (the payload
  // may be reused as soon as this returns). False, with nothing sent, when
  // the frame would have to wait: the best link has no fast path, or its
  // queue refused the frame (full), or no link is usable; the caller then
  // sends it with SendAsync, which tries the same link again and waits.
  // Throws as SendAsync does for a disposed session, an oversize payload, a
  // peer without links and a throwing ApplicationTrafficObserved subscriber;
  // the event is raised only when a fast link is tried, so a frame that a
  // full queue sends on to SendAsync raises it twice. Never blocks. With a
  // `batch`, a frame taken may wait in its link's queue until batch->Flush.
  bool TrySendUnreliable(std::uint64_t remote_peer_id, ByteSpan payload, P2PTrafficClass traffic_class,
                         P2PSendBatch* batch = nullptr);

  // Links attached, summed over all peers.
  std::int32_t LinkCount() const;

  // Messages delivered by the session. The reader owns each message it
  // reads. Completed by disposal: readers drain it, then fail.
  runtime::AsyncQueue<P2PMessage>& InboundMessages() noexcept { return inbound_; }

  // Once; later calls return at once.
  asio::awaitable<void> DisposeAsync();

  // Raised for each application send and each received data frame, and
  // invoked directly: a subscriber's exception reaches the sender, or ends
  // the receiving link's loop.
  runtime::Event<std::uint64_t> ApplicationTrafficObserved;
  // (peer id, link id) when a link leaves the session. Subscribers guarded.
  runtime::Event<std::uint64_t, const std::string&> LinkRemoved;
  // (peer id, sequence) when a reliable frame is given up. Subscribers guarded.
  runtime::Event<std::uint64_t, std::uint64_t> ReliableFrameDropped;

  std::uint64_t SessionHash() const noexcept { return session_hash_; }
  std::uint64_t LocalPeerId() const noexcept { return local_peer_id_; }
  // Frames the receive loops dropped as malformed or not meant for them.
  std::uint64_t RejectedFrames() const noexcept { return rejected_frames_.load(std::memory_order_relaxed); }
  // The peer's state, if it has an entry (for diagnostics and tests).
  std::shared_ptr<PeerState> FindPeer(std::uint64_t remote_peer_id) const;

  // min(maximum, initial * 2^min(retry_count, 8)), in milliseconds as a
  // floating-point value: 600 ms, 1.2 s, 2.4 s, then 3 s with the defaults.
  static std::chrono::nanoseconds ComputeRetryDelay(std::int32_t retry_count, TimeSpan retransmit_timeout,
                                                    TimeSpan maximum_retransmit_timeout);
  // The payload bytes a peer's reorder buffer may hold: 2 KiB per slot of
  // the receive window, at least four full-size messages (4 MiB with the
  // defaults, where a window of full-size messages would pin 128 MiB).
  static constexpr std::size_t kReceiveWindowBytesPerPacket = 2048;
  static std::size_t ReceiveWindowBytes(const P2PConnectionOptions& options) noexcept;
  // The maintenance loop's period: max(20 ms, RetransmitTimeout / 2).
  static std::chrono::nanoseconds MaintenancePeriod(TimeSpan retransmit_timeout);

 private:
  using LinkList = std::vector<std::shared_ptr<LinkState>>;

  P2PMultipathSession(std::shared_ptr<const P2PConnectionOptions> options, runtime::TimerSource& timers,
                      const asio::any_io_executor& executor);

  void ThrowIfDisposed() const;
  void CheckRemotePeerId(std::uint64_t remote_peer_id) const;
  std::shared_ptr<PeerState> GetOrCreatePeer(std::uint64_t remote_peer_id);
  std::vector<std::shared_ptr<PeerState>> SnapshotPeers() const;
  // The same into `peers` (its memory reused).
  void SnapshotPeers(std::vector<std::shared_ptr<PeerState>>& peers) const;
  // Takes the peer's entry out of the map if it still holds `peer`.
  void RemovePeerIfSame(const PeerState& peer);

  P2POwnedBuffer EncodeFrame(P2PFrameType type, P2PDeliveryMode mode, P2PTrafficClass traffic_class,
                             std::uint64_t target, std::uint64_t sequence, std::uint64_t acknowledgement,
                             ByteSpan payload) const;

  // The usable link with the lowest score, or none.
  std::shared_ptr<LinkState> SelectBestLink(PeerState& peer, std::size_t required_size, P2PDeliveryMode mode,
                                            P2PTrafficClass traffic_class, std::span<const LinkState* const> excluded);
  // ObjectDisposedError, or ArgumentOutOfRangeError naming "payload".
  void CheckSendable(ByteSpan payload) const;
  // The peer with links, or InvalidOperationError.
  std::shared_ptr<PeerState> FindPeerToSend(std::uint64_t remote_peer_id) const;
  // Offers the frame to the link's fast path (the caller checked it has
  // one): true when it was queued.
  bool TryQueue(LinkState& link, ByteSpan frame, P2PTrafficClass traffic_class, bool batched = false);
  // Sends on the best link, falling back to the next on failure. `chosen`,
  // if given, is the first link to try, without its fast path.
  // `give_up` as for SendAsync.
  asio::awaitable<void> SendOnBestPathAsync(std::shared_ptr<PeerState> peer, ByteSpan frame, P2PDeliveryMode mode,
                                            P2PTrafficClass traffic_class, runtime::CancellationToken cancel,
                                            std::shared_ptr<LinkState> chosen = nullptr,
                                            runtime::CancellationToken give_up = {});
  asio::awaitable<void> SendReliableAsync(std::shared_ptr<PeerState> peer, ByteSpan payload,
                                          P2PTrafficClass traffic_class, runtime::CancellationToken cancel,
                                          runtime::CancellationToken give_up);
  void OnSendSucceeded(LinkState& link) const noexcept;
  void OnSendFailed(const std::shared_ptr<PeerState>& peer, const std::shared_ptr<LinkState>& link);

  // Receiving.
  asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<PeerState> peer, std::shared_ptr<LinkState> link);
  bool TryExtractFrame(const PeerState& peer, P2PReceiveResult& result, ReceivedFrame& frame) const;
  void Acknowledge(PeerState& peer, std::uint64_t sequence);
  asio::awaitable<void> SendAckAsync(const PeerState& peer, LinkState& link, std::uint64_t sequence);
  // Writes the peer's ready reliable messages to the inbound queue, in order.
  asio::awaitable<void> DeliverReadyAsync(PeerState& peer);

  // Upkeep.
  asio::awaitable<void> MaintenanceLoopAsync();
  asio::awaitable<void> MaintainPendingAsync(std::shared_ptr<PeerState> peer, std::int64_t now);
  // `links` is the upkeep loop's scratch vector (not owned), emptied again on return.
  asio::awaitable<void> MaintainLinksAsync(std::shared_ptr<PeerState> peer, std::int64_t now,
                                           std::vector<std::shared_ptr<LinkState>>& links);
  asio::awaitable<void> SendKeepAliveAsync(const PeerState& peer, LinkState& link);
  asio::awaitable<void> RetireLinkAsync(std::shared_ptr<PeerState> peer, std::shared_ptr<LinkState> link);
  asio::awaitable<void> DisposeResetLinkAsync(std::shared_ptr<PeerState> peer, std::shared_ptr<LinkState> link);
  void StartRetirement(const std::shared_ptr<PeerState>& peer, const std::shared_ptr<LinkState>& link);

  const std::shared_ptr<const P2PConnectionOptions> options_;
  runtime::TimerSource& timers_;
  mutable std::mutex peers_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PeerState>> peers_;
  runtime::AsyncQueue<P2PMessage> inbound_;
  runtime::CancellationSource cancellation_;
  const runtime::CancellationToken token_;
  runtime::TaskGroup maintenance_;
  // Receive loops, and retirements and disposals started without waiting.
  runtime::TaskGroup link_tasks_;
  const std::uint64_t session_hash_;
  const std::uint64_t local_peer_id_;
  std::atomic<bool> disposed_{false};
  std::atomic<std::uint64_t> rejected_frames_{0};
};

}  // namespace morvane::p2p
