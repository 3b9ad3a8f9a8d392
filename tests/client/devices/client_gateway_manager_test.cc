/*
 * Checks how a gateway configuration turns into system changes without touching the host. Fake
 * interfaces supply names and indexes, a recording runner captures process starts, and the log
 * collects messages. A test applies a configuration, waits for it to finish, then compares the
 * recorded arguments and the log. The first tests cover the PowerShell form; the last ones cover
 * the Linux form, with forwarding files in a temporary folder and one nft run. Failures come out
 * as a log line and not as an exception, so the failure tests compare the log.
 */
#include "client/devices/client_gateway_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "testing/devices/fake_machine_info.h"
#include "testing/recording_process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

using platform::NetworkInterface;
using platform::NetworkInterfaceType;
using platform::OperationalStatus;
using platform::ProcessResult;
using platform::ProcessStartInfo;
using runtime::RunSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kLimit = std::chrono::seconds(30);

// The id is the index as text, so a configuration can name an interface by "4". The defaults
// describe a connected Ethernet interface.
NetworkInterface Nic(std::string name, std::uint32_t index, std::string description = "",
                     OperationalStatus status = OperationalStatus::kUp,
                     NetworkInterfaceType type = NetworkInterfaceType::kEthernet) {
  NetworkInterface nic;
  nic.name = std::move(name);
  nic.index = index;
  nic.id = std::to_string(index);
  nic.description = std::move(description);
  nic.status = status;
  nic.type = type;
  return nic;
}

ClientGatewayNetwork Network(std::string interface_text, std::string subnet) {
  ClientGatewayNetwork n;
  n.Interface = std::move(interface_text);
  n.Subnet = std::move(subnet);
  return n;
}

ProcessResult Exit(int code, std::string standard_error = "") {
  ProcessResult result;
  result.exit_code = code;
  result.standard_error = std::move(standard_error);
  return result;
}

ClientConfig Config(std::string mode, std::vector<ClientGatewayNetwork> networks) {
  ClientConfig config;
  config.GatewayMode = std::move(mode);
  config.GatewayNetworks = std::move(networks);
  return config;
}

// One gateway set-up over a fake machine and a recording process runner.
class GatewayRig {
 public:
  GatewayRig() {
    // Index 7 is the VPN device, 3 and 4 are usable LAN interfaces, and the loopback and the one
    // that is down must be refused. The order matters: a failure test below clears the index of
    // the second entry, and the Linux rig lists its results in this order.
    machine.interfaces = {Nic("lo", 1, "lo", OperationalStatus::kUp, NetworkInterfaceType::kLoopback),
                          Nic("Morvane", 7, "Morvane Tunnel"), Nic("Ethernet", 3, "Intel(R) Ethernet"),
                          Nic("Wi-Fi", 4, "Wireless"), Nic("eth9", 9, "Down one", OperationalStatus::kDown)};
    // The environment points at members of this rig and the log callback captures it, so the rig
    // must stay alive and in place while a call runs.
    environment.machine = &machine;
    environment.process_runner = &runner;
    environment.powershell_path = "/opt/win/powershell.exe";
    environment.use_powershell = true;
    environment.log = [this](std::string_view line) {
      // The lock lets the message arrive on another thread than the one that calls Log. The line
      // is a view, so its text is copied.
      std::lock_guard lock(mutex);
      log.emplace_back(line);
    };
  }

  void Apply(const ClientConfig& config, const char* address = "10.8.0.5", int prefix = 24) {
    RunSync(ClientGatewayManager::TryApplyAsync(config, asio::ip::make_address(address), prefix, "Morvane", {},
                                                environment),
            kLimit);
  }
  // The -Command argument of every PowerShell run.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> scripts;
    // The script is the last argument, so this relies on a run having at least one.
    for (const auto& arguments : runner.Arguments()) scripts.push_back(arguments.back());
    return scripts;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex);
    return log;
  }

  test::FakeMachineInfo machine;
  test::RecordingProcessRunner runner;
  ClientGatewayEnvironment environment;
  std::mutex mutex;
  std::vector<std::string> log;
};

// Opens the route and nat scripts. 'Stop' makes a failing cmdlet end the script, so the later
// steps do not run after an error. Forwarding is switched on for the VPN interface first.
const std::string kHead =
    "$ErrorActionPreference='Stop';Set-NetIPInterface -InterfaceIndex 7 -AddressFamily IPv4 -Forwarding Enabled;";
// SilentlyContinue overrides 'Stop' for this lookup: a missing NAT leaves $n empty and does not
// end the script.
const std::string kGetNat = "$n=Get-NetNat -Name 'Morvane-Subnet-Gateway' -ErrorAction SilentlyContinue;";
// Route mode uses this to drop a NAT left by an earlier nat mode; with $n empty it does nothing.
const std::string kRemoveNat = "if($n){$n|Remove-NetNat -Confirm:$false}";

TEST(ClientGatewayManagerTest, ScriptsForEachModeAndInterfaceMix) {
  struct Case {
    const char* label;
    ClientConfig config;
    std::string script;
    const char* address = "10.8.0.5";
  };
  const std::vector<Case> cases = {
      {"local: only the NAT removal", Config("local", {Network("Ethernet", "192.168.1.0/24")}),
       "Get-NetNat -Name 'Morvane-Subnet-Gateway' -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false"},
      {"route with a named interface", Config("route", {Network("ethernet", "192.168.1.0/24")}),
       kHead + "Set-NetIPInterface -InterfaceIndex 3 -AddressFamily IPv4 -Forwarding Enabled;" + kGetNat + kRemoveNat},
      {"a blank interface beside a named one: every connected interface",
       Config("route", {Network("", "192.168.1.0/24"), Network("Ethernet", "192.168.2.0/24")}),
       kHead +
           "Get-NetIPInterface -AddressFamily IPv4 | Where-Object {$_.InterfaceIndex -ne 7 -and "
           "$_.ConnectionState -eq 'Connected'} | Set-NetIPInterface -Forwarding Enabled;" +
           kGetNat + kRemoveNat},
      {"indexes once each, in first-seen order (by name, description or identifier)",
       Config("route", {Network("Wi-Fi", "192.168.1.0/24"), Network("INTEL(R) ETHERNET", "192.168.2.0/24"),
                        Network("4", "192.168.3.0/24")}),
       kHead + "Set-NetIPInterface -InterfaceIndex 4 -AddressFamily IPv4 -Forwarding Enabled;" +
           "Set-NetIPInterface -InterfaceIndex 3 -AddressFamily IPv4 -Forwarding Enabled;" + kGetNat + kRemoveNat},
      {"nat: re-created for the VPN network", Config("nat", {Network("Ethernet", "192.168.1.0/24")}),
       kHead + "Set-NetIPInterface -InterfaceIndex 3 -AddressFamily IPv4 -Forwarding Enabled;" + kGetNat +
           "if($n -and $n.InternalIPInterfaceAddressPrefix -ne '10.8.0.0/24'){$n|Remove-NetNat -Confirm:$false;"
           "$n=$null};if(-not $n){New-NetNat -Name 'Morvane-Subnet-Gateway' -InternalIPInterfaceAddressPrefix "
           "'10.8.0.0/24'|Out-Null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh rig for each case keeps earlier runs and log lines out of the exact matches below.
    GatewayRig rig;
    rig.Apply(c.config, c.address);
    EXPECT_THAT(rig.Scripts(), ElementsAre(c.script));
    // Local mode succeeds silently. The other modes log one line that counts configured networks,
    // not interfaces: the mixed case reports 3 although it touches two LAN interfaces.
    if (c.config.GatewayMode == "local") {
      EXPECT_THAT(rig.Log(), IsEmpty());
    } else {
      EXPECT_THAT(rig.Log(), ElementsAre(*c.config.GatewayMode + " subnet gateway enabled for " +
                                         std::to_string(c.config.GatewayNetworks.size()) +
                                         " network(s); blank interfaces use the system route table."));
    }
  }
}

TEST(ClientGatewayManagerTest, PowerShellStartsByFullPathWithTheScriptAsOneArgument) {
  GatewayRig rig;
  rig.Apply(Config("route", {Network("Ethernet", "192.168.1.0/24")}));
  // Stops the test here when nothing was started, since the next line indexes the first start.
  ASSERT_EQ(rig.runner.Starts().size(), 1u);
  const ProcessStartInfo start = rig.runner.Starts()[0];
  EXPECT_EQ(start.program, "/opt/win/powershell.exe");
  // Five fixed switches and the script. Passed as one argument, the script is not split at its
  // spaces.
  ASSERT_EQ(start.arguments.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(start.arguments.begin(), start.arguments.end() - 1),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"));
  EXPECT_FALSE(start.time_limit.has_value());
}

TEST(ClientGatewayManagerTest, FailuresAreLoggedAndNothingIsChangedBeforeTheScript) {
  struct Case {
    const char* label;
    ClientConfig config;
    std::string message;
    std::string device = "Morvane";
    bool zero_index = false;
  };
  // The cases cover the checks made before a process starts: the device exists, its index is not
  // zero, the subnet parses, and a named interface is found. A LAN interface has to be up and must
  // be neither the loopback nor the VPN device; otherwise it is reported as not found, just like
  // an unknown name.
  const std::vector<Case> cases = {
      {"device missing", Config("nat", {Network("Ethernet", "192.168.1.0/24")}), "The Morvane interface was not found.",
       "Nowhere"},
      {"device without an index", Config("nat", {Network("Ethernet", "192.168.1.0/24")}),
       "Unable to resolve the VPN interface index.", "Morvane", true},
      {"bad subnet", Config("nat", {Network("Ethernet", "192.168.1.0/33")}),
       "Invalid gateway LAN subnet: 192.168.1.0/33"},
      {"interface that does not exist", Config("route", {Network("eth5", "192.168.1.0/24")}),
       "LAN interface 'eth5' was not found for 192.168.1.0/24."},
      {"interface that is down", Config("route", {Network("eth9", "10.1.0.0/16")}),
       "LAN interface 'eth9' was not found for 10.1.0.0/16."},
      {"the VPN interface itself is no LAN interface", Config("route", {Network("Morvane", "10.1.0.0/16")}),
       "LAN interface 'Morvane' was not found for 10.1.0.0/16."},
      {"loopback is no LAN interface", Config("route", {Network("lo", "10.1.0.0/16")}),
       "LAN interface 'lo' was not found for 10.1.0.0/16."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GatewayRig rig;
    // Entry 1 is the Morvane interface. An index of zero counts as unresolved.
    if (c.zero_index) rig.machine.interfaces[1].index = 0;
    // Called directly because Apply fixes the device name, which the first case needs to change.
    RunSync(ClientGatewayManager::TryApplyAsync(c.config, asio::ip::make_address("10.8.0.5"), 24, c.device, {},
                                                rig.environment),
            kLimit);
    EXPECT_THAT(rig.Log(), ElementsAre("Unable to apply subnet gateway: " + c.message));
    // No process was started, so a refused configuration leaves the system as it was.
    EXPECT_THAT(rig.runner.Starts(), IsEmpty());
  }
}

TEST(ClientGatewayManagerTest, PowerShellFailuresAndCancellationAreLogged) {
  struct Case {
    const char* label;
    test::RecordingProcessRunner::Handler handler;
    std::string message;
  };
  // The message is chosen in steps: trimmed standard error if there is some, otherwise the exit
  // code. When the process cannot start, a fixed text replaces that of the exception. Cancellation
  // does not reach the caller either; it is logged with its own text.
  const std::vector<Case> cases = {
      {"standard error, trimmed", [](const ProcessStartInfo&) { return Exit(1, "  New-NetNat : access denied\r\n"); },
       "New-NetNat : access denied"},
      {"no error text", [](const ProcessStartInfo&) { return Exit(3); }, "PowerShell exited with code 3."},
      {"cannot start", [](const ProcessStartInfo&) -> ProcessResult { throw FileNotFoundError("no such file"); },
       "Unable to start PowerShell."},
      {"cancelled", [](const ProcessStartInfo&) -> ProcessResult { throw OperationCanceledError(); },
       OperationCanceledError().what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GatewayRig rig;
    rig.runner.SetHandler(c.handler);
    rig.Apply(Config("nat", {Network("Ethernet", "192.168.1.0/24")}));
    EXPECT_THAT(rig.Log(), ElementsAre("Unable to apply subnet gateway: " + c.message));
  }
}

TEST(ClientGatewayManagerTest, ConfigurationTextNeverReachesTheScript) {
  GatewayRig rig;
  // Pasted into a single-quoted script string, this name would close the quote and add a command
  // of its own.
  const std::string hostile = "Ethernet';Remove-Item C:\\ -Recurse;'";
  // An interface with exactly this name exists, so the lookup succeeds and the script can refer to
  // it by its index, 12.
  rig.machine.interfaces.push_back(Nic(hostile, 12, "x"));
  // The first network is valid, yet it is not applied either: the subnets are checked before
  // anything runs.
  rig.Apply(Config("nat", {Network(hostile, "192.168.1.0/24"), Network("", "192.168.9.7/24;calc")}));
  // The second subnet does not parse: nothing runs.
  EXPECT_THAT(rig.runner.Starts(), IsEmpty());

  rig.Apply(Config("nat", {Network(hostile, "192.168.1.0/24")}));
  ASSERT_EQ(rig.Scripts().size(), 1u);
  EXPECT_THAT(rig.Scripts()[0], HasSubstr("-InterfaceIndex 12 "));
  EXPECT_THAT(rig.Scripts()[0], Not(HasSubstr("Remove-Item")));
  // The LAN subnet is checked but not written to the script, because the NAT is made for the VPN
  // network.
  EXPECT_THAT(rig.Scripts()[0], Not(HasSubstr("192.168.1.0")));
}

TEST(ClientGatewayManagerTest, NetworkTextClearsTheHostBits) {
  EXPECT_EQ(ClientGatewayManager::ToNetworkCidr(asio::ip::make_address_v4("10.8.0.5"), 24), "10.8.0.0/24");
  // A prefix that ends inside a byte: 17 bits keep the top bit of the third byte, and 200 has that
  // bit set, so 200 becomes 128 and the last byte becomes 0.
  EXPECT_EQ(ClientGatewayManager::ToNetworkCidr(asio::ip::make_address_v4("10.8.200.77"), 17), "10.8.128.0/17");
  EXPECT_EQ(ClientGatewayManager::ToNetworkCidr(asio::ip::make_address_v4("10.8.0.5"), 32), "10.8.0.5/32");
  // An IPv4 address has 32 bits, so 33 is the first prefix length past the range.
  EXPECT_THROW(ClientGatewayManager::ToNetworkCidr(asio::ip::make_address_v4("10.8.0.5"), 33), ArgumentOutOfRangeError);
}

// The Linux form: forwarding files under a stand-in conf folder, nft run by
// full path with the whole script as one argument.
class NativeGatewayRig : public GatewayRig {
 public:
  NativeGatewayRig() {
    environment.use_powershell = false;
    environment.nft_path = "/usr/sbin/nft";
    environment.ipv4_conf_directory = conf.Path();
    // The base constructor has already filled the interface list. Each interface gets a folder of
    // its own with forwarding switched off, so a "1" found later was written by the call under
    // test.
    for (const NetworkInterface& nic : machine.interfaces) {
      std::filesystem::create_directories(conf / nic.name);
      std::ofstream(conf / nic.name / "forwarding") << "0\n";
    }
  }
  // Names come back in the order of the machine's list, not the order in which they were switched
  // on. A missing file leaves the value empty and counts as off.
  std::vector<std::string> Forwarding() const {
    std::vector<std::string> on;
    for (const NetworkInterface& nic : machine.interfaces) {
      std::ifstream in(conf / nic.name / "forwarding");
      std::string value;
      in >> value;
      if (value == "1") on.push_back(nic.name);
    }
    return on;
  }

  test::TempDirectory conf;
};

// Adding a table that already exists does nothing in nft, so the delete that follows succeeds
// whether or not an earlier run left the table behind.
const std::string kResetTable = "add table ip Morvane-Subnet-Gateway\ndelete table ip Morvane-Subnet-Gateway\n";

TEST(ClientGatewayManagerTest, LinuxFormSwitchesForwardingAndMasqueradesTheVpnNetwork) {
  struct Case {
    const char* label;
    ClientConfig config;
    std::vector<std::string> forwarding;
    std::string nft;
  };
  // In nat mode, packets from the VPN network are masqueraded when they leave through an interface
  // other than 7, the VPN device itself. The blank interface leaves out eth9, which is down, as
  // well as the loopback. Route and local modes end with the table removed, and local switches on
  // no forwarding.
  const std::vector<Case> cases = {
      {"nat",
       Config("nat", {Network("Ethernet", "192.168.1.0/24")}),
       {"Morvane", "Ethernet"},
       kResetTable +
           "table ip Morvane-Subnet-Gateway {\n  chain postrouting {\n    type nat hook postrouting priority srcnat; "
           "policy accept;\n    ip saddr 10.8.0.0/24 oif != 7 masquerade\n  }\n}\n"},
      {"route, blank interface: every connected one but loopback",
       Config("route", {Network("", "192.168.1.0/24")}),
       {"Morvane", "Ethernet", "Wi-Fi"},
       kResetTable},
      {"local", Config("local", {Network("Ethernet", "192.168.1.0/24")}), {}, kResetTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NativeGatewayRig rig;
    rig.Apply(c.config);
    EXPECT_EQ(rig.Forwarding(), c.forwarding);
    ASSERT_EQ(rig.runner.Starts().size(), 1u);
    EXPECT_EQ(rig.runner.Starts()[0].program, "/usr/sbin/nft");
    // The reset and the new table travel in one script, which nft applies as a single transaction,
    // so a rejected rule does not leave the old table deleted.
    EXPECT_THAT(rig.runner.Arguments()[0], ElementsAre(c.nft));
  }
}

TEST(ClientGatewayManagerTest, LinuxFormFailureIsLogged) {
  NativeGatewayRig rig;
  // The line end after the error text is trimmed before logging, as in the PowerShell form.
  rig.runner.SetHandler([](const ProcessStartInfo&) { return Exit(1, "Error: Could not process rule\n"); });
  rig.Apply(Config("nat", {Network("Ethernet", "192.168.1.0/24")}));
  EXPECT_THAT(rig.Log(), ElementsAre("Unable to apply subnet gateway: Error: Could not process rule"));
}

}  // namespace
}  // namespace morvane::client
