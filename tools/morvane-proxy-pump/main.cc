// morvane-proxy-pump: the "proxy" mode device between a TUN interface and
// this process's network namespace, for measurements and rigs. What the TUN
// interface receives is what a peer sent through the tunnel; the device
// terminates it and opens LAN sockets in the namespace the tool was started
// in. The interface may be moved to another namespace once it exists (the
// peer's side); its descriptor keeps working.
//
//   morvane-proxy-pump --tun NAME --subnet CIDR [--subnet CIDR]...
//
// Prints {"event":"ready","tun":NAME} once the interface exists, runs until
// SIGINT or SIGTERM, then prints the packets carried each way.
#include <signal.h>

#include <asio/signal_set.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/devices/proxy_gateway_device.h"
#include "common/errors.h"
#include "platform/linux_tun_device.h"
#include "policy/network_policy.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "testing/devices/tun_device_pump.h"

namespace {

using morvane::client::ProxyGatewayDevice;
using morvane::platform::LinuxTunDevice;
using morvane::test::TunDevicePump;

constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;
constexpr const char* kUsage = "usage: morvane-proxy-pump --tun NAME --subnet CIDR [--subnet CIDR]...\n";

struct Arguments {
  std::string tun;
  std::vector<std::string> subnets;
};

bool Parse(const std::vector<std::string>& arguments, Arguments& out, std::string& error) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option != "--tun" && option != "--subnet") {
      error = "unknown option " + option;
      return false;
    }
    if (i + 1 >= arguments.size()) {
      error = option + " needs a value";
      return false;
    }
    const std::string& value = arguments[++i];
    if (option == "--tun")
      out.tun = value;
    else
      out.subnets.push_back(value);
  }
  if (out.tun.empty() || out.subnets.empty()) {
    error = "--tun and at least one --subnet are needed";
    return false;
  }
  return true;
}

// Every listed subnet open to every peer, in "nat" mode ("local" exposes
// nothing).
morvane::policy::NetworkPolicy PolicyFor(const Arguments& arguments) {
  morvane::policy::NetworkPolicy policy;
  policy.NetworkMode = "proxy";
  policy.GatewayMode = "nat";
  for (const std::string& subnet : arguments.subnets) {
    morvane::policy::GatewayNetwork network;
    network.Subnet = subnet;
    network.Interface = "";
    network.AllowedClients = std::vector<std::optional<std::string>>{std::string("*")};
    policy.GatewayNetworks->push_back(std::move(network));
  }
  policy.Validate();
  return policy;
}

int Run(const Arguments& arguments) {
  morvane::policy::NetworkPolicy policy = PolicyFor(arguments);
  std::shared_ptr<LinuxTunDevice> tun = LinuxTunDevice::Open({arguments.tun, false});
  std::shared_ptr<ProxyGatewayDevice> device = ProxyGatewayDevice::Create(std::move(policy));
  auto& pool = morvane::runtime::ThreadPool::Instance();
  auto stop = std::make_shared<morvane::runtime::OneShot<void>>();
  asio::signal_set signals(pool.Executor(), SIGINT, SIGTERM);
  signals.async_wait([stop](const std::error_code& error, int) {
    if (!error) stop->TrySetResult();
  });

  std::uint64_t to_device = 0;
  std::uint64_t to_tun = 0;
  {
    TunDevicePump pump(tun, device);
    std::printf("{\"event\":\"ready\",\"tun\":\"%s\"}\n", tun->Name().c_str());
    std::fflush(stdout);
    morvane::runtime::RunSync(stop->WaitAsync());
    pump.Stop();
    to_device = pump.ToDevice().packets.load();
    to_tun = pump.ToTun().packets.load();
  }
  morvane::runtime::RunSync(device->DisposeAsync());
  morvane::runtime::RunSync(tun->DisposeAsync());
  std::error_code ignored;
  signals.cancel(ignored);
  std::printf("{\"event\":\"stopped\",\"to_device\":%llu,\"to_tun\":%llu}\n",
              static_cast<unsigned long long>(to_device), static_cast<unsigned long long>(to_tun));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Arguments parsed;
  std::string error;
  if (!Parse(arguments, parsed, error)) {
    std::fprintf(stderr, "morvane-proxy-pump: %s\n%s", error.c_str(), kUsage);
    return kUsageExitCode;
  }
  try {
    return Run(parsed);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "morvane-proxy-pump: %s\n", failure.what());
    return kFailureExitCode;
  }
}
