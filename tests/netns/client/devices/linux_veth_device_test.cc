// The veth device inside a namespace of the test's own (the device's own
// namespace is named like the test's, so a killed run's leftovers are swept).
#include "client/devices/linux_veth_device.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/devices/veth_native.h"
#include "client/devices/veth_support.h"
#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "platform/linux_link.h"
#include "runtime/thread_pool.h"
#include "testing/netns.h"
#include "testing/netns_process.h"
#include "testing/packet_forge.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

using runtime::RunSync;
using test::PacketForge;
using test::RunCommand;
using ::testing::HasSubstr;

constexpr auto kLimit = std::chrono::seconds(60);

std::string DeviceNamespace() { return "mvt-" + std::to_string(::getpid()) + "-io"; }

class LinuxVethDeviceTest : public test::NetnsTest {
 protected:
  std::shared_ptr<LinuxVethDevice> Create(
      std::optional<asio::ip::address> address = asio::ip::make_address("10.8.0.5")) {
    LinuxVethEnvironment environment;
    environment.marker_directory = markers_.Path();
    return RunSync(
        LinuxVethDevice::CreateAsync(address, 24, 1200, {}, "morvane0", "morvanee0", DeviceNamespace(), environment),
        kLimit);
  }
  // The next IPv4 packet the device gives.
  static Bytes Read(LinuxVethDevice& device) {
    Bytes buffer(2048);
    int n = RunSync(device.ReadAsync(buffer, {}), kLimit);
    return Bytes(buffer.begin(), buffer.begin() + n);
  }
  test::TempDirectory markers_;
};

TEST_F(LinuxVethDeviceTest, CreatedPairHasItsAttributesAndDisposalRemovesEverything) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  EXPECT_EQ(device->Name(), "morvane0");
  std::string host = RunCommand({"ip", "-d", "link", "show", "dev", "morvane0"});
  EXPECT_THAT(host, HasSubstr("mtu 1200"));
  EXPECT_THAT(host, HasSubstr("NOARP"));
  EXPECT_THAT(host, HasSubstr("link/ether 02:50:32:00:00:01"));
  EXPECT_THAT(host, HasSubstr("alias Morvane veth device"));
  EXPECT_THAT(RunCommand({"ip", "-4", "addr", "show", "dev", "morvane0"}), HasSubstr("inet 10.8.0.5/24"));
  std::string peer = RunCommand({"ip", "-n", DeviceNamespace(), "-d", "link", "show", "dev", "morvanee0"});
  EXPECT_THAT(peer, HasSubstr("link/ether 02:50:32:00:00:02"));
  EXPECT_THAT(peer, HasSubstr("state UP"));
  // The offloads were read back off by the device itself; switching them off again must hold.
  EXPECT_NO_THROW(VethNative::DisableOffloads("morvane0"));
  EXPECT_FALSE(std::filesystem::is_empty(markers_.Path()));

  RunSync(device->DisposeAsync(), kLimit);
  RunSync(device->DisposeAsync(), kLimit);
  EXPECT_EQ(platform::LinkIndex("morvane0"), 0u);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + DeviceNamespace()));
  EXPECT_TRUE(std::filesystem::is_empty(markers_.Path()));
}

TEST_F(LinuxVethDeviceTest, NamesHeldByAnythingElseStopTheSetUpBeforeAnythingIsMade) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  RunCommand({"ip", "link", "add", "morvanee0", "type", "veth", "peer", "name", "other0"});
  try {
    Create();
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "veth 名称被其它设备占用；未删除现有网卡或命名空间。");
  }
  EXPECT_NE(platform::LinkIndex("morvanee0"), 0u);  // left alone
  EXPECT_EQ(platform::LinkIndex("morvane0"), 0u);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + DeviceNamespace()));

  // Leftovers of an earlier run that carry our alias are cleaned; a foreign
  // link of that name is not, even with a marker listing it.
  RunCommand({"ip", "link", "del", "morvanee0"});
  auto first = Create();
  first.reset();  // a run that ended without disposing its device
  auto second = Create();
  EXPECT_NE(platform::LinkIndex("morvane0"), 0u);
  RunSync(second->DisposeAsync(), kLimit);
}

TEST_F(LinuxVethDeviceTest, PacketsFlowBothWaysTrimmedToTheirLength) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  RunSync(device->SynchronizeRemoteRoutesAsync({"192.168.79.0/24"}, {}), kLimit);
  EXPECT_THAT(RunCommand({"ip", "route", "show", "dev", "morvane0"}), HasSubstr("192.168.79.0/24"));

  // A small datagram arrives in a padded frame; the device gives exactly the packet.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6000);
  ::inet_pton(AF_INET, "192.168.79.9", &to.sin_addr);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
  ::close(fd);
  Bytes packet = Read(*device);
  ASSERT_EQ(packet.size(), 29u);
  EXPECT_EQ(packet[9], kIpProtocolUdp);
  EXPECT_EQ(test::ChecksumErrors(packet), "");

  // An echo request written to the device is answered by the host.
  Bytes request = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 9, 1).PayloadSize(40).Build();
  RunSync(device->WriteAsync(request, {}), kLimit);
  Bytes reply = Read(*device);
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[20], 0);
  EXPECT_EQ(ReadU32BE(reply.data() + 16), PacketForge::Address("10.8.0.2"));

  Bytes too_big(1201, 0x45);
  EXPECT_THROW(RunSync(device->WriteAsync(too_big, {}), kLimit), ArgumentOutOfRangeError);
  RunSync(device->DisposeAsync(), kLimit);
}

// With segmentation or checksum offload left on, the host's TCP would hand
// the packet socket frames far above the MTU with checksums left open.
TEST_F(LinuxVethDeviceTest, TcpBurstArrivesInFramesWithinTheMtuWithValidChecksums) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = Create();
  RunSync(device->SynchronizeRemoteRoutesAsync({"192.168.80.0/24"}, {}), kLimit);

  std::thread sender([] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    ::inet_pton(AF_INET, "192.168.80.9", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      std::vector<char> burst(64 * 1024, 'z');
      std::size_t sent = 0;
      while (sent < burst.size()) {
        ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });

  // Play the far end: answer the SYN, acknowledge every segment.
  std::size_t received = 0;
  std::uint32_t next = 0;
  bool established = false;
  while (received < 64 * 1024) {
    Bytes p = Read(*device);
    ASSERT_LE(p.size(), 1200u);
    if (p[9] != kIpProtocolTcp) continue;
    EXPECT_EQ(test::ChecksumErrors(p), "");
    std::size_t ihl = (p[0] & 0x0F) * 4u;
    std::uint16_t source_port = ReadU16BE(p.data() + ihl);
    std::uint32_t seq = ReadU32BE(p.data() + ihl + 4);
    std::uint8_t flags = p[ihl + 13];
    std::size_t data = p.size() - ihl - (p[ihl + 12] >> 4) * 4u;
    PacketForge answer = PacketForge::Ipv4("192.168.80.9", "10.8.0.5");
    answer.Tcp(7000, source_port);
    if (!established && (flags & 0x02)) {
      next = seq + 1;
      answer.TcpFlags(0x12).Sequence(5000).Acknowledgement(next).Mss(1160);
      established = true;
    } else {
      if (seq == next) {
        next += static_cast<std::uint32_t>(data);
        received += data;
      }
      answer.TcpFlags(0x10).Sequence(5001).Acknowledgement(next);
    }
    RunSync(device->WriteAsync(answer.Build(), {}), kLimit);
  }
  sender.join();
  EXPECT_EQ(received, 64u * 1024);
  RunSync(device->DisposeAsync(), kLimit);
}

TEST_F(LinuxVethDeviceTest, ProbeAnswersOnceAndLeavesNothingBehind) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto [available, error] = RunSync(VethSupport::ProbeAsync(), kLimit);
  EXPECT_TRUE(available) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(platform::LinkIndex("p2pchk0"), 0u);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/morvane-probe"));
  EXPECT_EQ(RunSync(VethSupport::ProbeAsync(), kLimit).first, available);
}

}  // namespace
}  // namespace morvane::client
