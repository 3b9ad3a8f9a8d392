// What the client learns about the machine it runs on: the machine identity,
// the computer name and the network interfaces.
//
// Linux stand-ins:
//   machine id     /etc/machine-id (trimmed; empty when the file is absent)
//   computer name  the host name up to its first dot
//   interfaces     rtnetlink (links and addresses) of the calling thread's network
//                  namespace; speed and driver through ethtool requests;
//                  IPv4 default gateways from /proc/thread-self/net/route.
//                  An interface is physical when /sys/class/net/NAME/device
//                  exists (and sysfs shows that very interface, which it does
//                  not for a thread that entered another namespace itself).
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::platform {

// Interface types, numbered as the IANA ifType registry numbers them.
enum class NetworkInterfaceType : int {
  kOther = 1,
  kEthernet = 6,
  kLoopback = 24,
  kWireless = 71,
  kTunnel = 131,
};

// Operational status, numbered as RFC 2863 ifOperStatus.
enum class OperationalStatus : int {
  kUp = 1,
  kDown = 2,
  kTesting = 3,
  kUnknown = 4,
  kDormant = 5,
  kNotPresent = 6,
  kLowerLayerDown = 7,
};

// "Ethernet", "Loopback", "Wireless80211", "Tunnel", "Unknown".
std::string_view NetworkInterfaceTypeName(NetworkInterfaceType type) noexcept;
// "Up", "Down", "Testing", "Unknown", "Dormant", "NotPresent", "LowerLayerDown".
std::string_view OperationalStatusName(OperationalStatus status) noexcept;

struct UnicastAddress {
  asio::ip::address address;  // IPv6 link-local addresses carry their scope id
  int prefix_length = 0;
};

struct NetworkInterface {
  std::string name;
  std::string id;  // the interface index in decimal
  std::uint32_t index = 0;
  // The interface alias when one is set, else the driver name, else the name.
  std::string description;
  NetworkInterfaceType type = NetworkInterfaceType::kOther;
  OperationalStatus status = OperationalStatus::kUnknown;
  std::optional<std::int64_t> speed_bits_per_second;  // absent when unknown
  std::vector<std::uint8_t> hardware_address;         // empty when none
  bool is_physical = false;
  std::vector<asio::ip::address> gateway_addresses;  // IPv4 default routes via this interface
  std::vector<UnicastAddress> unicast_addresses;     // IPv4 and IPv6, in the order the system lists them
};

// The machine as the client sees it. Tests of code that derives something
// from the machine substitute their own implementation.
class MachineInfo {
 public:
  virtual ~MachineInfo() = default;

  virtual std::string MachineId() const = 0;
  virtual std::string ComputerName() const = 0;
  // All interfaces of the calling thread's network namespace, whatever their
  // state, ordered by index. Raises SystemError when the list cannot be had.
  virtual std::vector<NetworkInterface> GetNetworkInterfaces() const = 0;

  // The real machine.
  static const MachineInfo& System() noexcept;
};

class SystemMachineInfo final : public MachineInfo {
 public:
  std::string MachineId() const override;
  std::string ComputerName() const override;
  std::vector<NetworkInterface> GetNetworkInterfaces() const override;
};

}  // namespace morvane::platform
