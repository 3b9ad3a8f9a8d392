#include "platform/linux_tun_device.h"

#include <gtest/gtest.h>

#include <chrono>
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

std::shared_ptr<LinuxTunDevice> OpenConfigured(const std::string& name) {
  auto device = LinuxTunDevice::Open({.name = name, .persistent = true});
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
        co_return seen && next.size() == b.size() && ReadU16BE(next.data() + 26) == 2;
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
      [](std::shared_ptr<LinuxTunDevice> d, std::shared_ptr<runtime::OneShot<std::string>> done) -> asio::awaitable<void> {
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

TEST_F(LinuxTunDeviceTest, NameHeldByAnotherKindOfInterfaceIsRefused) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  RunCommand({"ip", "link", "add", "mvveth0", "type", "veth", "peer", "name", "mvveth1"});
  EXPECT_THROW(LinuxTunDevice::Open({.name = "mvveth0"}), SystemError);
  EXPECT_EQ(LinkDriver("mvveth0"), "veth");
}

}  // namespace
}  // namespace morvane::platform
