// The client against a real gateway daemon: Debian's miniupnpd (nftables
// backend) in a gateway namespace with a "wan" side, as many home routers run
// it. upnpc lists the mappings independently of our code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "client/service/client_upnp_lease.h"
#include "client/service/client_upnp_mapper.h"
#include "testing/child_process.h"
#include "testing/temp_directory.h"
#include "testing/upnp/log_capture.h"
#include "testing/upnp/run_blocking.h"
#include "tests/netns/client/upnp_lab.h"

namespace morvane::client::upnp_real_gateway_test {
namespace {

using test::RunBlocking;
using ::testing::Contains;
using ::testing::HasSubstr;
using Mapper = ClientUpnpMapper;

constexpr char kMiniupnpd[] = "/usr/sbin/miniupnpd";
constexpr char kUpnpc[] = "/usr/bin/upnpc";
constexpr int kHttpPort = 5555;
// The gateway's WAN address. The daemon refuses to map behind a private or
// reserved one, so this is an ordinary unicast address; it exists only on an
// interface inside the test's own namespaces and nothing is sent to it.
constexpr char kWanAddress[] = "11.77.0.1";
// Another host on the LAN.
constexpr char kNeighbourAddress[] = "192.168.77.20";

class UpnpRealGatewayTest : public test::UpnpLabTest {
 protected:
  void SetUp() override {
    for (const char* program : {kMiniupnpd, kUpnpc}) {
      if (::access(program, X_OK) != 0) {
        GTEST_SKIP() << program << " is missing (scripts/install-deps installs miniupnpd-nftables and miniupnpc)";
      }
    }
    UpnpLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wan_ = &AddNamespace();
    const test::VethPair wan = AddVethPair(gateway_, wan_);
    gateway_->Exec({"ip", "addr", "add", std::string(kWanAddress) + "/24", "dev", wan.first});
    gateway_->Exec({"ip", "link", "set", wan.first, "up"});
    wan_->Exec({"ip", "link", "set", wan.second, "up"});
    WaitUntilUp(*gateway_, wan.first);

    // The tables the daemon fills, only in the gateway namespace.
    const auto rules = dir_ / "igd.nft";
    std::ofstream(rules)
        << "table inet mvigd {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump mv_fwd; }\n"
           "  chain mv_fwd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump mv_pre; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump mv_post; }\n"
           "  chain mv_pre { }\n"
           "  chain mv_post { }\n"
           "}\n";
    gateway_->Exec({"nft", "-f", rules.string()});

    const auto config = dir_ / "miniupnpd.conf";
    std::ofstream(config) << "ext_ifname=" << wan.first << "\n"
                          << "listening_ip=" << gateway_lan_ << "\n"
                          << "http_port=" << kHttpPort << "\n"
                          << "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                          << "notify_interval=60\nuuid=0b9a3c52-5b6e-4d7e-9a31-8c7f4f2f3a10\n"
                          << "upnp_table_name=mvigd\nupnp_nat_table_name=mvigd\nupnp_forward_chain=mv_fwd\n"
                          << "upnp_nat_chain=mv_pre\nupnp_nat_postrouting_chain=mv_post\n"
                          << "lease_file=" << (dir_ / "leases").string() << "\n"
                          << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                          << "deny 0-65535 0.0.0.0/0 0-65535\n";
    // Its own instance, in the foreground, inside the gateway namespace.
    daemon_ = std::make_unique<test::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec ip netns exec " + gateway_->Name() + " " + kMiniupnpd + " -d -f " +
                                           config.string() + " -P " + (dir_ / "miniupnpd.pid").string() + " 2>&1"});
    for (;;) {
      std::optional<std::string> line = daemon_->ReadLine(std::chrono::seconds(30));
      ASSERT_TRUE(line.has_value()) << "miniupnpd did not start: " << daemon_->StandardOutput();
      if (line->find("HTTP listening on port") != std::string::npos) break;
    }
    // It opens its SSDP socket just after reporting the HTTP port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gateway_->Exec({"ss", "-Hlun", "sport", "=", ":1900"}).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "miniupnpd opened no SSDP socket";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    if (!daemon_) return;
    daemon_->Stop();
    // The daemon's own account of what it was asked, for a failed test.
    if (HasFailure()) std::cerr << "miniupnpd said:\n" << daemon_->StandardOutput();
  }

  // upnpc's listing, straight from the device description (no discovery).
  std::string ListMappings() { return client_->Exec({kUpnpc, "-u", DescriptionUrl(), "-l"}); }

  static std::string DescriptionUrl() {
    return "http://" + std::string(kGatewayAddress) + ":" + std::to_string(kHttpPort) + "/rootDesc.xml";
  }

  static bool Lists(const std::string& listing, const std::string& protocol, int external, int internal) {
    const std::regex line(protocol + "\\s+" + std::to_string(external) +
                          "->192\\.168\\.77\\.10:" + std::to_string(internal) + "\\s+'Morvane'");
    return std::regex_search(listing, line);
  }

  test::NetworkNamespace* wan_ = nullptr;
  test::TempDirectory dir_{"morvane-igd"};
  std::unique_ptr<test::ChildProcess> daemon_;
  test::UpnpLogCapture log_;
};

TEST_F(UpnpRealGatewayTest, MapsUdpAndTcpAndDeletesThemOnRelease) {
  const auto local = asio::ip::make_address(kClientAddress);
  std::shared_ptr<Mapper::ClientUpnpLease> lease =
      client_->Run([&] { return RunBlocking(Mapper::TryCreateAsync(local, 45000, 3600, {})); });
  ASSERT_NE(lease, nullptr) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(lease->UdpEndPoint(), asio::ip::udp::endpoint(asio::ip::make_address(kWanAddress), 45000));
  EXPECT_EQ(lease->TcpEndPoint(), asio::ip::tcp::endpoint(asio::ip::make_address(kWanAddress), 45000));
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("UDP=11.77.0.1:45000，TCP=11.77.0.1:45000，内网=192.168.77.10:45000。")));

  const std::string listing = ListMappings();
  EXPECT_TRUE(Lists(listing, "UDP", 45000, 45000)) << listing;
  EXPECT_TRUE(Lists(listing, "TCP", 45000, 45000)) << listing;
  // The daemon forwards them through its nftables chain.
  EXPECT_THAT(gateway_->Exec({"nft", "list", "chain", "inet", "mvigd", "mv_pre"}), HasSubstr("45000"));

  client_->Run([&] { RunBlocking(lease->DisposeAsync()); });
  const std::string after = ListMappings();
  EXPECT_FALSE(Lists(after, "UDP", 45000, 45000)) << after;
  EXPECT_FALSE(Lists(after, "TCP", 45000, 45000)) << after;
  EXPECT_THAT(gateway_->Exec({"nft", "list", "chain", "inet", "mvigd", "mv_pre"}), ::testing::Not(HasSubstr("45000")));
}

TEST_F(UpnpRealGatewayTest, ATakenExternalPortMovesToARandomOne) {
  // Another host of the LAN holds external UDP 46000 (the daemon would just
  // move a mapping of our own host). It asks from its own address, as the
  // daemon's secure mode wants: a second address on the client's link, used
  // as the source towards the gateway only for this one request.
  const std::string route = client_->Exec({"ip", "-o", "route", "get", kGatewayAddress});
  std::smatch device;
  ASSERT_TRUE(std::regex_search(route, device, std::regex(R"(dev (\S+))"))) << route;
  client_->Exec({"ip", "addr", "add", std::string(kNeighbourAddress) + "/24", "dev", device[1]});
  client_->Exec(
      {"ip", "route", "add", std::string(kGatewayAddress) + "/32", "dev", device[1], "src", kNeighbourAddress});
  client_->Exec(
      {kUpnpc, "-u", DescriptionUrl(), "-e", "other", "-a", kNeighbourAddress, "47000", "46000", "UDP", "3600"});
  client_->Exec({"ip", "route", "del", std::string(kGatewayAddress) + "/32"});
  ASSERT_TRUE(std::regex_search(ListMappings(), std::regex(R"(UDP\s+46000->192\.168\.77\.20:47000)")))
      << ListMappings();

  const auto local = asio::ip::make_address(kClientAddress);
  std::shared_ptr<Mapper::ClientUpnpLease> lease =
      client_->Run([&] { return RunBlocking(Mapper::TryCreateAsync(local, 46000, 3600, {})); });
  ASSERT_NE(lease, nullptr) << ::testing::PrintToString(log_.Lines());
  ASSERT_TRUE(lease->UdpEndPoint().has_value());
  const int udp_port = lease->UdpEndPoint()->port();
  EXPECT_GE(udp_port, 20000);
  EXPECT_LT(udp_port, 65000);
  EXPECT_NE(udp_port, 46000);
  EXPECT_EQ(lease->TcpEndPoint()->port(), 46000);
  EXPECT_TRUE(Lists(ListMappings(), "UDP", udp_port, 46000));
  client_->Run([&] { RunBlocking(lease->DisposeAsync()); });
  EXPECT_FALSE(Lists(ListMappings(), "UDP", udp_port, 46000));
}

}  // namespace
}  // namespace morvane::client::upnp_real_gateway_test
