// Moves IP packets between a packet device and the peers, through the
// multipath session.
//
//   auto tunnel = P2PTunMultipathTunnel::Create(device, session, router);
//   tunnel->SetLocalAddress(asio::ip::make_address("10.77.0.1"));
//   tunnel->SetRespondToEchoRequests(true);
//   tunnel->Start(token);
//   ...
//   co_await tunnel->DisposeAsync();   // disposes the device too
//
// Device to session (one packet at a time): read, trim an IPv4 packet to
// its total length, route by destination, translate, clamp the TCP MSS to
// a 1200-byte MTU, classify, then send it whole (up to 1200 bytes) or as
// VKF2 fragments of 1200 bytes (p2p_tun_fragment.h), always as unreliable
// frames. A frame the session can queue at once is sent on the spot (no
// copy, no timer, no task); one that would have to wait is copied into its
// peer's send queue (with the rest of its packet), and the pump goes on to
// the next packet. The packets the device has queued are read without
// waiting (TryRead), up to kPacketsPerBatch, and their frames wait in their
// links' queues until the device has no more: the links then seal and send
// them as one batch (the frames and their order are the same). When the
// device had no more, the pump waits next, and the send loops that flush wakes
// go on the pump's own thread (a wake is a continuation of the handler that
// made it) rather than waking another; a packet that came during the flush
// ends that wait at once. Each peer's queue has its own sender, which gives a
// frame 3 s and then abandons it: the session counts that as a failure of the link the frame waited on, so the frames
// after it take the peer's next link. A peer's queue holds at most MaximumQueuedFramesPerPeer frames; a packet that
// does not fit is dropped (PeerQueueFull). While a peer has frames waiting, its new packets queue behind them, so they
// keep their order. One peer's slow or stalled links thus never hold up packets to other peers. Session to device (one
// message at a time): a whole packet goes through the inbound filter, the inbound translation and the clamp, and is
// either answered (an echo request to LocalAddress, when enabled; the reply takes the requester's send queue, so it
// never holds this pump) or written to the device; fragments are reassembled first (a fragment of count 1 is a packet
// by itself) and their packets take the same road, except that reassembled echo requests are written like any packet.
//
// Nothing that goes wrong with one packet stops a pump: the packet is
// counted in DroppedPackets (and by cause). A failed device read or inbound
// read is counted and retried after 10 ms. When one pump ends the other is
// stopped; a stopped tunnel is not restarted, only disposed.
//
// Bounds: at most 4096 open assemblies, each at most 65535 bytes, and one
// peer's share of them at most an eighth of the map and 8 MiB of total
// lengths, so that one member sending fragment sets that never complete
// fills its own share, not the map of every peer. Every 1024 accepted
// fragment messages a sweep drops (and counts) assemblies 10 s or older. A
// first fragment that meets a full map or a full share first sweeps (at
// most once a second), so that stale assemblies cannot shut reassembly off
// for good; only if the map or share is still full is it refused.
// Guards that keep packets deliverable at the peer:
//   - that sweep on a full map;
//   - an IPv4 packet carrying bytes past its total length (padding) is sent
//     without them: the receiving side takes a payload whose length differs
//     from its total length for a fragment and would drop it;
//   - fragment packet ids start at a random value per tunnel, so fragments
//     of a new tunnel cannot complete a stale assembly of an old one at the
//     peer;
//   - echo replies go through the outbound translation, as every packet
//     sent to a peer does, so they reach a requester behind a translated
//     route.
//
// Threads: the two pumps run on the executor given at creation (the thread
// pool unless a test runs them itself), each strictly sequential,
// and so does each peer's sender while its queue has frames (the queues
// share one small lock, never held across a send).
// The settable properties may change at any time from any thread and apply
// to the next packet; translator and filter are read as snapshots, so one
// being replaced is never freed under a pump. The counters are atomic.
// Lifetime: shared_ptr-owned; the pumps hold the tunnel until they end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "common/bytes.h"
#include "common/snapshot_cell.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/session/p2p_multipath_session.h"
#include "p2p/tunneling/ip2p_packet_router.h"
#include "p2p/tunneling/ip2p_packet_translator.h"
#include "p2p/tunneling/ip2p_tun_device.h"
#include "p2p/tunneling/p2p_network_packet_info.h"
#include "p2p/tunneling/p2p_tun_fragment.h"
#include "runtime/cancellation.h"
#include "runtime/event_list.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

// Why a packet was dropped.
enum class P2PTunDropReason : std::uint8_t {
  DeviceReadFailed,   // device read failed (retried after 10 ms)
  OversizedPacket,    // the device returned more than 65535 bytes
  UnparsablePacket,   // outbound packet not IPv4 or IPv6
  NoRoute,            // no peer for the destination (every IPv6 packet)
  SendFailed,         // translation or session send failed
  SendTimedOut,       // session send took longer than the send time-out
  InboundReadFailed,  // inbound queue read failed (retried after 10 ms)
  InvalidMessage,     // neither a whole packet nor a valid fragment
  AssemblyMapFull,    // first fragment of a new packet while the map or its peer's share is full
  FragmentConflict,   // count or total differ from the open assembly's
  FragmentRefused,    // duplicate index or wrong length
  AssemblyExpired,    // an assembly swept after its lifetime
  InvalidReassembly,  // a reassembled packet is not one IP packet
  Filtered,           // refused by the inbound filter
  DeliveryFailed,     // inbound translation, device write or echo reply failed
  PeerQueueFull,      // the peer's send queue had no room (its links are slow or stalled)
};
inline constexpr std::size_t kP2PTunDropReasonCount = 16;
const char* P2PTunDropReasonName(P2PTunDropReason reason) noexcept;

// The tunnel's time limits and bounds; tests shrink them.
struct P2PTunTimings {
  std::chrono::nanoseconds SendTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds ReadRetryDelay = std::chrono::milliseconds(10);
  std::chrono::nanoseconds AssemblyLifetime = std::chrono::seconds(10);
  std::uint64_t SweepEveryMessages = 1024;
  std::size_t MaximumAssemblies = 4096;
  // One peer's share of the map: open assemblies and the sum of their total lengths.
  std::size_t MaximumAssembliesPerPeer = 512;
  std::size_t MaximumAssemblyBytesPerPeer = 8 * 1024 * 1024;
  // How often a full map may be swept for a new first fragment.
  std::chrono::nanoseconds FullMapSweepInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds DisposeTimeout = std::chrono::seconds(5);
  // Frames that may wait for one peer (about 150 KiB of 1200-byte frames).
  std::size_t MaximumQueuedFramesPerPeer = 128;
};

class P2PTunMultipathTunnel : public std::enable_shared_from_this<P2PTunMultipathTunnel> {
 public:
  using AssemblyKey = P2PTunAssemblyKey;
  using FragmentAssembly = P2PTunFragmentAssembly;
  using InboundFilterFunction = std::function<bool(ByteSpan packet, std::uint64_t source_peer_id)>;

  // Packets up to this length travel whole; longer ones as fragments of it.
  static constexpr std::int32_t kFragmentPayloadSize = P2PTunFragmentHeader::kMaximumFragmentLength;
  // The MTU the MSS of TCP SYNs is clamped to, both ways.
  static constexpr std::int32_t kClampMtu = 1200;
  static constexpr std::int32_t kMaximumPacketSize = 65535;
  // The device-to-session pump's receive array.
  static constexpr std::int32_t kReceiveBufferSize = 65536;
  // Packets read without waiting whose frames leave as one batch; as many
  // inbound messages taken in a row count as a backlog.
  static constexpr std::int32_t kPacketsPerBatch = 32;

  using Timings = P2PTunTimings;

  // ArgumentError naming "tunDevice", "session" or "router" (in that order)
  // for a missing one. The tunnel owns the device; session and router are
  // shared. Starts nothing.
  static std::shared_ptr<P2PTunMultipathTunnel> Create(
      std::shared_ptr<IP2PTunDevice> tun_device, std::shared_ptr<P2PMultipathSession> session,
      std::shared_ptr<const IP2PPacketRouter> router, runtime::TimerSource& timers = runtime::TimerSource::System(),
      const Timings& timings = Timings(), asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor());
  P2PTunMultipathTunnel(const P2PTunMultipathTunnel&) = delete;
  P2PTunMultipathTunnel& operator=(const P2PTunMultipathTunnel&) = delete;
  ~P2PTunMultipathTunnel();

  // This node's virtual address; echo requests are answered only for an
  // IPv4 one.
  std::optional<asio::ip::address> LocalAddress() const;
  void SetLocalAddress(std::optional<asio::ip::address> address);
  bool RespondToEchoRequests() const noexcept { return respond_to_echo_.load(std::memory_order_acquire); }
  void SetRespondToEchoRequests(bool respond) noexcept { respond_to_echo_.store(respond, std::memory_order_release); }
  // None means no translation.
  std::shared_ptr<IP2PPacketTranslator> PacketTranslator() const;
  void SetPacketTranslator(std::shared_ptr<IP2PPacketTranslator> translator);
  // False drops an inbound packet. An empty function means none.
  void SetInboundFilter(InboundFilterFunction filter);

  // Once. ObjectDisposedError after disposal; InvalidOperationError
  // "TUN 隧道已经启动。" on a second call. `token` stops both pumps too.
  void Start(runtime::CancellationToken token = {});

  std::int64_t DroppedPackets() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::int64_t DroppedPackets(P2PTunDropReason reason) const noexcept {
    return dropped_by_reason_[static_cast<std::size_t>(reason)].load(std::memory_order_acquire);
  }
  // Assemblies open now (for diagnostics and tests).
  std::size_t OpenAssemblies() const;

  // Raised for every routed outbound packet (as read from the device), and
  // for every inbound packet written or answered (as received). Subscribers
  // are guarded: an exception is ignored.
  runtime::Event<const P2PNetworkPacketInfo&> OutboundPacket;
  runtime::Event<const P2PNetworkPacketInfo&> InboundPacket;

  // Once; later calls return at once. Cancels the pumps, disposes the
  // device (ignoring its failure), waits at most DisposeTimeout for the
  // pumps and disposes every open assembly.
  asio::awaitable<void> DisposeAsync();

  // The echo reply to `packet` when it is an unfragmented IPv4 ICMP echo
  // request (type 8, code 0) to `local_address`: the first total-length
  // bytes with the addresses swapped (source = local_address), TTL 64, type
  // 0 and both checksums recomputed; written to `reply`. False otherwise.
  static bool TryCreateIpv4EchoReply(ByteSpan packet, std::uint32_t local_address, Bytes& reply);
  // The fragment packet id that follows `last`: ids wrap around and skip 0.
  static std::uint32_t PacketIdAfter(std::uint32_t last) noexcept;

 private:
  P2PTunMultipathTunnel(std::shared_ptr<IP2PTunDevice> device, std::shared_ptr<P2PMultipathSession> session,
                        std::shared_ptr<const IP2PPacketRouter> router, runtime::TimerSource& timers,
                        const Timings& timings, asio::any_io_executor executor);

  struct AbandonableSend;
  // A frame waiting in its peer's send queue.
  struct QueuedFrame {
    P2POwnedBuffer Frame;
    P2PTrafficClass Class = P2PTrafficClass::Normal;
    // The fragmented packet it belongs to (0 for a whole packet): after one
    // of its fragments fails, the rest are not sent.
    std::uint32_t PacketId = 0;
    // The session's fast path just refused it: it goes straight to the
    // waiting send.
    bool Refused = false;
  };
  struct PeerSendQueue {
    std::deque<QueuedFrame> Frames;
  };

  void CountDrop(P2PTunDropReason reason) noexcept;
  std::uint32_t NextPacketId() noexcept;
  ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) const;
  ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) const;
  bool FilterAllows(ByteSpan packet, std::uint64_t peer_id) const;
  // The local IPv4 address when echo requests are to be answered, else 0.
  std::uint32_t EchoAddress() const noexcept;

  asio::awaitable<void> RunPumpAsync(asio::awaitable<void> pump);
  // One read of a pump: its value, or none when it failed (counted as
  // `reason`, then retried after ReadRetryDelay). The pump's own
  // cancellation passes through and ends the pump.
  template <typename T>
  asio::awaitable<std::optional<T>> ReadOrRetryAsync(asio::awaitable<T> read, P2PTunDropReason reason,
                                                     runtime::CancellationToken pump);
  asio::awaitable<void> PumpTunToSessionAsync(runtime::CancellationToken pump);
  // One outbound packet between its frames: what the device-to-session pump
  // keeps from the frames the session queued at once to those that wait.
  struct OutboundWork {
    Bytes Translated;  // the translator's copy, when it made one
    Bytes Clamped;     // the clamp's copy, when it made one
    ByteSpan Packet;   // the packet as it goes out
    std::uint64_t PeerId = 0;
    P2PTrafficClass Class = P2PTrafficClass::Normal;
    bool Fragmented = false;
    P2PTunFragmentHeader Header;    // of a fragmented packet
    std::int32_t NextFragment = 0;  // the first frame not sent yet
    bool Refused = false;           // the fast path refused that frame (else it queues behind others)
  };
  // Routes, translates, clamps and classifies one packet read from the
  // device, then sends every frame of it that the session queues without
  // waiting. True when the packet is done with (sent, or dropped and
  // counted); false when frame work.NextFragment would have to wait (or the
  // peer has frames waiting already), and QueueRest queues it and the rest.
  // A failure is the caller's to count.
  bool SendPacketNow(ByteSpan packet, OutboundWork& work, P2PSendBatch& batch);
  // Queues frame work.NextFragment and the rest of the packet in the peer's
  // send queue (`refused`: the first of them was just refused by the fast
  // path), or drops the packet (PeerQueueFull) when they do not all fit.
  void QueueRest(OutboundWork& work, bool refused, runtime::CancellationToken pump);
  // Sends `frame` at once if the peer has nothing waiting and the session
  // takes it without waiting; otherwise queues a copy (PeerQueueFull when
  // there is no room).
  void SendOrQueue(std::uint64_t peer_id, ByteSpan frame, P2PTrafficClass traffic_class,
                   runtime::CancellationToken pump);
  bool HasWaitingFrames(std::uint64_t peer_id) const;
  // Adds `count` frames made by `make(i)` to the peer's queue, all or none;
  // starts the peer's sender when the queue was empty.
  template <typename MakeFrame>
  bool TryQueueFrames(std::uint64_t peer_id, std::size_t count, MakeFrame make, runtime::CancellationToken pump);
  // The peer's sender: sends its queued frames in order, each waiting at most
  // SendTimeout, until the queue is empty (or the pump stops).
  asio::awaitable<void> DrainPeerQueueAsync(std::uint64_t peer_id, runtime::CancellationToken pump);
  // Empties every send queue.
  void ClearSendQueues();
  // Fragment work.NextFragment in a pooled buffer (header and bytes).
  static P2POwnedBuffer BuildFragment(OutboundWork& work);
  // Sends `frame` (owned from here on) as an unreliable frame, waiting at
  // most SendTimeout. TimeoutError when abandoned.
  asio::awaitable<void> SendWithTimeoutAsync(std::uint64_t peer_id, P2POwnedBuffer frame, P2PTrafficClass traffic_class,
                                             runtime::CancellationToken pump);

  asio::awaitable<void> PumpSessionToTunAsync(runtime::CancellationToken pump);
  // What the session-to-device pump keeps from one inbound packet to the
  // next: the copies rewriting makes (their memory reused), and a packet the
  // device would not take without waiting, which the pump then writes.
  struct InboundWork {
    Bytes Translated;       // the translator's copy, when it made one
    Bytes Clamped;          // the clamp's copy, when it made one
    Bytes Reply;            // an echo reply
    Bytes ReplyTranslated;  // the echo reply's translated copy
    // The packet still to write (empty when none): in the message, in one
    // of the copies above or in Assembly. Raise InboundPacket with Info once
    // it is written.
    ByteSpan Unwritten;
    P2PNetworkPacketInfo Info;
    // The completed assembly whose packet is being delivered; the pump
    // disposes it once the packet is written (or dropped).
    std::shared_ptr<P2PTunFragmentAssembly> Assembly;
  };
  // One delivered message, handled without waiting; returns true when it
  // was an accepted fragment message (it counts toward the sweep).
  bool ReceiveMessage(std::uint64_t source_peer_id, ByteSpan payload, InboundWork& work,
                      runtime::CancellationToken pump);
  // A whole packet as received: filter, translate, clamp, then answer or write.
  void DeliverWholePacket(std::uint64_t source_peer_id, ByteSpan payload, const P2PNetworkPacketInfo& info,
                          InboundWork& work, runtime::CancellationToken pump);
  // A reassembled or single-fragment packet (never answered).
  void WritePacket(std::uint64_t source_peer_id, ByteSpan packet, InboundWork& work);
  // The inbound translation and the clamp, into work's copies when they make any.
  ByteSpan RewriteInbound(ByteSpan packet, std::uint64_t source_peer_id, InboundWork& work) const;
  // Hands the packet to the device without waiting when it takes it (and
  // raises InboundPacket), or leaves it in work.Unwritten for the pump.
  void WriteOrDefer(ByteSpan packet, const P2PNetworkPacketInfo& info, InboundWork& work);
  // The assembly the fragment belongs to, created if need be; none (and the
  // drop counted) when it cannot be.
  std::shared_ptr<FragmentAssembly> FindOrCreateAssembly(const AssemblyKey& key, const P2PTunFragmentHeader& header);
  bool RemoveAssemblyIfSame(const AssemblyKey& key, const FragmentAssembly& assembly);
  // Whether the peer's share leaves room for an assembly of `total_length`
  // bytes; under assemblies_lock_.
  bool ShareHasRoom(std::uint64_t peer_id, std::int32_t total_length) const;
  // Takes the entry out of the map and the assembly out of its peer's share;
  // under assemblies_lock_.
  using AssemblyMap = std::unordered_map<AssemblyKey, std::shared_ptr<FragmentAssembly>, P2PTunAssemblyKeyHash>;
  AssemblyMap::iterator EraseAssembly(AssemblyMap::iterator it);
  // Drops (and counts) every assembly at least AssemblyLifetime old.
  void ExpireAssemblies(std::int64_t now);
  // A new assembly for the header's packet, a spare one when there is;
  // under assemblies_lock_.
  std::shared_ptr<FragmentAssembly> NewAssemblyLocked(const P2PTunFragmentHeader& header, std::int64_t now);
  // Keeps a disposed assembly nothing else holds as a spare.
  void RecycleAssembly(std::shared_ptr<FragmentAssembly> assembly);

  const std::shared_ptr<IP2PTunDevice> device_;
  const std::shared_ptr<P2PMultipathSession> session_;
  const std::shared_ptr<const IP2PPacketRouter> router_;
  runtime::TimerSource& timers_;
  const Timings timings_;
  // Where the pumps, the senders and the sends they give up on run.
  const asio::any_io_executor executor_;

  mutable std::mutex assemblies_lock_;
  std::unordered_map<AssemblyKey, std::shared_ptr<FragmentAssembly>, P2PTunAssemblyKeyHash> assemblies_;
  // Per peer with open assemblies: how many, and their total lengths summed.
  struct AssemblyShare {
    std::size_t Count = 0;
    std::size_t Bytes = 0;
  };
  using ShareMap = std::unordered_map<std::uint64_t, AssemblyShare>;
  ShareMap shares_;                   // under assemblies_lock_
  std::int64_t last_full_sweep_ = 0;  // under assemblies_lock_
  bool swept_on_full_ = false;        // under assemblies_lock_
  // What reassembly reuses instead of allocating per packet (under
  // assemblies_lock_, each at most its reserved capacity): disposed
  // assemblies nothing else holds, and the map nodes of erased entries.
  std::vector<std::shared_ptr<FragmentAssembly>> spare_assemblies_;
  std::vector<AssemblyMap::node_type> spare_assembly_nodes_;
  std::vector<ShareMap::node_type> spare_share_nodes_;

  // Peers with frames waiting, each with a sender running.
  mutable std::mutex send_queues_lock_;
  std::unordered_map<std::uint64_t, PeerSendQueue> send_queues_;
  // send_queues_.size(), read without the lock on every packet.
  std::atomic<std::size_t> waiting_peers_{0};

  runtime::CancellationSource cancellation_;
  runtime::CancellationSource pump_signal_;
  runtime::TaskGroup pumps_;

  // Bit 32 set: the low 32 bits are the local IPv4 address.
  std::atomic<std::uint64_t> local_ipv4_{0};
  mutable std::mutex local_address_lock_;
  std::optional<asio::ip::address> local_address_;
  std::atomic<bool> respond_to_echo_{false};
  SnapshotCell<std::shared_ptr<IP2PPacketTranslator>> translator_;
  SnapshotCell<InboundFilterFunction> inbound_filter_;

  std::atomic<std::int64_t> dropped_{0};
  std::array<std::atomic<std::int64_t>, kP2PTunDropReasonCount> dropped_by_reason_{};
  std::atomic<std::uint32_t> packet_id_;
  std::atomic<bool> started_{false};
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
