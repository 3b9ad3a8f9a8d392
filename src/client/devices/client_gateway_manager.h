// Exposes this client's LAN subnets to its peers through the virtual adapter:
// forwarding between the adapter and the LAN interfaces and, in "nat" mode,
// the peers' virtual addresses translated behind the machine's own. Applied
// once per connection generation right after the device exists; "local" mode
// only removes what an earlier generation created.
//
// The work is planned first (interfaces resolved, subnets checked, the VPN
// network computed) and then carried out by a back end:
//   - Windows: one PowerShell script (Script() holds its text; it contains
//     only interface indexes and the computed network text, never text from
//     the configuration);
//   - Linux: the same effect done natively: IPv4 forwarding switched on per
//     interface (or on every connected one), and an nft table named after
//     the NAT object that masquerades the VPN network ("nat"), or that table
//     deleted ("route", "local").
//
// Stateless; every call applies the whole configuration again. Failures are
// logged and never stop the generation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "client/config/client_config.h"
#include "platform/machine_info.h"
#include "platform/process_runner.h"
#include "runtime/cancellation.h"

namespace morvane::client {

// What ApplyWindowsAsync resolved, handed to the back end.
struct GatewayPlan {
  std::string gateway_mode;
  std::uint32_t vpn_index = 0;
  std::string vpn_name;
  // Forwarding on every connected IPv4 interface (some network has a blank
  // interface and relies on the system route table).
  bool all_connected = false;
  // Each index once, in first-seen order, with the interface name.
  std::vector<std::uint32_t> lan_indexes;
  std::vector<std::string> lan_names;
  // "10.8.0.0/24".
  std::string vpn_network;
  std::size_t network_count = 0;
};

struct ClientGatewayEnvironment {
  // Not owned; must outlive the calls.
  const platform::MachineInfo* machine = &platform::MachineInfo::System();
  platform::ProcessRunner* process_runner = &platform::ProcessRunner::System();
  // Where log lines go (the client log by default).
  std::function<void(std::string_view)> log;
  // Windows: powershell.exe by full path. Linux: nft by full path, and the
  // folder of the per-interface sysctls (a test points it elsewhere).
  std::filesystem::path powershell_path;
  std::filesystem::path nft_path;
  std::filesystem::path ipv4_conf_directory = "/proc/sys/net/ipv4/conf";
  // Which back end carries the plan out: true runs the script through
  // PowerShell, false applies it natively (the default on Linux).
  bool use_powershell = false;

  ClientGatewayEnvironment();
};

class ClientGatewayManager {
 public:
  static constexpr std::string_view kNatName = "Morvane-Subnet-Gateway";

  // Applies the configuration; any failure, cancellation included, is logged
  // as "Unable to apply subnet gateway: <message>" and the call completes.
  static asio::awaitable<void> TryApplyAsync(ClientConfig config, asio::ip::address virtual_address, int prefix_length,
                                             std::string device_interface_name, runtime::CancellationToken token,
                                             ClientGatewayEnvironment environment);
  // On the real system. (Not a default argument: g++ 12 destroys a
  // coroutine's defaulted class argument twice.)
  static asio::awaitable<void> TryApplyAsync(ClientConfig config, asio::ip::address virtual_address, int prefix_length,
                                             std::string device_interface_name, runtime::CancellationToken token);

  // The steps of the set-up; raises the errors TryApplyAsync logs.
  static asio::awaitable<void> ApplyWindowsAsync(ClientConfig config, asio::ip::address virtual_address,
                                                 int prefix_length, std::string device_interface_name,
                                                 runtime::CancellationToken token,
                                                 ClientGatewayEnvironment environment);

  // Resolves what to do ("local" mode needs nothing resolved).
  static GatewayPlan Plan(const ClientConfig& config, asio::ip::address virtual_address, int prefix_length,
                          std::string_view device_interface_name, const platform::MachineInfo& machine);
  // The PowerShell script of a plan.
  static std::string Script(const GatewayPlan& plan);
  static std::string LocalModeScript();

  static std::optional<platform::NetworkInterface> FindInterface(const platform::MachineInfo& machine,
                                                                 std::string_view name);
  static std::optional<platform::NetworkInterface> ResolveLanInterface(const platform::MachineInfo& machine,
                                                                       std::string_view interface_text,
                                                                       std::string_view vpn_interface_id);
  // The address with the host bits cleared, "/", the prefix: "10.8.0.0/24".
  static std::string ToNetworkCidr(asio::ip::address_v4 address, int prefix_length);

  // Runs the script; InvalidOperationError "Unable to start PowerShell.",
  // or the trimmed standard error / "PowerShell exited with code N." on a
  // non-zero exit. Cancellation kills the process tree.
  static asio::awaitable<void> RunPowerShellAsync(const ClientGatewayEnvironment& environment, std::string script,
                                                  runtime::CancellationToken token);
  // The Linux form of a plan (or of "local" mode when `plan` is null).
  static asio::awaitable<void> ApplyNativeAsync(const ClientGatewayEnvironment& environment, const GatewayPlan* plan,
                                                runtime::CancellationToken token);
  // The nft script of the Linux form: the table is made (if missing) and
  // deleted in the same transaction, so the script works whether or not an
  // earlier generation left it; "nat" then creates it afresh.
  static std::string NftScript(const GatewayPlan* plan);
};

}  // namespace morvane::client
