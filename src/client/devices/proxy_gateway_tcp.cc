#include "client/devices/proxy_gateway_tcp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

namespace {

using Limits = ProxyGatewayTcpLimits;

constexpr std::size_t kTcpMinimumHeaderLength = 20;
constexpr std::size_t kTcpSynHeaderLength = 24;

constexpr char kRetransmissionTimeout[] = "无 TUN TCP 重传超时";
constexpr char kZeroWindowTimeout[] = "TCP 零窗口超时";
constexpr char kAccessRevoked[] = "网关访问权限已撤销";

// The TCP header of a checked packet.
ByteSpan TcpHeaderOf(ByteSpan packet) {
  const std::size_t ip_header = Ipv4HeaderLength(packet);
  const std::size_t tcp_header = static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
  return packet.subspan(ip_header, tcp_header);
}

// Waits for `signal` at most `limit`; false on time-out. The flow's
// cancellation (or a signal completed as cancelled) throws.
asio::awaitable<bool> WaitSignalAsync(ProxyGatewayTcpFlow& flow, std::shared_ptr<ProxyGatewayTcpFlow::Signal> signal,
                                      std::chrono::milliseconds limit) {
  const runtime::CancellationToken flow_token = flow.Token();
  runtime::CancellationSource timeout = flow.Timers().CreateTimeout({flow_token}, limit);
  const runtime::CancellationToken wait_token = timeout.Token();
  bool timed_out = false;
  try {
    co_await signal->WaitAsync(wait_token);
  } catch (const OperationCanceledError&) {
    if (flow_token.IsCancellationRequested() || !wait_token.IsCancellationRequested()) throw;
    timed_out = true;
  }
  co_return !timed_out;
}

}  // namespace

// --- flow ---------------------------------------------------------------

ProxyGatewayTcpFlow::ProxyGatewayTcpFlow(std::uint32_t peer_address_in, std::uint16_t peer_port_in,
                                         std::uint32_t lan_address_in, std::uint16_t lan_port_in,
                                         asio::any_io_executor executor)
    : peer_address(peer_address_in),
      peer_port(peer_port_in),
      lan_address(lan_address_in),
      lan_port(lan_port_in),
      executor_(std::move(executor)),
      established_(std::make_shared<Signal>()),
      batch_(std::make_shared<Signal>()),
      acknowledgement_(std::make_shared<Signal>()) {
  // No batch is pending until the first one is sent: an acknowledgement
  // before the SYN-ACK must not count as the handshake's.
  batch_->TrySetResult();
}

ProxyGatewayTcpFlow::~ProxyGatewayTcpFlow() { CancelSignals(); }

std::shared_ptr<ProxyGatewayTcpFlow::Signal> ProxyGatewayTcpFlow::Established() const {
  std::lock_guard lock(signal_mutex_);
  return established_;
}

std::shared_ptr<ProxyGatewayTcpFlow::Signal> ProxyGatewayTcpFlow::Batch() const {
  std::lock_guard lock(signal_mutex_);
  return batch_;
}

std::shared_ptr<ProxyGatewayTcpFlow::Signal> ProxyGatewayTcpFlow::Acknowledgement() const {
  std::lock_guard lock(signal_mutex_);
  return acknowledgement_;
}

std::shared_ptr<ProxyGatewayTcpFlow::Signal> ProxyGatewayTcpFlow::NewBatch() {
  auto fresh = std::make_shared<Signal>();
  std::lock_guard lock(signal_mutex_);
  if (signals_cancelled_) fresh->TrySetCanceled();
  batch_ = fresh;
  return fresh;
}

void ProxyGatewayTcpFlow::CompleteAcknowledgement() {
  auto fresh = std::make_shared<Signal>();
  std::shared_ptr<Signal> old;
  {
    std::lock_guard lock(signal_mutex_);
    if (signals_cancelled_) fresh->TrySetCanceled();
    old = std::exchange(acknowledgement_, fresh);
  }
  old->TrySetResult();
}

void ProxyGatewayTcpFlow::CancelSignals() {
  std::shared_ptr<Signal> signals[3];
  {
    std::lock_guard lock(signal_mutex_);
    signals_cancelled_ = true;
    signals[0] = established_;
    signals[1] = batch_;
    signals[2] = acknowledgement_;
  }
  for (auto& signal : signals) signal->TrySetCanceled();
}

void ProxyGatewayTcpFlow::Spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor_, std::move(task), asio::detached);
}

// --- packets ------------------------------------------------------------

void ProxyGatewayPackets::WriteHeader(MutableByteSpan packet, std::uint8_t protocol, std::uint32_t source,
                                      std::uint32_t destination) {
  std::uint8_t* p = packet.data();
  std::fill(p, p + kIpv4MinimumHeaderLength, std::uint8_t{0});
  p[0] = 0x45;
  WriteU16BE(p + 2, static_cast<std::uint16_t>(packet.size()));
  WriteU16BE(p + 6, 0x4000);
  p[8] = 64;
  p[9] = protocol;
  WriteU32BE(p + 12, source);
  WriteU32BE(p + 16, destination);
  WriteU16BE(p + 10, ComputeInternetChecksum(ByteSpan(p, kIpv4MinimumHeaderLength)));
}

Bytes ProxyGatewayPackets::Ip(std::uint8_t protocol, std::uint32_t source, std::uint32_t destination,
                              ByteSpan payload) {
  Bytes packet(kIpv4MinimumHeaderLength + payload.size());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), packet.begin() + kIpv4MinimumHeaderLength);
  WriteHeader(packet, protocol, source, destination);
  return packet;
}

std::uint16_t ProxyGatewayPackets::TransportChecksum(std::uint8_t protocol, std::uint32_t source,
                                                     std::uint32_t destination, ByteSpan segment) {
  std::uint8_t pseudo[12];
  WriteU32BE(pseudo, source);
  WriteU32BE(pseudo + 4, destination);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  WriteU16BE(pseudo + 10, static_cast<std::uint16_t>(segment.size()));
  const std::uint64_t sum = AddInternetChecksumWords(segment, AddInternetChecksumWords(ByteSpan(pseudo)));
  return static_cast<std::uint16_t>(~FoldInternetChecksum(sum));
}

// --- opening ------------------------------------------------------------

std::uint32_t ProxyGatewayTcp::ScanMss(ByteSpan tcp_header) {
  std::uint32_t mss = 0;
  std::size_t i = kTcpMinimumHeaderLength;
  while (i < tcp_header.size()) {
    const std::uint8_t kind = tcp_header[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= tcp_header.size()) break;
    const std::size_t length = tcp_header[i + 1];
    if (length < 2 || i + length > tcp_header.size()) break;
    if (kind == 2 && length == 4) mss = ReadU16BE(tcp_header.data() + i + 2);
    i += length;
  }
  return mss;
}

void ProxyGatewayTcp::BeginFromSyn(ProxyGatewayTcpFlow& flow, ByteSpan syn_packet, std::uint32_t initial_sequence) {
  const ByteSpan header = TcpHeaderOf(syn_packet);
  flow.tcp.send_next = initial_sequence;
  // Set now rather than after the LAN connection: an acknowledgement check
  // before then must not compare against a stale zero.
  flow.tcp.send_unacknowledged = initial_sequence;
  flow.tcp.receive_next = ReadU32BE(header.data() + 4) + 1;
  flow.tcp.lan_take_next = flow.tcp.receive_next;
}

void ProxyGatewayTcp::CompleteOpening(ProxyGatewayTcpFlow& flow, ByteSpan syn_packet) {
  const ByteSpan header = TcpHeaderOf(syn_packet);
  flow.tcp.peer_window = ReadU16BE(header.data() + 14);
  flow.Lan().SetNoDelay();
  flow.tcp.send_unacknowledged = flow.tcp.send_next;
  const std::uint32_t peer_mss = ScanMss(header);
  if (peer_mss != 0) flow.tcp.maximum_segment_size = std::min(peer_mss, Limits::kAdvertisedMss);
  flow.tcp.congestion_window = std::min(4 * flow.tcp.maximum_segment_size, Limits::kMaxCongestionWindow);
}

// --- segments -----------------------------------------------------------

Bytes ProxyGatewayTcp::Tcp(const ProxyGatewayTcpFlow& flow, std::uint8_t flags, ByteSpan payload,
                           std::uint32_t sequence) {
  const std::size_t header_length = (flags & kTcpSyn) != 0 ? kTcpSynHeaderLength : kTcpMinimumHeaderLength;
  // The segment is written in place behind the IPv4 header: one allocation
  // per segment, as every acknowledgement and data segment comes through here.
  Bytes packet(kIpv4MinimumHeaderLength + header_length + payload.size());
  const MutableByteSpan segment = MutableByteSpan(packet).subspan(kIpv4MinimumHeaderLength);
  std::uint8_t* p = segment.data();
  WriteU16BE(p, flow.lan_port);
  WriteU16BE(p + 2, flow.peer_port);
  WriteU32BE(p + 4, sequence);
  WriteU32BE(p + 8, flow.tcp.receive_next);
  p[12] = static_cast<std::uint8_t>((header_length / 4) << 4);
  p[13] = flags;
  WriteU16BE(p + 14, Limits::kAdvertisedWindow);
  if ((flags & kTcpSyn) != 0) {
    p[20] = 2;
    p[21] = 4;
    WriteU16BE(p + 22, static_cast<std::uint16_t>(Limits::kAdvertisedMss));
  }
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), segment.begin() + header_length);
  WriteU16BE(p + 16,
             ProxyGatewayPackets::TransportChecksum(kIpProtocolTcp, flow.lan_address, flow.peer_address, segment));
  ProxyGatewayPackets::WriteHeader(packet, kIpProtocolTcp, flow.lan_address, flow.peer_address);
  return packet;
}

void ProxyGatewayTcp::RefreshAcknowledgement(const ProxyGatewayTcpFlow& flow, Bytes& packet) {
  const MutableByteSpan segment = MutableByteSpan(packet).subspan(Ipv4HeaderLength(packet));
  if (ReadU32BE(segment.data() + 8) == flow.tcp.receive_next) return;
  WriteU32BE(segment.data() + 8, flow.tcp.receive_next);
  WriteU16BE(segment.data() + 16, 0);
  WriteU16BE(segment.data() + 16,
             ProxyGatewayPackets::TransportChecksum(kIpProtocolTcp, flow.lan_address, flow.peer_address, segment));
}

void ProxyGatewayTcp::EmitReset(ProxyGatewayTcpFlow& flow) {
  flow.Emit(Tcp(flow, kTcpRst | kTcpAck, {}, flow.tcp.send_next));
}

// --- send side ----------------------------------------------------------

asio::awaitable<void> ProxyGatewayTcp::SendReliableAsync(ProxyGatewayTcpFlow& flow, std::uint8_t flags,
                                                         ByteSpan payload) {
  const runtime::CancellationToken token = flow.Token();
  std::shared_ptr<ProxyGatewayTcpFlow::Signal> batch;
  {
    runtime::AsyncGate::Guard guard = co_await flow.send_lock.LockAsync(token);
    ProxyGatewayTcpState& tcp = flow.tcp;
    tcp.unacknowledged.clear();
    const std::uint32_t control = (flags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0;
    std::size_t offset = 0;
    do {
      const std::size_t piece = std::min<std::size_t>(payload.size() - offset, tcp.maximum_segment_size);
      Bytes packet = Tcp(flow, flags, payload.subspan(offset, piece), tcp.send_next);
      tcp.send_next += static_cast<std::uint32_t>(piece) + control;
      tcp.unacknowledged.push_back(ProxyGatewaySegment{std::move(packet), tcp.send_next});
      offset += piece;
    } while (offset < payload.size());
    tcp.batch_target = tcp.send_next;
    batch = flow.NewBatch();
  }

  for (int attempt = 0;; ++attempt) {
    if (attempt >= Limits::kMaxTransmissions) throw IoError(kRetransmissionTimeout);
    std::vector<ProxyGatewaySegment> snapshot;
    {
      runtime::AsyncGate::Guard guard = co_await flow.send_lock.LockAsync(token);
      // Each transmission acknowledges what has been received by now: while
      // the peer sends too, an acknowledgement left from when the segment was
      // built falls more than a window behind, and the peer drops the whole
      // segment as carrying a too-old acknowledgement.
      for (ProxyGatewaySegment& segment : flow.tcp.unacknowledged) RefreshAcknowledgement(flow, segment.Packet);
      snapshot = flow.tcp.unacknowledged;
    }
    for (ProxyGatewaySegment& segment : snapshot) {
      if (flow.IsDisposed()) break;
      if (!flow.Allows()) throw IoError(kAccessRevoked);
      co_await flow.EnqueueAsync(std::move(segment.Packet), token);
    }
    const auto limit = std::min(Limits::kRetransmitStep * (attempt + 1), Limits::kRetransmitCap);
    const bool acknowledged = co_await WaitSignalAsync(flow, batch, limit);
    runtime::AsyncGate::Guard guard = co_await flow.send_lock.LockAsync(token);
    ProxyGatewayTcpState& tcp = flow.tcp;
    if (!acknowledged) {
      tcp.congestion_window = std::max(tcp.congestion_window / 2, 2 * tcp.maximum_segment_size);
      continue;
    }
    const auto grown = static_cast<std::uint64_t>(tcp.congestion_window) +
                       std::max<std::uint64_t>(payload.size(), tcp.maximum_segment_size);
    tcp.congestion_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, Limits::kMaxCongestionWindow));
    flow.Touch();
    co_return;
  }
}

asio::awaitable<std::uint16_t> ProxyGatewayTcp::WaitForWindowAsync(ProxyGatewayTcpFlow& flow) {
  const runtime::CancellationToken token = flow.Token();
  runtime::TimerSource& timers = flow.Timers();
  const std::int64_t deadline = timers.Now() + Clock::ToTicks(Limits::kZeroWindowLimit);
  for (;;) {
    if (timers.Now() >= deadline) throw IoError(kZeroWindowTimeout);
    std::shared_ptr<ProxyGatewayTcpFlow::Signal> acknowledgement;
    {
      runtime::AsyncGate::Guard guard = co_await flow.send_lock.LockAsync(token);
      if (flow.tcp.peer_window != 0) co_return flow.tcp.peer_window;
      acknowledgement = flow.Acknowledgement();
      flow.Emit(Tcp(flow, kTcpAck, {}, flow.tcp.send_next - 1));
    }
    co_await WaitSignalAsync(flow, acknowledgement, Limits::kProbeInterval);
  }
}

asio::awaitable<void> ProxyGatewayTcp::RunTcpAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow) {
  const runtime::CancellationToken token = flow->Token();
  const ByteSpan no_data;
  bool failed = false;
  try {
    co_await SendReliableAsync(*flow, kTcpSyn | kTcpAck, no_data);
    Bytes buffer(Limits::kLanReadBuffer);
    while (!token.IsCancellationRequested()) {
      const MutableByteSpan into(buffer);
      const std::size_t n = co_await flow->Lan().ReceiveAsync(into, token);
      if (n == 0) {
        co_await SendReliableAsync(*flow, kTcpFin | kTcpAck, no_data);
        co_await flow->Timers().DelayAsync(Limits::kLinger, token);
        break;
      }
      std::size_t offset = 0;
      while (offset < n) {
        const std::uint16_t window = co_await WaitForWindowAsync(*flow);
        std::size_t chunk = 0;
        {
          runtime::AsyncGate::Guard guard = co_await flow->send_lock.LockAsync(token);
          chunk = std::min<std::size_t>({n - offset, window, flow->tcp.congestion_window,
                                         Limits::kSegmentsPerBatch * flow->tcp.maximum_segment_size});
        }
        const ByteSpan piece(buffer.data() + offset, chunk);
        co_await SendReliableAsync(*flow, kTcpPsh | kTcpAck, piece);
        offset += chunk;
      }
    }
    failed = token.IsCancellationRequested();
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed && !flow->IsDisposed()) {
    // Disposed meanwhile (no reset is due then) or out of memory: the flow
    // is removed all the same.
    co_await runtime::DisposeQuietlyAsync([&]() -> asio::awaitable<void> {
      runtime::AsyncGate::Guard guard = co_await flow->send_lock.LockAsync(token);
      EmitReset(*flow);
    });
  }
  flow->Remove();
}

// --- receive side -------------------------------------------------------

namespace {

// A bare acknowledgement that repeats send unacknowledged while data is
// outstanding and leaves the peer's window as it was: the peer received a
// segment behind a lost one. (Data, a SYN or a FIN, or a window update, say
// nothing about loss.)
bool IsDuplicateAcknowledgement(const ProxyGatewayTcpState& tcp, std::uint8_t flags, std::size_t payload_length,
                                std::uint16_t window) {
  return payload_length == 0 && (flags & (kTcpSyn | kTcpFin)) == 0 && window == tcp.peer_window &&
         tcp.send_unacknowledged != tcp.send_next && !tcp.unacknowledged.empty();
}

// The segments the peer has not acknowledged, sent again at once: a run of
// duplicate acknowledgements means the first of them was lost while later
// ones arrived, and waiting out the resend timer (400 ms at least) for every
// such loss makes a lossy path crawl. Once per acknowledgement number; the
// timer still resends if this copy is lost too. The congestion window is
// halved, as on a time-out, once for the episode.
void FastResend(ProxyGatewayTcpFlow& flow) {
  ProxyGatewayTcpState& tcp = flow.tcp;
  tcp.congestion_window = std::max(tcp.congestion_window / 2, 2 * tcp.maximum_segment_size);
  for (ProxyGatewaySegment& segment : tcp.unacknowledged) {
    ProxyGatewayTcp::RefreshAcknowledgement(flow, segment.Packet);
    flow.Emit(segment.Packet);
  }
}

void Take(ProxyGatewayTcpState& tcp, ByteSpan data, bool fin) {
  tcp.lan_pending.insert(tcp.lan_pending.end(), data.begin(), data.end());
  tcp.lan_take_next += static_cast<std::uint32_t>(data.size());
  if (fin) {
    tcp.lan_take_next += 1;
    tcp.lan_fin_taken = true;
    tcp.lan_pending_fin = true;
  }
}

// Keeps a segment that starts after lan_take_next, in sequence order; a
// second copy of one already kept is not kept again.
void Hold(ProxyGatewayTcpState& tcp, std::uint32_t sequence, ByteSpan data, bool fin) {
  auto at = tcp.held.begin();
  while (at != tcp.held.end() && SeqLess(at->sequence, sequence)) ++at;
  if (at != tcp.held.end() && at->sequence == sequence && at->data.size() >= data.size()) return;
  if (at != tcp.held.end() && at->sequence == sequence) {
    at->data.assign(data.begin(), data.end());
    at->fin = fin;
    return;
  }
  if (tcp.held.size() >= ProxyGatewayTcpLimits::kMaxHeldSegments) return;
  tcp.held.insert(at, ProxyGatewayHeldSegment{sequence, Bytes(data.begin(), data.end()), fin});
}

// Takes the kept segments the stream has reached, in order; what lies wholly
// behind lan_take_next is dropped, an overlap contributes its new tail.
void TakeHeld(ProxyGatewayTcpState& tcp) {
  while (!tcp.held.empty() && !tcp.lan_fin_taken) {
    ProxyGatewayHeldSegment& first = tcp.held.front();
    if (SeqLess(tcp.lan_take_next, first.sequence)) break;
    const std::uint32_t covered = tcp.lan_take_next - first.sequence;
    if (covered <= first.data.size()) {
      Take(tcp, ByteSpan(first.data).subspan(covered), first.fin);
    }
    tcp.held.erase(tcp.held.begin());
  }
  if (tcp.lan_fin_taken) tcp.held.clear();
}

}  // namespace

asio::awaitable<void> ProxyGatewayTcp::ReceiveAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow, ByteSpan packet) {
  const ByteSpan header = TcpHeaderOf(packet);
  const std::uint8_t flags = header[13];
  if ((flags & kTcpRst) != 0) {
    flow->Remove();
    co_return;
  }
  const runtime::CancellationToken token = flow->Token();
  runtime::AsyncGate::Guard guard = co_await flow->send_lock.LockAsync(token);
  ProxyGatewayTcpState& tcp = flow->tcp;
  const std::uint32_t sequence = ReadU32BE(header.data() + 4);
  const std::size_t total = Ipv4TotalLength(packet);
  const std::size_t payload_length = total - Ipv4HeaderLength(packet) - header.size();
  if ((flags & kTcpAck) != 0) {
    const std::uint32_t ack = ReadU32BE(header.data() + 8);
    if (!SeqLessOrEqual(tcp.send_unacknowledged, ack) || !SeqLessOrEqual(ack, tcp.send_next)) co_return;
    const std::uint16_t window = ReadU16BE(header.data() + 14);
    if (ack != tcp.send_unacknowledged) {
      tcp.duplicate_acknowledgements = 0;
    } else if (IsDuplicateAcknowledgement(tcp, flags, payload_length, window) &&
               ++tcp.duplicate_acknowledgements == Limits::kFastResendDuplicates) {
      FastResend(*flow);
    }
    tcp.send_unacknowledged = ack;
    tcp.peer_window = window;
    flow->CompleteAcknowledgement();
    std::erase_if(tcp.unacknowledged,
                  [ack](const ProxyGatewaySegment& segment) { return SeqLessOrEqual(segment.End, ack); });
    const auto batch = flow->Batch();
    if (!batch->IsCompleted() && ack == tcp.batch_target) {
      batch->TrySetResult();
      flow->Established()->TrySetResult();
    }
  }
  if ((flags & kTcpSyn) != 0) {
    for (const ProxyGatewaySegment& segment : tcp.unacknowledged) flow->Emit(segment.Packet);
    co_return;
  }
  if (!flow->Established()->IsCompleted()) co_return;
  const bool fin = (flags & kTcpFin) != 0;
  if (payload_length == 0 && !fin) co_return;
  // Data waiting for the LAN stays within the window the peer was given.
  const std::uint64_t end_offset = static_cast<std::uint64_t>(sequence - tcp.receive_next) + payload_length;
  const bool within_window = SeqLessOrEqual(tcp.receive_next, sequence) && end_offset <= Limits::kAdvertisedWindow;
  const ByteSpan data = packet.subspan(Ipv4HeaderLength(packet) + header.size(), payload_length);
  if (sequence != tcp.lan_take_next || tcp.lan_fin_taken || !within_window) {
    // Ahead of a gap: kept, so that the peer's resend of the gap alone
    // completes the stream; answered with the duplicate ACK all the same.
    if (!tcp.lan_fin_taken && within_window && SeqLess(tcp.lan_take_next, sequence)) Hold(tcp, sequence, data, fin);
    flow->Emit(Tcp(*flow, kTcpAck, {}, tcp.send_next));
    co_return;
  }
  // Taken: the writer writes it to the LAN and then acknowledges it. A bare
  // FIN writes nothing (a zero-length write must not read as a closed socket).
  Take(tcp, data, fin);
  TakeHeld(tcp);
  if (!flow->lan_writer_running_.load(std::memory_order_relaxed)) {
    flow->lan_writer_running_.store(true, std::memory_order_release);
    flow->Spawn(WriteLanAsync(flow));
  }
}

asio::awaitable<void> ProxyGatewayTcp::WriteLanAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow) {
  const runtime::CancellationToken token = flow->Token();
  Bytes chunk;
  try {
    for (;;) {
      bool fin = false;
      {
        runtime::AsyncGate::Guard guard = co_await flow->send_lock.LockAsync(token);
        ProxyGatewayTcpState& tcp = flow->tcp;
        if (tcp.lan_pending.empty() && !tcp.lan_pending_fin) {
          flow->lan_writer_running_.store(false, std::memory_order_release);
          co_return;
        }
        chunk.clear();
        chunk.swap(tcp.lan_pending);
        fin = std::exchange(tcp.lan_pending_fin, false);
      }
      // Outside the lock: acknowledgements and the other direction go on
      // while the LAN host is slow to read.
      if (!chunk.empty()) co_await flow->Lan().SendAsync(chunk, token);
      runtime::AsyncGate::Guard guard = co_await flow->send_lock.LockAsync(token);
      ProxyGatewayTcpState& tcp = flow->tcp;
      tcp.receive_next += static_cast<std::uint32_t>(chunk.size());
      if (fin) {
        tcp.receive_next += 1;
        tcp.peer_finished = true;
        flow->Lan().ShutdownSend();
      }
      flow->Emit(Tcp(*flow, kTcpAck, {}, tcp.send_next));
    }
  } catch (const std::exception&) {
    // The LAN write failed or the flow was disposed: the flow ends without a reset.
  }
  flow->Remove();
  flow->lan_writer_running_.store(false, std::memory_order_release);
}

}  // namespace morvane::client
