/*
 * Checks what MachineInfo reports against real kernel links that the tests build with ip commands.
 * A veth pair is made first, its near end is configured on the host and its far end inside a test
 * namespace, and a fresh listing is then compared with those settings. The second test takes the
 * listing from inside the namespace, because the answer depends on the namespace of the calling
 * thread. Link state settles late, so a wait for "up" polls instead of looking once.
 */
#include "platform/machine_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/netns.h"

namespace morvane::platform {
namespace {

using test::RunCommand;
using test::VethPair;

// Takes a new listing on each call, so a later call sees changes made by ip in between. An unknown
// name gives nullopt.
std::optional<NetworkInterface> Find(const std::string& name) {
  for (NetworkInterface& nic : MachineInfo::System().GetNetworkInterfaces()) {
    if (nic.name == name) return nic;
  }
  return std::nullopt;
}

bool HasAddress(const NetworkInterface& nic, const std::string& text, int prefix_length) {
  return std::any_of(nic.unicast_addresses.begin(), nic.unicast_addresses.end(), [&](const UnicastAddress& a) {
    return a.address == asio::ip::make_address(text) && a.prefix_length == prefix_length;
  });
}

// Link state changes reach the operational status a moment later.
OperationalStatus AwaitStatus(const std::string& name, OperationalStatus wanted) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  OperationalStatus seen = OperationalStatus::kUnknown;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<NetworkInterface> nic = Find(name);
    // While the link is not listed the last status stays, so a link that never shows up ends as
    // kUnknown.
    if (nic) seen = nic->status;
    if (seen == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // At the time limit the last status seen is returned, and the caller's EXPECT_EQ then prints it.
  return seen;
}

class MachineInfoNetnsTest : public test::NetnsTest {};

TEST_F(MachineInfoNetnsTest, VethEndIsListedWithItsDetails) {
  test::NetworkNamespace& ns = AddNamespace();
  VethPair link = AddVethPair(nullptr, &ns);
  RunCommand({"ip", "link", "set", "dev", link.first, "address", "02:50:32:00:00:01", "alias", "Morvane test link"});
  RunCommand({"ip", "addr", "add", "10.231.7.1/24", "dev", link.first});
  // Without nodad the IPv6 address would first be tentative while the kernel looks for duplicates.
  RunCommand({"ip", "-6", "addr", "add", "fd00:231:7::1/64", "dev", link.first, "nodad"});

  std::optional<NetworkInterface> nic = Find(link.first);
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->type, NetworkInterfaceType::kEthernet);
  // A veth end has an Ethernet type but no hardware behind it, so the two properties are checked
  // apart.
  EXPECT_FALSE(nic->is_physical);
  EXPECT_EQ(nic->description, "Morvane test link");
  EXPECT_EQ(nic->hardware_address, (std::vector<std::uint8_t>{0x02, 0x50, 0x32, 0x00, 0x00, 0x01}));
  EXPECT_EQ(nic->speed_bits_per_second, std::optional<std::int64_t>(10'000'000'000));
  EXPECT_EQ(nic->status, OperationalStatus::kDown);
  EXPECT_TRUE(HasAddress(*nic, "10.231.7.1", 24));
  EXPECT_TRUE(HasAddress(*nic, "fd00:231:7::1", 64));

  // Up here but the far end down: no carrier, still down.
  RunCommand({"ip", "link", "set", "dev", link.first, "up"});
  EXPECT_EQ(Find(link.first)->status, OperationalStatus::kDown);
  ns.Exec({"ip", "link", "set", "dev", link.second, "up"});
  EXPECT_EQ(AwaitStatus(link.first, OperationalStatus::kUp), OperationalStatus::kUp);
}

TEST_F(MachineInfoNetnsTest, ThreadInsideANamespaceSeesThatNamespace) {
  test::NetworkNamespace& ns = AddNamespace();
  VethPair link = AddVethPair(nullptr, &ns);
  RunCommand({"ip", "addr", "add", "10.231.8.1/24", "dev", link.first});
  RunCommand({"ip", "link", "set", "dev", link.first, "up"});
  // Named like the host's usual uplink, so a look at the host's sysfs would mislead.
  ns.Exec({"ip", "link", "set", "dev", link.second, "name", "eth0"});
  ns.Exec({"ip", "addr", "add", "10.231.8.2/24", "dev", "eth0"});
  ns.Exec({"ip", "link", "set", "dev", "eth0", "up"});
  // Comes after the address and the link are up, since the kernel refuses a gateway it cannot
  // reach.
  ns.Exec({"ip", "route", "add", "default", "via", "10.231.8.1"});

  std::vector<NetworkInterface> inside = ns.Run([] { return MachineInfo::System().GetNetworkInterfaces(); });
  // Stops the test here on any other count, as the indexing below needs lo first and eth0 second.
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].name, "lo");
  EXPECT_EQ(inside[0].status, OperationalStatus::kUp);
  EXPECT_TRUE(HasAddress(inside[0], "127.0.0.1", 8));
  const NetworkInterface& eth0 = inside[1];
  EXPECT_EQ(eth0.name, "eth0");
  EXPECT_EQ(eth0.type, NetworkInterfaceType::kEthernet);
  EXPECT_FALSE(eth0.is_physical);
  EXPECT_TRUE(HasAddress(eth0, "10.231.8.2", 24));
  EXPECT_FALSE(HasAddress(eth0, "10.231.8.1", 24));
  EXPECT_EQ(eth0.gateway_addresses, std::vector<asio::ip::address>{asio::ip::make_address("10.231.8.1")});

  // The host end stays in the host's list, without the namespace's route.
  std::optional<NetworkInterface> host_end = Find(link.first);
  ASSERT_TRUE(host_end.has_value());
  EXPECT_TRUE(host_end->gateway_addresses.empty());
}

}  // namespace
}  // namespace morvane::platform
