// Many QUIC connections, in both directions, and non-QUIC traffic (punch
// probes) sharing one bound, unconnected UDP socket.
//
//   auto endpoint = QuicSharedUdpEndpoint::Create(socket, server_options, /*owns_socket=*/true);
//   auto peer = co_await endpoint->ConnectAsync(client_options, token);
//   auto inbound = co_await endpoint->AcceptAsync(token);
//   QuicUdpDatagram probe = co_await endpoint->ReceiveRawDatagramAsync(token);
//   co_await endpoint->DisposeAsync();
//
// How it works
// ------------
// One receive loop is the only reader of the socket. It reads batches with
// recvmmsg until the socket is empty, taking each datagram into a pooled
// buffer (the kernel's coalesced reads, UDP GRO, are cut back into their
// datagrams: UdpBatchReceiver), and routes it by its destination connection
// ID: to the connection registered under that ID (the buffer travels on
// without a copy), to a new inbound connection when it is an acceptable
// Initial, or otherwise to the raw queue that the layer above reads. A
// datagram larger than the pooled buffer is not a packet of this transport
// and is dropped. The connections a batch wakes go on the loop's thread once
// it waits (a wake is a continuation of the handler that made it).
//
// An Initial is accepted only when it is at least 1200 bytes, its destination
// ID has the endpoint's ConnectionIdLength, the table has room, it
// authenticates under the keys it would get (a trial decryption, so that
// forged Initials never take a handshake slot) and a handshake slot is free.
// A slot stays taken until that connection has closed, so
// MaxPendingHandshakes bounds the inbound connections alive at once.
//
// Connections send straight to the socket, each from its own send loop, with
// non-blocking calls under a shared lock: a connection hands over what one
// pass of its send loop built, and that run leaves in one sendmmsg call, cut
// by the kernel from segmented messages (UDP GSO) where it can, with the
// same datagrams on the wire (UdpBatchSender). The socket is closed under the
// exclusive lock after every send has been refused, so a send never reaches
// a closed or reused descriptor.
//
// Disposal cancels the receive loop and every wait, closes every connection
// at once with code 0x202 (nothing is sent), disposes them, waits at most
// ShutdownTimeout for the tasks that follow them, and only then closes the
// socket (when the endpoint owns it).
//
// Requirements on the socket: an asio UDP socket of the process-wide
// runtime::ThreadPool's context, bound to an IP end point and not connected;
// its buffer sizes are left as the owner set them. The endpoint turns on
// coalesced reads (UDP_GRO) where the kernel has them, and off again at
// disposal when it does not own the socket. An owner that keeps the socket
// disposes the endpoint before closing it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/memory/pooled_array.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/memory/quic_udp_datagram.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_packet_header.h"
#include "quic/quic_connection.h"
#include "quic/quic_initial_id_history.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"
#include "runtime/handler_arena.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::quic {

class QuicSharedUdpEndpoint : public std::enable_shared_from_this<QuicSharedUdpEndpoint> {
 public:
  // The close code of every connection still open at disposal.
  static constexpr std::uint64_t kDisposedCloseCode = 0x202;
  // The least size of a datagram carrying an Initial that opens a connection.
  static constexpr std::size_t kMinimumInitialDatagramSize = 1200;
  // An Initial whose destination ID an accepted connection used is refused
  // while the connection lives and for this many idle time-outs after it
  // ended, for at most kRememberedInitialIds ended connections.
  static constexpr int kInitialIdRetentionIdleTimeouts = 2;
  static constexpr std::size_t kRememberedInitialIds = 16384;

  // What the receive loop does after a failed receive.
  enum class ReceiveErrorAction {
    kWait,   // nothing to read now: wait until the socket is readable
    kRetry,  // interrupted: read again at once
    kSkip,   // a datagram-level problem: go on with the next datagram
    kEnd,    // the socket is gone, or shutdown was requested: end quietly
    kFail,   // end the loop as a failure
  };

  // Checks, in this order: `socket` present (ArgumentError naming `socket`),
  // `server_options` present (ArgumentError naming `serverOptions`), the
  // options' Validate, a datagram socket using UDP (ArgumentError naming
  // `socket`, "A UDP datagram socket is required."), bound to an IP end point
  // (InvalidOperationError "The shared UDP socket must be bound before
  // creating the endpoint."), not connected (InvalidOperationError "The
  // shared UDP socket must remain unconnected so it can reach multiple
  // peers."), the same address family as ListenEndPoint (ArgumentError
  // naming `serverOptions`, "The socket and server options must use the same
  // address family."). Then starts the receive loop. The options are kept
  // and must not change afterwards. `timers` (which must outlive the
  // endpoint) times how long the IDs of accepted Initials are remembered.
  static std::shared_ptr<QuicSharedUdpEndpoint> Create(std::shared_ptr<asio::ip::udp::socket> socket,
                                                       std::shared_ptr<const QuicServerOptions> server_options,
                                                       bool owns_socket,
                                                       runtime::TimerSource& timers = runtime::TimerSource::System());

  ~QuicSharedUdpEndpoint();
  QuicSharedUdpEndpoint(const QuicSharedUdpEndpoint&) = delete;
  QuicSharedUdpEndpoint& operator=(const QuicSharedUdpEndpoint&) = delete;

  // The socket's local IP end point.
  asio::ip::udp::endpoint LocalEndPoint() const noexcept { return local_end_point_; }

  // An outbound connection to the options' RemoteEndPoint over this socket,
  // once its handshake has finished. ObjectDisposedError after disposal;
  // ArgumentError naming `options` when they are missing or do not fit the
  // endpoint (connection-ID length, address family, a payload limit above
  // the endpoint's); the options' Validate errors; the connection's own
  // errors (TimeoutError, IoError, ...); OperationCanceledError.
  asio::awaitable<std::shared_ptr<QuicConnection>> ConnectAsync(std::shared_ptr<const QuicClientOptions> options,
                                                                runtime::CancellationToken cancel = {});

  // The next inbound connection whose handshake has finished. Once the
  // receive loop has ended and none is left: ChannelClosedError (an
  // InvalidOperationError).
  asio::awaitable<std::shared_ptr<QuicConnection>> AcceptAsync(runtime::CancellationToken cancel = {});

  // The next datagram that belonged to no connection; the caller disposes
  // it. Once the receive loop has ended and none is left: ChannelClosedError.
  asio::awaitable<QuicUdpDatagram> ReceiveRawDatagramAsync(runtime::CancellationToken cancel = {});

  // Sends `datagram` as one UDP datagram, not as QUIC, and returns its size.
  // The bytes must stay valid until the operation completes.
  // ObjectDisposedError after disposal; ArgumentError naming `remoteEndPoint`
  // when it is missing; SocketError from the socket.
  asio::awaitable<std::size_t> SendRawDatagramAsync(ByteSpan datagram,
                                                    std::optional<asio::ip::udp::endpoint> remote_end_point,
                                                    runtime::CancellationToken cancel = {});

  // System calls on the socket and the datagrams they moved, since creation:
  // what batching saves, for benchmarks and tests. A receive call that found
  // nothing counts as a call.
  struct IoCounts {
    std::uint64_t SendCalls = 0;
    std::uint64_t DatagramsSent = 0;
    std::uint64_t ReceiveCalls = 0;
    std::uint64_t DatagramsReceived = 0;
  };
  IoCounts GetIoCounts() const noexcept;

  // Stops everything in order (see above). A second call returns at once.
  asio::awaitable<void> DisposeAsync();

  // How the receive loop treats a receive that failed with `error_number`
  // (an errno value), before or after shutdown was requested.
  static ReceiveErrorAction ClassifyReceiveError(int error_number, bool shutting_down) noexcept;

 private:
  class SharedSocket;
  struct Private {};

 public:
  // Use Create.
  QuicSharedUdpEndpoint(Private, std::shared_ptr<asio::ip::udp::socket> socket,
                        std::shared_ptr<const QuicServerOptions> options, bool owns_socket,
                        asio::ip::udp::endpoint local_end_point, runtime::TimerSource& timers);

 private:
  using ConnectionPtr = std::shared_ptr<QuicConnection>;

  // Receive loop.
  asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<QuicSharedUdpEndpoint> self);
  // Routes one datagram; true when it is an Initial to consider for
  // acceptance, whose parsed header is then in `header` (the datagram is
  // still held).
  bool Route(PooledDatagram& datagram, QuicPacketHeader& header);
  asio::awaitable<bool> AuthenticatesAsync(const PooledDatagram& datagram, const QuicPacketHeader& header);
  asio::awaitable<void> AcceptInitialAsync(PooledDatagram datagram, const QuicPacketHeader& header);
  void OfferRaw(PooledDatagram datagram);

  // Tracking tasks.
  asio::awaitable<void> TrackInboundAsync(std::shared_ptr<QuicSharedUdpEndpoint> self, ConnectionPtr connection,
                                          QuicConnectionId local_id);
  asio::awaitable<void> TrackOutboundAsync(std::shared_ptr<QuicSharedUdpEndpoint> self, ConnectionPtr connection,
                                           QuicConnectionId local_id);

  // Connection table and handshake slots.
  bool TryRegister(const QuicConnectionId& id, const ConnectionPtr& connection);
  void Unregister(const QuicConnectionId& id, const ConnectionPtr& connection);
  bool TryTakeSlot() noexcept;
  void ReleaseSlot() noexcept;

  const std::shared_ptr<asio::ip::udp::socket> socket_;
  const std::shared_ptr<const QuicServerOptions> options_;
  const bool owns_socket_;
  const asio::ip::udp::endpoint local_end_point_;
  const std::shared_ptr<SharedSocket> sender_;
  runtime::TimerSource& timers_;
  QuicInitialIdHistory initial_ids_;

  mutable std::shared_mutex table_mutex_;
  std::unordered_map<QuicConnectionId, ConnectionPtr> table_;
  bool table_closed_ = false;  // under table_mutex_: disposal took its snapshot

  runtime::TaskGroup tracking_;
  runtime::AsyncQueue<ConnectionPtr> accept_queue_;
  runtime::AsyncQueue<PooledDatagram> raw_queue_;
  std::atomic<std::int32_t> pending_handshakes_{0};
  runtime::CancellationSource shutdown_;
  const runtime::CancellationToken shutdown_token_;
  runtime::OneShot<void> receive_ended_;
  std::atomic<int> disposed_{0};
  std::atomic<std::uint64_t> receive_calls_{0};
  std::atomic<std::uint64_t> datagrams_received_{0};
  // Plaintext scratch of the trial decryption; used by the receive loop only.
  PooledArray trial_plaintext_;
  // Memory of the receive loop's socket wait and of its completion, which
  // often arrives on another pool thread than the one that started it.
  runtime::HandlerArena receive_wait_memory_{2};
};

}  // namespace morvane::quic
