// Servers on a LAN host for tests of the proxy gateway, on threads of the
// test process over sockets made inside the LAN namespace:
//   - TCP kReplyPort: reads to the peer's FIN, then sends the SHA-256 text of
//     what it read and as many bytes of Pattern(that count, 9), and ends;
//   - TCP kStreamEchoPort: writes back each piece as soon as it is read;
//   - TCP kHttpPort: one "GET <path>" per connection, answered with the
//     plain-text page "LAN host page <path>";
//   - UDP kUdpEchoPort: echoes each datagram.
// Every TCP connection's remote address is recorded, so a test can tell the
// gateway's own LAN address from a peer's.
//
//   test::LanServers servers(lan);   // lan: a test::NetworkNamespace
//   ... connections to the LAN host ...
//   EXPECT_EQ(servers.Clients(), std::vector<std::string>{"192.168.77.1"});
//
// The helpers below report failures as text, so that nothing but plain data
// crosses between a test's threads.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "platform/unique_fd.h"
#include "testing/netns.h"

namespace morvane::test {

// Any one blocking socket wait on a loaded machine under a sanitizer.
inline constexpr std::chrono::seconds kLanSocketLimit{120};

// The lower-case hex SHA-256 of `data`.
std::string Sha256Hex(ByteSpan data);
// `size` bytes from a generator seeded with `seed`.
Bytes Pattern(std::size_t size, std::uint32_t seed);
// An IPv4 socket address from dotted text; raises for bad text.
sockaddr_in SocketAddress(const char* address, std::uint16_t port);
// "what: <strerror(errno)>".
std::string Errno(const char* what);
// Receive and send time-outs of kLanSocketLimit.
void SetSocketTimeouts(int fd);
// Blocking; empty text when done, else the failure.
std::string SendAll(int fd, ByteSpan data);
// Reads to the peer's FIN into `out`; empty text when done, else the failure.
std::string ReceiveUntilEnd(int fd, Bytes& out);

class LanServers {
 public:
  static constexpr std::uint16_t kUdpEchoPort = 7;
  static constexpr std::uint16_t kReplyPort = 9;
  static constexpr std::uint16_t kStreamEchoPort = 7;
  static constexpr std::uint16_t kHttpPort = 80;

  explicit LanServers(const NetworkNamespace& lan);
  ~LanServers();
  LanServers(const LanServers&) = delete;
  LanServers& operator=(const LanServers&) = delete;

  // The remote address of every TCP connection accepted so far.
  std::vector<std::string> Clients() const;
  std::size_t UdpDatagrams() const;

 private:
  static platform::Fd Listen(std::uint16_t port);
  // False once the servers are stopping.
  bool WaitReadable(int fd) const;
  void Accept(int listener, void (LanServers::*serve)(int));
  void ServeReply(int fd);
  void ServeEcho(int fd);
  void ServeHttp(int fd);
  void ServeUdp();

  int stop_pipe_[2] = {-1, -1};
  platform::Fd reply_, echo_, http_, udp_;
  std::vector<std::thread> acceptors_;
  mutable std::mutex mutex_;
  std::vector<std::string> clients_;
  std::size_t udp_datagrams_ = 0;
  std::vector<platform::Fd> connection_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace morvane::test
