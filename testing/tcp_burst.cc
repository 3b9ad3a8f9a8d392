/*
 * Plays a one-way TCP transfer: Listen opens a real socket, Make forges the peer's data segments,
 * and AcceptAndReceive returns what the socket delivered, to be compared with the burst's data.
 * The caller completes the handshake before sending the segments, with a SYN numbered one below
 * kFirstSequence, since a SYN uses up one sequence number.
 */
#include "testing/tcp_burst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane::test {

int TcpBurst::Listen() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5201);
  local.sin_addr.s_addr = htonl(PacketForge::Address("10.8.0.5"));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

TcpBurst TcpBurst::Make(std::uint32_t acknowledgement, std::size_t count, std::size_t size) {
  TcpBurst burst;
  burst.data.resize(count * size);
  // i * 31 alone repeats every 256 bytes; the i / 251 term breaks that, so bytes 0 and 256 are 0
  // and 1, and data shifted by 256 is noticed.
  for (std::size_t i = 0; i < burst.data.size(); ++i) burst.data[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  for (std::size_t i = 0; i < count; ++i) {
    // With count 3 and size 1000 the sequences are 1001, 2001 and 3001; the first two carry ACK
    // (0x10), the last PSH and ACK (0x18).
    burst.segments.push_back(Segment()
                                 .Sequence(kFirstSequence + static_cast<std::uint32_t>(i * size))
                                 .Acknowledgement(acknowledgement)
                                 .Identification(static_cast<std::uint16_t>(i))
                                 .TcpFlags(i + 1 == count ? 0x18 : 0x10)
                                 .Payload(Bytes(burst.data.begin() + static_cast<std::ptrdiff_t>(i * size),
                                                burst.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * size)))
                                 .Build());
  }
  return burst;
}

Bytes TcpBurst::AcceptAndReceive(int listener, std::size_t size, std::chrono::milliseconds limit) {
  Bytes received;
  pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return received;
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return received;
  Bytes buffer(65536);
  // Size is checked only between reads, so the result can be longer if the peer sent more. The
  // limit applies to each wait anew, not to the whole call.
  while (received.size() < size) {
    pollfd readable{.fd = accepted, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) break;
    const ssize_t n = ::recv(accepted, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(accepted);
  return received;
}

}  // namespace morvane::test
