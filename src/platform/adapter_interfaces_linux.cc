/*
 * Builds one AdapterInterface for each interface MachineInfo reports, in the same order, so a
 * caller sees names, descriptions and IPv4 addresses in one shape. System hands out a single
 * shared object that holds no state, and each List call returns a new vector.
 */
#include "platform/adapter_interfaces.h"

#include "platform/machine_info.h"
#include "platform/wintun_library.h"

namespace morvane::platform {
namespace {

class SystemAdapterInterfaceList final : public IAdapterInterfaceList {
 public:
  std::vector<AdapterInterface> List() const override {
    std::vector<AdapterInterface> list;
    for (const NetworkInterface& nic : MachineInfo::System().GetNetworkInterfaces()) {
      AdapterInterface entry;
      entry.name = nic.name;
      std::optional<Guid> guid = Guid::TryParseAtEnd(nic.description);
      entry.id = guid ? "{" + guid->ToString() + "}" : nic.id;
      entry.description = nic.description;
      for (const UnicastAddress& unicast : nic.unicast_addresses) {
        // An interface that has only IPv6 addresses stays in the list, with ipv4_addresses empty.
        if (unicast.address.is_v4()) entry.ipv4_addresses.push_back(unicast.address.to_v4());
      }
      list.push_back(std::move(entry));
    }
    return list;
  }
};

}  // namespace

const IAdapterInterfaceList& IAdapterInterfaceList::System() {
  static const SystemAdapterInterfaceList list;
  return list;
}

}  // namespace morvane::platform
