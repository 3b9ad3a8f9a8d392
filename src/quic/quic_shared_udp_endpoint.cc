#include "quic/quic_shared_udp_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/socket_base.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "quic/configuration/option_checks.h"
#include "quic/i_quic_datagram_socket.h"
#include "quic/protocol/quic_packet_parser.h"
#include "quic/protocol/quic_packet_type.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/i_quic_key_provider.h"
#include "quic/security/protected_packet_codec.h"
#include "quic/udp_batch_receiver.h"
#include "quic/udp_batch_sender.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::quic {
namespace {

using asio::ip::udp;

constexpr const char* kObjectName = "QuicSharedUdpEndpoint";
// How long a send waits before it tries again when the socket has no room.
constexpr std::chrono::microseconds kSendRetryDelay(500);

// The Windows socket numbering of an errno value, so that callers see the
// same codes on every platform.
int ToSocketErrorCode(int error_number) noexcept {
  switch (error_number) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EWOULDBLOCK:
      return 10035;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return SocketError::kAddressFamilyNotSupported;
    case EADDRINUSE:
      return SocketError::kAddressInUse;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return SocketError::kNetworkUnreachable;
    case ECONNRESET:
      return SocketError::kConnectionReset;
    case ENOBUFS:
      return 10055;
    case ENOTCONN:
      return 10057;
    case ETIMEDOUT:
      return SocketError::kTimedOut;
    case ECONNREFUSED:
      return SocketError::kConnectionRefused;
    case EHOSTUNREACH:
      return 10065;
    default:
      return error_number;
  }
}

[[noreturn]] void ThrowSocketError(int error_number, const char* action) {
  throw SocketError(ToSocketErrorCode(error_number),
                    std::string(action) + ": " + std::system_category().message(error_number));
}

bool SameFamily(const udp::endpoint& a, const udp::endpoint& b) noexcept {
  return a.address().is_v6() == b.address().is_v6();
}

int SocketOption(int fd, int option) noexcept {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

bool IsUdpDatagramSocket(int fd) noexcept {
  if (fd < 0) return false;
  const int domain = SocketOption(fd, SO_DOMAIN);
  return (domain == AF_INET || domain == AF_INET6) && SocketOption(fd, SO_TYPE) == SOCK_DGRAM &&
         SocketOption(fd, SO_PROTOCOL) == IPPROTO_UDP;
}

// The bound local end point; none while the socket has no port.
std::optional<udp::endpoint> BoundEndPoint(int fd) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  std::optional<udp::endpoint> end_point = UdpBatchReceiver::ToEndPoint(address, length);
  if (!end_point || end_point->port() == 0) return std::nullopt;
  return end_point;
}

bool IsConnected(int fd) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

}  // namespace

// The send side every connection of the endpoint shares. Sends are
// non-blocking sendto calls, or batches (UdpBatchSender), under a shared lock; Close takes the lock
// exclusively, so once it returns no send is in progress and none starts.
class QuicSharedUdpEndpoint::SharedSocket final : public IQuicDatagramSocket {
 public:
  SharedSocket(int fd, udp::endpoint local) : fd_(fd), local_(local), batch_(fd) {}

  std::optional<udp::endpoint> LocalEndPoint() const override { return local_; }

  asio::awaitable<void> SendToAsync(ByteSpan datagram, udp::endpoint remote,
                                    runtime::CancellationToken cancel) override {
    for (;;) {
      const int error = TrySend(datagram, remote);
      if (error == 0) co_return;
      if (error == EINTR) continue;
      ThrowUnlessNoRoom(error);
      co_await runtime::Delay(kSendRetryDelay, cancel);
    }
  }

  std::size_t TrySendBatchTo(std::span<const ByteSpan> datagrams, const udp::endpoint& remote) override {
    if (datagrams.size() == 1) {
      int error = 0;
      do {
        error = TrySend(datagrams.front(), remote);
      } while (error == EINTR);
      if (error == 0) return 1;
      ThrowUnlessNoRoom(error);
      return 0;
    }
    const UdpBatchSender::Result result = TrySendBatch(datagrams, remote);
    if (result.error != 0) ThrowUnlessNoRoom(result.error);
    return result.sent;
  }

  // One batch call, or a few when the kernel takes part of it; waits and
  // sends the rest while the socket has no room.
  asio::awaitable<void> SendBatchToAsync(std::span<const ByteSpan> datagrams, udp::endpoint remote,
                                         runtime::CancellationToken cancel) override {
    while (!datagrams.empty()) {
      const UdpBatchSender::Result result = TrySendBatch(datagrams, remote);
      datagrams = datagrams.subspan(result.sent);
      if (result.error == 0) co_return;
      ThrowUnlessNoRoom(result.error);
      co_await runtime::Delay(kSendRetryDelay, cancel);
    }
  }

  std::uint64_t SendCalls() const noexcept { return send_calls_.load(std::memory_order_relaxed); }
  std::uint64_t DatagramsSent() const noexcept { return datagrams_sent_.load(std::memory_order_relaxed); }

  // Refuses every later send; `close_socket` then runs while no send can be
  // in progress. Acts once.
  template <typename F>
  void Close(F&& close_socket) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_socket();
  }

 private:
  static constexpr int kClosed = -1;

  // For a send that stopped at `error`: returns when the socket only has no
  // room for now (the caller waits, or leaves the rest for a send that
  // waits); throws for a closed socket and for any other error, so that an
  // error the kernel reports once is reported, not retried away.
  static void ThrowUnlessNoRoom(int error) {
    if (error == kClosed) throw ObjectDisposedError(kObjectName);
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return;
    ThrowSocketError(error, "Cannot send a UDP datagram");
  }

  // 0 when sent, kClosed after Close, else the errno value.
  int TrySend(ByteSpan datagram, const udp::endpoint& remote) noexcept {
    std::shared_lock lock(mutex_);
    if (closed_) return kClosed;
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, remote.data(),
                                  static_cast<socklen_t>(remote.size()));
    const int error = sent >= 0 ? 0 : errno;
    send_calls_.fetch_add(1, std::memory_order_relaxed);
    if (error == 0) datagrams_sent_.fetch_add(1, std::memory_order_relaxed);
    return error;
  }

  UdpBatchSender::Result TrySendBatch(std::span<const ByteSpan> datagrams, const udp::endpoint& remote) noexcept {
    std::shared_lock lock(mutex_);
    if (closed_) return UdpBatchSender::Result{kClosed, 0, 0};
    const UdpBatchSender::Result result = batch_.Send(datagrams, remote);
    send_calls_.fetch_add(result.calls, std::memory_order_relaxed);
    datagrams_sent_.fetch_add(result.sent, std::memory_order_relaxed);
    return result;
  }

  const int fd_;
  const udp::endpoint local_;
  UdpBatchSender batch_;
  std::shared_mutex mutex_;
  bool closed_ = false;
  std::atomic<std::uint64_t> send_calls_{0};
  std::atomic<std::uint64_t> datagrams_sent_{0};
};

// --- Construction ---

std::shared_ptr<QuicSharedUdpEndpoint> QuicSharedUdpEndpoint::Create(
    std::shared_ptr<udp::socket> socket, std::shared_ptr<const QuicServerOptions> server_options, bool owns_socket,
    runtime::TimerSource& timers) {
  if (socket == nullptr) option_checks::ThrowMissing("socket");
  if (server_options == nullptr) option_checks::ThrowMissing("serverOptions");
  server_options->Validate();
  const int fd = socket->is_open() ? static_cast<int>(socket->native_handle()) : -1;
  if (!IsUdpDatagramSocket(fd)) throw ArgumentError("A UDP datagram socket is required.", "socket");
  const std::optional<udp::endpoint> local = BoundEndPoint(fd);
  if (!local) throw InvalidOperationError("The shared UDP socket must be bound before creating the endpoint.");
  if (IsConnected(fd)) {
    throw InvalidOperationError("The shared UDP socket must remain unconnected so it can reach multiple peers.");
  }
  if (!SameFamily(*local, *server_options->ListenEndPoint)) {
    throw ArgumentError("The socket and server options must use the same address family.", "serverOptions");
  }
  auto endpoint = std::make_shared<QuicSharedUdpEndpoint>(Private{}, std::move(socket), std::move(server_options),
                                                          owns_socket, *local, timers);
  asio::co_spawn(runtime::ThreadPool::Instance().MakeStrand(), endpoint->ReceiveLoopAsync(endpoint), asio::detached);
  return endpoint;
}

QuicSharedUdpEndpoint::QuicSharedUdpEndpoint(Private, std::shared_ptr<udp::socket> socket,
                                             std::shared_ptr<const QuicServerOptions> options, bool owns_socket,
                                             udp::endpoint local_end_point, runtime::TimerSource& timers)
    : socket_(std::move(socket)),
      options_(std::move(options)),
      owns_socket_(owns_socket),
      local_end_point_(local_end_point),
      sender_(std::make_shared<SharedSocket>(static_cast<int>(socket_->native_handle()), local_end_point)),
      timers_(timers),
      initial_ids_(kInitialIdRetentionIdleTimeouts *
                       Clock::ToTicks(std::chrono::duration_cast<std::chrono::nanoseconds>(options_->IdleTimeout)),
                   kRememberedInitialIds),
      accept_queue_(static_cast<std::size_t>(options_->ConnectionQueueCapacity)),
      raw_queue_(static_cast<std::size_t>(options_->PacketReceiveQueueCapacity)),
      shutdown_token_(shutdown_.Token()),
      trial_plaintext_(PooledArray::Rent(static_cast<std::size_t>(options_->MaxUdpPayloadSize))) {}

QuicSharedUdpEndpoint::~QuicSharedUdpEndpoint() {
  // Reached without disposal only when the receive loop has ended: refuse
  // the sends of connections that outlive the endpoint before the socket goes.
  sender_->Close([this] {
    if (owns_socket_) {
      asio::error_code ignored;
      socket_->close(ignored);
    }
  });
}

// --- Public operations ---

asio::awaitable<std::shared_ptr<QuicConnection>> QuicSharedUdpEndpoint::ConnectAsync(
    std::shared_ptr<const QuicClientOptions> options, runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError(kObjectName);
  if (options == nullptr) option_checks::ThrowMissing("options");
  options->Validate();
  if (options->ConnectionIdLength != options_->ConnectionIdLength) {
    throw ArgumentError("Every connection on a shared socket must use the same connection ID length.", "options");
  }
  if (!SameFamily(*options->RemoteEndPoint, local_end_point_)) {
    throw ArgumentError("The peer and shared socket must use the same address family.", "options");
  }
  if (options->MaxUdpPayloadSize > options_->MaxUdpPayloadSize) {
    throw ArgumentError("A connection cannot receive packets larger than the shared endpoint buffer.", "options");
  }
  auto self = shared_from_this();
  const QuicConnectionId local_id = QuicConnectionId::CreateRandom(options->ConnectionIdLength);
  const QuicConnectionId remote_id = QuicConnectionId::CreateRandom(options->ConnectionIdLength);
  auto linked = runtime::CancellationSource::CreateLinked(cancel, shutdown_token_);

  // Called inside the creation below, before the connection sends anything.
  ConnectionPtr registered;
  QuicConnection::Registration registration = [this, local_id, &registered](const ConnectionPtr& connection) {
    if (!TryRegister(local_id, connection)) return false;
    registered = connection;
    return true;
  };
  ConnectionPtr connection;
  std::exception_ptr failure;
  try {
    connection =
        co_await QuicConnection::CreateClientCoreAsync(*options, sender_, local_id, remote_id, std::move(registration),
                                                       linked.Token(), runtime::TimerSource::System());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure != nullptr) {
    // The creation has disposed the connection already.
    if (registered != nullptr) Unregister(local_id, registered);
    if (disposed_.load(std::memory_order_acquire) != 0 && !cancel.IsCancellationRequested()) {
      throw ObjectDisposedError(kObjectName);
    }
    std::rethrow_exception(failure);
  }
  tracking_.Spawn(TrackOutboundAsync(self, connection, local_id));
  co_return connection;
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicSharedUdpEndpoint::AcceptAsync(runtime::CancellationToken cancel) {
  co_return co_await accept_queue_.ReadAsync(std::move(cancel));
}

asio::awaitable<QuicUdpDatagram> QuicSharedUdpEndpoint::ReceiveRawDatagramAsync(runtime::CancellationToken cancel) {
  PooledDatagram datagram = co_await raw_queue_.ReadAsync(std::move(cancel));
  co_return QuicUdpDatagram(std::move(datagram));
}

asio::awaitable<std::size_t> QuicSharedUdpEndpoint::SendRawDatagramAsync(ByteSpan datagram,
                                                                         std::optional<udp::endpoint> remote_end_point,
                                                                         runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError(kObjectName);
  if (!remote_end_point) option_checks::ThrowMissing("remoteEndPoint");
  co_await sender_->SendToAsync(datagram, *remote_end_point, std::move(cancel));
  co_return datagram.size();
}

asio::awaitable<void> QuicSharedUdpEndpoint::DisposeAsync() {
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) co_return;
  auto self = shared_from_this();
  // A waiter's cancellation callback failed; every wait still ends.
  runtime::DisposeQuietly([&] { shutdown_.Cancel(); });
  // A failed receive loop changes nothing here.
  co_await runtime::DisposeQuietlyAsync([&] { return receive_ended_.WaitAsync(); });

  // Every connection is closed before the socket, so none of them ends on
  // a failed send instead of the disposal's code.
  std::vector<ConnectionPtr> connections;
  {
    std::unique_lock lock(table_mutex_);
    table_closed_ = true;
    for (const auto& [id, connection] : table_) {
      if (std::find(connections.begin(), connections.end(), connection) == connections.end()) {
        connections.push_back(connection);
      }
    }
  }
  for (const auto& connection : connections) connection->CloseNow(kDisposedCloseCode);
  for (const auto& connection : connections) {
    // Disposal goes on with the next connection.
    co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
  }
  connections.clear();
  // A tracking task that does not end in time ends on its own later.
  co_await runtime::DisposeQuietlyAsync([&] {
    return tracking_.WaitAsync(std::chrono::duration_cast<std::chrono::nanoseconds>(options_->ShutdownTimeout));
  });

  sender_->Close([this] {
    if (owns_socket_) {
      asio::error_code ignored;
      socket_->close(ignored);
    }
  });
  {
    std::unique_lock lock(table_mutex_);
    table_.clear();
  }
  while (raw_queue_.TryRead()) {
  }
  while (std::optional<ConnectionPtr> connection = accept_queue_.TryRead()) {
    // Disposal goes on with the next connection.
    co_await runtime::DisposeQuietlyAsync((*connection)->DisposeAsync());
  }
}

QuicSharedUdpEndpoint::IoCounts QuicSharedUdpEndpoint::GetIoCounts() const noexcept {
  IoCounts counts;
  counts.SendCalls = sender_->SendCalls();
  counts.DatagramsSent = sender_->DatagramsSent();
  counts.ReceiveCalls = receive_calls_.load(std::memory_order_relaxed);
  counts.DatagramsReceived = datagrams_received_.load(std::memory_order_relaxed);
  return counts;
}

QuicSharedUdpEndpoint::ReceiveErrorAction QuicSharedUdpEndpoint::ClassifyReceiveError(int error_number,
                                                                                      bool shutting_down) noexcept {
  if (error_number == EINTR) return shutting_down ? ReceiveErrorAction::kEnd : ReceiveErrorAction::kRetry;
  if (shutting_down) return ReceiveErrorAction::kEnd;
  switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ReceiveErrorAction::kWait;
    // An oversized datagram, or an ICMP error of an earlier send reported
    // on this socket: neither says anything about the socket itself.
    case EMSGSIZE:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ReceiveErrorAction::kSkip;
    // The socket was closed under the loop.
    case EBADF:
    case ENOTSOCK:
    case ECANCELED:
      return ReceiveErrorAction::kEnd;
    default:
      return ReceiveErrorAction::kFail;
  }
}

// --- Receive loop ---

asio::awaitable<void> QuicSharedUdpEndpoint::ReceiveLoopAsync(std::shared_ptr<QuicSharedUdpEndpoint> /*self*/) {
  const int fd = static_cast<int>(socket_->native_handle());
  // One batch of receive buffers, read with one recvmmsg call and taken
  // apart into datagrams (coalesced reads too) in the order received.
  UdpBatchReceiver receiver(fd, static_cast<std::size_t>(options_->MaxUdpPayloadSize));
  std::exception_ptr failure;
  try {
    bool ended = false;
    bool readable = false;
    while (!ended && !shutdown_token_.IsCancellationRequested()) {
      if (!readable) {
        co_await socket_->async_wait(asio::socket_base::wait_read,
                                     asio::bind_allocator(runtime::HandlerAllocator<void>(receive_wait_memory_),
                                                          runtime::WithCancellation(shutdown_token_)));
      }
      const UdpBatchReceiver::Result result = receiver.Receive();
      receive_calls_.fetch_add(1, std::memory_order_relaxed);
      datagrams_received_.fetch_add(result.datagrams, std::memory_order_relaxed);
      if (result.error != 0) {
        readable = false;
        switch (ClassifyReceiveError(result.error, shutdown_token_.IsCancellationRequested())) {
          case ReceiveErrorAction::kWait:
            break;
          case ReceiveErrorAction::kRetry:
          case ReceiveErrorAction::kSkip:
            readable = true;
            break;
          case ReceiveErrorAction::kEnd:
            ended = true;
            break;
          case ReceiveErrorAction::kFail:
            ThrowSocketError(result.error, "Cannot receive a UDP datagram");
        }
        continue;
      }
      // A full batch suggests more are waiting: read again before waiting,
      // once the connections it woke have had their turn.
      readable = result.full;
      PooledDatagram datagram;
      while (receiver.Next(datagram)) {
        QuicPacketHeader header;
        if (Route(datagram, header)) co_await AcceptInitialAsync(std::move(datagram), header);
      }
      if (readable) co_await runtime::YieldAfterBatchAsync();
    }
  } catch (const OperationCanceledError&) {
  } catch (const ObjectDisposedError&) {
  } catch (const asio::system_error& error) {
    if (ClassifyReceiveError(error.code().value(), shutdown_token_.IsCancellationRequested()) !=
        ReceiveErrorAction::kEnd) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An owner that keeps the socket reads it again without coalescing. After
  // a failure the descriptor may be gone already, so it is left alone.
  if (!owns_socket_ && failure == nullptr && shutdown_token_.IsCancellationRequested()) receiver.RestoreSocket();
  // No more routing: readers drain what is queued and then fail.
  accept_queue_.CompleteWriting();
  raw_queue_.CompleteWriting();
  if (failure != nullptr) {
    receive_ended_.TrySetException(failure);
  } else {
    receive_ended_.TrySetResult();
  }
}

bool QuicSharedUdpEndpoint::Route(PooledDatagram& datagram, QuicPacketHeader& header) {
  const ByteSpan bytes = datagram.Memory();
  const int id_length = options_->ConnectionIdLength;
  QuicConnectionId destination;
  bool is_initial = false;
  if (!QuicPacketParser::TryReadDestinationConnectionId(bytes, id_length, destination, is_initial)) {
    OfferRaw(std::move(datagram));
    return false;
  }
  std::size_t registered = 0;
  {
    std::shared_lock lock(table_mutex_);
    auto it = table_.find(destination);
    if (it != table_.end()) {
      // The connection owns the datagram now, or released it when full.
      it->second->TryEnqueue(std::move(datagram));
      return false;
    }
    registered = table_.size();
  }
  if (is_initial && bytes.size() >= kMinimumInitialDatagramSize && datagram.RemoteEndPoint() &&
      destination.Length() == id_length && registered < static_cast<std::size_t>(options_->MaxConnections) &&
      QuicPacketParser::TryParse(bytes, id_length, header) && header.Type == QuicPacketType::Initial) {
    return true;
  }
  OfferRaw(std::move(datagram));
  return false;
}

asio::awaitable<bool> QuicSharedUdpEndpoint::AuthenticatesAsync(const PooledDatagram& datagram,
                                                                const QuicPacketHeader& header) {
  std::unique_ptr<IQuicHandshake> handshake = co_await options_->KeyProvider->CreateServerAsync(shutdown_token_);
  bool authentic = false;
  const QuicKeySet* keys = handshake != nullptr ? handshake->ApplicationKeys() : nullptr;
  if (keys != nullptr) {
    QuicKeySet derived =
        ConnectionKeyDerivation::Derive(*keys, header.DestinationConnectionId, header.SourceConnectionId, true);
    AesGcmPacketProtector protector(derived);
    derived.Dispose();
    QuicPacketHeader opened;
    std::uint64_t packet_number = 0;
    int length = 0;
    authentic = ProtectedPacketCodec::TryDecode(datagram.Memory(), options_->ConnectionIdLength, protector, 0,
                                                trial_plaintext_.span(), opened, packet_number, length);
    protector.Dispose();
  }
  if (handshake != nullptr) co_await handshake->DisposeAsync();
  co_return authentic;
}

asio::awaitable<void> QuicSharedUdpEndpoint::AcceptInitialAsync(PooledDatagram datagram,
                                                                const QuicPacketHeader& header) {
  bool authentic = false;
  try {
    authentic = co_await AuthenticatesAsync(datagram, header);
  } catch (const OperationCanceledError&) {
    throw;  // shutdown
  } catch (...) {
    // No keys to judge it by (the provider failed): not accepted.
  }
  const QuicConnectionId local_id = header.DestinationConnectionId;
  // A connection used this ID not long ago: this is a replay of its
  // handshake, which would otherwise open a new connection that takes the
  // captured packets' data again.
  if (!authentic || initial_ids_.Contains(local_id, timers_.Now()) || !TryTakeSlot()) {
    OfferRaw(std::move(datagram));
    co_return;
  }

  const udp::endpoint source = *datagram.RemoteEndPoint();
  ConnectionPtr connection;
  bool registered = false;
  try {
    connection =
        co_await QuicConnection::CreateServerAsync(*options_, sender_, source, local_id, header.SourceConnectionId,
                                                   shutdown_token_, runtime::TimerSource::System());
    registered = TryRegister(local_id, connection);
    if (registered) {
      initial_ids_.TryAccept(local_id, timers_.Now());
      connection->TryEnqueue(std::move(datagram));
      tracking_.Spawn(TrackInboundAsync(shared_from_this(), connection, local_id));
      co_return;
    }
  } catch (...) {
    // Undone below.
  }
  if (registered) Unregister(local_id, connection);
  if (connection != nullptr) {
    // Nothing more to undo.
    co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
  }
  ReleaseSlot();
}

void QuicSharedUdpEndpoint::OfferRaw(PooledDatagram datagram) {
  // A full or completed queue refuses it; it is released on return.
  raw_queue_.TryWrite(std::move(datagram));
}

// --- Tracking tasks ---

asio::awaitable<void> QuicSharedUdpEndpoint::TrackInboundAsync(std::shared_ptr<QuicSharedUdpEndpoint> /*self*/,
                                                               ConnectionPtr connection, QuicConnectionId local_id) {
  bool failed = false;
  try {
    {
      auto limit = runtime::CancellationSource::CreateLinked(shutdown_token_);
      limit.CancelAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(options_->HandshakeTimeout));
      co_await connection->Connected(limit.Token());
    }
    co_await accept_queue_.WriteAsync(connection, shutdown_token_);
    co_await connection->Closed();
  } catch (...) {
    // Time-out, a close before the handshake, shutdown or a closed queue.
    failed = true;
  }
  if (failed) {
    // The table entry and the slot are given back all the same.
    co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
  }
  Unregister(local_id, connection);
  initial_ids_.Release(local_id, timers_.Now());
  ReleaseSlot();
}

asio::awaitable<void> QuicSharedUdpEndpoint::TrackOutboundAsync(std::shared_ptr<QuicSharedUdpEndpoint> /*self*/,
                                                                ConnectionPtr connection, QuicConnectionId local_id) {
  co_await connection->Closed();
  Unregister(local_id, connection);
}

// --- Connection table and slots ---

bool QuicSharedUdpEndpoint::TryRegister(const QuicConnectionId& id, const ConnectionPtr& connection) {
  std::unique_lock lock(table_mutex_);
  if (table_closed_) return false;
  return table_.emplace(id, connection).second;
}

void QuicSharedUdpEndpoint::Unregister(const QuicConnectionId& id, const ConnectionPtr& connection) {
  ConnectionPtr removed;  // released after the lock
  std::unique_lock lock(table_mutex_);
  auto it = table_.find(id);
  if (it != table_.end() && it->second == connection) {
    removed = std::move(it->second);
    table_.erase(it);
  }
}

bool QuicSharedUdpEndpoint::TryTakeSlot() noexcept {
  std::int32_t taken = pending_handshakes_.load(std::memory_order_relaxed);
  do {
    if (taken >= options_->MaxPendingHandshakes) return false;
  } while (!pending_handshakes_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return true;
}

void QuicSharedUdpEndpoint::ReleaseSlot() noexcept { pending_handshakes_.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace morvane::quic
