// The user-space proxy gateway on a real rig. This test process is the
// gateway: the device runs here with its real LAN sockets and raw pinger. A
// peer namespace reaches it through a TUN whose packets a pump carries to the
// device and back, and a LAN namespace holds the servers. The LAN host has no
// route to the virtual network and this namespace does not forward, so
// whatever reaches the peer came through the device.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/devices/proxy_gateway_device.h"
#include "common/bytes.h"
#include "platform/linux_tun_device.h"
#include "platform/unique_fd.h"
#include "testing/devices/tun_device_pump.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/netns.h"
#include "testing/netns_process.h"

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::Fd;
using test::RunCommand;

constexpr char kTun[] = "mvtun0";
constexpr char kPeerAddress[] = "10.8.0.2";
constexpr char kGatewayLanAddress[] = "192.168.77.1";
constexpr char kLanHost[] = "192.168.77.2";
constexpr char kSilentHost[] = "192.168.77.9";
constexpr std::uint16_t kEchoPort = 7;    // UDP echo
constexpr std::uint16_t kReplyPort = 9;   // TCP: answers only after the peer's FIN
constexpr std::uint16_t kStreamEchoPort = 7;  // TCP: writes back what it reads, as it reads it
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kClosedPort = 81;
constexpr std::size_t kTransferBytes = 10 * 1024 * 1024;
// Any one wait on a loaded machine under a sanitizer; never a pass mark.
constexpr auto kSocketLimit = 120s;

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

void SetTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSocketLimit).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Blocking I/O that reports failures as text, so that nothing but plain data
// crosses between the test's threads. Empty text: done.
std::string SendAll(int fd, ByteSpan data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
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

// The LAN host's servers, on threads of this process over sockets made
// inside the LAN namespace. Every connection's remote address is recorded:
// the gateway's own LAN address, never the peer's.
class LanServers {
 public:
  explicit LanServers(const test::NetworkNamespace& lan) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe2"));
    lan.Run([&] {
      reply_ = Listen(kReplyPort);
      echo_ = Listen(kStreamEchoPort);
      http_ = Listen(kHttpPort);
      udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in any = SocketAddress("0.0.0.0", kEchoPort);
      if (!udp_.valid() || ::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        throw std::runtime_error(Errno("udp bind"));
      }
    });
    acceptors_.emplace_back([this] { Accept(reply_.get(), &LanServers::ServeReply); });
    acceptors_.emplace_back([this] { Accept(echo_.get(), &LanServers::ServeEcho); });
    acceptors_.emplace_back([this] { Accept(http_.get(), &LanServers::ServeHttp); });
    acceptors_.emplace_back([this] { ServeUdp(); });
  }

  ~LanServers() {
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe_[1], &stop, 1);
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

  std::vector<std::string> Clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  std::size_t UdpDatagrams() const {
    std::lock_guard lock(mutex_);
    return udp_datagrams_;
  }

 private:
  static Fd Listen(std::uint16_t port) {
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

  // False once the servers are stopping.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && fds[1].revents == 0;
    }
  }

  void Accept(int listener, void (LanServers::*serve)(int)) {
    while (WaitReadable(listener)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SetTimeouts(fd);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::lock_guard lock(mutex_);
      clients_.emplace_back(text);
      // The descriptor stays open until the servers stop, so a shutdown
      // from the destructor never hits a reused number.
      connection_fds_.emplace_back(fd);
      connections_.emplace_back([this, serve, fd] { (this->*serve)(fd); });
    }
  }

  // Reads to the peer's FIN, then sends the SHA-256 text of what it read and
  // as many bytes of Pattern(that count, 9), and ends.
  void ServeReply(int fd) {
    Bytes received;
    std::array<std::uint8_t, 65536> buffer;
    while (WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) return;
      if (n == 0) {
        const std::string digest = Sha256Hex(received);
        Bytes answer(digest.begin(), digest.end());
        const Bytes tail = Pattern(received.size(), 9);
        answer.insert(answer.end(), tail.begin(), tail.end());
        SendAll(fd, answer);
        ::shutdown(fd, SHUT_WR);
        return;
      }
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
  }

  // Writes back every piece as soon as it is read (blocking while the peer
  // does not take it, so it stops reading meanwhile), to the peer's FIN.
  void ServeEcho(int fd) {
    std::array<std::uint8_t, 65536> buffer;
    while (WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (!SendAll(fd, ByteSpan(buffer.data(), static_cast<std::size_t>(n))).empty()) return;
    }
    ::shutdown(fd, SHUT_WR);
  }

  // One request per connection: "GET <path>" gets a plain-text page naming it.
  void ServeHttp(int fd) {
    std::string request;
    std::array<char, 4096> buffer;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && WaitReadable(fd)) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      request.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::size_t path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const std::string body = "LAN host page " + path + "\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SendAll(fd, ByteSpan(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
    ::shutdown(fd, SHUT_WR);
  }

  void ServeUdp() {
    std::array<std::uint8_t, 65536> buffer;
    while (WaitReadable(udp_.get())) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++udp_datagrams_;
      }
      ::sendto(udp_.get(), buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  int stop_pipe_[2] = {-1, -1};
  Fd reply_, echo_, http_, udp_;
  std::vector<std::thread> acceptors_;
  mutable std::mutex mutex_;
  std::vector<std::string> clients_;
  std::size_t udp_datagrams_ = 0;
  std::vector<Fd> connection_fds_;
  std::vector<std::thread> connections_;
};

policy::NetworkPolicy LanPolicy(const std::string& lan_interface) {
  policy::GatewayNetwork network;
  network.Subnet = "192.168.77.0/24";
  network.Interface = lan_interface;
  network.AllowedClients = std::vector<std::optional<std::string>>{"*"};
  policy::NetworkPolicy policy;
  policy.NetworkMode = "proxy";
  policy.GatewayMode = "nat";  // "local" exposes nothing
  policy.GatewayNetworks->push_back(std::move(network));
  return policy;
}

class ProxyGatewayNetnsTest : public test::NetnsTest {
 protected:
  // The rig, in this process's namespace (the gateway's); the device runs on
  // manual_timers_ or on real time.
  void BuildRig(bool manual_time = false, test::TunPumpImpairment to_device = {},
                test::TunPumpImpairment to_tun = {}) {
    peer_ = &AddNamespace();
    lan_ = &AddNamespace();
    const test::VethPair wire = AddVethPair(nullptr, lan_);
    RunCommand({"ip", "addr", "add", std::string(kGatewayLanAddress) + "/24", "dev", wire.first});
    RunCommand({"ip", "link", "set", "dev", wire.first, "up"});
    lan_->Exec({"ip", "addr", "add", std::string(kLanHost) + "/24", "dev", wire.second});
    lan_->Exec({"ip", "link", "set", "dev", wire.second, "up"});
    servers_ = std::make_unique<LanServers>(*lan_);

    // Only IPv4 goes into the TUN: no router solicitations for the device to drop.
    peer_->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    peer_->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    tun_ = peer_->Run([] {
      platform::LinuxTunDevice::Options options;
      options.name = kTun;
      return platform::LinuxTunDevice::Open(options);
    });
    peer_->Exec({"ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", kTun});
    peer_->Exec({"ip", "link", "set", "dev", kTun, "up"});
    peer_->Exec({"ip", "route", "add", "192.168.77.0/24", "dev", kTun});

    ProxyGatewayEnvironment environment;
    if (manual_time) environment.timers = &manual_timers_;
    // Bound to the LAN link by name: the LAN sees the gateway's address on it.
    device_ = ProxyGatewayDevice::Create(LanPolicy(wire.first), environment);
    pump_ = std::make_unique<test::TunDevicePump>(tun_, device_, to_device, to_tun);
  }

  void TearDown() override {
    if (pump_ != nullptr) {
      EXPECT_TRUE(pump_->Stop());
    }
    if (device_ != nullptr) test::RunWithFreshErrors(device_->DisposeAsync(), 60s);
    if (tun_ != nullptr) test::RunWithFreshErrors(tun_->DisposeAsync(), 60s);
    pump_.reset();
    servers_.reset();
  }

  // A TCP connection from the peer namespace to the LAN host.
  Fd ConnectFromPeer(std::uint16_t port) {
    return peer_->Run([port] {
      Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) throw std::runtime_error(Errno("socket"));
      SetTimeouts(fd.get());
      const sockaddr_in to = SocketAddress(kLanHost, port);
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error(Errno("connect"));
      }
      return fd;
    });
  }

  // A command in the peer namespace with a generous limit of its own.
  std::string ExecInPeer(std::vector<std::string> command) {
    command.insert(command.begin(), {"ip", "netns", "exec", peer_->Name()});
    return RunCommand(command, 90s);
  }

  // `bytes` to the LAN host, the peer's FIN, then as many back: the LAN host
  // sends only once it has seen the FIN. Both ways checked by SHA-256.
  void ExpectTransfersIntact(std::size_t bytes = kTransferBytes) {
    const Bytes data = Pattern(bytes, 7);
    Fd fd = ConnectFromPeer(kReplyPort);
    ASSERT_EQ(SendAll(fd.get(), data), "");
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    Bytes answer;
    ASSERT_EQ(ReceiveUntilEnd(fd.get(), answer), "");
    ASSERT_EQ(answer.size(), 64 + bytes);
    EXPECT_EQ(std::string(answer.begin(), answer.begin() + 64), Sha256Hex(data));
    EXPECT_EQ(Sha256Hex(ByteSpan(answer).subspan(64)), Sha256Hex(Pattern(bytes, 9)));
  }

  // kTransferBytes to the LAN echo server while its echo comes back on the
  // same connection: both directions at once, checked by SHA-256.
  void ExpectEchoIntact() {
    const Bytes data = Pattern(kTransferBytes, 11);
    Fd fd = ConnectFromPeer(kStreamEchoPort);
    std::string send_error = "not run";
    std::thread sender([&] {
      send_error = SendAll(fd.get(), data);
      if (send_error.empty() && ::shutdown(fd.get(), SHUT_WR) != 0) send_error = Errno("shutdown");
    });
    Bytes echo;
    const std::string receive_error = ReceiveUntilEnd(fd.get(), echo);
    if (!receive_error.empty()) ::shutdown(fd.get(), SHUT_RDWR);  // unblocks the sender
    sender.join();
    ASSERT_EQ(send_error, "");
    ASSERT_EQ(receive_error, "");
    EXPECT_EQ(echo.size(), data.size());
    EXPECT_EQ(Sha256Hex(echo), Sha256Hex(data));
  }

  test::ManualTimerSource manual_timers_;  // outlives the device
  test::NetworkNamespace* peer_ = nullptr;
  test::NetworkNamespace* lan_ = nullptr;
  std::unique_ptr<LanServers> servers_;
  std::shared_ptr<platform::LinuxTunDevice> tun_;
  std::shared_ptr<ProxyGatewayDevice> device_;
  std::unique_ptr<test::TunDevicePump> pump_;
};

TEST_F(ProxyGatewayNetnsTest, TenMegabytesEachWayArriveIntactAcrossTheHalfClose) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  BuildRig();
  ExpectTransfersIntact();
  // The LAN host was reached from the gateway's bound address, not routed to.
  EXPECT_EQ(servers_->Clients(), std::vector<std::string>{kGatewayLanAddress});
}

TEST_F(ProxyGatewayNetnsTest, TenMegabytesEchoedWhileTheyAreSent) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  BuildRig();
  ExpectEchoIntact();
}

TEST_F(ProxyGatewayNetnsTest, TenMegabytesEachWayArriveIntactThroughLossReorderingAndDuplication) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  // Both directions impaired alike, from generators of their own. The
  // peer's own stack is the slow side here: offered no selective
  // acknowledgements, it repairs one hole per round trip or waits out its
  // time-out, so the upload takes about a minute.
  const test::TunPumpImpairment impaired{.loss = 0.05, .duplicate = 0.01, .reorder = 0.05, .seed = 17};
  test::TunPumpImpairment back = impaired;
  back.seed = 29;
  BuildRig(/*manual_time=*/false, impaired, back);
  ExpectTransfersIntact();
  // The impairment really happened both ways.
  for (const auto* counters : {&pump_->ToDevice(), &pump_->ToTun()}) {
    EXPECT_GT(counters->dropped.load(), 0u);
    EXPECT_GT(counters->duplicated.load(), 0u);
    EXPECT_GT(counters->reordered.load(), 0u);
  }
}

TEST_F(ProxyGatewayNetnsTest, CurlFetchesAPageAndAClosedPortIsRefusedAtOnce) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  BuildRig();
  EXPECT_EQ(ExecInPeer({"curl", "-sS", "--max-time", "60", "http://" + std::string(kLanHost) + "/status/ok"}),
            "LAN host page /status/ok\n");
  // The LAN refuses the connection; the device answers the peer with a
  // reset, so curl fails at once rather than at its time limit.
  try {
    ExecInPeer({"curl", "-sS", "--max-time", "60",
                "http://" + std::string(kLanHost) + ":" + std::to_string(kClosedPort) + "/"});
    ADD_FAILURE() << "curl reached a closed port";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("exit code 7"));  // could not connect
    EXPECT_THAT(error.what(), Not(HasSubstr("timed out")));
  }
}

TEST_F(ProxyGatewayNetnsTest, UdpRoundTripsAndItsIdleFlowExpires) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  test::ManualTimerSource& timers = manual_timers_;
  BuildRig(/*manual_time=*/true);
  ASSERT_TRUE(timers.WaitForDelaysStarted(1));  // the sweep is asleep
  Fd fd = peer_->Run([] {
    Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SetTimeouts(socket.get());
    // Connected: a reply from any other address than the LAN host's port is not taken.
    const sockaddr_in to = SocketAddress(kLanHost, kEchoPort);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error(Errno("connect"));
    }
    return socket;
  });
  auto round_trip = [&](const Bytes& datagram) {
    ASSERT_EQ(::send(fd.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    Bytes reply(70000);
    const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
    ASSERT_GT(n, 0) << Errno("recv");
    reply.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(reply, datagram);
  };
  round_trip(Pattern(1000, 1));
  round_trip(Pattern(20, 2));  // the same flow
  EXPECT_EQ(device_->FlowCount(), 1u);

  // Idle beyond 120 s: gone at the sweep of 135 s.
  for (std::uint64_t tick = 1; tick <= 9; ++tick) {
    timers.Advance(15s);
    ASSERT_TRUE(timers.WaitForDelaysStarted(1 + tick));
  }
  EXPECT_EQ(device_->FlowCount(), 0u);

  round_trip(Pattern(300, 3));  // a new flow
  EXPECT_EQ(device_->FlowCount(), 1u);
  EXPECT_EQ(servers_->UdpDatagrams(), 3u);
}

TEST_F(ProxyGatewayNetnsTest, APingIsAnsweredOnlyWhenTheLanHostAnswers) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  BuildRig();
  EXPECT_THAT(ExecInPeer({"ping", "-n", "-c", "1", "-W", "20", kLanHost}), HasSubstr("1 received"));
  auto unanswered = [&](const char* host) {
    try {
      ExecInPeer({"ping", "-n", "-c", "1", "-W", "6", host});
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  };
  EXPECT_TRUE(unanswered(kSilentHost));  // no such host on the LAN
  lan_->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
  EXPECT_TRUE(unanswered(kLanHost));
}

}  // namespace
}  // namespace morvane::client
