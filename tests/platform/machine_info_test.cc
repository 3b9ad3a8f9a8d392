/*
 * Checks the machine's network interfaces, id and computer name against what the running Linux
 * system itself reports, so the expected values come from sources such as if_nametoindex,
 * /etc/machine-id and uname. The interface tests take a fresh list from the system, then look up
 * one entry by name or walk the whole list. What differs between machines is tested as a rule,
 * such as order or range, while the loopback interface and the name tables are tested for exact
 * values.
 */
#include "platform/machine_info.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace morvane::platform {
namespace {

// The result points into `list`, so the caller must keep that vector alive and unchanged while
// using it. Null means no interface has that name.
const NetworkInterface* FindByName(const std::vector<NetworkInterface>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

bool HasAddress(const NetworkInterface& nic, const std::string& text, int prefix_length) {
  return std::any_of(nic.unicast_addresses.begin(), nic.unicast_addresses.end(), [&](const UnicastAddress& a) {
    return a.address == asio::ip::make_address(text) && a.prefix_length == prefix_length;
  });
}

TEST(MachineInfoTest, LoopbackIsListedWithItsAddresses) {
  std::vector<NetworkInterface> list = MachineInfo::System().GetNetworkInterfaces();
  const NetworkInterface* lo = FindByName(list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
  EXPECT_EQ(lo->id, std::to_string(lo->index));
  EXPECT_EQ(lo->type, NetworkInterfaceType::kLoopback);
  EXPECT_EQ(lo->status, OperationalStatus::kUp);
  EXPECT_FALSE(lo->is_physical);
  EXPECT_TRUE(lo->gateway_addresses.empty());
  EXPECT_TRUE(HasAddress(*lo, "127.0.0.1", 8));
  // Peeking gives EOF when the file is absent or has no entries, as on a machine without IPv6, and
  // ::1 is then not demanded.
  if (std::ifstream("/proc/net/if_inet6").peek() != EOF) {
    EXPECT_TRUE(HasAddress(*lo, "::1", 128));
  }
  EXPECT_FALSE(lo->description.empty());
}

TEST(MachineInfoTest, InterfacesAreWholeAndOrderedByIndex) {
  std::vector<NetworkInterface> list = MachineInfo::System().GetNetworkInterfaces();
  ASSERT_FALSE(list.empty());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    // Tests running beside this one may delete their interfaces meanwhile.
    if (unsigned now = if_nametoindex(list[i].name.c_str()); now != 0) {
      EXPECT_EQ(list[i].index, now);
    }
    if (i > 0) {
      // Strictly less, so a repeated index fails as well as a wrong order.
      EXPECT_LT(list[i - 1].index, list[i].index);
    }
    for (const UnicastAddress& a : list[i].unicast_addresses) {
      EXPECT_GE(a.prefix_length, 0);
      EXPECT_LE(a.prefix_length, a.address.is_v4() ? 32 : 128);
      if (a.address.is_v6() && a.address.to_v6().is_link_local()) {
        // A link-local address is only meaningful together with its interface, so its scope must
        // carry that interface's index.
        EXPECT_EQ(a.address.to_v6().scope_id(), list[i].index);
      }
    }
    for (const asio::ip::address& gateway : list[i].gateway_addresses) EXPECT_TRUE(gateway.is_v4());
  }
}

TEST(MachineInfoTest, MachineIdAndComputerName) {
  std::ifstream file("/etc/machine-id");
  std::string expected;
  // Extraction stops at white space, which drops the trailing newline. Without the file `expected`
  // stays empty, and so must the reported id.
  file >> expected;
  EXPECT_EQ(MachineInfo::System().MachineId(), expected);

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  std::string name = MachineInfo::System().ComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  // The name must be a leading part of the node name: for a node called host1.lan, host1 passes,
  // while the full name fails the dot check above.
  EXPECT_EQ(std::string(names.nodename).substr(0, name.size()), name);
}

TEST(MachineInfoTest, TypeAndStatusNames) {
  EXPECT_EQ(NetworkInterfaceTypeName(NetworkInterfaceType::kEthernet), "Ethernet");
  EXPECT_EQ(NetworkInterfaceTypeName(NetworkInterfaceType::kWireless), "Wireless80211");
  EXPECT_EQ(NetworkInterfaceTypeName(NetworkInterfaceType::kLoopback), "Loopback");
  EXPECT_EQ(NetworkInterfaceTypeName(NetworkInterfaceType::kTunnel), "Tunnel");
  EXPECT_EQ(NetworkInterfaceTypeName(NetworkInterfaceType::kOther), "Unknown");
  EXPECT_EQ(static_cast<int>(NetworkInterfaceType::kEthernet), 6);
  EXPECT_EQ(static_cast<int>(NetworkInterfaceType::kWireless), 71);
  EXPECT_EQ(OperationalStatusName(OperationalStatus::kUp), "Up");
  EXPECT_EQ(OperationalStatusName(OperationalStatus::kDown), "Down");
  EXPECT_EQ(OperationalStatusName(OperationalStatus::kNotPresent), "NotPresent");
  EXPECT_EQ(OperationalStatusName(OperationalStatus::kLowerLayerDown), "LowerLayerDown");
  EXPECT_EQ(OperationalStatusName(OperationalStatus::kDormant), "Dormant");
}

}  // namespace
}  // namespace morvane::platform
