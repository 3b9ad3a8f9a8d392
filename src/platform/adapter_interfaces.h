// The system's list of network interfaces as the virtual adapter device
// looks at it: name, identifier text, description and IPv4 addresses.
//
// Linux stand-in: the interfaces of the calling thread's network namespace
// (MachineInfo). Windows identifies every interface by a GUID; here the
// identifier is the GUID in braces at the end of the interface alias, where
// the adapter library's stand-in keeps its adapters' GUIDs, and otherwise the
// interface index in decimal (which never parses as a GUID).
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace morvane::platform {

struct AdapterInterface {
  std::string name;
  std::string id;
  std::string description;
  // In the order the system lists them.
  std::vector<asio::ip::address_v4> ipv4_addresses;
};

class IAdapterInterfaceList {
 public:
  virtual ~IAdapterInterfaceList() = default;
  // SystemError when the list cannot be had.
  virtual std::vector<AdapterInterface> List() const = 0;

  static const IAdapterInterfaceList& System();
};

}  // namespace morvane::platform
