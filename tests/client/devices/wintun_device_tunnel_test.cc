// The client's own adapter under the tunnel: the packets its receive ring
// holds at a wake-up are taken without waiting, and their frames leave in one
// flush per batch, in order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/devices/client_tun_device.h"
#include "client/devices/wintun_device.h"
#include "common/bytes.h"
#include "testing/devices/fake_wintun.h"
#include "testing/fresh_errors.h"
#include "tests/p2p/tunneling/tunnel_test_support.h"

namespace morvane::client::wintun_device_tunnel_test {
namespace {

using p2p::P2PTunMultipathTunnel;
using p2p::testing::ScriptedP2PLink;
using p2p::tunnel_test::TunnelFixture;

constexpr auto kLimit = std::chrono::seconds(20);

class WintunDeviceTunnelTest : public TunnelFixture {
 protected:
  // Fresh nodes joined by a batching fast link; B's tunnel runs on a memory
  // device, A's is started by the test on the adapter.
  std::shared_ptr<ScriptedP2PLink> Renew() {
    std::shared_ptr<ScriptedP2PLink> link = RenewWithBatchingLink();
    StartTunnel(b_);
    return link;
  }
};

TEST_F(WintunDeviceTunnelTest, WhatTheRingHoldsLeavesInOneFlushPerBatchAndInOrder) {
  const struct {
    const char* name;
    std::vector<std::size_t> lengths;
    std::uint64_t flushes;
    std::uint64_t queued;  // frames the link took into its queue
  } cases[] = {
      {"three packets at one wake-up", {64, 1200, 500}, 1, 3},
      {"a batch cut short at its limit", std::vector<std::size_t>(40, 100), 2, 40},
      {"a packet longer than the MTU goes as fragments in the batch", {100, 3000, 100}, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<ScriptedP2PLink> link = Renew();
    test::FakeWintun wintun;
    std::shared_ptr<WintunDevice> device = test::RunWithFreshErrors(
        WintunDevice::CreateAsync("Morvane", asio::ip::make_address(kAddressA), 24, 1200, {}, wintun.Environment()),
        kLimit);
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      packets.push_back(UdpAToB(c.lengths[i], static_cast<std::uint16_t>(6000 + i)));
      wintun.PushReceived(packets.back());
    }
    a_.Tunnel = P2PTunMultipathTunnel::Create(std::make_shared<ClientTunDevice::WindowsTunDevice>(device), a_.Session,
                                              a_.Router, timers_, {}, executor_.Executor());
    a_.Tunnel->Start();
    for (const Bytes& packet : packets) EXPECT_EQ(NextWritten(b_), packet);
    ASSERT_TRUE(Settled([&] { return link->QueueCalls() == c.queued; })) << link->QueueCalls();
    EXPECT_EQ(link->FlushCalls(), c.flushes);
    EXPECT_EQ(link->SendCalls(), 0u) << "every frame took the batched fast path";
    EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
    // The adapter goes before the library fake it runs on.
    Await(a_.Tunnel->DisposeAsync());
    a_.Tunnel.reset();
    EXPECT_EQ(wintun.OpenSessions(), 0);
    EXPECT_FALSE(wintun.SessionMisused());
  }
}

}  // namespace
}  // namespace morvane::client::wintun_device_tunnel_test
