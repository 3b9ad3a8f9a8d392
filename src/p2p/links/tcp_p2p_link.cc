/*
 * Carries length-prefixed frames over a connected TCP socket, with sends serialised by send_gate_
 * and one reader at a time. A read or write that fails part way can leave the byte stream in the
 * middle of a frame, so such failures go through FailStream, which completes closed_ and ends the
 * link for both directions. ThrowIfBroken then refuses further operations. Disposal sets
 * disposed_, completes closed_ and shuts the socket down, while the descriptor itself stays open
 * until the link is destroyed.
 */
#include "p2p/links/tcp_p2p_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "common/errors.h"
#include "p2p/links/p2p_link_support.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {
namespace {

constexpr const char* kObjectName = "TcpP2PLink";
constexpr detail::StreamLinkTexts kTexts{"TCP P2P 帧长度无效。", "TCP P2P 链路已关闭。"};

// An open descriptor is not enough, since a socket that never connected is open too; getpeername
// fails for it.
bool HasPeer(int fd) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

void SetOption(int fd, int level, int option, int value) noexcept {
  // Best effort: a socket without these options still works, it only
  // notices a vanished peer later.
  (void)::setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

std::shared_ptr<TcpP2PLink> TcpP2PLink::Create(std::unique_ptr<asio::ip::tcp::socket> socket,
                                               std::int32_t maximum_packet_size, std::optional<std::string> id,
                                               runtime::TimerSource& timers) {
  if (socket == nullptr) throw ArgumentError("Value cannot be null.", "socket");
  if (!socket->is_open() || !HasPeer(socket->native_handle())) {
    throw ArgumentError("TCP 套接字必须处于已连接状态。", "socket");
  }
  detail::CheckMaximumPacketSize(maximum_packet_size);
  // Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
  // acknowledged.
  socket->set_option(asio::ip::tcp::no_delay(true));
  // Every operation then leaves the socket's state as it is, so a read and
  // a write may start on two threads at once.
  socket->non_blocking(true);
  const int fd = socket->native_handle();
  // The user timeout limits how long sent data may stay unacknowledged; the keep-alive probes
  // cover an idle link, which has no such data.
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMilliseconds);
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  // Taken once while the socket is connected, so the link can report its endpoints after shutdown,
  // when asking the socket could fail.
  const IpEndPoint local = FromTcp(socket->local_endpoint());
  const IpEndPoint remote = FromTcp(socket->remote_endpoint());
  return std::make_shared<TcpP2PLink>(Private{}, std::move(socket), maximum_packet_size, local, remote, std::move(id),
                                      timers);
}

TcpP2PLink::TcpP2PLink(Private, std::unique_ptr<asio::ip::tcp::socket> socket, std::int32_t maximum_packet_size,
                       IpEndPoint local, IpEndPoint remote, std::optional<std::string> id, runtime::TimerSource& timers)
    : socket_(std::move(socket)),
      maximum_packet_size_(maximum_packet_size),
      local_(local),
      remote_(remote),
      id_(id ? std::move(*id) : detail::DefaultLinkId("tcp-", local, remote)),
      timers_(timers) {}

// Destroying socket_ closes the descriptor that DisposeAsync only shuts down.
TcpP2PLink::~TcpP2PLink() = default;

void TcpP2PLink::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
}

// A vanished peer is noticed only when a read or write fails, so this can stay true for a while
// after the peer has gone.
bool TcpP2PLink::IsConnected() const noexcept {
  return !disposed_.load(std::memory_order_acquire) && !closed_.IsCompleted();
}

void TcpP2PLink::ThrowIfBroken() const {
  // Disposal is tested first because it completes closed_ as well; in the other order a disposed
  // link would report an I/O error.
  ThrowIfDisposed();
  if (closed_.IsCompleted()) throw IoError(kTexts.stream_ended);
}

// Never returns normally. closed_ is completed before anything is thrown, and a repeated
// completion is harmless. If the link was disposed meanwhile, the caller gets ObjectDisposedError
// instead of the socket error that the shutdown caused.
void TcpP2PLink::FailStream(std::exception_ptr error) {
  closed_.TrySetResult();
  ThrowIfDisposed();
  std::rethrow_exception(std::move(error));
}

// The caller must hold send_gate_, or the pieces of two frames could interleave. With a 4-byte
// prefix and a 10-byte frame, total is 14; if the first write takes 6 bytes, the next starts at
// frame byte 2 with 8 left.
asio::awaitable<void> TcpP2PLink::WriteFrameAsync(ByteSpan frame, runtime::CancellationToken cancel) {
  const auto prefix = detail::FrameLengthPrefix(frame);
  const std::size_t total = prefix.size() + frame.size();
  std::size_t written = 0;
  while (written < total) {
    std::array<asio::const_buffer, 2> rest;
    if (written < prefix.size()) {
      // Both pieces go in one gathered write, so the prefix need not leave alone and the frame is
      // not copied.
      rest = {asio::buffer(prefix.data() + written, prefix.size() - written), asio::buffer(frame.data(), frame.size())};
    } else {
      rest = {asio::buffer(frame.data() + (written - prefix.size()), total - written), asio::const_buffer()};
    }
    written += co_await socket_->async_write_some(rest, runtime::WithCancellation(cancel));
  }
}

asio::awaitable<std::size_t> TcpP2PLink::ReadSomeAsync(MutableByteSpan destination,
                                                       const runtime::CancellationToken& cancel) {
  bool ended = false;
  std::size_t count = 0;
  try {
    count = co_await socket_->async_read_some(asio::buffer(destination.data(), destination.size()),
                                              runtime::WithCancellation(cancel));
  } catch (const asio::system_error& error) {
    // Asio reports the peer's orderly end as an eof error. It becomes a count of 0 here, and other
    // errors pass on.
    if (error.code() != asio::error::eof) throw;
    ended = true;
  }
  co_return ended ? 0 : count;
}

asio::awaitable<void> TcpP2PLink::SendAsync(ByteSpan frame, P2PTrafficClass, runtime::CancellationToken cancel) {
  ThrowIfBroken();
  detail::CheckFrameSize(frame, maximum_packet_size_);
  const auto self = shared_from_this();
  // A cancellation during this wait leaves the link usable, because nothing has been written yet.
  runtime::AsyncGate::Guard guard = co_await send_gate_.LockAsync(cancel);
  // The frame before may have failed part way while this one waited.
  ThrowIfBroken();
  std::exception_ptr failure;
  try {
    // From here a failure, cancellation included, ends the link: part of the frame may already be
    // sent, and the peer would take the next prefix for the rest of it.
    co_await WriteFrameAsync(frame, std::move(cancel));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure != nullptr) FailStream(std::move(failure));
}

asio::awaitable<P2PReceiveResult> TcpP2PLink::ReceiveAsync(runtime::CancellationToken cancel) {
  ThrowIfBroken();
  const auto self = shared_from_this();
  auto read_some = [this, &cancel](MutableByteSpan destination) { return ReadSomeAsync(destination, cancel); };
  std::exception_ptr failure;
  try {
    // An invalid length or a cancelled read also ends the link, since the start of the next frame
    // can no longer be relied on.
    co_return co_await detail::ReadFrameAsync(read_some, maximum_packet_size_, kTexts, timers_);
  } catch (...) {
    failure = std::current_exception();
  }
  FailStream(std::move(failure));
}

asio::awaitable<void> TcpP2PLink::DisposeAsync() {
  // Set before the shutdown below, so operations it interrupts find the flag in FailStream and
  // report disposal.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  closed_.TrySetResult();
  // Ends pending reads and writes at once; the descriptor is closed with
  // the last holder of the link.
  (void)::shutdown(socket_->native_handle(), SHUT_RDWR);
  // A sender that still gets the gate is stopped by the second ThrowIfBroken in SendAsync.
  send_gate_.Dispose();
}

}  // namespace morvane::p2p
