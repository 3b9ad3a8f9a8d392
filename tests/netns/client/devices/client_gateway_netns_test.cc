// The gateway set-up's Linux form on a real rig: this test process is the
// gateway, with a "VPN" link to a peer namespace and a LAN link to a host
// namespace that has no route back to the virtual network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/devices/client_gateway_manager.h"
#include "runtime/thread_pool.h"
#include "testing/netns.h"
#include "testing/netns_process.h"

namespace morvane::client {
namespace {

using runtime::RunSync;
using test::RunCommand;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ClientGatewayNetnsTest : public test::NetnsTest {};

ClientConfig Config(std::string mode, std::string lan_interface) {
  ClientGatewayNetwork network;
  network.Interface = std::move(lan_interface);
  network.Subnet = "192.168.77.0/24";
  ClientConfig config;
  config.GatewayMode = std::move(mode);
  config.GatewayNetworks = {network};
  return config;
}

bool Reaches(const test::NetworkNamespace& peer) {
  try {
    peer.Exec({"ping", "-c", "1", "-W", "3", "192.168.77.2"});
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST_F(ClientGatewayNetnsTest, NatAndRouteCarryAPeerToTheLanAndLocalRemovesTheTranslation) {
  MORVANE_RUN_IN_NEW_NAMESPACE();
  auto& peer = AddNamespace();
  auto& lan = AddNamespace();
  const test::VethPair vpn = AddVethPair(nullptr, &peer);
  const test::VethPair wire = AddVethPair(nullptr, &lan);
  RunCommand({"ip", "addr", "add", "10.8.0.5/24", "dev", vpn.first});
  RunCommand({"ip", "link", "set", "dev", vpn.first, "up"});
  RunCommand({"ip", "addr", "add", "192.168.77.1/24", "dev", wire.first});
  RunCommand({"ip", "link", "set", "dev", wire.first, "up"});
  peer.Exec({"ip", "addr", "add", "10.8.0.2/24", "dev", vpn.second});
  peer.Exec({"ip", "link", "set", "dev", vpn.second, "up"});
  peer.Exec({"ip", "route", "add", "192.168.77.0/24", "via", "10.8.0.5"});
  lan.Exec({"ip", "addr", "add", "192.168.77.2/24", "dev", wire.second});
  lan.Exec({"ip", "link", "set", "dev", wire.second, "up"});

  std::mutex mutex;
  std::vector<std::string> log;
  ClientGatewayEnvironment environment;
  environment.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  };
  auto apply = [&](const char* mode) {
    RunSync(ClientGatewayManager::TryApplyAsync(Config(mode, wire.first), asio::ip::make_address("10.8.0.5"), 24,
                                                vpn.first, {}, environment),
            std::chrono::seconds(60));
  };

  ASSERT_FALSE(Reaches(peer));  // no forwarding yet
  apply("nat");
  EXPECT_THAT(log, ElementsAre("nat subnet gateway enabled for 1 network(s); blank interfaces use the system route "
                               "table."));
  EXPECT_THAT(RunCommand({"nft", "list", "tables"}), HasSubstr("Morvane-Subnet-Gateway"));
  EXPECT_TRUE(Reaches(peer));
  apply("nat");  // again: the same single table
  EXPECT_TRUE(Reaches(peer));

  apply("local");
  EXPECT_THAT(RunCommand({"nft", "list", "tables"}), Not(HasSubstr("Morvane-Subnet-Gateway")));
  EXPECT_FALSE(Reaches(peer));  // the LAN host has no way back without the translation

  lan.Exec({"ip", "route", "add", "10.8.0.0/24", "via", "192.168.77.1"});
  apply("nat");
  apply("route");
  EXPECT_THAT(RunCommand({"nft", "list", "tables"}), Not(HasSubstr("Morvane-Subnet-Gateway")));
  EXPECT_TRUE(Reaches(peer));  // routed: the LAN host answers the peer's own address
  EXPECT_EQ(log.size(), 4u);
}

}  // namespace
}  // namespace morvane::client
