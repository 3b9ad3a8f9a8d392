// Two built clients under `MorvaneClient run` behind the NAT lab's routers,
// the test coordinator on the wan: each comes up in "tun" mode, shows its
// address and the other peer in "runtime-status.json", carries a ping to the
// other over its adapter (through the relay while UDP between the sites is
// cut, then "Quic" once it passes), and exits 0 on SIGINT and on SIGTERM
// with nothing of its generation left configured; one in "veth" mode does
// the same beside one in "tun" mode.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "testing/nat_lab.h"
#include "tests/netns/client/client_run_lab.h"
#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::client::run_netns {

using namespace std::chrono_literals;
using run_lab::RunClient;
using test::NatLab;
using test::NatLabNode;

constexpr char kAdapter[] = "mvrun0";

RunClient StartClient(const NatLab& lab, NatLabNode host, const std::string& peer_id) {
  nlohmann::json config = run_lab::BaseConfig("tun");
  config["adapterName"] = kAdapter;
  return run_lab::StartClient(lab, host, peer_id, config);
}

class MorvaneClientRunNetnsTest : public ::testing::Test {};

// Drops UDP between the two sites on both routers (the coordinator's
// traffic passes) until it is lifted; a table of its own, so that lifting it
// leaves the lab's rules as they were.
class UdpCutBetweenSites {
 public:
  explicit UdpCutBetweenSites(const NatLab& lab) : lab_(lab) {
    for (const auto& [router, other] : {std::pair{NatLabNode::kRouterA, NatLab::kRouterBPublic},
                                        std::pair{NatLabNode::kRouterB, NatLab::kRouterAPublic}}) {
      lab_.Exec(router, {"nft", "add", "table", "inet", "cut"});
      lab_.Exec(router, {"nft", "add", "chain", "inet", "cut", "forw", "{", "type", "filter", "hook", "forward",
                         "priority", "-10", ";", "}"});
      lab_.Exec(router, {"nft", "add", "rule", "inet", "cut", "forw", "oifname", "wan", "ip", "daddr",
                         other.to_string(), "meta", "l4proto", "udp", "drop"});
    }
  }
  void Lift() {
    for (NatLabNode router : {NatLabNode::kRouterA, NatLabNode::kRouterB}) {
      lab_.Exec(router, {"nft", "delete", "table", "inet", "cut"});
    }
  }

 private:
  const NatLab& lab_;
};

TEST_F(MorvaneClientRunNetnsTest, TwoClientsPingEachOtherAndStopCleanOnSigintAndSigterm) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(run_lab::RequireRunTools());
  NatLab lab;
  UdpCutBetweenSites cut(lab);
  auto coordinator = p2p::node_lab::StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);

  RunClient a = StartClient(lab, NatLabNode::kHostA, "node-0123456789abcdef0123456789abcdef");
  RunClient b = StartClient(lab, NatLabNode::kHostB, "node-fedcba9876543210fedcba9876543210");
  const auto status_a = run_lab::WaitForPeer(a, b);
  const auto status_b = run_lab::WaitForPeer(b, a);
  ASSERT_TRUE(status_a && status_b);
  const std::string address_a = status_a->at("virtualIp");
  const std::string address_b = status_b->at("virtualIp");
  EXPECT_NE(address_a, address_b);
  EXPECT_EQ(status_a->at("clientId"), a.peer_id);
  EXPECT_EQ(status_a->at("peers")[0].at("virtualIp"), address_b);
  EXPECT_EQ(status_b->at("peers")[0].at("virtualIp"), address_a);

  // With UDP cut between the sites there is no direct path: the peers reach
  // each other through the coordinator's relay.
  EXPECT_TRUE(run_lab::WaitForTransport(a, "Relay"));
  EXPECT_TRUE(run_lab::WaitForTransport(b, "Relay"));
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostA, address_b)) << a.Dump() << b.Dump();
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostB, address_a)) << a.Dump() << b.Dump();
  // Once it is lifted, the direct QUIC path wins: the TCP path, when one
  // forms, never keeps the peers off it.
  cut.Lift();
  EXPECT_TRUE(run_lab::WaitForTransport(a, "Quic"));
  EXPECT_TRUE(run_lab::WaitForTransport(b, "Quic"));
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostA, address_b)) << a.Dump() << b.Dump();

  ASSERT_EQ(::kill(a.process->Pid(), SIGINT), 0);
  ASSERT_EQ(::kill(b.process->Pid(), SIGTERM), 0);
  for (RunClient* client : {&a, &b}) {
    EXPECT_EQ(client->process->Wait(30s), std::optional<int>(0)) << client->Dump();
    EXPECT_EQ(client->process->StandardOutput().find(p2p::node_lab::kSecret), std::string::npos);
    // lo, eth0 and the adapter.
    run_lab::ExpectNothingLeft(lab, client->host, 3, kAdapter);
  }
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

// "veth" mode carries the same traffic: A's device is a veth pair whose
// host end ("morvane0") holds its address, with the far end in a namespace
// of the client's own; B stays on "tun". Stopping A takes the pair, that
// namespace and its marker away with it.
TEST_F(MorvaneClientRunNetnsTest, AClientInVethModeReachesATunClientAndTakesItsPairAwayOnStop) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(run_lab::RequireRunTools());
  // The device's own names are fixed; a pair left by something else would
  // stop its set-up, and this test would then say nothing about the mode.
  ASSERT_FALSE(std::filesystem::exists("/run/netns/morvane-io")) << "a \"morvane-io\" namespace already exists";
  NatLab lab;
  auto coordinator = p2p::node_lab::StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);

  RunClient a = run_lab::StartClient(lab, NatLabNode::kHostA, "node-0123456789abcdef0123456789abcdef",
                                     run_lab::BaseConfig("veth"));
  RunClient b = StartClient(lab, NatLabNode::kHostB, "node-fedcba9876543210fedcba9876543210");
  const auto status_a = run_lab::WaitForPeer(a, b);
  const auto status_b = run_lab::WaitForPeer(b, a);
  ASSERT_TRUE(status_a && status_b);
  const std::string address_a = status_a->at("virtualIp");
  const std::string address_b = status_b->at("virtualIp");
  EXPECT_TRUE(p2p::node_lab::EventuallyPrints(lab, NatLabNode::kHostA,
                                              {"ip", "-4", "-o", "address", "show", "dev", "morvane0"}, address_a));
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostA, address_b, 5)) << a.Dump() << b.Dump();
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostB, address_a, 5)) << a.Dump() << b.Dump();

  ASSERT_EQ(::kill(a.process->Pid(), SIGTERM), 0);
  EXPECT_EQ(a.process->Wait(30s), std::optional<int>(0)) << a.Dump();
  // lo and eth0: the pair went with the device.
  run_lab::ExpectNothingLeft(lab, NatLabNode::kHostA, 2);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/morvane-io"));
  EXPECT_EQ(b.process->Stop(), 0) << b.Dump();
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

// A generation that fails after it has configured everything it makes (the
// adapter's address, a route per remote subnet, the gateway's NAT table;
// the netsh stand-in makes no neighbour entries on a TUN interface) takes
// all of it away again but the adapter; so does one whose device cannot be
// created.
TEST_F(MorvaneClientRunNetnsTest, AFailedGenerationLeavesNothingConfiguredButTheAdapter) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(run_lab::RequireRunTools());
  NatLab lab;
  auto coordinator = p2p::node_lab::StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);
  RunClient b = StartClient(lab, NatLabNode::kHostB, "node-fedcba9876543210fedcba9876543210");
  const std::string address_b = run_lab::VirtualAddressOf(b);
  ASSERT_FALSE(address_b.empty()) << b.Dump();

  // A exposes its own LAN and routes B's.
  nlohmann::json config = run_lab::BaseConfig("tun");
  config["adapterName"] = kAdapter;
  config["gatewayMode"] = "nat";
  config["gatewayNetworks"] = nlohmann::json::array({{{"enabled", true},
                                                      {"interface", "eth0"},
                                                      {"subnet", "10.1.0.0/24"},
                                                      {"allowedClients", nlohmann::json::array({"*"})}}});
  config["remoteSubnetRoutes"] = nlohmann::json::array(
      {{{"enabled", true}, {"subnet", "10.2.0.0/24"}, {"destinationSubnet", ""}, {"gatewayVirtualIp", address_b}}});
  RunClient a = run_lab::StartClient(lab, NatLabNode::kHostA, "node-0123456789abcdef0123456789abcdef", config);
  ASSERT_TRUE(run_lab::WaitForLog(a, "Remote subnet route activated: 10.2.0.0/24"));
  ASSERT_TRUE(p2p::node_lab::EventuallyPrints(lab, NatLabNode::kHostA, {"ip", "-4", "route", "show", "dev", kAdapter},
                                              "10.2.0.0/24"));
  ASSERT_TRUE(p2p::node_lab::EventuallyPrints(lab, NatLabNode::kHostA, {"nft", "list", "tables"}, "table"));

  // "client.json" turns invalid: the policy check fails the generation.
  a.WriteConfigText("{ not json");
  ASSERT_TRUE(run_lab::WaitForLog(a, "VPN 运行异常"));
  run_lab::ExpectNothingLeft(lab, NatLabNode::kHostA, 3, kAdapter);
  ASSERT_EQ(::kill(a.process->Pid(), SIGTERM), 0);
  EXPECT_EQ(a.process->Wait(30s), std::optional<int>(0)) << a.Dump();

  // A device that cannot be created (no interface name that long) fails
  // the generation after the node has registered.
  config["adapterName"] = "an-adapter-name-too-long";
  RunClient c = run_lab::StartClient(lab, NatLabNode::kHostA, "node-00112233445566778899aabbccddeeff", config);
  ASSERT_TRUE(run_lab::WaitForLog(c, "VPN 运行异常"));
  EXPECT_GE(c.CountLog("网卡名称在 Linux 上最多 15 字节"), 1u) << c.Dump();
  run_lab::ExpectNothingLeft(lab, NatLabNode::kHostA, 3, kAdapter);
  ASSERT_EQ(::kill(c.process->Pid(), SIGTERM), 0);
  EXPECT_EQ(c.process->Wait(30s), std::optional<int>(0)) << c.Dump();
  EXPECT_EQ(b.process->Stop(), 0) << b.Dump();
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace morvane::client::run_netns
