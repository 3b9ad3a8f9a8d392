// Lists this machine's physical LAN interfaces for the policy report, so an
// administrator can choose gateway interfaces and subnets. Virtual adapters
// of every kind (container bridges, hypervisor adapters, other VPNs, this
// client's own adapter) are left out.
//
// Linux stand-in for the registry's physical-adapter bit: an interface is
// hardware when /sys/class/net/NAME/device exists (MachineInfo's
// is_physical).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/machine_info.h"
#include "policy/lan_interface_report.h"

namespace morvane::client {

class LanInterfaceCollector {
 public:
  static constexpr std::size_t kMaxInterfaces = 32;
  static constexpr std::size_t kMaxAddresses = 16;
  static constexpr std::size_t kMaxDescriptionLength = 256;  // UTF-16 code units

  // The reports, or nothing when the interface list cannot be had at all.
  static std::optional<std::vector<policy::LanInterfaceReport>> Collect(
      const platform::MachineInfo& machine = platform::MachineInfo::System());

  static bool IsVirtualName(std::string_view name, std::string_view description);
  static bool IsWindowsHardware(const platform::NetworkInterface& nic);
};

}  // namespace morvane::client
