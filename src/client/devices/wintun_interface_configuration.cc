// The interface configuration of WintunDevice: address, MTU, firewall rule,
// neighbour entries and routes, all through netsh.
#include <algorithm>

#include "client/devices/wintun_device.h"
#include "common/errors.h"
#include "common/text.h"
#include "runtime/cleanup.h"

namespace morvane::client {
namespace {

// Twenty waits of 250 ms give a newly set address about five seconds to show up before
// ConfigureInterfaceAsync gives up.
constexpr int kReadBackAttempts = 20;
constexpr auto kReadBackInterval = std::chrono::milliseconds(250);

// Accepts 0 to 32 inclusive, the range in which the mask arithmetic below is defined.
// ReconfigureAsync is stricter and also refuses 0.
void CheckPrefixLength(int prefix_length) {
  if (prefix_length < 0 || prefix_length > 32) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "prefixLength");
  }
}

std::string JoinAddresses(const std::vector<asio::ip::address_v4>& addresses) {
  std::string text;
  for (const auto& a : addresses) {
    if (!text.empty()) text += ",";
    text += a.to_string();
  }
  return text;
}

// Runs netsh and swallows every failure, cancellation included.
asio::awaitable<void> RunNetshIgnoringFailureAsync(const WintunDeviceEnvironment& environment,
                                                   std::vector<std::string> arguments,
                                                   runtime::CancellationToken token) {
  // The lambda captures this coroutine's parameters by reference. That holds because they live in
  // its frame, which stays until the co_await ends. The environment itself is a reference, so the
  // caller has to keep it alive for the whole run.
  co_await runtime::DisposeQuietlyAsync(
      [&] { return WintunDevice::RunNetshAsync(environment, std::move(arguments), token); });
}

std::vector<std::string> DeleteNeighborArguments(const std::string& interface_name, const std::string& peer) {
  return {"interface", "ipv4", "delete", "neighbors", interface_name, peer};
}

std::vector<std::string> DeleteRouteArguments(const std::string& interface_name, const std::string& cidr) {
  return {"interface",       "ipv4",        "delete", "route", "prefix=" + cidr, "interface=" + interface_name,
          "nexthop=0.0.0.0", "store=active"};
}

}  // namespace

std::string WintunDevice::PrefixToMask(int prefix_length) {
  CheckPrefixLength(prefix_length);
  std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return asio::ip::address_v4(mask).to_string();
}

std::string WintunDevice::GetNetworkCidr(asio::ip::address_v4 address, int prefix_length) {
  CheckPrefixLength(prefix_length);
  asio::ip::address_v4::bytes_type bytes = address.to_bytes();
  int remaining = prefix_length;
  for (auto& b : bytes) {
    int keep = std::min(remaining, 8);
    // The shifted 0xFF is an int and may have bits above the low eight. The AND with a single byte
    // drops them, so the cast loses nothing.
    b = static_cast<std::uint8_t>(keep == 0 ? 0 : b & (0xFF << (8 - keep)));
    remaining -= keep;
  }
  return asio::ip::address_v4(bytes).to_string() + "/" + std::to_string(prefix_length);
}

// Runs one netsh command and turns its outcome into this class's errors: a timeout stays a
// TimeoutError with its own text, while a program that is missing or may not be run becomes an
// InvalidOperationError. Exception types not caught here pass through unchanged.
asio::awaitable<void> WintunDevice::RunNetshAsync(const WintunDeviceEnvironment& environment,
                                                  std::vector<std::string> arguments,
                                                  runtime::CancellationToken token) {
  platform::ProcessStartInfo start;
  start.program = environment.netsh_path;
  start.arguments = std::move(arguments);
  // The runner kills the whole process group when the limit passes or the
  // caller cancels, and waits for it before it raises.
  start.time_limit = environment.netsh_time_limit;
  platform::ProcessResult result;
  try {
    result = co_await environment.process_runner->RunAsync(std::move(start), token);
  } catch (const OperationCanceledError&) {
    // Cancellation has to reach the caller as it is, so that it can be told apart from a failed
    // configuration.
    throw;
  } catch (const TimeoutError&) {
    throw TimeoutError("netsh 配置 Wintun 接口超过 15 秒，已终止该配置进程。");
  } catch (const FileNotFoundError&) {
    throw InvalidOperationError("无法启动 netsh.exe。");
  } catch (const AccessDeniedError&) {
    throw InvalidOperationError("无法启动 netsh.exe。");
  }
  // A nonzero exit code is a failure. The message carries both output streams, error text first,
  // and is trimmed because tool output tends to end in line breaks.
  if (result.exit_code != 0) {
    std::string message = "配置 Wintun 接口失败（netsh=" + std::to_string(result.exit_code) + "）：" +
                          result.standard_error + result.standard_output;
    throw InvalidOperationError(std::string(Trim(message)));
  }
}

// Takes a fresh listing on every call, which is what lets ConfigureInterfaceAsync poll with it. An
// interface that is not listed gives an empty result, not an error.
std::vector<asio::ip::address_v4> WintunDevice::GetInterfaceIpv4Addresses(const WintunDeviceEnvironment& environment,
                                                                          std::string_view interface_name) {
  std::vector<asio::ip::address_v4> addresses;
  for (const platform::AdapterInterface& nic : environment.interfaces->List()) {
    if (!EqualsIgnoreCase(nic.name, interface_name)) continue;
    addresses.insert(addresses.end(), nic.ipv4_addresses.begin(), nic.ipv4_addresses.end());
  }
  return addresses;
}

// Leaves the interface with exactly one IPv4 address: removes the others, sets the wanted one and
// the MTU, then reads the result back until it agrees. The firewall rule comes last. An exception
// part way leaves the steps already done in place.
asio::awaitable<void> WintunDevice::ConfigureInterfaceAsync(const WintunDeviceEnvironment& environment,
                                                            std::string interface_name, asio::ip::address_v4 address,
                                                            int prefix_length, int mtu,
                                                            runtime::CancellationToken token) {
  // Computed first because it also validates the prefix: a bad length throws before netsh has
  // changed anything.
  const std::string mask = PrefixToMask(prefix_length);
  // Failures to remove an old address are ignored here, but not lost: an address that stays makes
  // the read-back below find more than one, and the call fails there. The wanted address is
  // skipped, so reapplying the same configuration does not drop it first.
  for (const asio::ip::address_v4& other : GetInterfaceIpv4Addresses(environment, interface_name)) {
    if (other == address) continue;
    co_await RunNetshIgnoringFailureAsync(
        environment,
        platform::ArgumentList("interface", "ipv4", "delete", "address", "name=" + interface_name,
                               "address=" + other.to_string(), "gateway=all", "store=persistent"),
        token);
  }
  co_await RunNetshAsync(
      environment,
      platform::ArgumentList("interface", "ipv4", "set", "address", "name=" + interface_name, "source=static",
                             "address=" + address.to_string(), "mask=" + mask, "gateway=none", "store=persistent"),
      token);
  co_await RunNetshAsync(environment,
                         platform::ArgumentList("interface", "ipv4", "set", "subinterface", interface_name,
                                                "mtu=" + std::to_string(mtu), "store=persistent"),
                         token);
  for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
    std::vector<asio::ip::address_v4> found = GetInterfaceIpv4Addresses(environment, interface_name);
    if (found.size() == 1 && found[0] == address) {
      co_await ConfigureVpnFirewallAsync(environment, address, prefix_length, token);
      co_return;
    }
    // Unlike the quiet deletes above, this wait is not shielded, so a cancellation raised by it
    // ends the configuration.
    co_await environment.delay(kReadBackInterval, token);
  }
  // This last read only supplies the addresses for the error message.
  std::vector<asio::ip::address_v4> found = GetInterfaceIpv4Addresses(environment, interface_name);
  throw InvalidOperationError("Wintun 地址回读校验失败：期望 " + address.to_string() + "/" +
                              std::to_string(prefix_length) + "，实际 [" + JoinAddresses(found) + "]。");
}

asio::awaitable<void> WintunDevice::ConfigureVpnFirewallAsync(const WintunDeviceEnvironment& environment,
                                                              asio::ip::address_v4 address, int prefix_length,
                                                              runtime::CancellationToken token) {
  const std::string rule = "name=" + std::string(kFirewallRuleName);
  co_await RunNetshIgnoringFailureAsync(
      environment, platform::ArgumentList("advfirewall", "firewall", "delete", "rule", rule), token);
  co_await RunNetshAsync(
      environment,
      platform::ArgumentList("advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow", "enable=yes",
                             "profile=any", "localip=" + address.to_string(),
                             "remoteip=" + GetNetworkCidr(address, prefix_length)),
      token);
}

// Moves the running device to another address while keeping its interface name and MTU. The
// arguments are checked before netsh runs, and an IPv6 address is refused.
asio::awaitable<void> WintunDevice::ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                                     runtime::CancellationToken token) {
  ThrowIfDisposed();
  if (!address) throw ArgumentError("Value cannot be null.", "address");
  if (!address->is_v4()) throw ArgumentError(std::string(kIpv4OnlyMessage), "address");
  // Checked here as at creation, before any mask is computed from it.
  if (prefix_length < 1 || prefix_length > 32) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "prefixLength");
  }
  co_await ConfigureInterfaceAsync(environment_, interface_name_, address->to_v4(), prefix_length, mtu_, token);
  // Stored after the interface has been verified, so a failed or cancelled call leaves the
  // previous value in address_.
  address_.store(address->to_v4().to_uint());
}

// Brings the static neighbour entries in line with the given list, using peer_addresses_ as the
// record of what this device installed. With A and B recorded and B and C wanted, A is deleted, C
// is added and B is not touched.
asio::awaitable<void> WintunDevice::SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                                  runtime::CancellationToken token) {
  ThrowIfDisposed();
  // A set removes duplicates and supplies the sorted order that set_difference requires;
  // peer_addresses_ must be ordered the same way. IPv6 addresses are skipped without an error.
  std::set<std::string> desired;
  for (const asio::ip::address& a : addresses) {
    if (a.is_v4()) desired.insert(a.to_v4().to_string());
  }
  // The difference is copied out first because the loop erases from peer_addresses_ while it runs.
  std::vector<std::string> stale;
  std::set_difference(peer_addresses_.begin(), peer_addresses_.end(), desired.begin(), desired.end(),
                      std::back_inserter(stale));
  for (const std::string& peer : stale) {
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteNeighborArguments(interface_name_, peer), token);
    peer_addresses_.erase(peer);
  }
  std::vector<std::string> added;
  std::set_difference(desired.begin(), desired.end(), peer_addresses_.begin(), peer_addresses_.end(),
                      std::back_inserter(added));
  for (const std::string& peer : added) {
    // Clears an entry for this peer that the record does not know of, so that the add does not
    // collide with it. There is usually nothing to delete, hence the quiet call.
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteNeighborArguments(interface_name_, peer), token);
    co_await RunNetshAsync(environment_,
                           platform::ArgumentList("interface", "ipv4", "add", "neighbors", interface_name_, peer,
                                                  "00-00-00-00-00-00", "store=active"),
                           token);
    // Recorded one by one, after the add succeeded. If a later peer throws, the finished ones stay
    // recorded and the next call tries just the rest.
    peer_addresses_.insert(peer);
  }
}

asio::awaitable<void> WintunDevice::SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                                 runtime::CancellationToken token) {
  ThrowIfDisposed();
  std::set<std::string> desired(cidrs.begin(), cidrs.end());
  std::vector<std::string> stale;
  std::set_difference(routes_.begin(), routes_.end(), desired.begin(), desired.end(), std::back_inserter(stale));
  for (const std::string& cidr : stale) {
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteRouteArguments(interface_name_, cidr), token);
    routes_.erase(cidr);
  }
  std::vector<std::string> added;
  std::set_difference(desired.begin(), desired.end(), routes_.begin(), routes_.end(), std::back_inserter(added));
  for (const std::string& cidr : added) {
    // A route left by an earlier device (routes outlive it) would make the
    // add fail on every later generation: drop it first.
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteRouteArguments(interface_name_, cidr), token);
    co_await RunNetshAsync(
        environment_,
        platform::ArgumentList("interface", "ipv4", "add", "route", "prefix=" + cidr, "interface=" + interface_name_,
                               "nexthop=0.0.0.0", "metric=1", "store=active"),
        token);
    // Reached only when the add did not throw, so a route that failed is still missing from the
    // record and is tried again on the next call.
    routes_.insert(cidr);
  }
}

// The adapter persists, and the entries on it would outlive the device: a
// route left behind keeps drawing its subnet's traffic into an adapter that
// no session serves any more. Nothing cancels this (disposal takes no
// token); each netsh run has its time limit.
asio::awaitable<void> WintunDevice::RemoveInstalledEntriesAsync() {
  // (A named token: g++ 12 destroys a braced temporary of a coroutine twice.)
  const runtime::CancellationToken never;
  // Copies are walked here, and for the peers below, because erasing from a set while iterating
  // over it would invalidate the loop's iterator. The quiet runs let the cleanup go on to the next
  // entry when one delete fails.
  const std::vector<std::string> routes(routes_.begin(), routes_.end());
  for (const std::string& cidr : routes) {
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteRouteArguments(interface_name_, cidr), never);
    routes_.erase(cidr);
  }
  const std::vector<std::string> peers(peer_addresses_.begin(), peer_addresses_.end());
  for (const std::string& peer : peers) {
    co_await RunNetshIgnoringFailureAsync(environment_, DeleteNeighborArguments(interface_name_, peer), never);
    peer_addresses_.erase(peer);
  }
}

}  // namespace morvane::client
