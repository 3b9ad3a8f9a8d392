#include "testing/nat_lab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

namespace morvane::test {
namespace {

using asio::ip::udp;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A plain UDP socket, opened inside a lab node by the thread that makes it.
class UdpSocket {
 public:
  UdpSocket(const NatLab& lab, NatLabNode node, udp::endpoint bind) {
    fd_ = lab.Run(node, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address = ToSockaddr(bind);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    // Generous: a datagram that does come arrives in well under a millisecond.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Room for a burst of datagrams sent before any is read (root passes the
    // system's cap).
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  }
  ~UdpSocket() { ::close(fd_); }

  void SendTo(const udp::endpoint& to, const std::string& text) {
    sockaddr_in address = ToSockaddr(to);
    if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
      throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
  }

  // The next datagram and its source; none after the time limit.
  std::optional<std::pair<std::string, udp::endpoint>> Receive() {
    char buffer[256];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    udp::endpoint source(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    return std::make_pair(std::string(buffer, static_cast<std::size_t>(n)), source);
  }

  // Where a datagram sent from here to `server` appears to come from.
  udp::endpoint ObservedBy(UdpSocket& server, const udp::endpoint& server_address) {
    SendTo(server_address, "where am I");
    auto seen = server.Receive();
    if (!seen) throw std::runtime_error("the server saw nothing");
    return seen->second;
  }

 private:
  static sockaddr_in ToSockaddr(const udp::endpoint& end_point) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(end_point.port());
    address.sin_addr.s_addr = htonl(end_point.address().to_v4().to_uint());
    return address;
  }

  int fd_ = -1;
};

const udp::endpoint kAnyPort40000(asio::ip::address_v4::any(), 40000);

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override { MORVANE_SKIP_WITHOUT_NAT_LAB(); }
};

TEST_F(NatLabTest, BuildsTheTopologyAndDeletesItAfterwards) {
  std::string name;
  {
    NatLab lab({.SecondHostOnSiteB = true});
    name = lab.Name();
    EXPECT_THAT(NatLab::NamespacesOfLab(name), UnorderedElementsAre(name + "-wan", name + "-ra", name + "-a1",
                                                                    name + "-rb", name + "-b1", name + "-b2"));
    // Hosts reach the wan through their routers, and their own LAN
    // directly; the other site only through its public address.
    EXPECT_THAT(lab.Exec(NatLabNode::kHostA, {"ping", "-c", "1", "-W", "5", NatLab::kCoordinator.to_string()}),
                HasSubstr("1 received"));
    EXPECT_THAT(lab.Exec(NatLabNode::kHostB, {"ping", "-c", "1", "-W", "5", NatLab::kHostC.to_string()}),
                HasSubstr("1 received"));
    EXPECT_THROW(lab.Exec(NatLabNode::kHostA, {"ping", "-c", "1", "-W", "1", NatLab::kHostB.to_string()}),
                 std::runtime_error);
  }
  EXPECT_THAT(NatLab::NamespacesOfLab(name), ::testing::IsEmpty());
}

TEST_F(NatLabTest, PortPreservingNatKeepsThePortAndDropsNewInbound) {
  NatLab lab;
  UdpSocket coordinator(lab, NatLabNode::kWan, {NatLab::kCoordinator, 7000});
  UdpSocket stranger(lab, NatLabNode::kWan, {NatLab::kWanServer, 7001});
  UdpSocket host(lab, NatLabNode::kHostA, kAnyPort40000);

  const udp::endpoint observed = host.ObservedBy(coordinator, {NatLab::kCoordinator, 7000});
  EXPECT_EQ(observed, udp::endpoint(NatLab::kRouterAPublic, 40000));
  // Only the flow the host started comes back in: the stranger's datagram,
  // sent first, is dropped at the router.
  stranger.SendTo(observed, "unasked");
  coordinator.SendTo(observed, "answer");
  auto received = host.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, "answer");
}

TEST_F(NatLabTest, SymmetricNatPicksAPortPerFlow) {
  NatLab lab({.SiteA = NatKind::kSymmetric});
  UdpSocket host(lab, NatLabNode::kHostA, kAnyPort40000);
  std::vector<udp::endpoint> servers = {
      {NatLab::kCoordinator, 7000}, {NatLab::kWanServer, 7000}, {NatLab::kWanServer, 7001}};
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (const udp::endpoint& server : servers)
    sockets.push_back(std::make_unique<UdpSocket>(lab, NatLabNode::kWan, server));

  std::vector<std::uint16_t> first;
  for (std::size_t i = 0; i < servers.size(); ++i) first.push_back(host.ObservedBy(*sockets[i], servers[i]).port());
  // A flow keeps its port; another flow from the same socket gets another
  // one (random ports may coincide now and then, not three at once).
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(host.ObservedBy(*sockets[i], servers[i]).port(), first[i]);
  }
  EXPECT_GE(std::set<std::uint16_t>(first.begin(), first.end()).size(), 2u);
}

TEST_F(NatLabTest, PortShiftMovesPeerFlowsButNotCoordinatorFlows) {
  NatLab lab({.SiteB = NatKind::kPortShift, .PortShift = 3, .ShiftedPortFirst = 40000, .ShiftedPortLast = 40010});
  UdpSocket coordinator(lab, NatLabNode::kWan, {NatLab::kCoordinator, 7000});
  UdpSocket peer(lab, NatLabNode::kWan, {NatLab::kWanServer, 7000});
  UdpSocket shifted(lab, NatLabNode::kHostB, kAnyPort40000);
  UdpSocket unshifted(lab, NatLabNode::kHostB, {asio::ip::address_v4::any(), 41000});

  EXPECT_EQ(shifted.ObservedBy(coordinator, {NatLab::kCoordinator, 7000}),
            udp::endpoint(NatLab::kRouterBPublic, 40000));
  EXPECT_EQ(shifted.ObservedBy(peer, {NatLab::kWanServer, 7000}), udp::endpoint(NatLab::kRouterBPublic, 40003));
  EXPECT_EQ(unshifted.ObservedBy(peer, {NatLab::kWanServer, 7000}), udp::endpoint(NatLab::kRouterBPublic, 41000));
}

TEST_F(NatLabTest, WanLossDropsAboutItsShareOfForwardedPackets) {
  NatLab lab({.WanLossPercent = 30});
  UdpSocket coordinator(lab, NatLabNode::kWan, {NatLab::kCoordinator, 7000});
  UdpSocket host(lab, NatLabNode::kHostA, kAnyPort40000);
  constexpr int kSent = 400;
  for (int i = 0; i < kSent; ++i) host.SendTo({NatLab::kCoordinator, 7000}, "datagram " + std::to_string(i));
  int received = 0;
  while (coordinator.Receive()) ++received;
  // 280 expected; the bounds are about seven standard deviations away.
  EXPECT_GT(received, 220);
  EXPECT_LT(received, 340);
}

TEST_F(NatLabTest, LabsOfProcessesThatAreGoneAreSwept) {
  // A process that has ended: its pid names no live process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string stale = "mvt-" + std::to_string(child) + "-0";
  {
    const StaleNamespaceSweepLock planting;
    RunCommand({"ip", "netns", "add", stale + "-wan"});
    RunCommand({"ip", "netns", "add", stale + "-ra"});
  }

  NatLab lab;
  EXPECT_THAT(NatLab::NamespacesOfLab(stale), ::testing::IsEmpty());
}

}  // namespace
}  // namespace morvane::test
