// One encrypted, acknowledged, congestion-controlled connection between two
// transport endpoints, keyed from the peers' shared secret.
//
// How it works
// ------------
// A connection never owns a socket. It sends through an IQuicDatagramSocket
// shared with other connections, and whoever owns that socket hands it each
// datagram addressed to it through TryEnqueue. Three loops run from creation
// to close, coroutines on one strand of the process-wide pool, so that they
// take turns at their suspension points and never run at once; many
// connections spread over the pool's threads:
//
//   process loop   reads the receive queue, authenticates and decrypts each
//                  packet, records its number for acknowledgement and acts
//                  on its frames (handshake, stream data, credit, datagrams,
//                  acknowledgements, close). It takes everything queued (up
//                  to 64 datagrams) before it gives the strand up, so the
//                  send loop answers a whole batch in one pass. The reader
//                  that the last datagram queued wakes (of a datagram, a
//                  stream) goes on this loop's thread once it waits.
//   send loop      the only code that sends this connection's packets. It
//                  takes one command at a time from the probe, control,
//                  priority and normal send queues (SendScheduler picks
//                  which), builds one packet with one frame (PacketBuilder),
//                  holds ack-eliciting packets at the congestion gate, and
//                  sends ACK-only packets whenever the receive path asks.
//                  What one pass builds (up to 64 datagrams) goes to the
//                  socket together, before the loop waits for a wake-up or
//                  the window, so a busy connection makes one system call
//                  per batch rather than one per packet. After a full
//                  batch it lets the other loops have the strand.
//   deadline loop  sleeps on one alarm until the earliest of the
//                  connection's deadlines, acts on what is due and sleeps
//                  again. In this order it closes a connection whose peer
//                  went silent for IdleTimeout (code 0, no frame), sends a
//                  keep-alive PING after KeepAliveInterval without sending,
//                  asks for delayed acknowledgements, declares packets lost
//                  (three later packets acknowledged, or older than the
//                  loss delay) and fires the probe time-out when
//                  acknowledgements stop; a packet held at the congestion
//                  gate is woken when its send-stall time-out comes. What a
//                  lost packet carried goes out again under a new number
//                  when it was stream data, a hello or a credit update;
//                  datagrams and PINGs never are. Whatever makes a deadline
//                  earlier than the one the timer is set for (the first
//                  packet in flight, an acknowledgement that makes losses
//                  due or shortens the probe time-out, the first packet
//                  waiting to be acknowledged, a packet starting to wait at
//                  the gate) sets the timer again.
//
// All the connection's time is on its timer source: these deadlines, the
// handshake's HandshakeTimeout, the send-stall limits and the disposal's
// ShutdownTimeout waits, so a test's manual timer source moves them exactly.
//
// Producers (the handshake, datagram sends, stream writes, credit updates,
// CloseAsync) never touch the socket: they put a SendCommand on a queue and
// wake the send loop. Payloads are copied once into pooled segments and then
// travel by ownership: queue, sent-packet map, release. Stream data is copied
// once into the stream's send buffer instead; its commands carry only the
// offset and length, the packet builder reads the bytes from the buffer, and
// an acknowledgement releases them there. A stream writer that must wait
// (buffer room, flow credit, queue room) waits on its stream's signal, and
// the recovery tick ends a wait that made no progress for SendStallTimeout:
// no timer or cancellation source per chunk.
//
// Shared state and locks. The loops share one strand, but producers and
// readers on other threads (stream writes and reads, datagram sends, the
// test access) touch the same state, so it keeps its locks, never held
// together and never held across a suspension; queueing and waking happen
// after they are released:
//   ack_         the acknowledgement tracker keeps the received-packet
//                ranges, the pending ack-eliciting count and the time of the
//                first pending packet under a lock of its own;
//   sent_mutex_  the sent-packet tracker: the packets in flight, the
//                congestion controller, the largest acknowledged and the
//                last probe time;
//   connection_timers_  the deadline loop's timer (the deadline it sleeps
//                for and the alarm that an earlier due time wakes), under
//                a lock of its own.
// The remote end point and connection ID are written by the process loop and
// read by the send loop under a third, small lock. Everything else two loops
// touch is atomic: the state, the flags, the packet and stream counters and
// the byte counters of receive flow control.
//
// Lifetime. Connections are shared_ptr-owned; each loop holds the connection
// until it ends. CloseNow ends the loops (through the loop cancellation) and
// closes the queues; DisposeAsync closes gracefully, waits a bounded time for
// the loops and releases what is queued. The packet protector and the
// handshake's keys are released only when the last loop has ended, so a loop
// that outlives the disposal wait never works on freed keys.
//
// Guards against loss detection and path faults, none of them visible on the
// wire:
//   - A packet takes its number only after it has passed the congestion gate,
//     so ACK-only packets sent while it waited never get lower numbers than
//     packets still to leave (which would make loss detection count the
//     waiting packet as lost).
//   - An ACK frame is trimmed to what fits the packet it travels in, not just
//     the scratch area, so an ACK-only packet never exceeds MaxUdpPayloadSize.
//   - The remote end point follows a packet's source only when that packet is
//     new and carries the highest packet number so far: a replayed or delayed
//     packet cannot redirect the connection.
//   - An ACK frame whose largest packet number was never sent is ignored as a
//     whole.
//   - A command the send loop has taken but not sent when it ends has its
//     completion cancelled, like commands still queued at disposal.
//   - What a probe time-out sends (the command of the oldest packet, or a
//     PING in place of a datagram) goes ahead of the control queue and is
//     never held by the congestion window. Otherwise a window full of
//     packets whose acknowledgements were lost would hold every
//     retransmission at the gate until the send-stall time-out ended the
//     connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "common/clock.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_endpoint_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/connection_timers.h"
#include "quic/i_quic_datagram_socket.h"
#include "quic/memory/pooled_array.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/memory/pooled_segment.h"
#include "quic/memory/quic_datagram.h"
#include "quic/packet_builder.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_transport_parameters.h"
#include "quic/quic_datagram_priority.h"
#include "quic/quic_stream.h"
#include "quic/recovery/ack_tracker.h"
#include "quic/recovery/send_flow_controller.h"
#include "quic/recovery/sent_packet_tracker.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/i_quic_handshake.h"
#include "quic/send_command.h"
#include "quic/send_scheduler.h"
#include "runtime/async_queue.h"
#include "runtime/async_semaphore.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::quic {

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Close codes this transport uses itself; the peer-to-peer layer adds its
  // own (0x201 coordinator connection, 0x202 peer links and endpoint disposal).
  static constexpr std::uint64_t kNoError = 0;
  static constexpr std::uint64_t kInternalError = 1;
  static constexpr std::uint64_t kFlowControlError = 3;
  static constexpr std::uint64_t kStreamLimitError = 4;
  // Data for a stream of this side's own class that it never opened.
  static constexpr std::uint64_t kStreamStateError = 5;

  // Connection states. Changed only by atomic exchange or compare-and-swap.
  static constexpr int kHandshake = 0;
  static constexpr int kConnected = 1;
  static constexpr int kClosed = 2;

  using CommandCompletion = quic::CommandCompletion;
  using SendCommand = quic::SendCommand;
  using SentPacket = quic::SentPacket;

  // The owner's registration: adds the connection under its local ID and
  // answers false when that ID is taken.
  using Registration = std::function<bool(const std::shared_ptr<QuicConnection>&)>;

  // An outbound connection: obtains the client handshake from the options'
  // key provider, registers, starts the loops, sends the client hello and
  // waits for the server's within HandshakeTimeout. Packets go to the options'
  // RemoteEndPoint. Whatever fails after construction disposes the connection
  // first and then passes the same error on: InvalidOperationError "The local
  // connection identifier is already registered.", TimeoutError, the close's
  // IoError, OperationCanceledError.
  // Every time of the connection is on `timers`, which must outlive it.
  static asio::awaitable<std::shared_ptr<QuicConnection>> CreateClientCoreAsync(
      const QuicClientOptions& options, std::shared_ptr<IQuicDatagramSocket> socket, QuicConnectionId local_id,
      QuicConnectionId remote_id, Registration registration, runtime::CancellationToken cancel,
      runtime::TimerSource& timers);

  // An inbound connection in the handshake state with its loops running; the
  // owner then hands it the client's first Initial through TryEnqueue.
  static asio::awaitable<std::shared_ptr<QuicConnection>> CreateServerAsync(
      const QuicServerOptions& options, std::shared_ptr<IQuicDatagramSocket> socket,
      asio::ip::udp::endpoint remote_end_point, QuicConnectionId local_id, QuicConnectionId remote_id,
      runtime::CancellationToken cancel, runtime::TimerSource& timers);

  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Offers one received datagram without waiting. True when queued (the
  // connection owns it now); false when the queue is full or closed, and the
  // datagram is released here.
  bool TryEnqueue(PooledDatagram datagram);

  bool IsConnected() const noexcept { return state_.load(std::memory_order_acquire) == kConnected; }
  // Completes (never fails) when the connection has closed.
  asio::awaitable<void> Closed();
  // Completes when the handshake has finished; fails with the close's
  // IoError when the connection closed first, OperationCanceledError when
  // `cancel` fires first.
  asio::awaitable<void> Connected(runtime::CancellationToken cancel = {});
  // The close code once closed.
  std::optional<std::uint64_t> CloseCode() const noexcept;
  std::optional<asio::ip::udp::endpoint> LocalEndPoint() const;
  asio::ip::udp::endpoint RemoteEndPoint() const;
  // The smaller of the peer's advertised datagram limit and MaxUdpPayloadSize
  // - 64; 0 before the peer's hello.
  std::uint64_t MaximumDatagramPayloadSize() const noexcept;

  // InvalidOperationError "The connection is not established." or "The
  // peer's bidirectional stream limit was reached.". Sends nothing.
  std::shared_ptr<QuicStream> OpenBidirectionalStream();
  // The next stream the peer opened. After the close, streams still queued
  // are delivered; then InvalidOperationError.
  asio::awaitable<std::shared_ptr<QuicStream>> AcceptStreamAsync(runtime::CancellationToken cancel = {});

  // Queues one datagram, waiting for room in the normal send queue.
  asio::awaitable<void> SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel = {});
  // Queues one datagram without waiting; false when its queue is full or
  // closed. `High` goes to the small priority queue and overtakes `Normal`.
  bool TrySendDatagram(ByteSpan payload, QuicDatagramPriority priority);
  // TrySendDatagram without waking the send loop, for a caller that queues
  // several datagrams in a row: they are sealed and sent as one batch once it
  // calls FlushQueuedDatagrams. A refused datagram wakes the loop at once, so
  // that a full queue drains.
  bool TryQueueDatagram(ByteSpan payload, QuicDatagramPriority priority);
  void FlushQueuedDatagrams() noexcept;
  // The next received datagram; the caller disposes it. After the close,
  // datagrams still queued are delivered; then InvalidOperationError.
  asio::awaitable<QuicDatagram> ReceiveDatagramAsync(runtime::CancellationToken cancel = {});

  // Sends CONNECTION_CLOSE with `error_code` and `reason` (UTF-8, at most
  // 1024 bytes) behind the queued normal traffic, then closes. Closes in
  // every case, also when `cancel` fires first (which it then reports).
  asio::awaitable<void> CloseAsync(std::uint64_t error_code, std::string_view reason,
                                   runtime::CancellationToken cancel = {});
  // Closes at once without sending anything. Acts once; later calls do
  // nothing.
  void CloseNow(std::uint64_t error_code);
  // Closes gracefully (reason "Disposed", within ShutdownTimeout) when
  // connected, else silently; waits at most ShutdownTimeout for the loops;
  // releases everything queued. A second call does nothing. Never closes the
  // socket.
  asio::awaitable<void> DisposeAsync();

  // The text of the I/O error with which waits fail after a close.
  static std::string CloseMessage(std::uint64_t error_code);
  // Capacity of the priority send queue for a ConnectionQueueCapacity.
  static std::size_t PriorityQueueCapacity(std::int32_t connection_queue_capacity) noexcept;
  // Capacity of a stream's receive queue.
  static std::size_t StreamReceiveQueueCapacity(std::int64_t stream_window, std::int32_t max_udp_payload) noexcept;
  // Stream data per STREAM frame.
  static std::size_t StreamChunkSize(std::int32_t max_udp_payload) noexcept;

 private:
  struct Private {};

 public:
  // Use CreateClientCoreAsync or CreateServerAsync.
  QuicConnection(Private, std::shared_ptr<const QuicEndpointOptions> options,
                 std::shared_ptr<IQuicDatagramSocket> socket, bool is_server, asio::ip::udp::endpoint remote_end_point,
                 QuicConnectionId local_id, QuicConnectionId remote_id, std::unique_ptr<IQuicHandshake> handshake,
                 runtime::TimerSource& timers);

 private:
  friend class QuicConnectionTestAccess;

  using Strand = runtime::ThreadPool::StrandType;

  struct RemotePath {
    asio::ip::udp::endpoint end_point;
    QuicConnectionId id;
  };

  // Creation and handshake.
  void Start();
  void EnsureConnected() const;
  bool MarkConnected();
  QuicTransportParameters GetLocalParameters() const;
  void ApplyPeerParameters(const QuicTransportParameters& parameters);
  asio::awaitable<void> QueueHandshakeAsync(runtime::CancellationToken cancel);
  // True for a valid hello; a server answers it when `reply_allowed`.
  bool ProcessHandshakeFrame(ByteSpan data, bool reply_allowed);
  asio::awaitable<void> WaitConnectedAsync(runtime::CancellationToken cancel);

  // Send path.
  void WakeSendLoop();
  bool TryPostDatagram(ByteSpan payload, QuicDatagramPriority priority, bool wake);
  asio::awaitable<void> QueueOwnedAsync(SendCommand command, runtime::CancellationToken cancel);
  asio::awaitable<void> SendStreamAsync(QuicStream& stream, ByteSpan data, bool fin, runtime::CancellationToken cancel);
  asio::awaitable<void> SendLoopAsync(std::shared_ptr<QuicConnection> self);
  // A command's packet, built into the builder's area and not yet sealed.
  struct BuiltPacket {
    PacketBuilder::Frame frame;
    RemotePath path;
    std::size_t size = 0;
  };
  struct EmitResult {
    // The batch is full and was flushed: the caller yields (a socket that
    // took the batch at once did not suspend, and the process loop should
    // take the acknowledgements that have come in meanwhile).
    bool batch_full = false;
    // The flush is left to FlushRestAsync, which the caller awaits first.
    bool flush_waits = false;
  };
  // The command's packet in `area`, or none when nothing is left to send.
  std::optional<BuiltPacket> BuildPacket(const SendCommand& command, PacketBuilder& builder, PacketBuilder::Area area);
  // True when the packet may leave now; false when it waits for the window.
  bool GateOpen(const SendCommand& command, const BuiltPacket& packet);
  bool WindowAllows(bool priority, std::size_t size);
  // Waits until the window lets a packet of `size` bytes leave, sending
  // ACKs and probes meanwhile; a TimeoutError after the send-stall time-out.
  asio::awaitable<void> WaitAtGateAsync(const SendCommand& command, PacketBuilder& builder, std::size_t size);
  // Seals the packet and adds it to the batch; flushes the batch when it is
  // full or the command waits for its packet to leave (its completion, a
  // close).
  EmitResult EmitPacket(SendCommand& command, const BuiltPacket& packet);
  // Adds the ACK-only packet the peer is owed to the batch, and flushes the
  // batch when that fills it; none when no ACK is owed.
  std::optional<EmitResult> EmitOwedAck(PacketBuilder& builder);
  PooledDatagram TryBuildAckPacket(MutableByteSpan scratch);
  // Adds a built datagram to the pass's batch. True when the batch is full:
  // the caller flushes it, then yields.
  bool Emit(PooledDatagram datagram);
  // Hands the batch to the socket, to the remote end point current now, in
  // as few system calls as the socket can, and releases it: true. False
  // when the socket has no room for all of it now; FlushRestAsync then
  // sends the rest. A coroutine frame is made only for a batch that waits.
  bool TryFlush();
  asio::awaitable<void> FlushRestAsync();
  // The batch's datagrams the socket has not taken yet.
  std::span<const ByteSpan> UnsentSpans();
  // The batch has left: completes what waited for it.
  void ReleaseBatch();
  RemotePath CurrentRemotePath() const;
  bool PostControl(SendCommand command);
  // Queues a probe ahead of the control queue; it leaves without waiting for
  // the congestion window. False once the connection closed.
  bool PostProbe(SendCommand command);
  std::uint64_t NextPacketNumber() noexcept;

  // Receive path.
  asio::awaitable<void> ProcessLoopAsync(std::shared_ptr<QuicConnection> self);
  void ProcessDatagram(const PooledDatagram& datagram, MutableByteSpan plaintext);
  void ProcessFrames(ByteSpan plaintext);
  void ProcessStreamFrame(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin);
  std::shared_ptr<QuicStream> CreateStream(std::uint64_t stream_id);
  std::shared_ptr<QuicStream> GetOrCreateStream(std::uint64_t stream_id, bool& created);
  // The stream with this ID, or null.
  std::shared_ptr<QuicStream> FindStream(std::uint64_t stream_id);
  // Counts one received ack-eliciting packet: asks for an ACK at once or
  // starts the delay.
  void ScheduleAck();
  // One ACK frame: the tracker's acknowledged packets release their stream
  // data, and the deadline follows the new loss or probe time.
  void Acknowledge(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range, ByteSpan pairs);
  void OnStreamBytesConsumed(QuicStream& stream, std::int64_t count);
  bool IsOwnStream(std::uint64_t stream_id) const noexcept;

  // Stream writers waiting. Publishes what the stream's writer waits for
  // (None when it made progress) and keeps the counts below.
  void SetWriterWait(QuicStream& stream, QuicStream::WriterWait reason);
  // Wakes every stream writer waiting for `reason`.
  void WakeWriters(QuicStream::WriterWait reason);
  // Ends stalls older than SendStallTimeout; true when one ended (and the
  // connection closed).
  bool ExpireStalledWriters(std::int64_t now);
  // When the oldest stall of a stream writer reaches SendStallTimeout;
  // kNever while no writer waits.
  std::int64_t WriterStallDueTime();

  // Deadlines and closing.
  asio::awaitable<void> DeadlineLoopAsync(std::shared_ptr<QuicConnection> self);
  // Acts on everything due at `now`; false when the connection closed for
  // idleness and the loop ends.
  bool OnRecoveryTick(std::int64_t now);
  // The earliest deadline of all, in clock ticks.
  std::int64_t NextDeadline() noexcept;
  // Wakes the deadline loop when `due` comes before the deadline its timer
  // is set for. Safe from any thread.
  void RearmDeadline(std::int64_t due) { connection_timers_.Rearm(due); }
  void FailConnection() noexcept;
  asio::awaitable<void> CloseInternalAsync(std::uint64_t error_code);
  asio::awaitable<void> LoopExitAsync();
  asio::awaitable<void> ReleaseKeysAsync();

  std::int64_t Now() const noexcept { return clock_.GetTimestamp(); }
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  static std::int64_t Ticks(TimeSpan span) noexcept;

  const std::shared_ptr<const QuicEndpointOptions> options_;
  const std::shared_ptr<IQuicDatagramSocket> socket_;
  runtime::TimerSource& timers_;
  const Clock& clock_;
  const bool is_server_;
  const QuicConnectionId local_id_;
  std::unique_ptr<IQuicHandshake> handshake_;
  std::shared_ptr<AesGcmPacketProtector> protector_;

  mutable std::mutex remote_mutex_;
  RemotePath remote_;

  std::atomic<int> state_{kHandshake};
  std::atomic<int> disposed_{0};
  std::atomic<std::int64_t> close_code_{-1};
  runtime::OneShot<void> connected_;
  runtime::OneShot<void> closed_;
  runtime::CancellationSource loop_cancel_;
  runtime::CancellationToken loop_token_;

  // Queues.
  runtime::AsyncQueue<PooledDatagram> receive_queue_;
  // The normal, priority and control queues, and probes ahead of them.
  SendScheduler scheduler_;
  runtime::AsyncQueue<bool> wake_queue_;
  runtime::AsyncSemaphore wake_semaphore_;
  runtime::AsyncQueue<std::shared_ptr<QuicStream>> accept_queue_;
  runtime::AsyncQueue<PooledSegment> datagram_queue_;

  // Streams.
  std::mutex streams_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<QuicStream>> streams_;
  std::atomic<std::uint64_t> next_bidirectional_id_;
  // Shared by the reorder buffers of all streams: twice the connection
  // window, room for a full window of out-of-order data in small frames.
  std::shared_ptr<QuicStream::ReorderBudget> reorder_budget_;

  // Peer limits from its hello.
  std::atomic<std::uint64_t> peer_max_bidirectional_{0};
  std::atomic<std::uint64_t> peer_max_unidirectional_{0};
  std::atomic<std::uint64_t> peer_max_datagram_{0};

  SendFlowController send_flow_;

  // What this side owes the peer in acknowledgements (its own lock).
  AckTracker ack_;

  // Sent packets and congestion (sent_mutex_).
  std::mutex sent_mutex_;
  SentPacketTracker sent_;
  std::atomic<std::uint64_t> next_packet_number_{0};

  // Receive flow control.
  std::atomic<std::int64_t> received_bytes_{0};
  std::atomic<std::int64_t> consumed_bytes_{0};
  std::atomic<std::int64_t> advertised_connection_limit_;

  // The last reception and send, the congestion gate's stall time-out and
  // the deadline loop's timer (a lock of its own).
  ConnectionTimers connection_timers_;

  // Stream writers that wait, and those of them waiting for queue room.
  std::atomic<int> waiting_writers_{0};
  std::atomic<int> queue_waiters_{0};
  // Datagrams the send loop built and has not handed to the socket yet, in
  // order (send loop only).
  std::vector<PooledDatagram> outgoing_;
  std::vector<ByteSpan> outgoing_spans_;
  // How many of outgoing_ the socket has taken (a flush that had to wait).
  std::size_t outgoing_taken_ = 0;
  // What waits for the batch to leave: a command's completion, a close's
  // error code.
  CommandCompletion flush_completion_;
  std::optional<std::uint64_t> close_after_flush_;

  // Loops.
  Strand strand_;
  // The deadline loop's sleep, on strand_ (made after it).
  std::unique_ptr<runtime::Alarm> deadline_alarm_;
  std::atomic<int> loops_running_{0};
  runtime::OneShot<void> loops_ended_;
  std::atomic<bool> keys_released_{false};
};

}  // namespace morvane::quic
