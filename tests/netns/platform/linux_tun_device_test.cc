#include "platform/linux_tun_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "platform/linux_link.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "testing/netns.h"
#include "testing/netns_process.h"
#include "testing/packet_forge.h"
#include "testing/tcp_burst.h"

namespace morvane::platform {
namespace {

using runtime::RunSync;
using test::PacketForge;
using test::RunCommand;

constexpr auto kLimit = std::chrono::seconds(20);

// Reads until an IPv4 packet arrives (the kernel also sends IPv6 router and
// listener messages on a new interface).
asio::awaitable<Bytes> ReadIpv4(LinuxTunDevice& device, std::size_t buffer_size = 65535) {
  Bytes buffer(buffer_size);
  for (;;) {
    int n = co_await device.ReadAsync(buffer, {});
    if (n > 0 && (buffer[0] >> 4) == 4) co_return Bytes(buffer.begin(), buffer.begin() + n);
  }
}

std::shared_ptr<LinuxTunDevice> OpenConfigured(const std::string& name, bool offload = false) {
  auto device = LinuxTunDevice::Open({.name = name, .persistent = true, .offload = offload});
  RunCommand({"ip", "addr", "add", "10.8.0.5/24", "dev", name});
  RunCommand({"ip", "link", "set", "dev", name, "up"});
  return device;
}

class LinuxTunDeviceTest : public test::NetnsTest {};

TEST_F(LinuxTunDeviceTest, KernelAnswersAnEchoWrittenToTheDevice) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = OpenConfigured("mvtun0");
  EXPECT_EQ(device->Name(), "mvtun0");
  EXPECT_EQ(LinkDriver("mvtun0"), "tun");

  Bytes request = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 0x1234, 7).PayloadSize(56).Build();
  Bytes reply = RunSync(
      [](std::shared_ptr<LinuxTunDevice> d, Bytes packet) -> asio::awaitable<Bytes> {
        co_await d->WriteAsync(packet, {});
        co_return co_await ReadIpv4(*d);
      }(device, request),
      kLimit);
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[9], kIpProtocolIcmp);
  EXPECT_EQ(ReadU32BE(reply.data() + 12), PacketForge::Address("10.8.0.5"));
  EXPECT_EQ(ReadU32BE(reply.data() + 16), PacketForge::Address("10.8.0.2"));
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(ReadU16BE(reply.data() + 24), 0x1234);
  EXPECT_EQ(ReadU16BE(reply.data() + 26), 7);
  RunSync(device->DisposeAsync(), kLimit);
}

TEST_F(LinuxTunDeviceTest, OversizePacketIsReportedOnceAndTheNextOneFollows) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = OpenConfigured("mvtun0");
  Bytes big = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 1, 1).PayloadSize(1000).Build();
  Bytes small = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 1, 2).PayloadSize(8).Build();
  bool oversize_seen = RunSync(
      [](std::shared_ptr<LinuxTunDevice> d, Bytes a, Bytes b) -> asio::awaitable<bool> {
        co_await d->WriteAsync(a, {});
        // The big reply must not fit; IPv6 noise may come first and fits.
        bool seen = false;
        for (int i = 0; i < 20 && !seen; ++i) {
          try {
            Bytes buffer(200);
            co_await d->ReadAsync(buffer, {});
          } catch (const InvalidDataError&) {
            seen = true;
          }
        }
        co_await d->WriteAsync(b, {});
        Bytes next = co_await ReadIpv4(*d, 200);
        co_return seen&& next.size() == b.size() && ReadU16BE(next.data() + 26) == 2;
      }(device, big, small),
      kLimit);
  EXPECT_TRUE(oversize_seen);
  RunSync(device->DisposeAsync(), kLimit);
}

TEST_F(LinuxTunDeviceTest, DisposeEndsAPendingReadAndKeepsThePersistentInterface) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = LinuxTunDevice::Open({.name = "mvtun0", .persistent = true});  // down: no traffic
  auto read_done = std::make_shared<runtime::OneShot<std::string>>();
  asio::co_spawn(
      runtime::ThreadPool::Instance().Executor(),
      [](std::shared_ptr<LinuxTunDevice> d,
         std::shared_ptr<runtime::OneShot<std::string>> done) -> asio::awaitable<void> {
        Bytes buffer(65535);
        try {
          co_await d->ReadAsync(buffer, {});
          done->TrySetResult("packet");
        } catch (const OperationCanceledError&) {
          done->TrySetResult("canceled");
        } catch (const std::exception& e) {
          done->TrySetResult(e.what());
        }
      }(device, read_done),
      asio::detached);
  while (device->OperationsInProgress() == 0) std::this_thread::yield();
  RunSync(device->DisposeAsync(), kLimit);
  RunSync(device->DisposeAsync(), kLimit);  // second call: nothing
  EXPECT_EQ(RunSync(read_done->WaitAsync(), kLimit), "canceled");
  EXPECT_EQ(device->Descriptor(), -1);
  EXPECT_THROW(RunSync(device->ReadAsync(MutableByteSpan(), {}), kLimit), ObjectDisposedError);

  EXPECT_NE(LinkIndex("mvtun0"), 0u);
  auto again = LinuxTunDevice::Open({.name = "mvtun0", .persistent = false});
  EXPECT_EQ(again->Name(), "mvtun0");
  RunSync(again->DisposeAsync(), kLimit);
  EXPECT_EQ(LinkIndex("mvtun0"), 0u);  // no longer persistent: gone with its descriptor
}

// After a TryRead that found nothing, ReadAsync waits before it reads; a
// packet queued between the two must still end that wait at once.
TEST_F(LinuxTunDeviceTest, AReadAfterAnEmptyTryReadGetsWhatCameInBetween) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  // No IPv6 on the interface: nothing but the echo reply comes out of it.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    const std::string name = offload ? "mvtun1" : "mvtun0";
    auto device = OpenConfigured(name, offload);
    Bytes buffer(65535);
    while (device->TryRead(buffer) > 0) {
    }
    Bytes request = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0, 0x4321, 1).PayloadSize(56).Build();
    RunSync(device->WriteAsync(request, {}), kLimit);
    pollfd readable{.fd = device->Descriptor(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    const int length = RunSync(device->ReadAsync(buffer, {}), kLimit);
    ASSERT_EQ(length, static_cast<int>(request.size()));
    EXPECT_EQ(buffer[20], 0);  // the echo reply
    EXPECT_EQ(ReadU16BE(buffer.data() + 24), 0x4321);
    EXPECT_EQ(device->TryRead(buffer), 0);
    RunSync(device->DisposeAsync(), kLimit);
    RunCommand({"ip", "link", "del", name});
  }
}

TEST_F(LinuxTunDeviceTest, NameHeldByAnotherKindOfInterfaceIsRefused) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  RunCommand({"ip", "link", "add", "mvveth0", "type", "veth", "peer", "name", "mvveth1"});
  EXPECT_THROW(LinuxTunDevice::Open({.name = "mvveth0"}), SystemError);
  EXPECT_EQ(LinkDriver("mvveth0"), "veth");
}

// The next IPv4 packet of the given protocol.
std::optional<Bytes> NextIpv4(LinuxTunDevice& device, std::uint8_t protocol) {
  return RunSync(
      [](LinuxTunDevice& d, std::uint8_t wanted) -> asio::awaitable<std::optional<Bytes>> {
        for (;;) {
          Bytes packet = co_await ReadIpv4(d);
          if (packet.size() > 9 && packet[9] == wanted) co_return packet;
        }
      }(device, protocol),
      kLimit);
}

// With offload the kernel hands over datagrams with their checksum left
// open and TCP in segments of up to 64 KiB; the device hands out the
// packets the kernel would otherwise have sent. Here the test plays the TCP
// peer behind the interface: it answers the kernel's SYN, and the kernel
// then sends a burst of data at once, which must come out as whole packets
// with correct checksums, no larger than the interface's MTU, in order.
TEST_F(LinuxTunDeviceTest, WithOffloadThePacketsComeOutWholeAndChecked) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = OpenConfigured("mvtun0", true);
  RunCommand({"ip", "link", "set", "dev", "mvtun0", "mtu", "1200"});

  SCOPED_TRACE("a datagram");
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(5201);
  peer.sin_addr.s_addr = htonl(PacketForge::Address("10.8.0.2"));
  const Bytes datagram(333, 0x5A);
  ASSERT_EQ(::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(datagram.size()));
  ::close(udp);
  std::optional<Bytes> packet = NextIpv4(*device, kIpProtocolUdp);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 20u + 8u + datagram.size());
  EXPECT_EQ(test::ChecksumErrors(*packet), "");

  SCOPED_TRACE("a burst of TCP");
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  ASSERT_TRUE(::connect(tcp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 || errno == EINPROGRESS);
  std::optional<Bytes> syn = NextIpv4(*device, kIpProtocolTcp);
  ASSERT_TRUE(syn);
  const std::size_t ip_header = Ipv4HeaderLength(*syn);
  const std::uint16_t local_port = ReadU16BE(syn->data() + ip_header);
  const std::uint32_t data_start = ReadU32BE(syn->data() + ip_header + 4) + 1;
  const Bytes syn_ack = PacketForge::Ipv4("10.8.0.2", "10.8.0.5")
                            .Tcp(5201, local_port)
                            .TcpFlags(0x12)
                            .Sequence(7000)
                            .Acknowledgement(data_start)
                            .Mss(1160)
                            .Build();
  ASSERT_EQ(device->TrySend(syn_ack), 0);
  Bytes sent(64 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  // Writable once the handshake is done; what the window takes now goes.
  pollfd writable{.fd = tcp, .events = POLLOUT, .revents = 0};
  ASSERT_EQ(::poll(&writable, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 1);
  const ssize_t written = ::send(tcp, sent.data(), sent.size(), MSG_NOSIGNAL);
  ASSERT_GT(written, 0);
  // The kernel's first flight: its initial window of ten segments.
  Bytes received;
  std::size_t segments = 0;
  while (received.size() < 10 * 1160 && received.size() < static_cast<std::size_t>(written)) {
    std::optional<Bytes> segment = NextIpv4(*device, kIpProtocolTcp);
    ASSERT_TRUE(segment);
    EXPECT_EQ(test::ChecksumErrors(*segment), "");
    EXPECT_LE(segment->size(), 1200u);
    const std::size_t headers = ip_header + static_cast<std::size_t>((*segment)[ip_header + 12] >> 4) * 4;
    if (segment->size() == headers) continue;  // the handshake's last ACK
    EXPECT_EQ(ReadU32BE(segment->data() + ip_header + 4), data_start + received.size());
    received.insert(received.end(), segment->begin() + static_cast<std::ptrdiff_t>(headers), segment->end());
    ++segments;
  }
  EXPECT_GE(segments, 2u);
  ASSERT_LE(received.size(), sent.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
  ::close(tcp);
  RunSync(device->DisposeAsync(), kLimit);
}

// The other way: the test plays a TCP client behind the interface and
// sends a burst of segments, which the device joins into one write; the
// kernel's socket must read every byte of it, in order.
TEST_F(LinuxTunDeviceTest, WithOffloadABurstWrittenJoinedReachesTheSocketWhole) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = OpenConfigured("mvtun0", true);
  RunCommand({"ip", "link", "set", "dev", "mvtun0", "mtu", "1200"});
  const int listener = test::TcpBurst::Listen();
  ASSERT_GE(listener, 0);

  ASSERT_EQ(device->TrySend(test::TcpBurst::Segment().TcpFlags(0x02).Sequence(1000).Mss(1160).Build()), 0);
  std::optional<Bytes> syn_ack = NextIpv4(*device, kIpProtocolTcp);
  ASSERT_TRUE(syn_ack);
  const std::uint32_t server_next = ReadU32BE(syn_ack->data() + 20 + 4) + 1;
  ASSERT_EQ(device->TrySend(test::TcpBurst::Segment().Sequence(1001).Acknowledgement(server_next).Build()), 0);

  const test::TcpBurst burst = test::TcpBurst::Make(server_next, 10, 1160);
  for (std::size_t i = 0; i < burst.segments.size(); ++i) {
    ASSERT_TRUE(device->TryWriteLater(burst.segments[i])) << "segment " << i << " was not joined";
  }
  ASSERT_TRUE(device->FlushWrites());
  EXPECT_EQ(test::TcpBurst::AcceptAndReceive(listener, burst.data.size(), kLimit), burst.data);
  ::close(listener);
  RunSync(device->DisposeAsync(), kLimit);
}

// UDP both ways through a kernel with UDP segmentation offload: a socket
// sending one large datagram cut by the kernel (UDP_SEGMENT) comes out of
// the device as the datagrams it stands for, each whole and checked; and a
// burst of datagrams the device joins into one write reaches a socket as
// the datagrams they were, in order.
TEST_F(LinuxTunDeviceTest, WithOffloadUdpIsCutAndJoinedIntoTheSameDatagrams) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto device = OpenConfigured("mvtun0", true);
  RunCommand({"ip", "link", "set", "dev", "mvtun0", "mtu", "1200"});
  constexpr std::size_t kSize = 1172;
  constexpr std::size_t kDatagrams = 5;
  constexpr std::size_t kLast = 300;
  Bytes sent((kDatagrams - 1) * kSize + kLast);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  const auto chunk = [&](std::size_t i) {
    const std::size_t end = std::min(sent.size(), (i + 1) * kSize);
    return Bytes(sent.begin() + static_cast<std::ptrdiff_t>(i * kSize),
                 sent.begin() + static_cast<std::ptrdiff_t>(end));
  };

  const auto end_point = [](const char* address) {
    sockaddr_in end_point{};
    end_point.sin_family = AF_INET;
    end_point.sin_port = htons(5201);
    end_point.sin_addr.s_addr = htonl(PacketForge::Address(address));
    return end_point;
  };

  SCOPED_TRACE("out of the device");
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  const int segment = static_cast<int>(kSize);
  ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
  sockaddr_in peer = end_point("10.8.0.2");
  ASSERT_EQ(::sendto(sender, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(sent.size()));
  ::close(sender);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    std::optional<Bytes> packet = NextIpv4(*device, kIpProtocolUdp);
    ASSERT_TRUE(packet);
    EXPECT_EQ(test::ChecksumErrors(*packet), "");
    EXPECT_EQ(Bytes(packet->begin() + 28, packet->end()), chunk(i));
  }

  SCOPED_TRACE("into the device");
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in local = end_point("10.8.0.5");
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    const Bytes packet = PacketForge::Ipv4("10.8.0.2", "10.8.0.5")
                             .Udp(40000, 5201)
                             .Identification(static_cast<std::uint16_t>(i))
                             .DontFragment()
                             .Payload(chunk(i))
                             .Build();
    ASSERT_TRUE(device->TryWriteLater(packet)) << "datagram " << i << " was not joined";
  }
  ASSERT_TRUE(device->FlushWrites());
  Bytes buffer(65536);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    pollfd readable{.fd = receiver, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 1);
    const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), chunk(i));
  }
  ::close(receiver);
  RunSync(device->DisposeAsync(), kLimit);
}

}  // namespace
}  // namespace morvane::platform
