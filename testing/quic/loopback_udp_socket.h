// A plain UDP socket bound to 127.0.0.1 on a free port, with a 4 MiB
// receive buffer, closed on destruction: the kernel's side of tests that
// exercise the UDP batch calls.
#pragma once

#include <chrono>
#include <optional>

#include <asio/ip/udp.hpp>

#include "common/bytes.h"

namespace morvane::test {

class LoopbackUdpSocket {
 public:
  LoopbackUdpSocket();
  ~LoopbackUdpSocket();
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

  int fd() const { return fd_; }
  const asio::ip::udp::endpoint& end_point() const { return end_point_; }

  // The next datagram, or none within `timeout` (a generous guard).
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  asio::ip::udp::endpoint end_point_;
};

}  // namespace morvane::test
