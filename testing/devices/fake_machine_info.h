// A machine whose interface list the test sets: tests of code that looks at
// the system's interfaces (LAN inventory, gateway set-up).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/machine_info.h"

namespace morvane::test {

class FakeMachineInfo final : public platform::MachineInfo {
 public:
  std::string MachineId() const override { return "id"; }
  std::string ComputerName() const override { return "host"; }
  // SystemError when `broken` is set.
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override {
    if (broken) throw SystemError(105, "no buffer space");
    return interfaces;
  }

  std::vector<platform::NetworkInterface> interfaces;
  bool broken = false;
};

}  // namespace morvane::test
