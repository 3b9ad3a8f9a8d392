/*
 * Feeds made-up network interfaces to the collector and checks the report it builds from them.
 * Interfaces that are virtual, not physical, loopback or tunnel are left out, and the rest are
 * sorted by name and cut to fixed limits on interfaces, addresses and description length. A list
 * that cannot be read is kept apart from one that is empty.
 */
#include "client/devices/lan_interface_collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/errors.h"
#include "testing/devices/fake_machine_info.h"

namespace morvane::client {
namespace {

using platform::NetworkInterface;
using platform::NetworkInterfaceType;

using FakeMachine = test::FakeMachineInfo;

// The defaults describe an adapter that passes every filter, so a test changes just the property
// it is about.
NetworkInterface Nic(std::string name, std::string description = "Intel Ethernet", bool physical = true,
                     NetworkInterfaceType type = NetworkInterfaceType::kEthernet) {
  NetworkInterface nic;
  nic.name = std::move(name);
  nic.description = std::move(description);
  nic.is_physical = physical;
  nic.type = type;
  nic.status = platform::OperationalStatus::kUp;
  nic.unicast_addresses = {{asio::ip::make_address("192.168.1.20"), 24}};
  return nic;
}

TEST(LanInterfaceCollectorTest, VirtualAdaptersAreRecognisedByNameOrDescription) {
  struct Case {
    const char* name;
    const char* description;
    bool is_virtual;
  };
  // Matching ignores case, as the VIRTUAL and MORVANE entries show. The name lo counts as virtual
  // but lo0 does not, so it is not a plain prefix match.
  const Case cases[] = {
      {"lo", "", true},
      {"docker0", "", true},
      {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", true},
      {"tailscale0", "", true},
      {"wg0", "", true},
      {"Ethernet 2", "VMware Virtual Ethernet Adapter for VMnet8", true},
      {"Ethernet 3", "vmware VIRTUAL ethernet", true},
      {"MORVANE", "", true},
      {"eth0", "Wintun Userspace Tunnel", true},
      {"Ethernet", "Intel(R) Ethernet Connection I219-V", false},
      {"enp3s0", "e1000e", false},
      {"wlan0", "", false},
      {"lo0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LanInterfaceCollector::IsVirtualName(c.name, c.description), c.is_virtual);
  }
}

TEST(LanInterfaceCollectorTest, ReportsPhysicalInterfacesInNameOrderWithinTheLimits) {
  FakeMachine machine;
  // The names are added in descending order so that the collector has to sort them. Zero padding
  // makes text order the same as number order.
  for (int i = 39; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof(name), "eth%02d", i);
    machine.interfaces.push_back(Nic(name));
  }
  machine.interfaces.push_back(Nic("Bridge", "Intel Ethernet", false));  // no hardware behind it
  machine.interfaces.push_back(Nic("docker0", "", true));
  machine.interfaces.push_back(Nic("Loop", "Intel Ethernet", true, NetworkInterfaceType::kLoopback));
  machine.interfaces.push_back(Nic("Tun", "Intel Ethernet", true, NetworkInterfaceType::kTunnel));
  // The reference stays valid because nothing is added to the interface list after this point.
  NetworkInterface& first = machine.interfaces[39];  // eth00
  first.description = std::string(300, 'd');
  first.unicast_addresses.clear();
  first.unicast_addresses.push_back({asio::ip::make_address("127.0.0.2"), 8});
  for (int i = 0; i < 20; ++i) {
    first.unicast_addresses.push_back({asio::ip::make_address("10.0.0." + std::to_string(i + 1)), 24});
  }
  first.unicast_addresses.insert(first.unicast_addresses.begin() + 1, {asio::ip::make_address("fd00::1"), 64});

  auto reports = LanInterfaceCollector::Collect(machine);
  ASSERT_TRUE(reports.has_value());
  // Forty interfaces pass the filters and 32 are kept. Bridge, Loop and Tun would sort ahead of
  // eth00 in byte order if they were let through.
  ASSERT_EQ(reports->size(), 32u);
  EXPECT_EQ(*reports->front().Name, "eth00");
  EXPECT_EQ(*reports->back().Name, "eth31");
  const policy::LanInterfaceReport& r = reports->front();
  EXPECT_EQ(*r.Description, std::string(256, 'd'));
  EXPECT_EQ(*r.Type, "Ethernet");
  EXPECT_EQ(*r.Status, "Up");
  ASSERT_EQ(r.Addresses->size(), 16u);
  EXPECT_EQ(*(*r.Addresses)[0]->Address, "fd00::1");  // loopback skipped, both families kept
  EXPECT_EQ((*r.Addresses)[0]->PrefixLength, 64);
  EXPECT_EQ(*(*r.Addresses)[15]->Address, "10.0.0.15");
}

TEST(LanInterfaceCollectorTest, DescriptionIsNeverCutInsideACharacter) {
  FakeMachine machine;
  // 255 units, then a character outside the basic plane (two units).
  machine.interfaces.push_back(Nic("eth0", std::string(255, 'a') + "\xF0\x9F\x98\x80" + "tail"));
  auto reports = LanInterfaceCollector::Collect(machine);
  ASSERT_TRUE(reports && reports->size() == 1);
  // The last character would take the length from 255 to 257 units, over the limit of 256, so it
  // is dropped whole.
  EXPECT_EQ(*(*reports)[0].Description, std::string(255, 'a'));
}

TEST(LanInterfaceCollectorTest, UnreadableInterfaceListGivesNothing) {
  FakeMachine machine;
  machine.broken = true;
  EXPECT_FALSE(LanInterfaceCollector::Collect(machine).has_value());
  machine.broken = false;
  // An empty list that could be read still gives a result, with no entries in it.
  EXPECT_EQ(LanInterfaceCollector::Collect(machine)->size(), 0u);
}

}  // namespace
}  // namespace morvane::client
