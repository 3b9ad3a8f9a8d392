// The proxy gateway's own small TCP engine. Towards the peer it plays the LAN
// host's side of a TCP connection; towards the LAN it uses an ordinary
// stream socket. It works on one flow at a time and hands finished IPv4
// packets to the flow's device.
//
//   // the peer's SYN opened a flow; before connecting on the LAN:
//   ProxyGatewayTcp::BeginFromSyn(*flow, syn_packet, random_isn);
//   // after the LAN connection succeeded:
//   ProxyGatewayTcp::CompleteOpening(*flow, syn_packet);
//   co_spawn(executor, ProxyGatewayTcp::RunTcpAsync(flow), detached);
//   // every later segment of the flow (a packet task):
//   co_await ProxyGatewayTcp::ReceiveAsync(flow, packet);  // throws: remove the flow, no reset
//
// The peer's data goes to the LAN on a writer task of the flow's own, fed in
// order by the receive side: a LAN host that stops reading (because its own
// writes back are blocked) must not hold up the acknowledgements of the
// other direction, or both directions stop. Data is acknowledged only once
// written, so what waits for the LAN stays within the advertised window.
//
// What the engine needs from the flow and its device is the abstract part of
// ProxyGatewayTcpFlow; the device's flow derives from it. All sequence
// numbers are compared by the sign of their 32-bit difference.
//
// Threads: every state change happens under the flow's send lock (a FIFO
// gate, so segments are handled in the order their tasks asked for it); the
// lock is released around every wait (acknowledgement, window, queue room).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "runtime/async_gate.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::client {

// Wrap-safe sequence comparisons.
constexpr bool SeqLess(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }
constexpr bool SeqLessOrEqual(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) <= 0;
}

// TCP flag bits (byte 13 of the header).
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The engine's constants.
struct ProxyGatewayTcpLimits {
  static constexpr std::uint16_t kAdvertisedWindow = 32'768;
  static constexpr std::uint32_t kAdvertisedMss = 1'160;  // 1,200-byte packets
  static constexpr std::uint32_t kInitialMss = 536;
  static constexpr std::uint32_t kInitialCongestionWindow = 2'144;
  static constexpr std::uint32_t kMaxCongestionWindow = 32'768;
  static constexpr std::uint16_t kInitialPeerWindow = 65'535;
  static constexpr std::size_t kLanReadBuffer = 32'768;
  static constexpr std::uint32_t kSegmentsPerBatch = 64;
  // Out-of-order segments kept at most (their bytes are bounded by the
  // window as well).
  static constexpr std::size_t kMaxHeldSegments = 64;
  static constexpr int kMaxTransmissions = 10;
  // Duplicate acknowledgements that make the outstanding segments go out
  // again at once rather than after the resend timer.
  static constexpr int kFastResendDuplicates = 3;
  static constexpr std::chrono::milliseconds kRetransmitStep{400};
  static constexpr std::chrono::milliseconds kRetransmitCap{2'000};
  static constexpr std::chrono::milliseconds kProbeInterval{1'000};
  static constexpr std::chrono::milliseconds kZeroWindowLimit{30'000};
  static constexpr std::chrono::milliseconds kLinger{2'000};
};

// One segment of the current batch: the whole IPv4 packet and the sequence
// number just after it.
struct ProxyGatewaySegment {
  Bytes Packet;
  std::uint32_t End = 0;
  bool operator==(const ProxyGatewaySegment&) const = default;
};

// Peer data that arrived ahead of a gap: its sequence number, its bytes and
// whether the peer's FIN followed them.
struct ProxyGatewayHeldSegment {
  std::uint32_t sequence = 0;
  Bytes data;
  bool fin = false;
};

// The flow's LAN side: a connected stream socket. The device's LAN socket
// type may derive from it (the signatures are the socket's own).
class IProxyGatewayLanStream {
 public:
  virtual ~IProxyGatewayLanStream() = default;
  // Some bytes into `buffer`; 0 at the end of the stream (the LAN host closed
  // its sending side). Errors throw.
  virtual asio::awaitable<std::size_t> ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token) = 0;
  // Writes all of `data`, repeating partial writes. A write that takes no
  // bytes throws IoError(kProxyGatewayLanClosed); other errors throw too.
  virtual asio::awaitable<void> SendAsync(ByteSpan data, runtime::CancellationToken token) = 0;
  // Ends the sending side (the peer sent FIN).
  virtual void ShutdownSend() = 0;
  // Switches Nagle's algorithm off.
  virtual void SetNoDelay() = 0;
};

// What a LAN write that takes no bytes fails with.
inline constexpr char kProxyGatewayLanClosed[] = "TCP 已关闭";

// The TCP state of one flow. Guarded by send_lock, except the signals, which
// disposal may complete from any thread (see CancelSignals).
struct ProxyGatewayTcpState {
  std::uint32_t receive_next = 0;
  std::uint32_t send_next = 0;
  std::uint32_t send_unacknowledged = 0;
  std::uint32_t batch_target = 0;
  std::uint32_t maximum_segment_size = ProxyGatewayTcpLimits::kInitialMss;
  std::uint32_t congestion_window = ProxyGatewayTcpLimits::kInitialCongestionWindow;
  std::uint16_t peer_window = ProxyGatewayTcpLimits::kInitialPeerWindow;
  bool peer_finished = false;
  std::vector<ProxyGatewaySegment> unacknowledged;
  // Bare acknowledgements of send_unacknowledged received in a row while
  // data is outstanding; 0 again whenever the acknowledgement moves on.
  int duplicate_acknowledgements = 0;
  // The peer's data taken in order but not yet written to the LAN (so not
  // yet acknowledged): it runs from receive next to lan_take_next, the
  // peer's FIN included when lan_fin_taken.
  std::uint32_t lan_take_next = 0;
  bool lan_fin_taken = false;
  Bytes lan_pending;
  bool lan_pending_fin = false;
  // Segments that arrived ahead of lan_take_next, within the window, in
  // sequence order; taken once the gap before them is filled.
  std::vector<ProxyGatewayHeldSegment> held;
};

// The part of a proxied flow the engine works on. The device's flow derives
// from it and supplies the abstract members.
class ProxyGatewayTcpFlow {
 public:
  using Signal = runtime::OneShot<void>;

  // Spawn starts the flow's own tasks on `executor`.
  ProxyGatewayTcpFlow(std::uint32_t peer_address, std::uint16_t peer_port, std::uint32_t lan_address,
                      std::uint16_t lan_port,
                      asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor());
  virtual ~ProxyGatewayTcpFlow();
  ProxyGatewayTcpFlow(const ProxyGatewayTcpFlow&) = delete;
  ProxyGatewayTcpFlow& operator=(const ProxyGatewayTcpFlow&) = delete;

  // Addresses are 32-bit numbers, first octet in the top byte.
  const std::uint32_t peer_address;
  const std::uint16_t peer_port;
  const std::uint32_t lan_address;
  const std::uint16_t lan_port;

  // One holder; FIFO.
  runtime::AsyncGate send_lock;
  // Under send_lock.
  ProxyGatewayTcpState tcp;

  // The three signals. Each getter returns the current one; the engine
  // replaces the batch and acknowledgement signals. Safe from any thread.
  std::shared_ptr<Signal> Established() const;
  std::shared_ptr<Signal> Batch() const;
  std::shared_ptr<Signal> Acknowledgement() const;
  std::shared_ptr<Signal> NewBatch();
  // Completes the acknowledgement signal and puts a new one in its place.
  void CompleteAcknowledgement();
  // Part of the flow's disposal: completes all three as cancelled, and every
  // signal made afterwards too. Safe from any thread, idempotent.
  void CancelSignals();

  // Whether the flow's LAN writer task runs (peer data taken and not yet
  // written and acknowledged). Safe from any thread.
  bool LanWriterRunning() const noexcept { return lan_writer_running_.load(std::memory_order_acquire); }

  // --- supplied by the device's flow ---
  // Queues a packet for the tunnel: policy-checked, never waits, dropped when
  // the queue is full or the device is cancelled.
  virtual void Emit(Bytes packet) = 0;
  // Writes a packet to the tunnel's queue, waiting for room (cancellable).
  virtual asio::awaitable<void> EnqueueAsync(Bytes packet, runtime::CancellationToken token) = 0;
  // The current policy's Allows(peer address, LAN address).
  virtual bool Allows() const = 0;
  // Removes this flow from its device's table (only if the table still maps
  // its key to this very flow) and disposes it. Called from the flow's own
  // tasks, so it must not wait for them.
  virtual void Remove() = 0;
  virtual bool IsDisposed() const = 0;
  // Last activity = now.
  virtual void Touch() = 0;
  virtual IProxyGatewayLanStream& Lan() = 0;
  // Cancelled by the flow's disposal.
  virtual runtime::CancellationToken Token() const = 0;
  virtual runtime::TimerSource& Timers() const = 0;
  // Starts one of the flow's own tasks (its LAN writer). The device's flow
  // keeps the device alive for it and counts it among the device's tasks,
  // which disposal waits for.
  virtual void Spawn(asio::awaitable<void> task);

 private:
  friend class ProxyGatewayTcp;
  std::atomic<bool> lan_writer_running_{false};  // changed under send_lock
  const asio::any_io_executor executor_;

  mutable std::mutex signal_mutex_;
  bool signals_cancelled_ = false;
  std::shared_ptr<Signal> established_;
  std::shared_ptr<Signal> batch_;
  std::shared_ptr<Signal> acknowledgement_;
};

// IPv4 and TCP packet building for the proxy gateway (shared with the device).
struct ProxyGatewayPackets {
  // A new IPv4 packet: header length 20, DF, TTL 64, identification 0.
  static Bytes Ip(std::uint8_t protocol, std::uint32_t source, std::uint32_t destination, ByteSpan payload);
  // Fills in that header at the start of `packet`, whose payload is in
  // place already (for builders that write the payload straight into the
  // packet rather than copying it in).
  static void WriteHeader(MutableByteSpan packet, std::uint8_t protocol, std::uint32_t source,
                          std::uint32_t destination);
  // The TCP/UDP checksum with the IPv4 pseudo-header; over a segment whose
  // checksum field is right it yields 0.
  static std::uint16_t TransportChecksum(std::uint8_t protocol, std::uint32_t source, std::uint32_t destination,
                                         ByteSpan segment);
};

class ProxyGatewayTcp {
 public:
  // The peer's maximum segment size from the options of a TCP header
  // (`tcp_header` = the whole header, options included); 0 when absent.
  static std::uint32_t ScanMss(ByteSpan tcp_header);

  // At the flow's creation, from the peer's SYN (a whole, checked IPv4
  // packet): send next = send unacknowledged = `initial_sequence`, receive
  // next = the SYN's sequence + 1.
  static void BeginFromSyn(ProxyGatewayTcpFlow& flow, ByteSpan syn_packet, std::uint32_t initial_sequence);
  // After the LAN connection succeeded: the peer window, no-delay on the LAN
  // stream, the MSS from the SYN's options and the congestion window.
  static void CompleteOpening(ProxyGatewayTcpFlow& flow, ByteSpan syn_packet);

  // One segment for the peer, wrapped in IPv4 (acknowledgement = receive
  // next). Read under the send lock.
  static Bytes Tcp(const ProxyGatewayTcpFlow& flow, std::uint8_t flags, ByteSpan payload, std::uint32_t sequence);
  // Sets the acknowledgement number of a segment `Tcp` built to the current
  // receive next (checksum updated). Under the send lock.
  static void RefreshAcknowledgement(const ProxyGatewayTcpFlow& flow, Bytes& packet);
  // RST+ACK at send next, emitted (a failed opening, a failed pump).
  static void EmitReset(ProxyGatewayTcpFlow& flow);

  // Sends one batch and returns when the peer has acknowledged all of it.
  // IoError "无 TUN TCP 重传超时" after 10 transmissions, "网关访问权限已撤销"
  // when the policy no longer allows the flow; OperationCanceledError when
  // the flow is disposed.
  static asio::awaitable<void> SendReliableAsync(ProxyGatewayTcpFlow& flow, std::uint8_t flags, ByteSpan payload);
  // The peer's current non-zero window, probing while it is 0; IoError
  // "TCP 零窗口超时" after 30 s.
  static asio::awaitable<std::uint16_t> WaitForWindowAsync(ProxyGatewayTcpFlow& flow);
  // The LAN-to-peer task of the flow: the SYN-ACK, then LAN data, then FIN.
  // Never throws; removes the flow when it ends.
  static asio::awaitable<void> RunTcpAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow);
  // A segment of an existing flow (a whole IPv4 packet the device has
  // checked: lengths and checksum; it must outlive the call). A RST removes
  // the flow. It never waits for the LAN: in-order data goes to the flow's
  // LAN writer, which acknowledges it once written and removes the flow
  // without a reset when a write fails (IoError "TCP 已关闭" or the socket's).
  static asio::awaitable<void> ReceiveAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow, ByteSpan packet);

 private:
  // Writes what the receive side took to the LAN, in order, and acknowledges
  // it once written; ends when nothing is left. A failed write removes the
  // flow without a reset.
  static asio::awaitable<void> WriteLanAsync(std::shared_ptr<ProxyGatewayTcpFlow> flow);
};

}  // namespace morvane::client
