// The adapter device over the Linux back end: the TUN stand-in of the
// adapter library, the netsh stand-in and the real process runner, inside a
// namespace of the test's own.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/devices/client_tun_device.h"
#include "common/ipv4_packet.h"
#include "platform/linux_link.h"
#include "runtime/thread_pool.h"
#include "testing/netns.h"
#include "testing/netns_process.h"
#include "testing/packet_forge.h"
#include "testing/tcp_burst.h"

namespace morvane::client::wintun_device_netns_test {
namespace {

using runtime::RunSync;
using test::PacketForge;
using test::RunCommand;
using ::testing::HasSubstr;

constexpr auto kLimit = std::chrono::seconds(60);
const asio::ip::address kAddress = asio::ip::make_address("10.8.0.5");

std::shared_ptr<IClientTunDevice> Create() {
  return RunSync(ClientTunDevice::CreateAsync("Morvane", kAddress, 24, 1200, {}), kLimit);
}

// The next IPv4 packet the device gives (the kernel also sends IPv6 noise).
Bytes ReadIpv4(IClientTunDevice& device) {
  return RunSync(
      [](IClientTunDevice& d) -> asio::awaitable<Bytes> {
        Bytes buffer(65535);
        for (;;) {
          int n = co_await d.ReadAsync(buffer, {});
          if (n > 0 && (buffer[0] >> 4) == 4) co_return Bytes(buffer.begin(), buffer.begin() + n);
        }
      }(device),
      kLimit);
}

class WintunDeviceNetnsTest : public test::NetnsTest {};

TEST_F(WintunDeviceNetnsTest, CreatedAdapterCarriesAddressMtuAndAnswersPings) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  EXPECT_EQ(device->Name(), "Morvane");
  std::string link = RunCommand({"ip", "-d", "link", "show", "dev", "Morvane"});
  EXPECT_THAT(link, HasSubstr("mtu 1200"));
  EXPECT_THAT(link, HasSubstr("tun"));
  EXPECT_THAT(link, HasSubstr("alias Morvane Tunnel {" + WintunDevice::kAdapterGuid.ToString() + "}"));
  EXPECT_THAT(RunCommand({"ip", "-4", "addr", "show", "dev", "Morvane"}), HasSubstr("inet 10.8.0.5/24"));

  Bytes request = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 0x4242, 1).PayloadSize(32).Build();
  RunSync(device->WriteAsync(request, {}), kLimit);
  Bytes reply = ReadIpv4(*device);
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(ReadU32BE(reply.data() + 16), PacketForge::Address("10.8.0.2"));
  EXPECT_EQ(ReadU16BE(reply.data() + 24), 0x4242);
  RunSync(device->DisposeAsync(), kLimit);
  RunSync(device->DisposeAsync(), kLimit);
}

TEST_F(WintunDeviceNetnsTest, RouteSendsADatagramIntoTheDevice) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  RunSync(device->SynchronizeRemoteRoutesAsync({"192.168.77.0/24"}, {}), kLimit);
  RunSync(device->SynchronizePeerAddressesAsync({asio::ip::make_address("10.8.0.9")}, {}), kLimit);
  EXPECT_THAT(RunCommand({"ip", "route", "show", "dev", "Morvane"}), HasSubstr("192.168.77.0/24"));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5055);
  ::inet_pton(AF_INET, "192.168.77.9", &to.sin_addr);
  const char payload[] = "through the route";
  ASSERT_EQ(::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sizeof(payload)));
  ::close(fd);
  Bytes packet = ReadIpv4(*device);
  ASSERT_GE(packet.size(), 28u + sizeof(payload));
  EXPECT_EQ(packet[9], kIpProtocolUdp);
  EXPECT_EQ(ReadU32BE(packet.data() + 12), PacketForge::Address("10.8.0.5"));
  EXPECT_EQ(ReadU32BE(packet.data() + 16), PacketForge::Address("192.168.77.9"));
  EXPECT_EQ(ReadU16BE(packet.data() + 22), 5055);

  RunSync(device->SynchronizeRemoteRoutesAsync({}, {}), kLimit);
  EXPECT_THAT(RunCommand({"ip", "route", "show", "dev", "Morvane"}), ::testing::Not(HasSubstr("192.168.77.0/24")));
  RunSync(device->DisposeAsync(), kLimit);
}

// The adapter's session takes the kernel's offloads: what it reads comes
// out as whole packets with their checksums finished, and a burst of one
// TCP flow's segments written with TryWriteLater reaches the system as one
// joined write that a socket receives as the same bytes, in order. The test
// plays the TCP peer behind the adapter.
TEST_F(WintunDeviceNetnsTest, SegmentsOfOneFlowAreWrittenJoinedAndReadPacketsAreWhole) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  const int listener = test::TcpBurst::Listen();
  ASSERT_GE(listener, 0);
  RunSync(device->WriteAsync(test::TcpBurst::Segment().TcpFlags(0x02).Sequence(1000).Mss(1160).Build(), {}), kLimit);
  Bytes syn_ack;
  do {
    syn_ack = ReadIpv4(*device);
  } while (syn_ack.size() <= 9 || syn_ack[9] != kIpProtocolTcp);
  EXPECT_EQ(test::ChecksumErrors(syn_ack), "");
  const std::uint32_t server_next = ReadU32BE(syn_ack.data() + 20 + 4) + 1;
  RunSync(device->WriteAsync(test::TcpBurst::Segment().Sequence(1001).Acknowledgement(server_next).Build(), {}),
          kLimit);

  const test::TcpBurst burst = test::TcpBurst::Make(server_next, 10, 1160);
  for (std::size_t i = 0; i < burst.segments.size(); ++i) {
    ASSERT_TRUE(device->TryWriteLater(burst.segments[i])) << "segment " << i << " was not joined";
  }
  ASSERT_TRUE(device->FlushWrites());
  EXPECT_EQ(test::TcpBurst::AcceptAndReceive(listener, burst.data.size(), kLimit), burst.data);
  ::close(listener);
  RunSync(device->DisposeAsync(), kLimit);
  EXPECT_FALSE(device->TryWriteLater(burst.segments[0]));
}

TEST_F(WintunDeviceNetnsTest, NextDeviceFindsTheSameAdapterEvenRenamedAndItsRoutesAgain) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto first = Create();
  std::uint32_t index = platform::LinkIndex("Morvane");
  RunSync(first->SynchronizeRemoteRoutesAsync({"192.168.78.0/24"}, {}), kLimit);
  RunSync(first->DisposeAsync(), kLimit);
  ASSERT_NE(index, 0u);
  EXPECT_EQ(platform::LinkIndex("Morvane"), index);  // the adapter persists

  // The earlier device took its route with it (the adapter persists, and a
  // route left on it would draw the subnet's traffic into a dead interface);
  // the next one installs it again.
  EXPECT_THAT(RunCommand({"ip", "route", "show", "dev", "Morvane"}), ::testing::Not(HasSubstr("192.168.78.0/24")));
  auto second = Create();
  EXPECT_EQ(platform::LinkIndex("Morvane"), index);
  RunSync(second->SynchronizeRemoteRoutesAsync({"192.168.78.0/24"}, {}), kLimit);
  EXPECT_THAT(RunCommand({"ip", "route", "show", "dev", "Morvane"}), HasSubstr("192.168.78.0/24"));
  RunSync(second->DisposeAsync(), kLimit);

  // A user renamed it: found by its GUID and given its name back.
  RunCommand({"ip", "link", "set", "dev", "Morvane", "down"});
  RunCommand({"ip", "link", "set", "dev", "Morvane", "name", "renamed0"});
  second = Create();
  EXPECT_EQ(second->Name(), "Morvane");
  EXPECT_EQ(platform::LinkIndex("Morvane"), index);
  Bytes request = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 7, 7).Build();
  RunSync(second->WriteAsync(request, {}), kLimit);
  EXPECT_EQ(ReadIpv4(*second)[20], 0);
  RunSync(second->DisposeAsync(), kLimit);
}

TEST_F(WintunDeviceNetnsTest, LegacyTunHoldingTheNameIsMovedAsideAndForeignOnesAreLeftAlone) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  // An old adapter of ours (another GUID) holds the name.
  RunCommand({"ip", "tuntap", "add", "dev", "Morvane", "mode", "tun"});
  RunCommand({"ip", "link", "set", "dev", "Morvane", "alias", "Wintun Userspace Tunnel"});
  std::uint32_t legacy = platform::LinkIndex("Morvane");
  auto device = Create();
  EXPECT_EQ(device->Name(), "Morvane");
  EXPECT_NE(platform::LinkIndex("Morvane"), legacy);
  std::optional<std::string> moved = platform::LinkName(legacy);
  ASSERT_TRUE(moved.has_value());
  EXPECT_THAT(*moved, ::testing::MatchesRegex("mvold[0-9a-f]{8}"));
  EXPECT_THAT(*platform::GetLinkAlias(legacy), ::testing::MatchesRegex("Morvane 旧设备 [0-9a-f]{8}"));
  EXPECT_FALSE(platform::LinkIsUp(*moved));
  RunSync(device->DisposeAsync(), kLimit);

  // A foreign veth called like our adapter keeps its name; ours works under another.
  RunCommand({"ip", "link", "set", "dev", "Morvane", "name", "ours0"});
  RunCommand({"ip", "link", "add", "Morvane", "type", "veth", "peer", "name", "mvpeer0"});
  auto again = Create();
  EXPECT_EQ(again->Name(), "ours0");
  EXPECT_EQ(platform::LinkDriver("Morvane"), "veth");
  RunSync(again->DisposeAsync(), kLimit);
}

}  // namespace
}  // namespace morvane::client::wintun_device_netns_test
