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
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/devices/proxy_gateway_device.h"
#include "common/bytes.h"
#include "platform/linux_tun_device.h"
#include "platform/unique_fd.h"
#include "testing/devices/lan_servers.h"
#include "testing/devices/tun_device_pump.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/netns.h"
#include "testing/netns_process.h"

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using platform::Fd;
using test::Errno;
using test::LanServers;
using test::Pattern;
using test::ReceiveUntilEnd;
using test::RunCommand;
using test::SendAll;
using test::Sha256Hex;
using test::SocketAddress;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTun[] = "mvtun0";
constexpr char kPeerAddress[] = "10.8.0.2";
constexpr char kGatewayLanAddress[] = "192.168.77.1";
constexpr char kLanHost[] = "192.168.77.2";
constexpr char kSilentHost[] = "192.168.77.9";
constexpr std::uint16_t kEchoPort = test::LanServers::kUdpEchoPort;
constexpr std::uint16_t kReplyPort = test::LanServers::kReplyPort;  // answers only after the peer's FIN
constexpr std::uint16_t kStreamEchoPort = test::LanServers::kStreamEchoPort;
constexpr std::uint16_t kClosedPort = 81;
constexpr std::size_t kTransferBytes = 10 * 1024 * 1024;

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
  void BuildRig(bool manual_time = false, test::TunPumpImpairment to_device = {}, test::TunPumpImpairment to_tun = {}) {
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
      test::SetSocketTimeouts(fd.get());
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
    test::SetSocketTimeouts(socket.get());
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
