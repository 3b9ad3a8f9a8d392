/*
 * Turns a gateway configuration into forwarding and NAT settings on the machine. TryApplyAsync is
 * the outer shell that turns an exception into a log line, while ApplyWindowsAsync, despite its
 * name, drives both back ends. Outside "local" mode it first has Plan resolve the interfaces and
 * check the subnets, then hands the finished plan to the PowerShell script or to the native writes
 * and nft, so a planning error leaves the system untouched. No state is kept between calls: the
 * fixed NAT name is how a later call finds what an earlier one created.
 */
#include "client/devices/client_gateway_manager.h"

#include <exception>
#include <fstream>
#include <utility>

#include "client/config/client_config_store.h"
#include "client/config/client_log.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "common/text.h"

namespace morvane::client {

namespace {

using platform::NetworkInterface;

constexpr std::string_view kLogPrefix = "Unable to apply subnet gateway: ";
// Folders searched for nft: the system's own, never the caller's PATH.
constexpr std::string_view kSystemSearchPath = "/usr/sbin:/sbin:/usr/bin:/bin";

// The configured text may be an interface's name, id or description; the whole string has to
// match, ignoring case.
bool Matches(const NetworkInterface& nic, std::string_view name) {
  return EqualsIgnoreCase(nic.name, name) || EqualsIgnoreCase(nic.id, name) || EqualsIgnoreCase(nic.description, name);
}

// Rethrows the stored exception to reach its text. The pointer must not be null, which
// TryApplyAsync checks before calling.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Single quotes make PowerShell take the name literally, with no variable expansion.
std::string QuotedNat() { return "'" + std::string(ClientGatewayManager::kNatName) + "'"; }

void WriteForwarding(const std::filesystem::path& conf_directory, const std::string& interface_name) {
  const std::filesystem::path file = conf_directory / interface_name / "forwarding";
  std::ofstream out(file);
  out << "1\n";
  out.flush();
  // One check after the flush covers a failed open, write or flush, because the stream keeps its
  // error state. Without the flush a value the kernel refuses would only surface in the
  // destructor, where it is lost.
  if (!out) throw IoError("Unable to enable forwarding on " + interface_name + ".");
}

}  // namespace

ClientGatewayEnvironment::ClientGatewayEnvironment()
    : log([](std::string_view line) { ClientLog::Write(line); }),
      powershell_path(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)") {}

asio::awaitable<void> ClientGatewayManager::TryApplyAsync(ClientConfig config, asio::ip::address virtual_address,
                                                          int prefix_length, std::string device_interface_name,
                                                          runtime::CancellationToken token) {
  co_await TryApplyAsync(std::move(config), virtual_address, prefix_length, std::move(device_interface_name),
                         std::move(token), ClientGatewayEnvironment());
}

asio::awaitable<void> ClientGatewayManager::TryApplyAsync(ClientConfig config, asio::ip::address virtual_address,
                                                          int prefix_length, std::string device_interface_name,
                                                          runtime::CancellationToken token,
                                                          ClientGatewayEnvironment environment) {
  std::exception_ptr failure;
  try {
    // The environment is passed as a copy, not moved, because its log function is still needed
    // below if this fails.
    co_await ApplyWindowsAsync(std::move(config), virtual_address, prefix_length, std::move(device_interface_name),
                               std::move(token), environment);
  } catch (...) {
    failure = std::current_exception();
  }
  // Logging happens after the handler has ended, from the saved pointer. An exception thrown by
  // the log function itself would therefore leave this coroutine.
  if (failure != nullptr) environment.log(std::string(kLogPrefix) + MessageOf(std::move(failure)));
}

asio::awaitable<void> ClientGatewayManager::ApplyWindowsAsync(ClientConfig config, asio::ip::address virtual_address,
                                                              int prefix_length, std::string device_interface_name,
                                                              runtime::CancellationToken token,
                                                              ClientGatewayEnvironment environment) {
  token.ThrowIfCancellationRequested();
  // An absent mode counts as an empty string and so is planned like a non-local one; both back
  // ends then treat whatever is not "nat" as routing without NAT.
  if (config.GatewayMode.value_or("") == "local") {
    if (environment.use_powershell) {
      co_await RunPowerShellAsync(environment, LocalModeScript(), token);
    } else {
      // The null plan stands for "local": no forwarding is written and only the nft table is
      // removed.
      co_await ApplyNativeAsync(environment, nullptr, token);
    }
    co_return;
  }
  const GatewayPlan plan = Plan(config, virtual_address, prefix_length, device_interface_name, *environment.machine);
  if (environment.use_powershell) {
    co_await RunPowerShellAsync(environment, Script(plan), token);
  } else {
    // The plan lives in this coroutine's frame, which stays suspended until the back end finishes,
    // so passing its address is sound.
    co_await ApplyNativeAsync(environment, &plan, token);
  }
  // Reached only when the back end raised nothing. The count is of configured networks, so two
  // networks sharing one interface count as 2.
  environment.log(plan.gateway_mode + " subnet gateway enabled for " + std::to_string(plan.network_count) +
                  " network(s); blank interfaces use the system route table.");
}

GatewayPlan ClientGatewayManager::Plan(const ClientConfig& config, asio::ip::address virtual_address, int prefix_length,
                                       std::string_view device_interface_name, const platform::MachineInfo& machine) {
  GatewayPlan plan;
  plan.gateway_mode = config.GatewayMode.value_or("");
  const std::vector<ClientGatewayNetwork> networks = ClientConfigStore::GetGatewayNetworks(config);
  plan.network_count = networks.size();

  std::optional<NetworkInterface> vpn = FindInterface(machine, device_interface_name);
  if (!vpn) throw InvalidOperationError("The Morvane interface was not found.");
  // Index 0 means no usable index. It is fatal for the VPN interface, since both the script and
  // the nft rule identify it by number.
  if (vpn->index == 0) throw InvalidOperationError("Unable to resolve the VPN interface index.");
  plan.vpn_index = vpn->index;
  plan.vpn_name = vpn->name;

  for (const ClientGatewayNetwork& network : networks) {
    Ipv4Address subnet;
    int subnet_prefix = 0;
    const std::string subnet_text = network.Subnet.value_or("");
    // Parsing serves as a check here: one malformed subnet fails the whole plan before anything is
    // changed.
    if (!ClientConfigStore::TryParseIpv4Cidr(network.Subnet, subnet, subnet_prefix)) {
      throw InvalidDataError("Invalid gateway LAN subnet: " + subnet_text);
    }
    const std::string interface_text = network.Interface.value_or("");
    if (Trim(interface_text).empty()) {
      // A single blank interface is enough to make the back ends ignore the LAN lists. The loop
      // still goes on, so a later network with a bad subnet or an unknown interface is still an
      // error.
      plan.all_connected = true;
      continue;
    }
    std::optional<NetworkInterface> lan = ResolveLanInterface(machine, interface_text, vpn->id);
    if (!lan) {
      std::string message = "LAN interface '";
      message.append(interface_text).append("' was not found for ").append(subnet_text).append(".");
      throw InvalidOperationError(message);
    }
    if (lan->index == 0) continue;
    // Two subnets behind the same interface, say both on index 7, give one entry. Index and name
    // are pushed together so the two lists stay parallel.
    bool seen = false;
    for (std::uint32_t index : plan.lan_indexes) seen |= index == lan->index;
    if (!seen) {
      plan.lan_indexes.push_back(lan->index);
      plan.lan_names.push_back(lan->name);
    }
  }
  // Checked before the conversion, as to_v4 throws its own, less telling exception on an IPv6
  // address.
  if (!virtual_address.is_v4()) throw InvalidOperationError("The virtual address is not IPv4.");
  plan.vpn_network = ToNetworkCidr(virtual_address.to_v4(), prefix_length);
  return plan;
}

std::string ClientGatewayManager::LocalModeScript() {
  // If no such NAT exists the pipeline carries no object and nothing is removed. Confirmation is
  // switched off because the session is non-interactive and could not answer a prompt.
  return "Get-NetNat -Name " + QuotedNat() + " -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false";
}

std::string ClientGatewayManager::Script(const GatewayPlan& plan) {
  const std::string vpn_index = std::to_string(plan.vpn_index);
  // Makes cmdlet errors terminating, so the first failure ends the script with a non-zero exit
  // code that RunPowerShellAsync can report.
  std::string script = "$ErrorActionPreference='Stop';";
  script += "Set-NetIPInterface -InterfaceIndex " + vpn_index + " -AddressFamily IPv4 -Forwarding Enabled;";
  if (plan.all_connected) {
    // The VPN interface is left out because the statement before has already enabled it.
    script += "Get-NetIPInterface -AddressFamily IPv4 | Where-Object {$_.InterfaceIndex -ne " + vpn_index +
              " -and $_.ConnectionState -eq 'Connected'} | Set-NetIPInterface -Forwarding Enabled;";
  } else {
    for (std::uint32_t index : plan.lan_indexes) {
      script +=
          "Set-NetIPInterface -InterfaceIndex " + std::to_string(index) + " -AddressFamily IPv4 -Forwarding Enabled;";
    }
  }
  // A missing NAT is a normal case, so this lookup overrides the Stop preference and leaves $n
  // null.
  script += "$n=Get-NetNat -Name " + QuotedNat() + " -ErrorAction SilentlyContinue;";
  if (plan.gateway_mode == "nat") {
    script += "if($n -and $n.InternalIPInterfaceAddressPrefix -ne '" + plan.vpn_network +
              "'){$n|Remove-NetNat -Confirm:$false;$n=$null};if(-not $n){New-NetNat -Name " + QuotedNat() +
              " -InternalIPInterfaceAddressPrefix '" + plan.vpn_network + "'|Out-Null}";
  } else {
    script += "if($n){$n|Remove-NetNat -Confirm:$false}";
  }
  return script;
}

// Takes the first match whatever its status, unlike ResolveLanInterface.
std::optional<NetworkInterface> ClientGatewayManager::FindInterface(const platform::MachineInfo& machine,
                                                                    std::string_view name) {
  for (NetworkInterface& nic : machine.GetNetworkInterfaces()) {
    if (Matches(nic, name)) return std::move(nic);
  }
  return std::nullopt;
}

// Skips interfaces that are down, loopback ones and the VPN interface itself before matching, so
// text that also fits one of those falls through to a later candidate.
std::optional<NetworkInterface> ClientGatewayManager::ResolveLanInterface(const platform::MachineInfo& machine,
                                                                          std::string_view interface_text,
                                                                          std::string_view vpn_interface_id) {
  for (NetworkInterface& nic : machine.GetNetworkInterfaces()) {
    if (nic.status != platform::OperationalStatus::kUp) continue;
    if (nic.type == platform::NetworkInterfaceType::kLoopback) continue;
    if (EqualsIgnoreCase(nic.id, vpn_interface_id)) continue;
    if (Matches(nic, interface_text)) return std::move(nic);
  }
  return std::nullopt;
}

std::string ClientGatewayManager::ToNetworkCidr(asio::ip::address_v4 address, int prefix_length) {
  if (prefix_length < 0 || prefix_length > 32) {
    throw ArgumentOutOfRangeError("The prefix length must be 0 to 32.", "prefixLength");
  }
  const Ipv4Address network(address.to_uint() & Ipv4PrefixMask(prefix_length));
  return network.ToString() + "/" + std::to_string(prefix_length);
}

asio::awaitable<void> ClientGatewayManager::RunPowerShellAsync(const ClientGatewayEnvironment& environment,
                                                               std::string script, runtime::CancellationToken token) {
  platform::ProcessStartInfo start;
  start.program = environment.powershell_path;
  start.arguments = platform::ArgumentList("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                           std::move(script));
  platform::ProcessResult result;
  std::exception_ptr start_failure;
  try {
    // The runner kills the process tree when the token fires.
    result = co_await environment.process_runner->RunAsync(std::move(start), token);
  } catch (const OperationCanceledError&) {
    // Cancellation and timeout keep their own type and message instead of being reported as a
    // failed start.
    throw;
  } catch (const TimeoutError&) {
    throw;
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (start_failure != nullptr) throw InvalidOperationError("Unable to start PowerShell.");
  if (result.exit_code == 0) co_return;
  std::string error(Trim(result.standard_error));
  // A silent failure still needs a message: exit code 1 with blank standard error becomes
  // "PowerShell exited with code 1."
  if (error.empty()) error = "PowerShell exited with code " + std::to_string(result.exit_code) + ".";
  throw InvalidOperationError(error);
}

std::string ClientGatewayManager::NftScript(const GatewayPlan* plan) {
  const std::string table = "ip " + std::string(kNatName);
  // Adding an existing table is harmless in nft, while deleting a missing one would fail the whole
  // transaction; hence the add before the delete. Outside "nat" mode these two lines are the
  // entire script.
  std::string script = "add table " + table + "\ndelete table " + table + "\n";
  if (plan != nullptr && plan->gateway_mode == "nat") {
    script +=
        "table " + table + " {\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
    // Rewrites the source only when a packet from the VPN network leaves by another interface;
    // with index 12, traffic going back out through interface 12 keeps its peer address. Packets
    // that miss the rule are accepted unchanged.
    script += "    ip saddr " + plan->vpn_network + " oif != " + std::to_string(plan->vpn_index) + " masquerade\n";
    script += "  }\n}\n";
  }
  return script;
}

asio::awaitable<void> ClientGatewayManager::ApplyNativeAsync(const ClientGatewayEnvironment& environment,
                                                             const GatewayPlan* plan,
                                                             runtime::CancellationToken token) {
  if (plan != nullptr) {
    // The per-interface folders go by name, which is why the plan carries names beside indexes.
    // Forwarding is written before nft runs and is not rolled back if a later step fails.
    WriteForwarding(environment.ipv4_conf_directory, plan->vpn_name);
    if (plan->all_connected) {
      for (const NetworkInterface& nic : environment.machine->GetNetworkInterfaces()) {
        // Applies the same choice as the script's "Connected" filter, with loopback excluded as
        // well.
        if (nic.index == plan->vpn_index || nic.status != platform::OperationalStatus::kUp ||
            nic.type == platform::NetworkInterfaceType::kLoopback) {
          continue;
        }
        WriteForwarding(environment.ipv4_conf_directory, nic.name);
      }
    } else {
      for (const std::string& name : plan->lan_names) WriteForwarding(environment.ipv4_conf_directory, name);
    }
  }
  std::filesystem::path nft = environment.nft_path;
  // A configured path wins; the search is only the fallback.
  if (nft.empty()) {
    std::optional<std::filesystem::path> found = platform::FindExecutable("nft", kSystemSearchPath);
    if (!found) throw InvalidOperationError("Unable to start nft.");
    nft = *found;
  }
  // The whole script is one argument (nft reads its command line as one
  // buffer, one command per line) and one transaction: it applies entirely
  // or not at all.
  platform::ProcessStartInfo start;
  start.program = nft;
  start.arguments = platform::ArgumentList(NftScript(plan));
  // Exceptions from the runner, cancellation included, pass through unchanged here, whereas
  // RunPowerShellAsync rewords a failed start.
  platform::ProcessResult result = co_await environment.process_runner->RunAsync(std::move(start), token);
  if (result.exit_code != 0) {
    std::string error(Trim(result.standard_error));
    if (error.empty()) error = "nft exited with code " + std::to_string(result.exit_code) + ".";
    throw InvalidOperationError(error);
  }
}

}  // namespace morvane::client
