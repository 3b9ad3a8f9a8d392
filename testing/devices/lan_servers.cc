/*
 * Runs TCP and UDP test services inside a LAN network namespace, with a thread per listening
 * socket and one per accepted TCP connection. Accept hands a connection to a serving method on its
 * own thread, and the waits for input go through WaitReadable, which also watches a stop pipe. The
 * destructor relies on that: it signals the pipe, joins the listener threads, then shuts down the
 * connections and joins theirs. mutex_ guards the client list, the datagram count and the
 * connection lists.
 */
#include "testing/devices/lan_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace morvane::test {

using platform::Fd;

std::string Sha256Hex(ByteSpan data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// The C++ standard fixes the sequence mt19937 produces, so both sides of a connection can build
// the same bytes from a size and a seed.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

sockaddr_in SocketAddress(const char* address, std::uint16_t port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &socket_address.sin_addr) != 1) throw std::runtime_error("bad address");
  return socket_address;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A send or recv that stalls for 120 seconds then fails, and SendAll and ReceiveUntilEnd report
// it, since they retry only on EINTR.
void SetSocketTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kLanSocketLimit).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string SendAll(int fd, ByteSpan data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // closed peer could raise SIGPIPE and end the whole test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno("send");
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::string ReceiveUntilEnd(int fd, Bytes& out) {
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("recv");
    if (n == 0) return {};
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

LanServers::LanServers(const NetworkNamespace& lan) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe2"));
  // A socket stays in the network namespace it was created in, so only creation has to happen
  // there; the threads started below can use the sockets from outside it.
  lan.Run([&] {
    reply_ = Listen(kReplyPort);
    echo_ = Listen(kStreamEchoPort);
    http_ = Listen(kHttpPort);
    udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = SocketAddress("0.0.0.0", kUdpEchoPort);
    if (!udp_.valid() || ::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      throw std::runtime_error(Errno("udp bind"));
    }
  });
  acceptors_.emplace_back([this] { Accept(reply_.get(), &LanServers::ServeReply); });
  acceptors_.emplace_back([this] { Accept(echo_.get(), &LanServers::ServeEcho); });
  acceptors_.emplace_back([this] { Accept(http_.get(), &LanServers::ServeHttp); });
  acceptors_.emplace_back([this] { ServeUdp(); });
}

LanServers::~LanServers() {
  const char stop = 1;
  // The byte is never read back, so the pipe stays readable and one write ends current and later
  // waits in WaitReadable.
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe_[1], &stop, 1);
  // The acceptors go first because they add to connections_ and connection_fds_; after this join
  // both lists are final.
  for (auto& thread : acceptors_) thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Wakes writers blocked on a peer that stopped reading.
    for (const Fd& fd : connection_fds_) ::shutdown(fd.get(), SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> LanServers::Clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}
std::size_t LanServers::UdpDatagrams() const {
  std::lock_guard lock(mutex_);
  return udp_datagrams_;
}

Fd LanServers::Listen(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in any = SocketAddress("0.0.0.0", port);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error(Errno("listen"));
  }
  return fd;
}

bool LanServers::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stopping wins even when fd is readable too. An error or hang-up on fd also gives true, and
    // the caller's next call on it reports that.
    return n > 0 && fds[1].revents == 0;
  }
}

void LanServers::Accept(int listener, void (LanServers::*serve)(int)) {
  while (WaitReadable(listener)) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetSocketTimeouts(fd);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard lock(mutex_);
    // Recorded before the serving thread starts, so a client that has received an answer already
    // finds its address in Clients().
    clients_.emplace_back(text);
    // The descriptor stays open until the servers stop, so a shutdown
    // from the destructor never hits a reused number.
    connection_fds_.emplace_back(fd);
    connections_.emplace_back([this, serve, fd] { (this->*serve)(fd); });
  }
}

// Reads to the peer's FIN, then sends the SHA-256 text of what it read and
// as many bytes of Pattern(that count, 9), and ends.
void LanServers::ServeReply(int fd) {
  Bytes received;
  std::array<std::uint8_t, 65536> buffer;
  while (WaitReadable(fd)) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return;
    if (n == 0) {
      const std::string digest = Sha256Hex(received);
      Bytes answer(digest.begin(), digest.end());
      // An upload of 5 bytes gets 64 digest characters and 5 pattern bytes, 69 in all; an empty
      // one gets the digest alone.
      const Bytes tail = Pattern(received.size(), 9);
      answer.insert(answer.end(), tail.begin(), tail.end());
      // The half-close after this marks the end of the answer, because the descriptor itself stays
      // open in connection_fds_.
      SendAll(fd, answer);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
  }
}

// Writes back every piece as soon as it is read (blocking while the peer
// does not take it, so it stops reading meanwhile), to the peer's FIN.
void LanServers::ServeEcho(int fd) {
  std::array<std::uint8_t, 65536> buffer;
  while (WaitReadable(fd)) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (!SendAll(fd, ByteSpan(buffer.data(), static_cast<std::size_t>(n))).empty()) return;
  }
  ::shutdown(fd, SHUT_WR);
}

// One request per connection: "GET <path>" gets a plain-text page naming it.
void LanServers::ServeHttp(int fd) {
  std::string request;
  std::array<char, 4096> buffer;
  // The whole text is searched again after a read because the blank line may be split between two
  // reads.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && WaitReadable(fd)) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the first space is at 3, so the path runs from 4 up to the space at 6,
  // giving "/a". With no space, npos + 1 wraps to 0 and the whole text becomes the path.
  const std::size_t path_start = request.find(' ') + 1;
  const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  const std::string body = "LAN host page " + path + "\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  SendAll(fd, ByteSpan(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
  ::shutdown(fd, SHUT_WR);
}

void LanServers::ServeUdp() {
  std::array<std::uint8_t, 65536> buffer;
  while (WaitReadable(udp_.get())) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(udp_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    {
      // Counted before the echo goes out, so a client that holds its echo finds it included in
      // UdpDatagrams().
      std::lock_guard lock(mutex_);
      ++udp_datagrams_;
    }
    ::sendto(udp_.get(), buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace morvane::test
