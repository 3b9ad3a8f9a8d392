// netsh: the stand-in on Linux for the Windows interface-configuration tool.
// It performs each argument list the virtual adapter device uses with `ip`,
// so the device's own code (argument lists, exit codes, output, time limit)
// runs unchanged and the interface really gets its address, MTU and routes:
//
//   interface set interface name=X admin=disabled      link down
//   interface set interface name=X newname=Y           down, rename, up again if it was up;
//                                                      a Y that is no valid Linux name
//                                                      becomes "mvold" + 8 hex digits
//                                                      with Y kept in the alias
//   interface ipv4 delete address name=X address=A gateway=all store=persistent
//   interface ipv4 set address name=X source=static address=A mask=M gateway=none store=persistent
//                                                      every other IPv4 address removed
//   interface ipv4 set subinterface X mtu=N store=persistent
//   interface ipv4 delete|add neighbors X A [00-00-00-00-00-00 store=active]
//                                                      success without effect on a TUN
//                                                      interface (it has no link layer);
//                                                      a permanent entry elsewhere
//   interface ipv4 delete|add route prefix=C interface=X nexthop=0.0.0.0 [metric=1] store=active
//   advfirewall firewall delete|add rule name=R ...    recorded only (one file per network
//                                                      namespace under /run/morvane-netsh)
//
// Any other list exits 1, as netsh does for a command it does not know.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/netsh/netsh_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  morvane::tools::NetshOutcome outcome = morvane::tools::RunNetshCommand(arguments);
  std::cout << outcome.output;
  std::cerr << outcome.error;
  return outcome.exit_code;
}
