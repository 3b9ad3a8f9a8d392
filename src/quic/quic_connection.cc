#include "quic/quic_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error_is.h"
#include "common/errors.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_view.h"
#include "quic/protocol/quic_frame_writer.h"
#include "quic/protocol/quic_packet_header.h"
#include "quic/protocol/quic_var_int.h"
#include "quic/protocol/transport_parameter_codec.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/i_quic_key_provider.h"
#include "quic/security/protected_packet_codec.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::quic {
namespace {

using asio::ip::udp;

// Datagrams the send loop hands to the socket at once at most: one
// segmented message's worth (UdpBatchSender::kMaxSegments).
constexpr std::size_t kSendBatch = 64;
// Received datagrams the process loop takes in one turn at most.
constexpr std::size_t kReceiveBatch = 64;
// Extra congestion room of priority commands, in maximum-size packets.
constexpr std::int64_t kPriorityExtraPackets = 4;
constexpr std::size_t kMaxReasonLength = 1024;

void CheckDatagramPayload(ByteSpan payload, std::uint64_t limit) {
  if (payload.empty()) throw ArgumentError("A datagram cannot be empty.", "payload");
  if (payload.size() > limit) {
    throw ArgumentOutOfRangeError("The datagram exceeds the peer's advertised limit.", "payload");
  }
}

}  // namespace

// --- Static helpers ---

std::string QuicConnection::CloseMessage(std::uint64_t error_code) {
  return "Connection closed with QUIC error " + std::to_string(error_code) + ".";
}

std::size_t QuicConnection::PriorityQueueCapacity(std::int32_t connection_queue_capacity) noexcept {
  return static_cast<std::size_t>(std::clamp(connection_queue_capacity / 4, 16, 256));
}

std::size_t QuicConnection::StreamChunkSize(std::int32_t max_udp_payload) noexcept {
  return static_cast<std::size_t>(std::max(max_udp_payload - 128, 1));
}

std::size_t QuicConnection::StreamReceiveQueueCapacity(std::int64_t stream_window,
                                                       std::int32_t max_udp_payload) noexcept {
  const auto chunk = static_cast<std::int64_t>(StreamChunkSize(max_udp_payload));
  const std::int64_t chunks = (std::max<std::int64_t>(stream_window, 0) + chunk - 1) / chunk + 8;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(chunks, 16, 65536));
}

std::int64_t QuicConnection::Ticks(TimeSpan span) noexcept {
  return Clock::ToTicks(std::chrono::duration_cast<std::chrono::nanoseconds>(span));
}

// --- Construction ---

QuicConnection::QuicConnection(Private, std::shared_ptr<const QuicEndpointOptions> options,
                               std::shared_ptr<IQuicDatagramSocket> socket, bool is_server,
                               udp::endpoint remote_end_point, QuicConnectionId local_id, QuicConnectionId remote_id,
                               std::unique_ptr<IQuicHandshake> handshake, runtime::TimerSource& timers)
    : options_(std::move(options)),
      socket_(std::move(socket)),
      timers_(timers),
      clock_(timers_.GetClock()),
      is_server_(is_server),
      local_id_(local_id),
      handshake_(std::move(handshake)),
      remote_{remote_end_point, remote_id},
      loop_token_(loop_cancel_.Token()),
      receive_queue_(static_cast<std::size_t>(options_->PacketReceiveQueueCapacity)),
      scheduler_(static_cast<std::size_t>(options_->ConnectionQueueCapacity),
                 PriorityQueueCapacity(options_->ConnectionQueueCapacity)),
      wake_queue_(1),
      wake_semaphore_(0, 1),
      accept_queue_(static_cast<std::size_t>(options_->StreamAcceptQueueCapacity)),
      datagram_queue_(static_cast<std::size_t>(options_->DatagramQueueCapacity)),
      next_bidirectional_id_(is_server ? 1 : 0),
      reorder_budget_(std::make_shared<QuicStream::ReorderBudget>(2 * options_->InitialConnectionWindow)),
      send_flow_(0, 0),
      sent_(options_->MaxUdpPayloadSize),
      advertised_connection_limit_(options_->InitialConnectionWindow),
      connection_timers_(Ticks(options_->IdleTimeout), Ticks(options_->KeepAliveInterval), clock_.GetTimestamp()),
      strand_(runtime::ThreadPool::Instance().MakeStrand()),
      deadline_alarm_(timers_.CreateAlarm(strand_)) {
  const QuicKeySet* keys = handshake_ != nullptr ? handshake_->ApplicationKeys() : nullptr;
  if (keys == nullptr) throw InvalidOperationError("The key provider did not produce application keys.");
  QuicKeySet derived = ConnectionKeyDerivation::Derive(*keys, local_id, remote_id, is_server);
  // Zeroed once the protector holds its own copy, or when it could not be made.
  runtime::ScopeExit forget([&derived] { derived.Dispose(); });
  protector_ = std::make_shared<AesGcmPacketProtector>(derived);
}

QuicConnection::~QuicConnection() = default;

asio::awaitable<std::shared_ptr<QuicConnection>> QuicConnection::CreateClientCoreAsync(
    const QuicClientOptions& options, std::shared_ptr<IQuicDatagramSocket> socket, QuicConnectionId local_id,
    QuicConnectionId remote_id, Registration registration, runtime::CancellationToken cancel,
    runtime::TimerSource& timers) {
  if (!options.KeyProvider || !options.RemoteEndPoint || socket == nullptr) {
    throw ArgumentError("The client options need a key provider, a remote end point and a socket.", "options");
  }
  auto copy = std::make_shared<QuicClientOptions>(options);
  std::unique_ptr<IQuicHandshake> handshake;
  handshake = co_await copy->KeyProvider->CreateClientAsync(copy->ServerName, cancel);
  const udp::endpoint remote = *copy->RemoteEndPoint;
  auto connection = std::make_shared<QuicConnection>(Private{}, std::move(copy), std::move(socket), false, remote,
                                                     local_id, remote_id, std::move(handshake), timers);
  std::exception_ptr failure;
  try {
    if (!registration || !registration(connection)) {
      throw InvalidOperationError("The local connection identifier is already registered.");
    }
    connection->Start();
    try {
      co_await connection->QueueHandshakeAsync(cancel);
    } catch (const ChannelClosedError&) {
      // Closed meanwhile: the wait below reports the close with its code.
    }
    co_await connection->WaitConnectedAsync(cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    co_await connection->DisposeAsync();
    std::rethrow_exception(failure);
  }
  co_return connection;
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicConnection::CreateServerAsync(
    const QuicServerOptions& options, std::shared_ptr<IQuicDatagramSocket> socket, udp::endpoint remote_end_point,
    QuicConnectionId local_id, QuicConnectionId remote_id, runtime::CancellationToken cancel,
    runtime::TimerSource& timers) {
  if (!options.KeyProvider || socket == nullptr) {
    throw ArgumentError("The server options need a key provider and a socket.", "options");
  }
  auto copy = std::make_shared<QuicServerOptions>(options);
  std::unique_ptr<IQuicHandshake> handshake;
  handshake = co_await copy->KeyProvider->CreateServerAsync(cancel);
  auto connection =
      std::make_shared<QuicConnection>(Private{}, std::move(copy), std::move(socket), true, remote_end_point, local_id,
                                       remote_id, std::move(handshake), timers);
  connection->Start();
  co_return connection;
}

void QuicConnection::Start() {
  auto self = shared_from_this();
  loops_running_.store(3, std::memory_order_release);
  asio::co_spawn(strand_, ProcessLoopAsync(self), asio::detached);
  asio::co_spawn(strand_, SendLoopAsync(self), asio::detached);
  asio::co_spawn(strand_, DeadlineLoopAsync(self), asio::detached);
}

bool QuicConnection::TryEnqueue(PooledDatagram datagram) {
  // A refused datagram is released when `datagram` goes out of scope.
  return receive_queue_.TryWrite(std::move(datagram));
}

// --- Public state ---

asio::awaitable<void> QuicConnection::Closed() { co_await closed_.WaitAsync(); }

asio::awaitable<void> QuicConnection::Connected(runtime::CancellationToken cancel) {
  co_await connected_.WaitAsync(std::move(cancel));
}

std::optional<std::uint64_t> QuicConnection::CloseCode() const noexcept {
  const std::int64_t code = close_code_.load(std::memory_order_acquire);
  if (code < 0) return std::nullopt;
  return static_cast<std::uint64_t>(code);
}

std::optional<udp::endpoint> QuicConnection::LocalEndPoint() const { return socket_->LocalEndPoint(); }

udp::endpoint QuicConnection::RemoteEndPoint() const { return CurrentRemotePath().end_point; }

QuicConnection::RemotePath QuicConnection::CurrentRemotePath() const {
  std::lock_guard lock(remote_mutex_);
  return remote_;
}

std::uint64_t QuicConnection::MaximumDatagramPayloadSize() const noexcept {
  const std::uint64_t own = static_cast<std::uint64_t>(std::max(options_->MaxUdpPayloadSize - 64, 0));
  return std::min(peer_max_datagram_.load(std::memory_order_acquire), own);
}

void QuicConnection::EnsureConnected() const {
  if (!IsConnected()) throw InvalidOperationError("The connection is not established.");
}

// --- Handshake ---

bool QuicConnection::MarkConnected() {
  int expected = kHandshake;
  if (!state_.compare_exchange_strong(expected, kConnected, std::memory_order_acq_rel)) return false;
  connected_.TrySetResult();
  return true;
}

QuicTransportParameters QuicConnection::GetLocalParameters() const {
  QuicTransportParameters p;
  p.ConnectionWindow = static_cast<std::uint64_t>(options_->InitialConnectionWindow);
  p.StreamWindow = static_cast<std::uint64_t>(options_->InitialStreamWindow);
  p.MaxBidirectionalStreams = static_cast<std::uint64_t>(options_->MaxBidirectionalStreams);
  p.MaxUnidirectionalStreams = static_cast<std::uint64_t>(options_->MaxUnidirectionalStreams);
  p.MaxDatagramPayloadSize = static_cast<std::uint64_t>(std::max(options_->MaxUdpPayloadSize - 64, 0));
  if (options_->AdvertisedMaxDatagramPayloadSize > 0) {
    p.MaxDatagramPayloadSize =
        std::min(p.MaxDatagramPayloadSize, static_cast<std::uint64_t>(options_->AdvertisedMaxDatagramPayloadSize));
  }
  return p;
}

void QuicConnection::ApplyPeerParameters(const QuicTransportParameters& p) {
  send_flow_.UpdateConnectionLimit(p.ConnectionWindow);
  send_flow_.UpdateDefaultStreamLimit(p.StreamWindow);
  peer_max_bidirectional_.store(p.MaxBidirectionalStreams, std::memory_order_release);
  peer_max_unidirectional_.store(p.MaxUnidirectionalStreams, std::memory_order_release);
  peer_max_datagram_.store(p.MaxDatagramPayloadSize, std::memory_order_release);
  WakeWriters(QuicStream::WriterWait::Credit);
}

asio::awaitable<void> QuicConnection::QueueHandshakeAsync(runtime::CancellationToken cancel) {
  SendCommand hello{.Kind = SendCommand::Handshake{TransportParameterCodec::Encode(false, GetLocalParameters())},
                    .Priority = true};
  co_await QueueOwnedAsync(std::move(hello), std::move(cancel));
}

bool QuicConnection::ProcessHandshakeFrame(ByteSpan data, bool reply_allowed) {
  QuicTransportParameters peer;
  if (!TransportParameterCodec::TryDecode(data, /*expect_server=*/!is_server_, peer)) return false;
  ApplyPeerParameters(peer);
  MarkConnected();
  if (!is_server_ || !reply_allowed) return true;
  // Every packet with a valid client hello is answered, so a retransmitted
  // one gets a new reply; a packet gets one reply however many hellos it
  // carries.
  PostControl(SendCommand{.Kind = SendCommand::Handshake{TransportParameterCodec::Encode(true, GetLocalParameters())},
                          .Priority = true});
  return true;
}

asio::awaitable<void> QuicConnection::WaitConnectedAsync(runtime::CancellationToken cancel) {
  runtime::CancellationSource limit =
      timers_.CreateTimeout({cancel}, std::chrono::duration_cast<std::chrono::nanoseconds>(options_->HandshakeTimeout));
  try {
    co_await connected_.WaitAsync(limit.Token());
  } catch (const OperationCanceledError&) {
    if (cancel.IsCancellationRequested()) throw;
    throw TimeoutError();
  }
}

// --- Streams ---

bool QuicConnection::IsOwnStream(std::uint64_t stream_id) const noexcept {
  return ((stream_id & 0x01) == 0x01) == is_server_;
}

std::shared_ptr<QuicStream> QuicConnection::OpenBidirectionalStream() {
  EnsureConnected();
  const std::uint64_t id = next_bidirectional_id_.fetch_add(4, std::memory_order_acq_rel);
  if (id / 4 >= peer_max_bidirectional_.load(std::memory_order_acquire)) {
    throw InvalidOperationError("The peer's bidirectional stream limit was reached.");
  }
  bool created = false;
  return GetOrCreateStream(id, created);
}

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::AcceptStreamAsync(runtime::CancellationToken cancel) {
  co_return co_await accept_queue_.ReadAsync(std::move(cancel));
}

namespace {

asio::awaitable<void> SendStreamThroughConnection(
    std::weak_ptr<QuicConnection> connection, QuicStream& stream, ByteSpan data, bool fin,
    runtime::CancellationToken cancel,
    asio::awaitable<void> (QuicConnection::*send)(QuicStream&, ByteSpan, bool, runtime::CancellationToken)) {
  auto self = connection.lock();
  if (self == nullptr) throw ObjectDisposedError("QuicConnection");
  co_await ((*self).*send)(stream, data, fin, std::move(cancel));
}

}  // namespace

std::shared_ptr<QuicStream> QuicConnection::CreateStream(std::uint64_t stream_id) {
  const bool own = IsOwnStream(stream_id);
  const bool bidirectional = (stream_id & 0x02) == 0;
  const bool can_read = bidirectional || !own;
  const bool can_write = bidirectional || own;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  QuicStream::SendCallback send = [weak](QuicStream& stream, ByteSpan data, bool fin,
                                         runtime::CancellationToken cancel) {
    return SendStreamThroughConnection(weak, stream, data, fin, std::move(cancel), &QuicConnection::SendStreamAsync);
  };
  QuicStream::ConsumedCallback consumed = [weak](QuicStream& stream, std::int64_t count) {
    if (auto self = weak.lock()) self->OnStreamBytesConsumed(stream, count);
  };
  return std::make_shared<QuicStream>(
      stream_id, can_read, can_write,
      StreamReceiveQueueCapacity(options_->InitialStreamWindow, options_->MaxUdpPayloadSize),
      options_->InitialStreamWindow, std::move(send), std::move(consumed), reorder_budget_);
}

std::shared_ptr<QuicStream> QuicConnection::FindStream(std::uint64_t stream_id) {
  std::lock_guard lock(streams_mutex_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<QuicStream> QuicConnection::GetOrCreateStream(std::uint64_t stream_id, bool& created) {
  std::lock_guard lock(streams_mutex_);
  auto it = streams_.find(stream_id);
  if (it != streams_.end()) {
    created = false;
    return it->second;
  }
  auto stream = CreateStream(stream_id);
  streams_.emplace(stream_id, stream);
  created = true;
  return stream;
}

// --- Datagrams ---

asio::awaitable<void> QuicConnection::SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) {
  EnsureConnected();
  CheckDatagramPayload(payload, MaximumDatagramPayloadSize());
  SendCommand command{.Kind = SendCommand::Datagram{PooledSegment::CopyFrom(payload)}};
  // A refused or cancelled write drops the command, and the copy with it.
  co_await scheduler_.PostNormalAsync(std::move(command), std::move(cancel));
  WakeSendLoop();
}

bool QuicConnection::TrySendDatagram(ByteSpan payload, QuicDatagramPriority priority) {
  return TryPostDatagram(payload, priority, /*wake=*/true);
}

bool QuicConnection::TryQueueDatagram(ByteSpan payload, QuicDatagramPriority priority) {
  return TryPostDatagram(payload, priority, /*wake=*/false);
}

void QuicConnection::FlushQueuedDatagrams() noexcept {
  // A closed connection has no loop left to wake.
  runtime::RunQuietly([this] { WakeSendLoop(); });
}

bool QuicConnection::TryPostDatagram(ByteSpan payload, QuicDatagramPriority priority, bool wake) {
  EnsureConnected();
  CheckDatagramPayload(payload, MaximumDatagramPayloadSize());
  if (priority != QuicDatagramPriority::Normal && priority != QuicDatagramPriority::High) {
    throw ArgumentOutOfRangeError("The datagram priority must be Normal or High.", "priority");
  }
  const bool high = priority == QuicDatagramPriority::High;
  SendCommand command{.Kind = SendCommand::Datagram{PooledSegment::CopyFrom(payload)}, .Priority = high};
  const bool queued =
      high ? scheduler_.TryPostPriority(std::move(command)) : scheduler_.TryPostNormal(std::move(command));
  if (!queued) {
    // What is queued must leave before room opens up.
    if (!wake) WakeSendLoop();
    return false;
  }
  if (wake) WakeSendLoop();
  return true;
}

asio::awaitable<QuicDatagram> QuicConnection::ReceiveDatagramAsync(runtime::CancellationToken cancel) {
  PooledSegment payload = co_await datagram_queue_.ReadAsync(std::move(cancel));
  co_return QuicDatagram(std::move(payload));
}

// --- Send path ---

void QuicConnection::WakeSendLoop() {
  wake_queue_.TryWrite(true);
  if (wake_semaphore_.CurrentCount() == 0) {
    try {
      wake_semaphore_.Release();
    } catch (const InvalidOperationError&) {
      // Another wake-up filled it first.
    }
  }
}

bool QuicConnection::PostControl(SendCommand command) {
  if (!scheduler_.TryPostControl(std::move(command))) return false;
  WakeSendLoop();
  return true;
}

bool QuicConnection::PostProbe(SendCommand command) {
  if (!scheduler_.PostProbe(std::move(command))) return false;
  WakeSendLoop();
  return true;
}

std::uint64_t QuicConnection::NextPacketNumber() noexcept {
  return next_packet_number_.fetch_add(1, std::memory_order_acq_rel);
}

asio::awaitable<void> QuicConnection::QueueOwnedAsync(SendCommand command, runtime::CancellationToken cancel) {
  if (command.Priority) {
    if (!scheduler_.TryPostControl(std::move(command))) throw ChannelClosedError();
    WakeSendLoop();
    co_return;
  }
  runtime::CancellationSource limit =
      timers_.CreateTimeout({cancel}, std::chrono::duration_cast<std::chrono::nanoseconds>(options_->SendStallTimeout));
  try {
    co_await scheduler_.PostNormalAsync(std::move(command), limit.Token());
  } catch (const OperationCanceledError&) {
    if (cancel.IsCancellationRequested()) throw;
    throw TimeoutError();
  }
  WakeSendLoop();
}

asio::awaitable<void> QuicConnection::SendStreamAsync(QuicStream& stream, ByteSpan data, bool fin,
                                                      runtime::CancellationToken cancel) {
  using Wait = QuicStream::WriterWait;
  const std::size_t chunk = StreamChunkSize(options_->MaxUdpPayloadSize);
  const auto base = static_cast<std::uint64_t>(stream.WrittenBytes());
  std::exception_ptr failure;
  bool appended = false;
  try {
    // An empty write is one empty STREAM frame and reserves no credit.
    std::size_t position = 0;
    do {
      const std::size_t n = std::min(chunk, data.size() - position);
      SendCommand command{.Kind = SendCommand::Stream{.StreamId = stream.Id(),
                                                      .Offset = base + position,
                                                      .Length = n,
                                                      .Fin = fin && position + n == data.size()}};
      bool buffered = n == 0;
      for (;;) {
        Wait blocked = Wait::None;
        if (!buffered) {
          if (!stream.CheckSendRoom(n)) {
            blocked = Wait::Room;
          } else if (!send_flow_.TryReserve(stream.Id(), static_cast<std::int32_t>(n))) {
            blocked = Wait::Credit;
          } else {
            stream.AppendSend(data.subspan(position, n));
            buffered = true;
            appended = true;
          }
        }
        if (buffered) {
          // A refused command is left as it was, to be offered again.
          // NOLINTNEXTLINE(bugprone-use-after-move)
          if (scheduler_.TryPostNormal(std::move(command))) break;
          blocked = Wait::Queue;
        }
        if (stream.StallExpired()) {
          throw TimeoutError();
        }
        if (state_.load(std::memory_order_acquire) == kClosed) throw OperationCanceledError();
        if (stream.WriterWaitReason() != blocked) {
          // Published first, then looked at again: whatever changes after
          // that look wakes the writer.
          SetWriterWait(stream, blocked);
          continue;
        }
        const bool open = co_await stream.WaitWriterAsync(cancel);
        // Closed only with the connection: the checks above end the wait.
        if (!open && !stream.StallExpired()) throw OperationCanceledError();
      }
      SetWriterWait(stream, Wait::None);
      WakeSendLoop();
      position += n;
    } while (position < data.size());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    SetWriterWait(stream, Wait::None);
    // A write cancelled before any of its bytes entered the stream leaves
    // the stream as it was: the connection (and any datagram link over it)
    // stays up. Otherwise the stream's data may be partly queued, and the
    // whole connection is given up.
    const bool untouched_cancel = !appended && state_.load(std::memory_order_acquire) != kClosed &&
                                  ErrorIs<OperationCanceledError>(failure) && cancel.IsCancellationRequested();
    if (!untouched_cancel) CloseNow(kInternalError);
    std::rethrow_exception(failure);
  }
}

void QuicConnection::SetWriterWait(QuicStream& stream, QuicStream::WriterWait reason) {
  using Wait = QuicStream::WriterWait;
  const Wait before = stream.WriterWaitReason();
  if (before == reason) return;
  if (before == Wait::None) {
    const std::int64_t now = Now();
    stream.SetStallSince(now);
    waiting_writers_.fetch_add(1, std::memory_order_seq_cst);
    RearmDeadline(now + Ticks(options_->SendStallTimeout));
  }
  if (reason == Wait::Queue) queue_waiters_.fetch_add(1, std::memory_order_seq_cst);
  if (before == Wait::Queue) queue_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  stream.SetWriterWaitReason(reason);
  if (reason == Wait::None) {
    // Progress: the stall is over.
    stream.SetStallSince(QuicStream::kNotStalled);
    waiting_writers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void QuicConnection::WakeWriters(QuicStream::WriterWait reason) {
  if (waiting_writers_.load(std::memory_order_seq_cst) == 0) return;
  // The wake-up only queues a token: nothing runs under the lock.
  std::lock_guard lock(streams_mutex_);
  for (const auto& [id, stream] : streams_) stream->WakeWriter(reason);
}

bool QuicConnection::ExpireStalledWriters(std::int64_t now) {
  if (waiting_writers_.load(std::memory_order_seq_cst) == 0) return false;
  const std::int64_t limit = Ticks(options_->SendStallTimeout);
  bool expired = false;
  {
    std::lock_guard lock(streams_mutex_);
    for (const auto& [id, stream] : streams_) expired = stream->ExpireStall(now, limit) || expired;
  }
  // The writer fails with the time-out and closes the connection itself;
  // closing here as well ends it even when the writer is slow to run.
  if (expired) CloseNow(kInternalError);
  return expired;
}

asio::awaitable<void> QuicConnection::SendLoopAsync(std::shared_ptr<QuicConnection> /*self*/) {
  {
    PacketBuilder builder(static_cast<std::size_t>(options_->MaxUdpPayloadSize),
                          [this](std::uint64_t stream_id, std::uint64_t offset, MutableByteSpan out) {
                            const std::shared_ptr<QuicStream> stream = FindStream(stream_id);
                            return stream != nullptr && stream->CopySendData(offset, out);
                          });
    outgoing_.reserve(kSendBatch);
    outgoing_spans_.reserve(kSendBatch);
    try {
      while (!loop_token_.IsCancellationRequested()) {
        if (const std::optional<EmitResult> ack = EmitOwedAck(builder)) {
          if (ack->flush_waits) co_await FlushRestAsync();
          if (ack->batch_full) co_await runtime::YieldAfterBatchAsync();
          continue;
        }
        const bool room = WindowAllows(false, static_cast<std::size_t>(options_->MaxUdpPayloadSize));
        SendScheduler::Source from = SendScheduler::Source::Normal;
        std::optional<SendCommand> command = scheduler_.TakeNext(room, from);
        if (!command) {
          // A wake-up already waiting means more may be due: build it into
          // this batch. Otherwise what was built leaves before the loop waits.
          if (wake_queue_.TryRead()) continue;
          if (!TryFlush()) co_await FlushRestAsync();
          co_await wake_queue_.ReadAsync(loop_token_);
          continue;
        }
        // Writers waiting for queue room go on once half of it is free.
        if (from == SendScheduler::Source::Normal && queue_waiters_.load(std::memory_order_seq_cst) != 0 &&
            scheduler_.NormalCount() <= static_cast<std::size_t>(options_->ConnectionQueueCapacity) / 2) {
          WakeWriters(QuicStream::WriterWait::Queue);
        }
        // A command dropped unsent (the loop ends inside) cancels its completion.
        // A packet that needs no wait is sent here, in the loop's own frame:
        // the wait's frame is made only for one that waits.
        std::optional<BuiltPacket> packet = BuildPacket(*command, builder, PacketBuilder::Area::Command);
        if (!packet) continue;
        if (!GateOpen(*command, *packet)) co_await WaitAtGateAsync(*command, builder, packet->size);
        const EmitResult emitted = EmitPacket(*command, *packet);
        if (emitted.flush_waits) co_await FlushRestAsync();
        // The yield after a full batch is taken here, where no frame of the
        // packet's own calls is alive: one that is resumed on the other pool
        // thread is freed there, away from the cache it came from.
        if (emitted.batch_full) co_await runtime::YieldAfterBatchAsync();
      }
    } catch (const OperationCanceledError&) {
    } catch (const ChannelClosedError&) {
    } catch (...) {
      FailConnection();
    }
    // Datagrams built but not handed over are dropped with the loop, and the
    // builder's areas go back to the pool here; so are the commands it took
    // from the queue and had not sent yet, and the completion of one whose
    // packet had not left.
    outgoing_.clear();
    outgoing_spans_.clear();
    outgoing_taken_ = 0;
    flush_completion_ = {};
    close_after_flush_.reset();
    scheduler_.DropTaken();
  }
  co_await LoopExitAsync();
}

std::optional<QuicConnection::BuiltPacket> QuicConnection::BuildPacket(const SendCommand& command,
                                                                       PacketBuilder& builder,
                                                                       PacketBuilder::Area area) {
  RemotePath path = CurrentRemotePath();
  std::optional<PacketBuilder::Frame> frame = builder.Build(command, path.id.Length(), area);
  // A STREAM command whose bytes were acknowledged through another packet
  // meanwhile: nothing is left to send.
  if (!frame) return std::nullopt;
  const std::size_t size = PacketBuilder::PacketSize(*frame, path.id.Length(), local_id_.Length());
  return BuiltPacket{.frame = *frame, .path = std::move(path), .size = size};
}

bool QuicConnection::GateOpen(const SendCommand& command, const BuiltPacket& packet) {
  // A probe passes the gate: it is what reopens a window that lost its
  // acknowledgements.
  if (!packet.frame.AckEliciting || command.Probe) return true;
  return WindowAllows(command.Priority, packet.size);
}

bool QuicConnection::WindowAllows(bool priority, std::size_t size) {
  const std::int64_t extra = kPriorityExtraPackets * options_->MaxUdpPayloadSize;
  const auto bytes = static_cast<std::int64_t>(size);
  std::lock_guard lock(sent_mutex_);
  const std::int64_t window = sent_.Congestion().CongestionWindow();
  const std::int64_t in_flight = sent_.Congestion().BytesInFlight();
  return bytes <= window - in_flight || (priority && bytes <= window + extra - in_flight);
}

asio::awaitable<void> QuicConnection::WaitAtGateAsync(const SendCommand& command, PacketBuilder& builder,
                                                      std::size_t size) {
  // The packet has no number yet: ACK-only packets sent while it waits take
  // the next numbers, and it takes the one after.
  const std::int64_t gate_start = Now();
  const std::int64_t stall = Ticks(options_->SendStallTimeout);
  while (!WindowAllows(command.Priority, size)) {
    if (const std::optional<EmitResult> ack = EmitOwedAck(builder)) {
      if (ack->flush_waits) co_await FlushRestAsync();
      if (ack->batch_full) co_await runtime::YieldAfterBatchAsync();
      continue;
    }
    // A probe never waits, so a probe never lets another one pass, and one
    // probe area is enough.
    if (std::optional<SendCommand> probe = scheduler_.TakeProbe()) {
      if (std::optional<BuiltPacket> packet = BuildPacket(*probe, builder, PacketBuilder::Area::Probe)) {
        const EmitResult emitted = EmitPacket(*probe, *packet);
        if (emitted.flush_waits) co_await FlushRestAsync();
        if (emitted.batch_full) co_await runtime::YieldAfterBatchAsync();
      }
      continue;
    }
    if (Now() - gate_start >= stall) {
      connection_timers_.OnGateLeft();
      throw TimeoutError("The congestion window made no progress before the send-stall timeout.");
    }
    // What is built so far leaves before the packet waits; it may be what
    // brings the acknowledgements.
    if (!TryFlush()) co_await FlushRestAsync();
    // Acknowledgements, losses and probes wake the gate; the deadline loop
    // wakes it when the stall time-out comes.
    connection_timers_.OnGateWait(gate_start + stall);
    co_await wake_semaphore_.WaitAsync(loop_token_);
  }
  connection_timers_.OnGateLeft();
}

QuicConnection::EmitResult QuicConnection::EmitPacket(SendCommand& command, const BuiltPacket& packet) {
  const PacketBuilder::Frame& frame = packet.frame;
  const std::uint64_t packet_number = NextPacketNumber();
  PooledDatagram datagram = PacketBuilder::Seal(frame, packet.path.id, local_id_, packet_number, *protector_);
  const auto datagram_size = static_cast<std::int32_t>(datagram.Length());
  CommandCompletion completion = std::move(command.Completion);
  const SendCommand::Close* const close_kind = command.As<SendCommand::Close>();
  const bool close = close_kind != nullptr;
  const std::uint64_t close_code = close ? close_kind->ErrorCode : 0;
  if (frame.AckEliciting) {
    SentPacket sent;
    sent.Bytes = datagram_size;
    sent.SentAt = Now();
    sent.Retransmit = frame.Retransmit;
    // A retransmittable command's payload now belongs to the sent-packet map.
    sent.Command = frame.Retransmit ? std::move(command) : command.WithoutPayload();
    std::int64_t probe_due = kNever;
    {
      std::lock_guard lock(sent_mutex_);
      // Later packets never move the probe time-out earlier.
      if (sent_.OnPacketSent(packet_number, std::move(sent))) probe_due = sent_.NextLossOrProbeTime();
    }
    RearmDeadline(probe_due);
  }
  EmitResult result{.batch_full = Emit(std::move(datagram))};
  if (result.batch_full || completion || close) {
    // Completed once the packet is with the socket; a close is the last
    // packet to leave.
    if (completion) flush_completion_ = std::move(completion);
    if (close) close_after_flush_ = close_code;
    result.flush_waits = !TryFlush();
  }
  return result;
}

std::optional<QuicConnection::EmitResult> QuicConnection::EmitOwedAck(PacketBuilder& builder) {
  PooledDatagram ack = TryBuildAckPacket(builder.AckArea());
  if (ack.IsDisposed()) return std::nullopt;
  EmitResult result{.batch_full = Emit(std::move(ack))};
  if (result.batch_full) result.flush_waits = !TryFlush();
  return result;
}

PooledDatagram QuicConnection::TryBuildAckPacket(MutableByteSpan scratch) {
  if (!ack_.AckRequested()) return {};
  const RemotePath path = CurrentRemotePath();
  PacketBuilder::Frame frame{.AckEliciting = false};
  // The frame gets only the room the packet has, so the ACK-only packet
  // never exceeds MaxUdpPayloadSize.
  QuicFrameWriter writer(scratch.first(PacketBuilder::FrameRoom(scratch.size(), path.id.Length())));
  if (!ack_.TakeAck(writer)) return {};
  frame.Plaintext = writer.Written();
  return PacketBuilder::Seal(frame, path.id, local_id_, NextPacketNumber(), *protector_);
}

bool QuicConnection::Emit(PooledDatagram datagram) {
  outgoing_.push_back(std::move(datagram));
  return outgoing_.size() >= kSendBatch;
}

std::span<const ByteSpan> QuicConnection::UnsentSpans() {
  for (std::size_t i = outgoing_spans_.size(); i < outgoing_.size(); ++i)
    outgoing_spans_.push_back(outgoing_[i].Memory());
  return std::span<const ByteSpan>(outgoing_spans_).subspan(outgoing_taken_);
}

bool QuicConnection::TryFlush() {
  if (outgoing_.empty()) return true;
  // The remote end point current at this moment: the receive path may have
  // moved it since the packets were built.
  outgoing_taken_ += socket_->TrySendBatchTo(UnsentSpans(), CurrentRemotePath().end_point);
  if (outgoing_taken_ < outgoing_.size()) return false;
  ReleaseBatch();
  return true;
}

asio::awaitable<void> QuicConnection::FlushRestAsync() {
  if (outgoing_.empty()) co_return;
  const udp::endpoint remote = CurrentRemotePath().end_point;
  const std::span<const ByteSpan> rest = UnsentSpans();
  if (rest.size() == 1) {
    co_await socket_->SendToAsync(rest.front(), remote, loop_token_);
  } else {
    co_await socket_->SendBatchToAsync(rest, remote, loop_token_);
  }
  ReleaseBatch();
}

void QuicConnection::ReleaseBatch() {
  outgoing_.clear();
  outgoing_spans_.clear();
  outgoing_taken_ = 0;
  connection_timers_.OnSent(Now());
  flush_completion_.Complete();
  if (const std::optional<std::uint64_t> code = std::exchange(close_after_flush_, std::nullopt)) CloseNow(*code);
}

// --- Receive path ---

asio::awaitable<void> QuicConnection::ProcessLoopAsync(std::shared_ptr<QuicConnection> /*self*/) {
  const auto max_udp = static_cast<std::size_t>(options_->MaxUdpPayloadSize);
  PooledArray plaintext = PooledArray::Rent(max_udp);
  try {
    for (;;) {
      std::optional<PooledDatagram> datagram = co_await receive_queue_.ReadAsync(loop_token_);
      // The rest of what is queued belongs to the same batch: the send loop,
      // woken meanwhile, answers all of it once the strand is free.
      std::size_t taken = 1;
      for (;;) {
        std::optional<PooledDatagram> next;
        if (taken < kReceiveBatch) next = receive_queue_.TryRead();
        ProcessDatagram(*datagram, plaintext.span().first(max_udp));
        if (!next) break;
        datagram = std::move(next);
        ++taken;
      }
      // A full batch may have more behind it, which ReadAsync would hand over
      // without suspending: give the other loops their turn first.
      if (taken == kReceiveBatch) co_await runtime::YieldAfterBatchAsync();
    }
  } catch (const OperationCanceledError&) {
  } catch (const ChannelClosedError&) {
  } catch (...) {
    FailConnection();
  }
  plaintext.Return();
  co_await LoopExitAsync();
}

void QuicConnection::ProcessDatagram(const PooledDatagram& datagram, MutableByteSpan plaintext) {
  if (datagram.IsDisposed()) return;
  const auto expected = static_cast<std::uint64_t>(ack_.LargestReceived() + 1);
  QuicPacketHeader header;
  std::uint64_t packet_number = 0;
  int plaintext_length = 0;
  if (!ProtectedPacketCodec::TryDecode(datagram.Memory(), options_->ConnectionIdLength, *protector_, expected,
                                       plaintext, header, packet_number, plaintext_length)) {
    return;
  }
  if (!header.SourceConnectionId.IsEmpty()) {
    std::lock_guard lock(remote_mutex_);
    remote_.id = header.SourceConnectionId;
  }
  const AckTracker::Received received = ack_.OnPacketReceived(static_cast<std::int64_t>(packet_number));
  // A duplicate's frames were processed before; nor does it show the peer
  // alive, since anyone on the path can repeat a captured packet.
  if (!received.Fresh) return;
  connection_timers_.OnReceived(Now());
  // Only a new packet with the highest number so far moves the peer: a
  // replayed or delayed copy from elsewhere cannot redirect the connection.
  if (received.Highest && datagram.RemoteEndPoint()) {
    std::lock_guard lock(remote_mutex_);
    remote_.end_point = *datagram.RemoteEndPoint();
  }
  ProcessFrames(ByteSpan(plaintext.data(), static_cast<std::size_t>(plaintext_length)));
}

void QuicConnection::ProcessFrames(ByteSpan plaintext) {
  QuicFrameReader reader(plaintext);
  QuicFrameView frame;
  bool ack_eliciting = false;
  bool hello_seen = false;
  while (reader.TryRead(frame)) {
    if (IsAckEliciting(frame.Type)) ack_eliciting = true;
    switch (frame.Type) {
      case QuicFrameType::Ack:
        Acknowledge(frame.Value1, frame.Value3, frame.Data);
        break;
      case QuicFrameType::Crypto:
        if (ProcessHandshakeFrame(frame.Data, !hello_seen)) hello_seen = true;
        break;
      case QuicFrameType::Stream:
        ProcessStreamFrame(frame.Value1, frame.Value2, frame.Data, frame.Flag);
        break;
      case QuicFrameType::MaxData:
        send_flow_.UpdateConnectionLimit(frame.Value1);
        WakeWriters(QuicStream::WriterWait::Credit);
        break;
      case QuicFrameType::MaxStreamData:
        // Credit for a stream that does not exist (yet, or ever) is not kept:
        // a peer could otherwise grow the limit table without end.
        if (auto stream = FindStream(frame.Value1)) {
          send_flow_.UpdateStreamLimit(frame.Value1, frame.Value2);
          stream->WakeWriter(QuicStream::WriterWait::Credit);
        }
        break;
      case QuicFrameType::ConnectionClose:
        CloseNow(frame.Value1);
        break;
      case QuicFrameType::Datagram:
        // A full or closed queue loses the datagram; the copy is released.
        datagram_queue_.TryWrite(PooledSegment::CopyFrom(frame.Data));
        break;
      default:
        break;
    }
  }
  if (ack_eliciting && state_.load(std::memory_order_acquire) == kConnected) ScheduleAck();
}

void QuicConnection::ProcessStreamFrame(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin) {
  const bool bidirectional = (stream_id & 0x02) == 0;
  const std::uint64_t index = stream_id / 4;
  if (!IsOwnStream(stream_id)) {
    const auto limit = static_cast<std::uint64_t>(bidirectional ? options_->MaxBidirectionalStreams
                                                                : options_->MaxUnidirectionalStreams);
    if (index >= limit) {
      CloseNow(kStreamLimitError);
      return;
    }
  }
  bool created = false;
  std::shared_ptr<QuicStream> stream;
  if (IsOwnStream(stream_id)) {
    // Only this side opens streams of its own class: data for one it never
    // opened would otherwise create a stream kept for the connection's life.
    stream = FindStream(stream_id);
    if (stream == nullptr) {
      CloseNow(kStreamStateError);
      return;
    }
  } else {
    stream = GetOrCreateStream(stream_id, created);
  }
  if (!stream->CanRead()) {
    CloseNow(kFlowControlError);
    return;
  }
  std::uint64_t new_bytes = 0;
  if (!stream->TryReceive(offset, data, fin, new_bytes)) {
    CloseNow(kFlowControlError);
    return;
  }
  if (new_bytes != 0) {
    const std::int64_t received =
        received_bytes_.fetch_add(static_cast<std::int64_t>(new_bytes), std::memory_order_acq_rel) +
        static_cast<std::int64_t>(new_bytes);
    if (received > consumed_bytes_.load(std::memory_order_acquire) + options_->InitialConnectionWindow) {
      CloseNow(kFlowControlError);
      return;
    }
  }
  if (created && !accept_queue_.TryWrite(std::shared_ptr<QuicStream>(stream))) CloseNow(kFlowControlError);
}

void QuicConnection::ScheduleAck() {
  switch (ack_.OnAckElicitingReceived(Now())) {
    case AckTracker::AckEliciting::kRequested:
      WakeSendLoop();
      break;
    case AckTracker::AckEliciting::kDelayStarted:
      RearmDeadline(ack_.AckDueTime());
      break;
    case AckTracker::AckEliciting::kNone:
      break;
  }
}

void QuicConnection::Acknowledge(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range, ByteSpan pairs) {
  const std::int64_t now = Now();
  SentPacketTracker::AckResult result;
  std::int64_t due = kNever;
  {
    std::shared_ptr<QuicStream> stream;
    // What the tracker finds acknowledged releases its stream data.
    const auto release = [&](std::uint64_t, const SentPacket& packet) {
      const SendCommand::Stream* const data = packet.Command.As<SendCommand::Stream>();
      if (!packet.Retransmit || data == nullptr || data->Length == 0) return;
      // Consecutive packets mostly carry the same stream.
      if (stream == nullptr || stream->Id() != data->StreamId) stream = FindStream(data->StreamId);
      if (stream != nullptr) stream->AcknowledgeSend(data->Offset, data->Length);
    };
    std::lock_guard lock(sent_mutex_);
    result = sent_.OnAckFrame(largest_acknowledged, first_ack_range, pairs,
                              next_packet_number_.load(std::memory_order_acquire), now, release);
    // A new largest may make losses due now or soon, and a new round-trip
    // sample or the end of probing may bring the probe time-out forward.
    if (result.accepted) due = sent_.NextLossOrProbeTime();
  }
  if (result.acknowledged) WakeSendLoop();
  RearmDeadline(due);
}

void QuicConnection::OnStreamBytesConsumed(QuicStream& stream, std::int64_t count) {
  if (count <= 0) return;
  const std::int64_t window = options_->InitialConnectionWindow;
  const std::int64_t consumed = consumed_bytes_.fetch_add(count, std::memory_order_acq_rel) + count;
  const std::int64_t connection_limit = consumed + window;
  const std::int64_t stream_limit = stream.ExtendReceiveLimit(count);

  std::int64_t advertised = advertised_connection_limit_.load(std::memory_order_acquire);
  while (connection_limit - advertised >= window / 2) {
    if (advertised_connection_limit_.compare_exchange_weak(advertised, connection_limit, std::memory_order_acq_rel)) {
      PostControl(SendCommand{.Kind = SendCommand::MaxData{.FlowLimit = static_cast<std::uint64_t>(connection_limit)},
                              .Priority = true});
      break;
    }
  }
  if (stream.ShouldAdvertiseReceiveLimit(stream_limit)) {
    PostControl(SendCommand{.Kind = SendCommand::MaxStreamData{.StreamId = stream.Id(),
                                                               .FlowLimit = static_cast<std::uint64_t>(stream_limit)},
                            .Priority = true});
  }
}

// --- Recovery and closing ---

asio::awaitable<void> QuicConnection::DeadlineLoopAsync(std::shared_ptr<QuicConnection> /*self*/) {
  try {
    for (;;) {
      if (loop_token_.IsCancellationRequested()) break;
      const std::int64_t now = Now();
      if (!OnRecoveryTick(now)) break;
      const std::int64_t due = NextDeadline();
      if (due <= now) {
        // Due again already (the send loop has yet to act on it): let the
        // other loops run first.
        co_await runtime::YieldAfterBatchAsync();
        continue;
      }
      // Refused when something became due earlier while this pass ran.
      if (!connection_timers_.BeginWait(due, *deadline_alarm_)) continue;
      runtime::ScopeExit end_wait([this] { connection_timers_.EndWait(); });
      // Woken early (an earlier due time, or the close) or not: the loop
      // looks at everything again either way.
      co_await deadline_alarm_->WaitUntilAsync(due);
    }
  } catch (const OperationCanceledError&) {
  } catch (...) {
    FailConnection();
  }
  co_await LoopExitAsync();
}

std::int64_t QuicConnection::NextDeadline() noexcept {
  ConnectionTimers::Dues dues;
  dues.Ack = std::min(ack_.AckDueTime(), ack_.RepeatDueTime());
  {
    std::lock_guard lock(sent_mutex_);
    dues.LossOrProbe = sent_.NextLossOrProbeTime();
  }
  dues.WriterStall = WriterStallDueTime();
  return connection_timers_.NextDeadline(dues);
}

std::int64_t QuicConnection::WriterStallDueTime() {
  if (waiting_writers_.load(std::memory_order_seq_cst) == 0) return kNever;
  const std::int64_t limit = Ticks(options_->SendStallTimeout);
  std::int64_t due = kNever;
  std::lock_guard lock(streams_mutex_);
  for (const auto& [id, stream] : streams_) {
    const std::int64_t since = stream->StallSince();
    if (since != QuicStream::kNotStalled) due = std::min(due, since + limit);
  }
  return due;
}

bool QuicConnection::OnRecoveryTick(std::int64_t now) {
  // A peer silent for longer than the idle time-out is gone: close without
  // a word.
  if (connection_timers_.IsIdle(now)) {
    CloseNow(kNoError);
    return false;
  }
  // A stream writer that made no progress for the send-stall time-out.
  if (ExpireStalledWriters(now)) return false;

  if (connection_timers_.IsKeepAliveDue(now)) {
    if (PostControl(SendCommand{.Kind = SendCommand::Ping{}, .Priority = true})) connection_timers_.OnSent(now);
  }

  if (ack_.RequestIfDue(now)) WakeSendLoop();

  // A packet at the congestion gate whose send-stall time-out has come
  // looks again, and gives up.
  if (connection_timers_.TakeGateStall(now)) WakeSendLoop();

  std::vector<SentPacket> lost;
  bool probe = false;
  {
    std::lock_guard lock(sent_mutex_);
    probe = sent_.DetectLostPackets(now, lost);
  }
  if (lost.empty()) return true;
  WakeSendLoop();
  bool probe_ping = false;
  for (SentPacket& packet : lost) {
    if (!packet.Retransmit) {
      // DATAGRAM and PING frames are never sent again; a probe time-out
      // that found one sends a PING in its place.
      probe_ping = probe;
      continue;
    }
    // The same frame content under a new packet number. A command that
    // cannot be queued any more (closed) releases its payload here.
    SendCommand command = std::move(packet.Command);
    command.Priority = true;
    if (probe) {
      PostProbe(std::move(command));
    } else {
      command.Probe = false;
      PostControl(std::move(command));
    }
  }
  if (probe_ping) {
    PostProbe(SendCommand{.Kind = SendCommand::Ping{}});
  }
  return true;
}

void QuicConnection::FailConnection() noexcept { CloseNow(kInternalError); }

asio::awaitable<void> QuicConnection::CloseInternalAsync(std::uint64_t error_code) {
  CloseNow(error_code);
  co_return;
}

void QuicConnection::CloseNow(std::uint64_t error_code) {
  if (state_.exchange(kClosed, std::memory_order_acq_rel) == kClosed) return;
  close_code_.store(static_cast<std::int64_t>(error_code), std::memory_order_release);
  // A waiter's cancellation callback may fail; the loops end all the same.
  runtime::RunQuietly([this] { loop_cancel_.Cancel(); });
  // The deadline loop sleeps on its alarm, not on the loop cancellation.
  connection_timers_.WakeLoop();
  receive_queue_.CompleteWriting();
  scheduler_.Close();
  wake_queue_.CompleteWriting();
  accept_queue_.CompleteWriting();
  datagram_queue_.CompleteWriting();
  std::vector<std::shared_ptr<QuicStream>> streams;
  {
    std::lock_guard lock(streams_mutex_);
    streams.reserve(streams_.size());
    for (const auto& [id, stream] : streams_) streams.push_back(stream);
  }
  for (const auto& stream : streams) stream->Abort();
  connected_.TrySetException(std::make_exception_ptr(IoError(CloseMessage(error_code))));
  closed_.TrySetResult();
}

asio::awaitable<void> QuicConnection::CloseAsync(std::uint64_t error_code, std::string_view reason,
                                                 runtime::CancellationToken cancel) {
  if (state_.load(std::memory_order_acquire) == kClosed) co_return;
  if (reason.size() > kMaxReasonLength) {
    throw ArgumentOutOfRangeError("The UTF-8 reason must not exceed 1024 bytes.", "reason");
  }
  auto sent = std::make_shared<runtime::OneShot<void>>();
  SendCommand command{
      .Kind = SendCommand::Close{.ErrorCode = error_code, .Payload = PooledSegment::CopyFrom(AsBytes(reason))},
      .Completion = CommandCompletion(sent)};
  // However the wait ends, the connection is closed after it.
  runtime::ScopeExit close([this, error_code] { CloseNow(error_code); });
  // A command still queued when the connection closes stays unanswered
  // until disposal, which may be the caller's next step: the wait also ends
  // with the loops.
  runtime::CancellationSource wait = runtime::CancellationSource::CreateLinked(cancel, loop_token_);
  try {
    co_await scheduler_.PostNormalAsync(std::move(command), wait.Token());
    WakeSendLoop();
    co_await sent->WaitAsync(wait.Token());
  } catch (const ChannelClosedError&) {
    // Closed meanwhile: nothing left to do.
  } catch (const OperationCanceledError&) {
    if (cancel.IsCancellationRequested()) throw;
  }
}

asio::awaitable<void> QuicConnection::LoopExitAsync() {
  if (loops_running_.fetch_sub(1, std::memory_order_acq_rel) != 1) co_return;
  loops_ended_.TrySetResult();
  if (disposed_.load(std::memory_order_acquire) != 0) co_await ReleaseKeysAsync();
}

asio::awaitable<void> QuicConnection::ReleaseKeysAsync() {
  if (keys_released_.exchange(true, std::memory_order_acq_rel)) co_return;
  protector_->Dispose();
  if (handshake_ != nullptr) co_await handshake_->DisposeAsync();
}

asio::awaitable<void> QuicConnection::DisposeAsync() {
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) co_return;
  const auto shutdown = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->ShutdownTimeout);
  if (state_.load(std::memory_order_acquire) == kConnected) {
    // The graceful close is best effort; the connection is closed anyway.
    runtime::CancellationSource limit = timers_.CreateTimeout({}, shutdown);
    co_await runtime::DisposeQuietlyAsync(CloseAsync(kNoError, "Disposed", limit.Token()));
  } else {
    co_await CloseInternalAsync(kNoError);
  }

  if (loops_running_.load(std::memory_order_acquire) != 0) {
    // A loop that does not end in time keeps what it uses alive itself.
    runtime::CancellationSource limit = timers_.CreateTimeout({}, shutdown);
    co_await runtime::DisposeQuietlyAsync(loops_ended_.WaitAsync(limit.Token()));
  }

  // Everything still queued is released; dropped commands cancel their
  // completions.
  while (receive_queue_.TryRead()) {
  }
  scheduler_.Clear();
  std::vector<std::shared_ptr<QuicStream>> streams;
  {
    std::lock_guard lock(streams_mutex_);
    for (auto& [id, stream] : streams_) streams.push_back(std::move(stream));
    streams_.clear();
  }
  while (auto stream = accept_queue_.TryRead()) streams.push_back(std::move(*stream));
  for (const auto& stream : streams) co_await stream->DisposeAsync();
  while (datagram_queue_.TryRead()) {
  }
  {
    std::lock_guard lock(sent_mutex_);
    sent_.Clear();
  }
  if (loops_running_.load(std::memory_order_acquire) == 0) co_await ReleaseKeysAsync();
  wake_queue_.CompleteWriting();
}

}  // namespace morvane::quic
