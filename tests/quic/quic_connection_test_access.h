// Reaches into a QuicConnection for tests: its congestion and sent-packet
// state, and a connection that is built but not started (no loops), on which
// the receive path's steps can be driven directly.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "quic/quic_connection.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/timer_source.h"

namespace morvane::quic {

class QuicConnectionTestAccess {
 public:
  // A socket that sends nowhere.
  class NullSocket final : public IQuicDatagramSocket {
   public:
    std::optional<asio::ip::udp::endpoint> LocalEndPoint() const override { return std::nullopt; }
    asio::awaitable<void> SendToAsync(ByteSpan, asio::ip::udp::endpoint, runtime::CancellationToken) override {
      co_return;
    }
  };

  // A client connection whose loops never run; `configure` may change its
  // options first.
  static std::shared_ptr<QuicConnection> MakeIdle(runtime::TimerSource& timers = runtime::TimerSource::System(),
                                                  const std::function<void(QuicClientOptions&)>& configure = {}) {
    static auto keys = [] {
      Bytes secret(32, 0x5A);
      return std::make_shared<PreSharedKeyProvider>(secret);
    }();
    auto options = std::make_shared<QuicClientOptions>();
    options->KeyProvider = keys;
    if (configure) configure(*options);
    return std::make_shared<QuicConnection>(QuicConnection::Private{}, options, std::make_shared<NullSocket>(), false,
                                            asio::ip::udp::endpoint(asio::ip::make_address("10.9.9.9"), 9),
                                            QuicConnectionId::CreateRandom(12), QuicConnectionId::CreateRandom(12),
                                            keys->CreateHandshake(false), timers);
  }

  static std::shared_ptr<QuicConnection> MakeIdle(runtime::TimerSource& timers, TimeSpan idle_timeout,
                                                  TimeSpan keep_alive_interval) {
    return MakeIdle(timers, [&](QuicClientOptions& o) {
      o.IdleTimeout = idle_timeout;
      o.KeepAliveInterval = keep_alive_interval;
    });
  }

  // Hands `datagrams` to the connection from inside its strand, so that its
  // loops find them all queued at once; returns once they are queued.
  static void EnqueueAtOnce(QuicConnection& c, std::vector<PooledDatagram> datagrams) {
    std::promise<void> queued;
    asio::post(c.strand_, [&] {
      for (PooledDatagram& datagram : datagrams) c.TryEnqueue(std::move(datagram));
      queued.set_value();
    });
    queued.get_future().wait();
  }

  static std::int64_t BytesInFlight(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().BytesInFlight();
  }
  static std::int64_t CongestionWindow(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().CongestionWindow();
  }
  static std::int64_t LatestRtt(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().LatestRtt();
  }
  static std::vector<std::uint64_t> SentPacketNumbers(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.PacketNumbers();
  }
  static std::int64_t LargestAcknowledged(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.LargestAcknowledged();
  }
  static std::int64_t LastReceiveTime(QuicConnection& c) { return c.connection_timers_.LastReceiveTime(); }
  static std::uint64_t ConnectionCreditSent(QuicConnection& c) { return c.send_flow_.ConnectionSent(); }
  static std::uint64_t StreamCredit(QuicConnection& c, std::uint64_t stream_id) {
    return c.send_flow_.StreamLimit(stream_id);
  }
  static std::int64_t PendingAckEliciting(QuicConnection& c) { return c.ack_.PendingAckEliciting(); }

  // Records packets 0 .. count-1 as sent (ack-eliciting, `bytes` each),
  // packet n at sent_at + n * step, as the send loop would have.
  static void RecordSent(QuicConnection& c, std::uint64_t count, std::int32_t bytes, std::int64_t sent_at,
                         std::int64_t step = 0) {
    std::lock_guard lock(c.sent_mutex_);
    for (std::uint64_t n = 0; n < count; ++n) {
      QuicConnection::SentPacket packet;
      packet.Bytes = bytes;
      packet.SentAt = sent_at + static_cast<std::int64_t>(n) * step;
      packet.Command.Kind = QuicConnection::SendCommand::Ping{};
      c.sent_.OnPacketSent(n, std::move(packet));
    }
    c.next_packet_number_.store(count);
  }
  static void Acknowledge(QuicConnection& c, std::uint64_t largest, std::uint64_t first_range, ByteSpan pairs) {
    c.Acknowledge(largest, first_range, pairs);
  }
  // Records packet numbers as received and ack-eliciting, as the process
  // loop would have, and asks for an acknowledgement.
  static void Receive(QuicConnection& c, const std::vector<std::int64_t>& numbers) {
    for (std::int64_t n : numbers) c.ack_.OnPacketReceived(n);
    // Counted at time 1 and asked for once its delay has passed.
    c.ack_.OnAckElicitingReceived(1);
    c.ack_.RequestIfDue(1 + AckTracker::kAckDelayTicks);
  }
  // The ACK-only packet the send loop would build now, using `scratch`.
  static PooledDatagram BuildAckPacket(QuicConnection& c, MutableByteSpan scratch) {
    return c.TryBuildAckPacket(scratch);
  }
  static bool PostControl(QuicConnection& c, QuicConnection::SendCommand command) {
    return c.PostControl(std::move(command));
  }

  // Streams and their writers.
  // The stream with this ID, made if need be, as the receive path would.
  static std::shared_ptr<QuicStream> Stream(QuicConnection& c, std::uint64_t stream_id) {
    bool created = false;
    return c.GetOrCreateStream(stream_id, created);
  }
  // One write through the connection's send path, with the FIN flag that
  // stream writes never set themselves.
  static asio::awaitable<void> SendStream(QuicConnection& c, QuicStream& stream, ByteSpan data, bool fin) {
    const runtime::CancellationToken none;
    return c.SendStreamAsync(stream, data, fin, none);
  }
  // The peer's credit, as its hello and MAX_DATA frames would grant it.
  static void GrantCredit(QuicConnection& c, std::uint64_t connection_limit, std::uint64_t stream_limit) {
    c.send_flow_.UpdateConnectionLimit(connection_limit);
    c.send_flow_.UpdateDefaultStreamLimit(stream_limit);
    c.WakeWriters(QuicStream::WriterWait::Credit);
  }
  static int WaitingWriters(QuicConnection& c) { return c.waiting_writers_.load(); }
  static std::size_t NormalQueueCount(QuicConnection& c) { return c.scheduler_.NormalCount(); }

  // Recovery.
  // Records one packet as the send loop would have, after `command` was sent.
  static void RecordSentCommand(QuicConnection& c, std::uint64_t number, std::int32_t bytes, std::int64_t sent_at,
                                QuicConnection::SendCommand command, bool retransmit) {
    std::lock_guard lock(c.sent_mutex_);
    QuicConnection::SentPacket packet;
    packet.Bytes = bytes;
    packet.SentAt = sent_at;
    packet.Command = std::move(command);
    packet.Retransmit = retransmit;
    c.sent_.OnPacketSent(number, std::move(packet));
    if (c.next_packet_number_.load() <= number) c.next_packet_number_.store(number + 1);
  }
  // One tick of the recovery loop at `now`; false when it closed the
  // connection for idleness.
  static bool Tick(QuicConnection& c, std::int64_t now) { return c.OnRecoveryTick(now); }
  static std::int64_t ProbeTimeoutTicks(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().ProbeTimeoutTicks();
  }
  static std::int64_t LossDelayTicks(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().LossDelayTicks();
  }
  static std::int32_t ProbeCount(QuicConnection& c) {
    std::lock_guard lock(c.sent_mutex_);
    return c.sent_.Congestion().ProbeCount();
  }
  static std::int64_t LastSendTime(QuicConnection& c) { return c.connection_timers_.LastSendTime(); }
  // The deadline the connection's timer would be set for now.
  static std::int64_t NextDeadline(QuicConnection& c) { return c.NextDeadline(); }
  static std::string DescribeDeadlines(QuicConnection& c) {
    std::int64_t loss = 0;
    {
      std::lock_guard lock(c.sent_mutex_);
      loss = c.sent_.NextLossOrProbeTime();
    }
    const std::int64_t now = c.Now();
    const ConnectionTimers& timers = c.connection_timers_;
    return "idle " + std::to_string(timers.IdleDueTime() - now) + " keep-alive " +
           std::to_string(timers.KeepAliveDueTime() - now) + " ack " + std::to_string(c.ack_.AckDueTime() - now) +
           " loss/probe " + std::to_string(loss - now) + " stall " + std::to_string(timers.GateStallDueTime() - now);
  }
  // Counts one received ack-eliciting packet, as the process loop does.
  static void ScheduleAck(QuicConnection& c) { c.ScheduleAck(); }
  // Takes everything waiting on the control queue, and on the probe queue
  // that goes ahead of it.
  static std::vector<QuicConnection::SendCommand> TakeControl(QuicConnection& c) {
    std::vector<QuicConnection::SendCommand> all;
    while (auto command = c.scheduler_.TakeControl()) all.push_back(std::move(*command));
    return all;
  }
  static std::vector<QuicConnection::SendCommand> TakeProbes(QuicConnection& c) {
    std::vector<QuicConnection::SendCommand> all;
    while (auto command = c.scheduler_.TakeProbe()) all.push_back(std::move(*command));
    return all;
  }
};

}  // namespace morvane::quic
