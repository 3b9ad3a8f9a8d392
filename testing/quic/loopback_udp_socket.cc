/*
 * Wraps a blocking IPv4 socket on loopback, made with plain system calls, and reads one datagram
 * per call behind a poll that bounds the wait.
 */
#include "testing/quic/loopback_udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/errors.h"

namespace morvane::test {

LoopbackUdpSocket::LoopbackUdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks one. A throwing constructor runs no destructor,
  // hence the close by hand.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw InvalidOperationError("Cannot bind a UDP socket on loopback.");
  }
  int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  end_point_ = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port));
}

LoopbackUdpSocket::~LoopbackUdpSocket() { ::close(fd_); }

std::optional<Bytes> LoopbackUdpSocket::Receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Larger than the biggest IPv4 UDP payload, 65507 bytes, so nothing is cut off. An empty
  // datagram gives an empty buffer, not nullopt.
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace morvane::test
