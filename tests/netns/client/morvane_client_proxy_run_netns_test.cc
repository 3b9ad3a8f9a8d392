// Two built clients under `MorvaneClient run` behind the NAT lab's routers:
// client A in "proxy" mode exposes a LAN namespace of its host through a
// gateway network, and client B in "tun" mode reaches a web server and a
// ping target there through its remote subnet route. A's allow-list is then
// changed in place twice, and B's remote routes once, which rebuilds B's
// connection.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/devices/lan_servers.h"
#include "testing/netns.h"
#include "tests/netns/client/client_run_lab.h"

namespace morvane::client::proxy_run_netns {

using namespace std::chrono_literals;
using run_lab::RunClient;
using test::NatLab;
using test::NatLabNode;

constexpr char kAdapter[] = "mvprx0";
constexpr char kLanSubnet[] = "192.168.77.0/24";
constexpr char kGatewayLanAddress[] = "192.168.77.1";
constexpr char kLanHost[] = "192.168.77.2";
constexpr char kRetryLine[] = "VPN 运行异常";

nlohmann::json GatewayConfig(const nlohmann::json& allowed_clients, int revision) {
  nlohmann::json config = run_lab::BaseConfig("proxy");
  config["gatewayMode"] = "nat";  // "local" exposes nothing
  config["networkPolicyRevision"] = revision;
  config["gatewayNetworks"] = nlohmann::json::array(
      {{{"enabled", true}, {"interface", "lan0"}, {"subnet", kLanSubnet}, {"allowedClients", allowed_clients}}});
  return config;
}

nlohmann::json RouteConfig(const nlohmann::json& routes) {
  nlohmann::json config = run_lab::BaseConfig("tun");
  config["adapterName"] = kAdapter;
  config["remoteSubnetRoutes"] = routes;
  return config;
}

nlohmann::json Route(const std::string& subnet, const std::string& gateway) {
  return {{"enabled", true}, {"subnet", subnet}, {"destinationSubnet", ""}, {"gatewayVirtualIp", gateway}};
}

// A page of the LAN host's web server fetched from `from`, or the failure.
std::string Fetch(const NatLab& lab, NatLabNode from, const std::string& path, const char* seconds) {
  try {
    return lab.Exec(from, {"curl", "-sS", "--max-time", seconds, "http://" + std::string(kLanHost) + path});
  } catch (const std::exception& error) {
    return std::string("failed: ") + error.what();
  }
}

class MorvaneClientProxyRunNetnsTest : public ::testing::Test {};

TEST_F(MorvaneClientProxyRunNetnsTest, APeerReachesTheGatewaysLanAndFollowsItsAllowListWithoutReconnecting) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(run_lab::RequireRunTools());
  ASSERT_TRUE(platform::FindExecutable("curl").has_value()) << "curl is not installed";
  NatLab lab;
  // Host A's LAN: one more host, reached only through host A's "lan0", with
  // no route to the virtual network. Whatever B gets from it came through
  // A's proxy device.
  test::NetworkNamespace lan;
  lan.Exec({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns",
            lab.NamespaceOf(NatLabNode::kHostA)});
  lan.Exec({"ip", "addr", "add", std::string(kLanHost) + "/24", "dev", "eth0"});
  lan.Exec({"ip", "link", "set", "eth0", "up"});
  lab.Exec(NatLabNode::kHostA, {"ip", "addr", "add", std::string(kGatewayLanAddress) + "/24", "dev", "lan0"});
  lab.Exec(NatLabNode::kHostA, {"ip", "link", "set", "lan0", "up"});
  test::LanServers servers(lan);
  auto coordinator = p2p::node_lab::StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);

  nlohmann::json gateway = GatewayConfig(nlohmann::json::array({"*"}), 1);
  RunClient a = run_lab::StartClient(lab, NatLabNode::kHostA, "node-0123456789abcdef0123456789abcdef", gateway);
  const std::string address_a = run_lab::VirtualAddressOf(a);
  ASSERT_FALSE(address_a.empty()) << a.Dump();
  RunClient b = run_lab::StartClient(lab, NatLabNode::kHostB, "node-fedcba9876543210fedcba9876543210",
                                     RouteConfig(nlohmann::json::array({Route(kLanSubnet, address_a)})));
  const std::string address_b = run_lab::VirtualAddressOf(b);
  ASSERT_FALSE(address_b.empty()) << b.Dump();

  // B's route to the LAN runs through A, once B knows A as a peer.
  ASSERT_TRUE(run_lab::WaitForLog(b, "Remote subnet route activated: " + std::string(kLanSubnet)));
  ASSERT_TRUE(p2p::node_lab::EventuallyPrints(lab, NatLabNode::kHostB, {"ip", "-4", "route", "show", "dev", kAdapter},
                                              kLanSubnet));
  EXPECT_EQ(Fetch(lab, NatLabNode::kHostB, "/open", "20"), "LAN host page /open\n") << a.Dump() << b.Dump();
  EXPECT_TRUE(run_lab::PingOnce(lab, NatLabNode::kHostB, kLanHost)) << a.Dump() << b.Dump();
  // The LAN saw the gateway's own address, never B's.
  EXPECT_EQ(servers.Clients(), std::vector<std::string>{kGatewayLanAddress});

  // An allow-list that admits nobody, at the same revision: applied in place.
  gateway = GatewayConfig(nlohmann::json::array(), 1);
  a.WriteConfig(gateway);
  const auto closed_after = run_lab::WaitForLog(a, "网络配置版本 1 已热更新，无需重连或重建网卡。");
  ASSERT_TRUE(closed_after);
  // (An answer through the tunnel takes milliseconds here.)
  EXPECT_NE(Fetch(lab, NatLabNode::kHostB, "/closed", "1"), "LAN host page /closed\n");
  EXPECT_FALSE(run_lab::PingOnce(lab, NatLabNode::kHostB, kLanHost, /*wait_seconds=*/1));

  // B by its address, at a higher revision: in place again.
  gateway = GatewayConfig(nlohmann::json::array({address_b}), 2);
  a.WriteConfig(gateway);
  const auto reopened_after = run_lab::WaitForLog(a, "网络配置版本 2 已热更新，无需重连或重建网卡。");
  ASSERT_TRUE(reopened_after);
  EXPECT_EQ(Fetch(lab, NatLabNode::kHostB, "/again", "20"), "LAN host page /again\n") << a.Dump() << b.Dump();
  // Neither change started a generation, failed one or reconnected.
  EXPECT_EQ(a.CountLog(run_lab::kStartLine), 1u) << a.Dump();
  EXPECT_EQ(a.CountLog(kRetryLine), 0u) << a.Dump();
  EXPECT_EQ(a.CountLog("协调连接中断"), 0u) << a.Dump();
  EXPECT_EQ(b.CountLog(run_lab::kStartLine), 1u) << b.Dump();
  std::cout << "allow-list applied after " << closed_after->count() << " ms and " << reopened_after->count() << " ms\n";

  // A second remote route changes B's topology: its generation ends cleanly
  // and the next one starts at once (no retry wait), with both routes.
  b.WriteConfig(
      RouteConfig(nlohmann::json::array({Route(kLanSubnet, address_a), Route("192.168.78.0/24", address_a)})));
  const auto rebuilt_after = run_lab::WaitForLog(b, run_lab::kStartLine, 2);
  ASSERT_TRUE(rebuilt_after);
  EXPECT_EQ(b.CountLog(kRetryLine), 0u) << b.Dump();
  ASSERT_TRUE(run_lab::WaitForLog(b, "Remote subnet route activated: 192.168.78.0/24"));
  // The adapter gets its routes in the order of the list.
  ASSERT_TRUE(p2p::node_lab::EventuallyPrints(lab, NatLabNode::kHostB, {"ip", "-4", "route", "show", "dev", kAdapter},
                                              "192.168.78.0/24"));
  EXPECT_EQ(Fetch(lab, NatLabNode::kHostB, "/rebuilt", "20"), "LAN host page /rebuilt\n") << a.Dump() << b.Dump();
  std::cout << "next generation started " << rebuilt_after->count() << " ms after the route change\n";

  for (RunClient* client : {&a, &b}) ASSERT_EQ(::kill(client->process->Pid(), SIGTERM), 0);
  for (RunClient* client : {&a, &b}) EXPECT_EQ(client->process->Wait(30s), std::optional<int>(0)) << client->Dump();
  // The proxy device made no interface: A's host keeps lo, eth0 and lan0.
  run_lab::ExpectNothingLeft(lab, NatLabNode::kHostA, 3);
  // B's two generations left their adapter (lo, eth0 and the adapter).
  run_lab::ExpectNothingLeft(lab, NatLabNode::kHostB, 3, kAdapter);
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace morvane::client::proxy_run_netns
