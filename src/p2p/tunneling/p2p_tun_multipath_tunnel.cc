/*
 * Moves IP packets between a TUN device and a multipath peer session with two pump coroutines, one
 * for each direction, that stop together. Outbound packets are routed, translated, clamped and cut
 * into fragments when long, then sent at once; frames the session refuses wait in a queue per
 * peer, emptied by a coroutine of its own. Inbound messages are whole packets or fragments to
 * reassemble, which are filtered, translated, clamped and written to the device or answered as an
 * echo. Each pump owns its work struct, while queues, assemblies and settings are shared through
 * locks, atomics or published snapshots.
 */
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/tunneling/p2p_network_packet_parser.h"
#include "p2p/tunneling/p2p_tcp_mss.h"
#include "runtime/cleanup.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {

namespace {

// Lies above the 32 address bits, so a single atomic load tells both whether an IPv4 address is
// set and which one.
constexpr std::uint64_t kIpv4Flag = std::uint64_t{1} << 32;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kEchoReplyTtl = 64;
constexpr std::size_t kIcmpHeaderLength = 8;

// A random start makes it unlikely that a recreated tunnel repeats ids for which a peer still
// holds open assemblies; a repeated id could be refused there as a conflict or a duplicate.
std::uint32_t RandomPacketIdSeed() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

// Spares of each kind reassembly keeps: enough for the packets of a burst
// that are open at once.
constexpr std::size_t kSpares = 64;

// Inserts `key` (not in the map) with `value`, in a spare node when there is one.
template <typename Map>
typename Map::iterator InsertReusingNode(Map& map, std::vector<typename Map::node_type>& spares,
                                         const typename Map::key_type& key, typename Map::mapped_type value) {
  if (spares.empty()) return map.emplace(key, std::move(value)).first;
  typename Map::node_type node = std::move(spares.back());
  spares.pop_back();
  // The key of an extracted node may be changed, unlike that of an element still in the map, so
  // the node can serve a new entry without an allocation.
  node.key() = key;
  node.mapped() = std::move(value);
  return map.insert(std::move(node)).position;
}

// Erases the entry, keeping its node (emptied) as a spare while there is
// room; returns the iterator after it.
template <typename Map>
typename Map::iterator EraseKeepingNode(Map& map, std::vector<typename Map::node_type>& spares,
                                        typename Map::iterator it) {
  // Taken before the extraction, which leaves the iterator no longer pointing into the map.
  const auto next = std::next(it);
  typename Map::node_type node = map.extract(it);
  if (spares.size() < spares.capacity()) {
    // For the assembly map this drops the map's reference, which RecycleAssembly needs gone when
    // it looks for a use count of 1.
    node.mapped() = typename Map::mapped_type{};
    spares.push_back(std::move(node));
  }
  return next;
}

// A whole IP packet: it parses and its stated length is its length.
bool IsWholePacket(ByteSpan payload, P2PNetworkPacketInfo& info) noexcept {
  return P2PNetworkPacketParser::TryParse(payload, info) &&
         info.TotalLength == static_cast<std::int32_t>(payload.size());
}

}  // namespace

const char* P2PTunDropReasonName(P2PTunDropReason reason) noexcept {
  switch (reason) {
    case P2PTunDropReason::DeviceReadFailed:
      return "DeviceReadFailed";
    case P2PTunDropReason::OversizedPacket:
      return "OversizedPacket";
    case P2PTunDropReason::UnparsablePacket:
      return "UnparsablePacket";
    case P2PTunDropReason::NoRoute:
      return "NoRoute";
    case P2PTunDropReason::SendFailed:
      return "SendFailed";
    case P2PTunDropReason::SendTimedOut:
      return "SendTimedOut";
    case P2PTunDropReason::InboundReadFailed:
      return "InboundReadFailed";
    case P2PTunDropReason::InvalidMessage:
      return "InvalidMessage";
    case P2PTunDropReason::AssemblyMapFull:
      return "AssemblyMapFull";
    case P2PTunDropReason::FragmentConflict:
      return "FragmentConflict";
    case P2PTunDropReason::FragmentRefused:
      return "FragmentRefused";
    case P2PTunDropReason::AssemblyExpired:
      return "AssemblyExpired";
    case P2PTunDropReason::InvalidReassembly:
      return "InvalidReassembly";
    case P2PTunDropReason::Filtered:
      return "Filtered";
    case P2PTunDropReason::DeliveryFailed:
      return "DeliveryFailed";
    case P2PTunDropReason::PeerQueueFull:
      return "PeerQueueFull";
  }
  return "?";
}

// A send the pump may stop waiting for: the spawned send owns the frame and
// this state, so an abandoned send finishes on its own, its outcome unread.
struct P2PTunMultipathTunnel::AbandonableSend {
  P2POwnedBuffer Frame;
  // Linked to the pump's token, so a stopping tunnel ends the send this way, while a timeout goes
  // through GiveUp.
  runtime::CancellationSource Cancel;
  // Fired when the tunnel stops waiting: the session charges the link.
  runtime::CancellationSource GiveUp;
  // True when the send succeeded.
  runtime::OneShot<bool> Done;
};

std::shared_ptr<P2PTunMultipathTunnel> P2PTunMultipathTunnel::Create(std::shared_ptr<IP2PTunDevice> tun_device,
                                                                     std::shared_ptr<P2PMultipathSession> session,
                                                                     std::shared_ptr<const IP2PPacketRouter> router,
                                                                     runtime::TimerSource& timers,
                                                                     const Timings& timings,
                                                                     asio::any_io_executor executor) {
  if (tun_device == nullptr) throw ArgumentError("Value cannot be null.", "tunDevice");
  if (session == nullptr) throw ArgumentError("Value cannot be null.", "session");
  if (router == nullptr) throw ArgumentError("Value cannot be null.", "router");
  // The coroutines call shared_from_this, so the tunnel has to be owned by a shared_ptr before
  // Start runs.
  return std::shared_ptr<P2PTunMultipathTunnel>(new P2PTunMultipathTunnel(
      std::move(tun_device), std::move(session), std::move(router), timers, timings, std::move(executor)));
}

P2PTunMultipathTunnel::P2PTunMultipathTunnel(std::shared_ptr<IP2PTunDevice> device,
                                             std::shared_ptr<P2PMultipathSession> session,
                                             std::shared_ptr<const IP2PPacketRouter> router,
                                             runtime::TimerSource& timers, const Timings& timings,
                                             asio::any_io_executor executor)
    : device_(std::move(device)),
      session_(std::move(session)),
      router_(std::move(router)),
      timers_(timers),
      timings_(timings),
      executor_(std::move(executor)),
      pumps_(executor_),
      translator_(std::make_unique<const std::shared_ptr<IP2PPacketTranslator>>()),
      inbound_filter_(std::make_unique<const InboundFilterFunction>()),
      packet_id_(RandomPacketIdSeed()) {
  // The capacities double as limits: EraseKeepingNode and RecycleAssembly keep a spare only while
  // size is below capacity, so these vectors do not grow later. Without the reserve the capacity
  // would be zero and no spare would be kept.
  spare_assemblies_.reserve(kSpares);
  spare_assembly_nodes_.reserve(kSpares);
  spare_share_nodes_.reserve(kSpares);
}

P2PTunMultipathTunnel::~P2PTunMultipathTunnel() {
  // Covers a tunnel that is dropped without DisposeAsync; after a finished one there is normally
  // nothing left to release.
  ClearSendQueues();
  std::lock_guard lock(assemblies_lock_);
  for (auto& [key, assembly] : assemblies_) assembly->Dispose();
}

std::optional<asio::ip::address> P2PTunMultipathTunnel::LocalAddress() const {
  std::lock_guard lock(local_address_lock_);
  return local_address_;
}

void P2PTunMultipathTunnel::SetLocalAddress(std::optional<asio::ip::address> address) {
  std::lock_guard lock(local_address_lock_);
  local_address_ = address;
  std::uint64_t fast = 0;
  if (address && address->is_v4()) fast = kIpv4Flag | address->to_v4().to_uint();
  local_ipv4_.store(fast, std::memory_order_release);
}

std::shared_ptr<IP2PPacketTranslator> P2PTunMultipathTunnel::PacketTranslator() const {
  auto snapshot = translator_.Read();
  // Returns a copy of the shared_ptr, so the caller's translator outlives the snapshot.
  return *snapshot;
}

void P2PTunMultipathTunnel::SetPacketTranslator(std::shared_ptr<IP2PPacketTranslator> translator) {
  // Clearing the translator publishes a wrapper around a null pointer, so readers test the inner
  // pointer and not the snapshot itself.
  translator_.Publish(std::make_unique<const std::shared_ptr<IP2PPacketTranslator>>(std::move(translator)));
}

void P2PTunMultipathTunnel::SetInboundFilter(InboundFilterFunction filter) {
  inbound_filter_.Publish(std::make_unique<const InboundFilterFunction>(std::move(filter)));
}

std::size_t P2PTunMultipathTunnel::OpenAssemblies() const {
  std::lock_guard lock(assemblies_lock_);
  return assemblies_.size();
}

void P2PTunMultipathTunnel::CountDrop(P2PTunDropReason reason) noexcept {
  // The reason is counted before the total, so a reader that loads the total first finds reasons
  // that add up to at least that much.
  dropped_by_reason_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_acq_rel);
  dropped_.fetch_add(1, std::memory_order_acq_rel);
}

// Skips 0, which TryRead rejects and which marks an unfragmented frame in the send queues:
// 0xFFFFFFFF is followed by 1.
std::uint32_t P2PTunMultipathTunnel::PacketIdAfter(std::uint32_t last) noexcept {
  const std::uint32_t next = last + 1;
  return next == 0 ? 1 : next;
}

std::uint32_t P2PTunMultipathTunnel::NextPacketId() noexcept {
  std::uint32_t last = packet_id_.load(std::memory_order_acquire);
  // A plain fetch_add could hand out 0 at the wrap. A failed exchange reloads `last`, so the loop
  // needs no body, and each successful caller gets the id after the value it replaced.
  while (!packet_id_.compare_exchange_weak(last, PacketIdAfter(last), std::memory_order_acq_rel)) {
  }
  return PacketIdAfter(last);
}

ByteSpan P2PTunMultipathTunnel::TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) const {
  auto translator = translator_.Read();
  if (*translator == nullptr) return packet;
  return (*translator)->TranslateOutbound(packet, peer_id, copy);
}

ByteSpan P2PTunMultipathTunnel::TranslateInbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) const {
  auto translator = translator_.Read();
  if (*translator == nullptr) return packet;
  return (*translator)->TranslateInbound(packet, peer_id, copy);
}

bool P2PTunMultipathTunnel::FilterAllows(ByteSpan packet, std::uint64_t peer_id) const {
  auto filter = inbound_filter_.Read();
  // An empty function means no filter is set, and every packet passes.
  return !*filter || (*filter)(packet, peer_id);
}

// Returns 0 for "do not answer", both when replies are switched off and when there is no local
// IPv4 address.
std::uint32_t P2PTunMultipathTunnel::EchoAddress() const noexcept {
  if (!respond_to_echo_.load(std::memory_order_acquire)) return 0;
  const std::uint64_t local = local_ipv4_.load(std::memory_order_acquire);
  return (local & kIpv4Flag) != 0 ? static_cast<std::uint32_t>(local) : 0;
}

void P2PTunMultipathTunnel::Start(runtime::CancellationToken token) {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("P2PTunMultipathTunnel");
  // The exchange lets exactly one caller through, even when two start the tunnel at the same time.
  if (started_.exchange(true, std::memory_order_acq_rel)) throw InvalidOperationError("TUN 隧道已经启动。");
  // Fires on the caller's token, on disposal, or when either pump ends, since RunPumpAsync cancels
  // it; both pumps and the queue drains watch it.
  pump_signal_ = runtime::CancellationSource::CreateLinked(token, cancellation_.Token());
  const runtime::CancellationToken pump = pump_signal_.Token();
  pumps_.Spawn(RunPumpAsync(PumpTunToSessionAsync(pump)));
  pumps_.Spawn(RunPumpAsync(PumpSessionToTunAsync(pump)));
}

asio::awaitable<void> P2PTunMultipathTunnel::RunPumpAsync(asio::awaitable<void> pump) {
  // Holds the tunnel alive while the pump uses its members.
  auto self = shared_from_this();
  co_await runtime::DisposeQuietlyAsync(std::move(pump));
  // Whatever ended this pump ends the other one too.
  pump_signal_.Cancel();
}

asio::awaitable<void> P2PTunMultipathTunnel::DisposeAsync() {
  // A second call returns at once and does not wait for the first to finish.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  auto self = shared_from_this();
  // Cancelled before the device closes, so a read that fails because of the closing ends the pump
  // instead of being retried.
  cancellation_.Cancel();
  co_await runtime::DisposeQuietlyAsync(device_->DisposeAsync());
  // The wait is bounded, so a pump stuck in a device or session call cannot hold up disposal
  // forever. The queues and assemblies are released after it, when the pumps have normally stopped
  // using them.
  co_await runtime::DisposeQuietlyAsync([&] { return pumps_.WaitAsync(timings_.DisposeTimeout); });
  ClearSendQueues();
  std::unordered_map<AssemblyKey, std::shared_ptr<FragmentAssembly>, P2PTunAssemblyKeyHash> open;
  {
    std::lock_guard lock(assemblies_lock_);
    // The map is emptied under the lock, and its buffers are released outside it. The shares go
    // too, because they must add up to what the map holds.
    open.swap(assemblies_);
    shares_.clear();
  }
  for (auto& [key, assembly] : open) assembly->Dispose();
}

// Turns a failed read into an empty result, so the pump loop can simply continue. The delay keeps
// a read that fails every time from spinning. A cancellation is passed on only if the pump's own
// token fired; any other one counts as a failed read.
template <typename T>
asio::awaitable<std::optional<T>> P2PTunMultipathTunnel::ReadOrRetryAsync(asio::awaitable<T> read,
                                                                          P2PTunDropReason reason,
                                                                          runtime::CancellationToken pump) {
  // Recorded in a flag because co_await is not allowed inside a catch handler; the delay therefore
  // comes after the try block.
  bool failed = false;
  try {
    co_return co_await std::move(read);
  } catch (const OperationCanceledError&) {
    pump.ThrowIfCancellationRequested();
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    CountDrop(reason);
    co_await timers_.DelayAsync(timings_.ReadRetryDelay, pump);
  }
  co_return std::nullopt;
}

// --- Device to session ---

asio::awaitable<void> P2PTunMultipathTunnel::PumpTunToSessionAsync(runtime::CancellationToken pump) {
  // One buffer serves all reads, so a packet's bytes last only until the next read. QueueRest
  // copies whatever has to wait longer.
  P2POwnedBuffer receive = P2POwnedBuffer::Rent(kReceiveBufferSize);
  const MutableByteSpan buffer = receive.Memory();
  OutboundWork work;
  // The frames of the packets the device had queued at one wake-up wait in
  // their links' queues until the device has no more (or the batch is
  // full), and then leave together.
  P2PSendBatch batch;
  std::int32_t batched = 0;
  while (!pump.IsCancellationRequested()) {
    // A full batch skips the device and reports 0, which leads into the flush below just as an
    // idle device does; `drained` tells the two apart.
    int length = batched < kPacketsPerBatch ? device_->TryRead(buffer) : 0;
    if (length <= 0) {
      const bool drained = batched < kPacketsPerBatch;
      batched = 0;
      // The send loops the flush wakes go on this thread once the pump waits
      // (after a short batch it does so at the read below: a device that can
      // tell waits before it reads again). After a full one more is likely
      // queued and the pump reads on; it does not yield for them, as a yield
      // costs a coroutine frame a batch and measured slower: its reads are
      // cheap, so it soon waits, and what does not fit a link's queue
      // meanwhile waits in its peer's. The pool's second thread is asked for.
      if (!drained) runtime::ThreadPool::Instance().NoteBacklog();
      // Has to come before the read suspends, or the batched frames would sit there until another
      // packet arrived.
      batch.Flush();
      asio::awaitable<int> read = device_->ReadAsync(buffer, pump);
      const std::optional<int> result =
          co_await ReadOrRetryAsync(std::move(read), P2PTunDropReason::DeviceReadFailed, pump);
      if (!result || *result <= 0) continue;
      length = *result;
    }
    ++batched;
    if (length > kMaximumPacketSize || static_cast<std::size_t>(length) > buffer.size()) {
      CountDrop(P2PTunDropReason::OversizedPacket);
      continue;
    }
    try {
      // The whole packet goes out here unless a frame would have to wait;
      // the rest then waits in its peer's queue, never in this pump. The
      // frames batched before it leave first, so the order holds.
      if (!SendPacketNow(ByteSpan(buffer.data(), static_cast<std::size_t>(length)), work, batch)) {
        batch.Flush();
        // work.Refused tells the drain coroutine whether the session has already turned down the
        // first of these frames.
        QueueRest(work, work.Refused, pump);
      }
    } catch (...) {
      // Costs only this packet. The pump goes on, and fragments that already left expire at the
      // receiver.
      CountDrop(P2PTunDropReason::SendFailed);
    }
  }
}

// True means the packet needs nothing more, which includes a dropped one. False means the frames
// from work.NextFragment on must be queued: work.Refused is set if the session turned the first of
// them down, and clear if they were held back behind frames already waiting.
bool P2PTunMultipathTunnel::SendPacketNow(ByteSpan packet, OutboundWork& work, P2PSendBatch& batch) {
  P2PNetworkPacketInfo info;
  if (!P2PNetworkPacketParser::TryParse(packet, info)) {
    CountDrop(P2PTunDropReason::UnparsablePacket);
    return true;
  }
  // Bytes past an IPv4 packet's total length are padding, not packet.
  if (info.Version == 4 && static_cast<std::size_t>(info.TotalLength) < packet.size()) {
    packet = packet.first(static_cast<std::size_t>(info.TotalLength));
  }
  std::uint64_t peer_id = 0;
  if (!router_->TryResolve(packet, peer_id)) {
    CountDrop(P2PTunDropReason::NoRoute);
    return true;
  }
  // Two buffers are needed because Clamp may copy a packet that already lies in Translated, and
  // its input must not lie inside its output.
  work.Translated.clear();
  work.Clamped.clear();
  packet = TranslateOutbound(packet, peer_id, work.Translated);
  packet = P2PTcpMss::Clamp(packet, kClampMtu, work.Clamped);
  // The info was parsed before translation, so the event and the traffic class both describe the
  // packet as the device gave it. The event comes before the send and also covers packets whose
  // send fails later.
  OutboundPacket.Invoke(info);
  work.PeerId = peer_id;
  work.Packet = packet;
  work.Class = P2PNetworkPacketParser::Classify(info);
  work.NextFragment = 0;
  work.Refused = false;

  const auto length = static_cast<std::int32_t>(packet.size());
  work.Fragmented = length > kFragmentPayloadSize;
  if (work.Fragmented) {
    work.Header.PacketId = NextPacketId();
    // A packet of 2500 bytes gets count 3, with fragments of 1200, 1200 and 100 bytes.
    work.Header.FragmentCount = static_cast<std::uint16_t>(P2PTunFragmentHeader::CountFor(length));
    work.Header.TotalLength = static_cast<std::uint16_t>(length);
  }
  // Behind frames already waiting for this peer: queued after them, in order.
  if (waiting_peers_.load(std::memory_order_acquire) != 0 && HasWaitingFrames(peer_id)) return false;
  // Set before the first attempt, so that from here on a false return means the session refused
  // the frame NextFragment points at.
  work.Refused = true;
  if (!work.Fragmented) return session_->TrySendUnreliable(peer_id, packet, work.Class, &batch);
  // The index advances only after a successful send, so after a refusal QueueRest starts again
  // with the very fragment that was refused.
  for (; work.NextFragment < work.Header.FragmentCount; ++work.NextFragment) {
    const P2POwnedBuffer fragment = BuildFragment(work);
    if (!session_->TrySendUnreliable(peer_id, fragment.Memory(), work.Class, &batch)) return false;
  }
  return true;
}

// Fills in only the index and the length; the id, count and total were set by SendPacketNow.
// work.Packet must still be valid, as the bytes are copied from it here.
P2POwnedBuffer P2PTunMultipathTunnel::BuildFragment(OutboundWork& work) {
  const std::int32_t index = work.NextFragment;
  const std::int32_t fragment_length = P2PTunFragmentHeader::LengthOf(index, work.Header.TotalLength);
  work.Header.FragmentIndex = static_cast<std::uint16_t>(index);
  work.Header.FragmentLength = static_cast<std::uint16_t>(fragment_length);
  P2POwnedBuffer fragment =
      P2POwnedBuffer::Rent(fragment_length + static_cast<std::int32_t>(P2PTunFragmentHeader::kSize));
  const MutableByteSpan bytes = fragment.Memory();
  work.Header.WriteTo(bytes);
  // The stride must equal the kMaximumFragmentLength that LengthOf uses, or fragments would
  // overlap or leave gaps.
  std::memcpy(bytes.data() + P2PTunFragmentHeader::kSize,
              work.Packet.data() + static_cast<std::size_t>(index) * kFragmentPayloadSize,
              static_cast<std::size_t>(fragment_length));
  return fragment;
}

// Returns normally only if the send succeeded within SendTimeout. Otherwise it throws
// TimeoutError, IoError, or a cancellation when the tunnel is stopping, and DrainPeerQueueAsync
// turns these into drop reasons.
asio::awaitable<void> P2PTunMultipathTunnel::SendWithTimeoutAsync(std::uint64_t peer_id, P2POwnedBuffer frame,
                                                                  P2PTrafficClass traffic_class,
                                                                  runtime::CancellationToken pump) {
  auto send = std::make_shared<AbandonableSend>();
  send->Frame = std::move(frame);
  send->Cancel = runtime::CancellationSource::CreateLinked(pump);
  // The lambda takes everything as parameters, which are copied into the coroutine frame. Captures
  // would live in the lambda object, which is gone before the coroutine finishes.
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<AbandonableSend> send, std::shared_ptr<P2PMultipathSession> session, std::uint64_t peer_id,
         P2PTrafficClass traffic_class) -> asio::awaitable<void> {
        bool succeeded = false;
        // A failed send is reported as not succeeded; there is no one else to tell.
        // Written out rather than through the cleanup helpers: this runs once per
        // packet, and a helper's coroutine frame would cost one more allocation each.
        try {
          const ByteSpan bytes = send->Frame.Memory();
          const runtime::CancellationToken token = send->Cancel.Token();
          const runtime::CancellationToken give_up = send->GiveUp.Token();
          co_await session->SendAsync(peer_id, bytes, P2PDeliveryMode::Unreliable, traffic_class, token, give_up);
          succeeded = true;
        } catch (...) {
          succeeded = false;
        }
        // Released before Done is set, so the buffer has been given back by the time the waiter
        // continues.
        send->Frame.Dispose();
        send->Done.TrySetResult(succeeded);
      }(send, session_, peer_id, traffic_class),
      asio::detached);

  // Fires on the time limit or on the pump's token, so a cancelled wait does not yet tell which of
  // them happened.
  runtime::CancellationSource limit = timers_.CreateTimeout({pump}, timings_.SendTimeout);
  bool succeeded = false;
  bool timed_out = false;
  try {
    succeeded = co_await send->Done.WaitAsync(limit.Token());
  } catch (const OperationCanceledError&) {
    timed_out = true;
  }
  if (timed_out) {
    // Separates a stopping tunnel from a real timeout, so that a shutdown is not charged to the
    // link.
    pump.ThrowIfCancellationRequested();
    // Abandoned: the session counts it against the link it waits on, so the
    // next frames take the next link. The send unwinds at once (the link's
    // send is cancelled); it is waited for so that this peer's next frame
    // is chosen with the failure counted. Other peers do not wait on it.
    send->GiveUp.Cancel();
    // This wait has no time limit of its own and ends with the send or the pump. Its result is
    // ignored: a send that succeeds this late is still reported as timed out.
    try {
      co_await send->Done.WaitAsync(pump);
    } catch (const OperationCanceledError&) {
    }
    pump.ThrowIfCancellationRequested();
    throw TimeoutError("TUN 隧道发送超时。");
  }
  if (!succeeded) throw IoError("TUN 隧道发送失败。");
}

// --- Per-peer send queues ---

bool P2PTunMultipathTunnel::HasWaitingFrames(std::uint64_t peer_id) const {
  std::lock_guard lock(send_queues_lock_);
  // The entry exists even while its last frame is being sent, because the drain coroutine erases
  // it only on finding the queue empty. Newer frames therefore cannot overtake the one in flight.
  return send_queues_.find(peer_id) != send_queues_.end();
}

template <typename MakeFrame>
bool P2PTunMultipathTunnel::TryQueueFrames(std::uint64_t peer_id, std::size_t count, MakeFrame make,
                                           runtime::CancellationToken pump) {
  bool start_sender = false;
  {
    std::lock_guard lock(send_queues_lock_);
    auto it = send_queues_.find(peer_id);
    const std::size_t waiting = it == send_queues_.end() ? 0 : it->second.Frames.size();
    // All frames are taken or none, since part of a packet is useless to the receiver. With a
    // limit of 100 and 98 waiting, 2 more fit but 3 are refused, before `make` has copied
    // anything.
    if (waiting + count > timings_.MaximumQueuedFramesPerPeer) return false;
    if (it == send_queues_.end()) {
      it = send_queues_.try_emplace(peer_id).first;
      waiting_peers_.store(send_queues_.size(), std::memory_order_release);
      // The call that creates the entry starts its drain coroutine, which ends by erasing the
      // entry, so a peer has one sender at a time and its order holds.
      start_sender = true;
    }
    for (std::size_t i = 0; i < count; ++i) it->second.Frames.push_back(make(i));
  }
  // Spawned after the lock is released, as the coroutine takes the same lock.
  if (start_sender) pumps_.Spawn(DrainPeerQueueAsync(peer_id, pump));
  return true;
}

// Queues what SendPacketNow left over. The bytes are copied into owned buffers here, because the
// pump reads its next packet over them.
void P2PTunMultipathTunnel::QueueRest(OutboundWork& work, bool refused, runtime::CancellationToken pump) {
  bool queued;
  if (!work.Fragmented) {
    queued = TryQueueFrames(
        work.PeerId, 1,
        [&](std::size_t) {
          return QueuedFrame{P2POwnedBuffer::CopyFrom(work.Packet), work.Class, 0, refused};
        },
        pump);
  } else {
    // Saved first, because the lambda below overwrites NextFragment to tell BuildFragment which
    // fragment to make.
    const std::int32_t first = work.NextFragment;
    const auto count = static_cast<std::size_t>(work.Header.FragmentCount - first);
    queued = TryQueueFrames(
        work.PeerId, count,
        [&](std::size_t i) {
          work.NextFragment = first + static_cast<std::int32_t>(i);
          // Only the first frame can have been refused; the later ones were not yet offered to the
          // session.
          return QueuedFrame{BuildFragment(work), work.Class, work.Header.PacketId, refused && i == 0};
        },
        pump);
  }
  // Counts one drop for the packet, however many fragments it had left.
  if (!queued) CountDrop(P2PTunDropReason::PeerQueueFull);
}

void P2PTunMultipathTunnel::SendOrQueue(std::uint64_t peer_id, ByteSpan frame, P2PTrafficClass traffic_class,
                                        runtime::CancellationToken pump) {
  bool refused = false;
  // The atomic count spares the lock while no peer has a queue. The session is tried directly only
  // if nothing waits for this peer, so the frame does not pass older ones.
  if (waiting_peers_.load(std::memory_order_acquire) == 0 || !HasWaitingFrames(peer_id)) {
    if (session_->TrySendUnreliable(peer_id, frame, traffic_class)) return;
    refused = true;
  }
  const bool queued = TryQueueFrames(
      peer_id, 1,
      [&](std::size_t) {
        return QueuedFrame{P2POwnedBuffer::CopyFrom(frame), traffic_class, 0, refused};
      },
      pump);
  if (!queued) CountDrop(P2PTunDropReason::PeerQueueFull);
}

asio::awaitable<void> P2PTunMultipathTunnel::DrainPeerQueueAsync(std::uint64_t peer_id,
                                                                 runtime::CancellationToken pump) {
  auto self = shared_from_this();
  // One id is enough, because the fragments of a packet are queued under one lock and so stand
  // next to each other.
  std::uint32_t failed_packet = 0;
  for (;;) {
    QueuedFrame next;
    {
      std::lock_guard lock(send_queues_lock_);
      auto it = send_queues_.find(peer_id);
      if (it == send_queues_.end()) co_return;  // cleared by disposal
      // The test and the erase happen under one lock. A frame queued between them would otherwise
      // join an entry whose sender had already decided to end.
      if (it->second.Frames.empty() || pump.IsCancellationRequested()) {
        // Whatever is left goes with the queue (the tunnel is stopping).
        send_queues_.erase(it);
        waiting_peers_.store(send_queues_.size(), std::memory_order_release);
        co_return;
      }
      // Only the frame leaves; the entry stays, so that HasWaitingFrames keeps holding newer
      // frames back during the send.
      next = std::move(it->second.Frames.front());
      it->second.Frames.pop_front();
    }
    // A failed fragment ends its packet; the packet was counted once.
    if (next.PacketId != 0 && next.PacketId == failed_packet) continue;
    std::optional<P2PTunDropReason> failure;
    try {
      // A frame the session has just refused goes straight to the send that can wait, without
      // another attempt that would probably fail too.
      if (next.Refused || !session_->TrySendUnreliable(peer_id, next.Frame.Memory(), next.Class)) {
        co_await SendWithTimeoutAsync(peer_id, std::move(next.Frame), next.Class, pump);
      }
    } catch (const OperationCanceledError&) {
      // A cancellation by the stopping tunnel is not a drop; the next round then removes the
      // queue.
      if (!pump.IsCancellationRequested()) failure = P2PTunDropReason::SendFailed;
    } catch (const TimeoutError&) {
      failure = P2PTunDropReason::SendTimedOut;
    } catch (...) {
      failure = P2PTunDropReason::SendFailed;
    }
    if (failure) {
      CountDrop(*failure);
      // For an unfragmented frame this stores 0, which the check above ignores, so the frames
      // after it are still sent.
      failed_packet = next.PacketId;
    }
  }
}

void P2PTunMultipathTunnel::ClearSendQueues() {
  std::unordered_map<std::uint64_t, PeerSendQueue> queues;
  {
    std::lock_guard lock(send_queues_lock_);
    queues.swap(send_queues_);
    waiting_peers_.store(0, std::memory_order_release);
  }
  // The frames' buffers go back to the pool here, outside the lock.
}

// --- Session to device ---

asio::awaitable<void> P2PTunMultipathTunnel::PumpSessionToTunAsync(runtime::CancellationToken pump) {
  std::uint64_t accepted_fragments = 0;
  InboundWork work;
  // Messages taken in a row without the queue running dry: a full batch of
  // them says the pump is behind, and the pool's second thread is asked for.
  std::int32_t in_a_row = 0;
  while (!pump.IsCancellationRequested()) {
    // A message already queued is taken without suspending.
    std::optional<P2PMessage> message = session_->InboundMessages().TryRead();
    if (message) {
      if (++in_a_row == kPacketsPerBatch) {
        in_a_row = 0;
        runtime::ThreadPool::Instance().NoteBacklog();
      }
    } else {
      in_a_row = 0;
      // Nothing more is coming now: what the device holds to join goes.
      if (!device_->FlushWrites()) CountDrop(P2PTunDropReason::DeliveryFailed);
      asio::awaitable<P2PMessage> read = session_->InboundMessages().ReadAsync(pump);
      message = co_await ReadOrRetryAsync(std::move(read), P2PTunDropReason::InboundReadFailed, pump);
    }
    // Empty after a failed read, which ReadOrRetryAsync has already counted and delayed.
    if (!message) continue;
    bool accepted = false;
    try {
      const bool fragment = ReceiveMessage(message->SourcePeerId(), message->Payload(), work, pump);
      // Only a packet the device would not take at once costs a wait.
      if (!work.Unwritten.empty()) {
        co_await device_->WriteAsync(work.Unwritten, pump);
        // Raised only once the deferred write has succeeded; packets the device took at once were
        // reported by WriteOrDefer.
        InboundPacket.Invoke(work.Info);
      }
      // Set last, so a fragment whose delivery threw does not count towards the sweep.
      accepted = fragment;
    } catch (const OperationCanceledError&) {
      if (pump.IsCancellationRequested()) co_return;
      CountDrop(P2PTunDropReason::DeliveryFailed);
    } catch (...) {
      CountDrop(P2PTunDropReason::DeliveryFailed);
    }
    // Unwritten may point into the message, the assembly's buffer or the work buffers, so the
    // message and the assembly are released only now that the write is over.
    work.Unwritten = {};
    message->Dispose();
    if (work.Assembly != nullptr) {
      // Disposed before it is recycled, because Reopen expects a disposed assembly and a spare
      // should not hold on to a pooled buffer.
      work.Assembly->Dispose();
      RecycleAssembly(std::move(work.Assembly));
    }
    // Accepted fragments drive the sweep, not a timer: with SweepEveryMessages at 100, it runs at
    // the 100th, the 200th and so on. On an idle tunnel stale assemblies stay until more fragments
    // arrive.
    if (accepted && ++accepted_fragments % timings_.SweepEveryMessages == 0) ExpireAssemblies(timers_.Now());
  }
}

// True only for an accepted fragment, which feeds the pump's sweep count; a whole packet gives
// false even when delivered. What the pump still has to do is left in `work`: Unwritten holds a
// packet that needs a waiting write, and Assembly a finished one to release.
bool P2PTunMultipathTunnel::ReceiveMessage(std::uint64_t source_peer_id, ByteSpan payload, InboundWork& work,
                                           runtime::CancellationToken pump) {
  P2PNetworkPacketInfo info;
  // The two kinds of message cannot be confused: a fragment starts with 'V', 0x56, whose version
  // nibble is 5, while IP packets have 4 or 6.
  if (IsWholePacket(payload, info)) {
    DeliverWholePacket(source_peer_id, payload, info, work, pump);
    return false;
  }
  P2PTunFragmentHeader header;
  if (!P2PTunFragmentHeader::TryRead(payload, header)) {
    CountDrop(P2PTunDropReason::InvalidMessage);
    return false;
  }
  const ByteSpan fragment = payload.subspan(P2PTunFragmentHeader::kSize);
  // A single fragment is the whole packet, so it is written straight from the message without an
  // assembly.
  if (header.FragmentCount == 1) {
    WritePacket(source_peer_id, fragment, work);
    return true;
  }
  const AssemblyKey key{source_peer_id, header.PacketId};
  std::shared_ptr<FragmentAssembly> assembly = FindOrCreateAssembly(key, header);
  if (assembly == nullptr) return false;
  if (!assembly->TryAdd(header.FragmentIndex, fragment)) {
    CountDrop(P2PTunDropReason::FragmentRefused);
    return false;
  }
  // An assembly may leave the map through a sweep in the meantime, so the packet is delivered only
  // by the caller that actually removes it.
  if (assembly->IsComplete() && RemoveAssemblyIfSame(key, *assembly)) {
    // Disposed by the pump once its packet is written.
    work.Assembly = std::move(assembly);
    WritePacket(source_peer_id, work.Assembly->Packet(), work);
  }
  return true;
}

std::shared_ptr<P2PTunMultipathTunnel::FragmentAssembly> P2PTunMultipathTunnel::FindOrCreateAssembly(
    const AssemblyKey& key, const P2PTunFragmentHeader& header) {
  std::shared_ptr<FragmentAssembly> assembly;
  {
    std::unique_lock lock(assemblies_lock_);
    auto it = assemblies_.find(key);
    // Covers both the limit on all assemblies and the peer's own share. It is evaluated again
    // after the sweep, which may have freed either.
    const auto full = [&] {
      return assemblies_.size() >= timings_.MaximumAssemblies || !ShareHasRoom(key.PeerId, header.TotalLength);
    };
    if (it == assemblies_.end() && full()) {
      // Stale assemblies must not keep out a new packet for good.
      const std::int64_t now = timers_.Now();
      const std::int64_t interval = Clock::ToTicks(timings_.FullMapSweepInterval);
      // Limits these sweeps to one per interval, as each walks the whole map and a full map would
      // otherwise bring one on for every new packet. The flag lets the first run without an
      // earlier time to compare with.
      if (!swept_on_full_ || now - last_full_sweep_ >= interval) {
        swept_on_full_ = true;
        last_full_sweep_ = now;
        // ExpireAssemblies takes this same lock, which is not recursive. The map can change while
        // it is released, hence the second find.
        lock.unlock();
        ExpireAssemblies(now);
        lock.lock();
        it = assemblies_.find(key);
      }
      if (it == assemblies_.end() && full()) {
        lock.unlock();
        CountDrop(P2PTunDropReason::AssemblyMapFull);
        return nullptr;
      }
    }
    if (it == assemblies_.end()) {
      // The new entry and its peer's share are changed under one lock hold, and EraseAssembly
      // takes off exactly what is added here.
      it = InsertReusingNode(assemblies_, spare_assembly_nodes_, key, NewAssemblyLocked(header, timers_.Now()));
      auto share = shares_.find(key.PeerId);
      if (share == shares_.end()) share = InsertReusingNode(shares_, spare_share_nodes_, key.PeerId, AssemblyShare{});
      ++share->second.Count;
      share->second.Bytes += static_cast<std::size_t>(header.TotalLength);
    }
    assembly = it->second;
  }
  // An id that comes back with other figures belongs to a different packet; its fragment is
  // dropped and the open assembly stays as it is. The reference held here keeps RecycleAssembly
  // from reusing the object meanwhile.
  if (assembly->FragmentCount() != header.FragmentCount || assembly->TotalLength() != header.TotalLength) {
    CountDrop(P2PTunDropReason::FragmentConflict);
    return nullptr;
  }
  return assembly;
}

bool P2PTunMultipathTunnel::RemoveAssemblyIfSame(const AssemblyKey& key, const FragmentAssembly& assembly) {
  std::lock_guard lock(assemblies_lock_);
  auto it = assemblies_.find(key);
  // Compares the object and not just the key, since the key may by now lead to a newer assembly.
  if (it == assemblies_.end() || it->second.get() != &assembly) return false;
  EraseAssembly(it);
  return true;
}

// Needs assemblies_lock_ held. A peer without an entry counts as using nothing. With a byte limit
// of 1000000 and 998000 in use, a packet of 3000 is refused even if its count would fit.
bool P2PTunMultipathTunnel::ShareHasRoom(std::uint64_t peer_id, std::int32_t total_length) const {
  const auto it = shares_.find(peer_id);
  const AssemblyShare share = it == shares_.end() ? AssemblyShare{} : it->second;
  return share.Count < timings_.MaximumAssembliesPerPeer &&
         share.Bytes + static_cast<std::size_t>(total_length) <= timings_.MaximumAssemblyBytesPerPeer;
}

// Needs assemblies_lock_ held. Every removal of a single entry goes through here, so that the
// shares match the map; a share that falls to zero is erased, which leaves only peers with open
// assemblies in shares_.
P2PTunMultipathTunnel::AssemblyMap::iterator P2PTunMultipathTunnel::EraseAssembly(AssemblyMap::iterator it) {
  const auto share = shares_.find(it->first.PeerId);
  if (share != shares_.end()) {
    share->second.Bytes -= static_cast<std::size_t>(it->second->TotalLength());
    if (--share->second.Count == 0) EraseKeepingNode(shares_, spare_share_nodes_, share);
  }
  return EraseKeepingNode(assemblies_, spare_assembly_nodes_, it);
}

std::shared_ptr<P2PTunMultipathTunnel::FragmentAssembly> P2PTunMultipathTunnel::NewAssemblyLocked(
    const P2PTunFragmentHeader& header, std::int64_t now) {
  if (spare_assemblies_.empty()) {
    return std::make_shared<FragmentAssembly>(header.FragmentCount, header.TotalLength, now);
  }
  // Spares were disposed before they were stored, and Reopen gives this one a fresh buffer and
  // clears its received fragments.
  std::shared_ptr<FragmentAssembly> assembly = std::move(spare_assemblies_.back());
  spare_assemblies_.pop_back();
  assembly->Reopen(header.FragmentCount, header.TotalLength, now);
  return assembly;
}

void P2PTunMultipathTunnel::RecycleAssembly(std::shared_ptr<FragmentAssembly> assembly) {
  std::lock_guard lock(assemblies_lock_);
  // Held elsewhere still (by a caller that has not let go yet): not reused.
  if (assembly.use_count() != 1 || spare_assemblies_.size() == spare_assemblies_.capacity()) return;
  spare_assemblies_.push_back(std::move(assembly));
}

// Must be called without assemblies_lock_, which it takes itself. Entries are removed under the
// lock, while their buffers are released and the drops counted after it.
void P2PTunMultipathTunnel::ExpireAssemblies(std::int64_t now) {
  const std::int64_t lifetime = Clock::ToTicks(timings_.AssemblyLifetime);
  std::vector<std::shared_ptr<FragmentAssembly>> expired;
  {
    std::lock_guard lock(assemblies_lock_);
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
      // Age runs from the first fragment, not the latest, so a packet that trickles in slowly
      // expires all the same.
      if (now - it->second->CreatedAt() >= lifetime) {
        // Copied before the erase, which drops the map's own reference.
        expired.push_back(it->second);
        it = EraseAssembly(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& assembly : expired) {
    assembly->Dispose();
    CountDrop(P2PTunDropReason::AssemblyExpired);
    RecycleAssembly(std::move(assembly));
  }
}

void P2PTunMultipathTunnel::DeliverWholePacket(std::uint64_t source_peer_id, ByteSpan payload,
                                               const P2PNetworkPacketInfo& info, InboundWork& work,
                                               runtime::CancellationToken pump) {
  // The filter sees the packet as the peer sent it, before translation; the echo test below looks
  // at the translated addresses.
  if (!FilterAllows(payload, source_peer_id)) {
    CountDrop(P2PTunDropReason::Filtered);
    return;
  }
  const ByteSpan packet = RewriteInbound(payload, source_peer_id, work);
  const std::uint32_t echo_address = EchoAddress();
  if (echo_address != 0 && TryCreateIpv4EchoReply(packet, echo_address, work.Reply)) {
    // The reply takes the outbound translation for the requesting peer but skips the router,
    // because the peer it goes to is already known.
    work.ReplyTranslated.clear();
    const ByteSpan outbound =
        TranslateOutbound(ByteSpan(work.Reply.data(), work.Reply.size()), source_peer_id, work.ReplyTranslated);
    // Handed to the requester's send queue: a stalled link to it must not
    // hold packets from every other peer.
    SendOrQueue(source_peer_id, outbound, P2PTrafficClass::Interactive, pump);
    InboundPacket.Invoke(info);
    return;
  }
  WriteOrDefer(packet, info, work);
}

void P2PTunMultipathTunnel::WritePacket(std::uint64_t source_peer_id, ByteSpan packet, InboundWork& work) {
  P2PNetworkPacketInfo info;
  // TryRead checks only the fragment header, so the joined bytes are first parsed as an IP packet
  // here.
  if (!IsWholePacket(packet, info)) {
    CountDrop(P2PTunDropReason::InvalidReassembly);
    return;
  }
  if (!FilterAllows(packet, source_peer_id)) {
    CountDrop(P2PTunDropReason::Filtered);
    return;
  }
  WriteOrDefer(RewriteInbound(packet, source_peer_id, work), info, work);
}

// The result may point into the payload or into the work buffers, so it holds only until the next
// packet is rewritten with the same `work`.
ByteSpan P2PTunMultipathTunnel::RewriteInbound(ByteSpan packet, std::uint64_t source_peer_id, InboundWork& work) const {
  work.Translated.clear();
  work.Clamped.clear();
  const ByteSpan translated = TranslateInbound(packet, source_peer_id, work.Translated);
  return P2PTcpMss::Clamp(translated, kClampMtu, work.Clamped);
}

void P2PTunMultipathTunnel::WriteOrDefer(ByteSpan packet, const P2PNetworkPacketInfo& info, InboundWork& work) {
  // This function cannot suspend, so a packet the device does not take at once is left in `work`
  // for the pump to await.
  if (!device_->TryWriteLater(packet)) {
    work.Unwritten = packet;
    work.Info = info;
    return;
  }
  InboundPacket.Invoke(info);
}

bool P2PTunMultipathTunnel::TryCreateIpv4EchoReply(ByteSpan packet, std::uint32_t local_address, Bytes& reply) {
  // The smallest request is 20 bytes of IPv4 header plus 8 of ICMP, 28 in all; shorter packets are
  // refused before any field is read.
  if (packet.size() < kIpv4MinimumHeaderLength + kIcmpHeaderLength || IpVersion(packet) != 4) return false;
  if (Ipv4Protocol(packet) != kIpProtocolIcmp) return false;
  const std::size_t header_length = Ipv4HeaderLength(packet);
  const std::size_t total_length = Ipv4TotalLength(packet);
  if (header_length < kIpv4MinimumHeaderLength) return false;
  if (total_length < header_length + kIcmpHeaderLength || total_length > packet.size()) return false;
  // A fragment holds only part of the echo message, so no complete reply could be built from it.
  if (Ipv4IsFragment(packet)) return false;
  if (packet[header_length] != kIcmpEchoRequest || packet[header_length + 1] != 0) return false;
  if (Ipv4Destination(packet) != local_address) return false;

  // Copies only the stated length and leaves trailing bytes behind. The ICMP identifier, sequence
  // number and data stay unchanged, which lets the requester match the reply.
  const MutableByteSpan out = CopyPacketInto(packet.first(total_length), reply);
  const std::uint32_t requester = Ipv4Source(packet);
  WriteU32BE(out.data() + 12, local_address);
  WriteU32BE(out.data() + 16, requester);
  out[8] = kEchoReplyTtl;
  out[header_length] = kIcmpEchoReply;
  // The checksum field must be zero while the sum is taken. The ICMP sum covers header and data: a
  // total of 84 with a 20-byte IP header leaves 64 bytes.
  WriteU16BE(out.data() + header_length + 2, 0);
  WriteU16BE(out.data() + header_length + 2,
             ComputeInternetChecksum(ByteSpan(out.data() + header_length, total_length - header_length)));
  // Done after the TTL and both addresses have changed, since this sum covers the whole IP header,
  // options included.
  WriteU16BE(out.data() + 10, 0);
  WriteU16BE(out.data() + 10, ComputeInternetChecksum(ByteSpan(out.data(), header_length)));
  return true;
}

}  // namespace morvane::p2p
