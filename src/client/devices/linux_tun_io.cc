/*
 * Moves raw frames through a non-blocking socket, trying the call first and suspending only when
 * it would block. Each operation holds a gate pass until it ends, and disposal waits for those
 * passes before closing, so the descriptor is not closed under a running call. The disposal token
 * wakes a waiting read; a waiting write heeds only the caller's token.
 */
#include "client/devices/linux_tun_io.h"

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "platform/unique_fd.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

std::shared_ptr<LinuxTunIo> LinuxTunIo::Adopt(int socket) {
  return std::shared_ptr<LinuxTunIo>(new LinuxTunIo(socket));
}

LinuxTunIo::LinuxTunIo(int socket) : socket_(socket) { read_wait_.emplace(socket_); }

LinuxTunIo::~LinuxTunIo() {
  read_wait_.reset();
  if (socket_ >= 0) ::close(socket_);
}

asio::awaitable<LinuxTunIo::Frame> LinuxTunIo::ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) throw ObjectDisposedError("LinuxTunIo");
  std::optional<runtime::CancellationSource> linked;
  for (;;) {
    token.ThrowIfCancellationRequested();
    sockaddr_ll from{};
    socklen_t from_length = sizeof(from);
    // With MSG_TRUNC the result is the real length: a 2000-byte frame read into 1500 bytes gives
    // 2000.
    ssize_t n =
        ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) co_return Frame{static_cast<std::size_t>(n), from.sll_pkttype == PACKET_OUTGOING};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) platform::ThrowErrno(errno, "Cannot read from the veth end");
    if (!linked) linked.emplace(runtime::CancellationSource::CreateLinked(token, disposing_.Token()));
    co_await read_wait_->WaitAsync(std::nullopt, linked->Token());
  }
}

asio::awaitable<void> LinuxTunIo::SendAsync(ByteSpan frame, runtime::CancellationToken token) {
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) throw ObjectDisposedError("LinuxTunIo");
  for (;;) {
    token.ThrowIfCancellationRequested();
    ssize_t n = ::send(socket_, frame.data(), frame.size(), MSG_DONTWAIT);
    if (n >= 0) co_return;
    if (errno == EINTR) continue;
    // A full device queue (ENOBUFS) is treated like a full socket buffer: wait a millisecond and
    // try again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      platform::ThrowErrno(errno, "Cannot write to the veth end");
    }
    co_await runtime::Delay(std::chrono::milliseconds(1), token);
  }
}

asio::awaitable<void> LinuxTunIo::DisposeAsync() {
  if (disposed_.exchange(true)) co_return;
  // Keeps the object alive across the wait, even if the last outside owner lets go.
  auto self = shared_from_this();
  runtime::DisposeQuietly([&] { disposing_.Cancel(); });
  co_await gate_.CloseAsync();
  read_wait_.reset();
  if (socket_ >= 0) ::close(std::exchange(socket_, -1));
}

}  // namespace morvane::client
