/*
 * Turns the machine's interface list into a name-sorted, capped list of policy reports. Collect
 * drops loopback and tunnel types, then names or descriptions that look virtual, then whatever is
 * not physical, and Report converts the rest. A failure on one interface loses only that
 * interface, a failure to get the list gives no result, and running out of memory is passed on to
 * the caller.
 */
#include "client/devices/lan_interface_collector.h"

#include <algorithm>
#include <new>

#include "common/text.h"

namespace morvane::client {
namespace {

constexpr std::string_view kVirtualPrefixes[] = {"docker", "veth",    "br-", "virbr",     "cni", "flannel",  "tun",
                                                 "tap",    "morvane", "wg",  "tailscale", "zt",  "vethernet"};
constexpr std::string_view kVirtualDescriptions[] = {
    "wintun",   "wireguard", "tap-windows", "hyper-v virtual", "virtualbox", "vmware virtual ethernet",
    "loopback", "docker",    "morvane",     "vpn adapter"};

// The first `limit` UTF-16 code units of `text`, never splitting a
// character (a pair that would be cut is left out whole).
std::string CutUtf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = DecodeUtf8(text, next);
    // A character above U+FFFF takes two UTF-16 units: with a limit of 256 and 255 units used it
    // does not fit, and the text ends at 255.
    std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

policy::LanInterfaceReport Report(const platform::NetworkInterface& nic) {
  policy::LanInterfaceReport report;
  report.Name = nic.name;
  report.Description = CutUtf16(nic.description, LanInterfaceCollector::kMaxDescriptionLength);
  report.Type = std::string(platform::NetworkInterfaceTypeName(nic.type));
  report.Status = std::string(platform::OperationalStatusName(nic.status));
  std::vector<std::optional<policy::LanAddressReport>> addresses;
  for (const platform::UnicastAddress& unicast : nic.unicast_addresses) {
    // Counts the addresses kept, so skipped loopback ones use up none of the 16 places.
    if (addresses.size() >= LanInterfaceCollector::kMaxAddresses) break;
    if (unicast.address.is_loopback()) continue;
    policy::LanAddressReport address;
    address.Address = unicast.address.to_string();
    address.PrefixLength = unicast.prefix_length;
    addresses.emplace_back(std::move(address));
  }
  report.Addresses = std::move(addresses);
  return report;
}

}  // namespace

bool LanInterfaceCollector::IsVirtualName(std::string_view name, std::string_view description) {
  std::string n = ToLowerAscii(name);
  std::string d = ToLowerAscii(description);
  // Compared whole, because as a prefix it would also catch names such as "lounge".
  if (n == "lo") return true;
  // The dash in "br-" matters: "br-1a2b" counts as virtual here, while "br0" matches no prefix.
  for (std::string_view prefix : kVirtualPrefixes) {
    if (n.starts_with(prefix)) return true;
  }
  for (std::string_view part : kVirtualDescriptions) {
    if (d.find(part) != std::string::npos) return true;
  }
  return false;
}

bool LanInterfaceCollector::IsWindowsHardware(const platform::NetworkInterface& nic) { return nic.is_physical; }

std::optional<std::vector<policy::LanInterfaceReport>> LanInterfaceCollector::Collect(
    const platform::MachineInfo& machine) {
  try {
    std::vector<platform::NetworkInterface> interfaces = machine.GetNetworkInterfaces();
    // Sorted before the cap applies, so the 32 kept are the first by name, whatever order the
    // system lists them in.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });  // ordinal
    std::vector<policy::LanInterfaceReport> reports;
    for (const platform::NetworkInterface& nic : interfaces) {
      if (reports.size() >= kMaxInterfaces) break;
      try {
        if (nic.type == platform::NetworkInterfaceType::kLoopback ||
            nic.type == platform::NetworkInterfaceType::kTunnel) {
          continue;
        }
        if (IsVirtualName(nic.name, nic.description) || !IsWindowsHardware(nic)) continue;
        reports.push_back(Report(nic));
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        // This interface is skipped; the others are still reported.
      }
    }
    return reports;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace morvane::client
