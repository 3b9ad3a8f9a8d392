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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include <atomic>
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
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"

namespace {

using morvane::ByteSpan;
using morvane::Bytes;
using morvane::MutableByteSpan;
using morvane::client::ProxyGatewayDevice;
using morvane::platform::LinuxTunDevice;
using morvane::runtime::CancellationToken;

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

struct Counts {
  std::atomic<std::uint64_t> to_device{0};
  std::atomic<std::uint64_t> to_tun{0};
};

// TUN -> device: WriteAsync copies the packet and never waits.
asio::awaitable<void> TunToDevice(std::shared_ptr<LinuxTunDevice> tun, std::shared_ptr<ProxyGatewayDevice> device,
                                  std::shared_ptr<Counts> counts, CancellationToken token) {
  Bytes buffer(LinuxTunDevice::kMaxPacketSize);
  while (!token.IsCancellationRequested()) {
    const MutableByteSpan into(buffer);
    const int n = co_await tun->ReadAsync(into, token);
    const ByteSpan packet(buffer.data(), static_cast<std::size_t>(n));
    co_await device->WriteAsync(packet, token);
    counts->to_device.fetch_add(1, std::memory_order_relaxed);
  }
}

// Device -> TUN.
asio::awaitable<void> DeviceToTun(std::shared_ptr<LinuxTunDevice> tun, std::shared_ptr<ProxyGatewayDevice> device,
                                  std::shared_ptr<Counts> counts, CancellationToken token) {
  Bytes buffer(LinuxTunDevice::kMaxPacketSize);
  while (!token.IsCancellationRequested()) {
    const MutableByteSpan into(buffer);
    const int n = co_await device->ReadAsync(into, token);
    const ByteSpan packet(buffer.data(), static_cast<std::size_t>(n));
    co_await tun->WriteAsync(packet, token);
    counts->to_tun.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs one pump until it ends (its error, if any, is the pump's end: a
// disposed device or TUN after the stop), then signals `done`.
asio::awaitable<void> Guarded(asio::awaitable<void> pump, std::shared_ptr<morvane::runtime::OneShot<void>> done) {
  try {
    co_await std::move(pump);
  } catch (const std::exception&) {
  }
  done->TrySetResult();
}

int Run(const Arguments& arguments) {
  morvane::policy::NetworkPolicy policy = PolicyFor(arguments);
  std::shared_ptr<LinuxTunDevice> tun = LinuxTunDevice::Open({arguments.tun, false});
  std::shared_ptr<ProxyGatewayDevice> device = ProxyGatewayDevice::Create(std::move(policy));
  auto counts = std::make_shared<Counts>();
  morvane::runtime::CancellationSource stop;
  const CancellationToken token = stop.Token();

  auto& pool = morvane::runtime::ThreadPool::Instance();
  auto inbound_done = std::make_shared<morvane::runtime::OneShot<void>>();
  auto outbound_done = std::make_shared<morvane::runtime::OneShot<void>>();
  asio::co_spawn(pool.Executor(), Guarded(TunToDevice(tun, device, counts, token), inbound_done), asio::detached);
  asio::co_spawn(pool.Executor(), Guarded(DeviceToTun(tun, device, counts, token), outbound_done), asio::detached);

  asio::signal_set signals(pool.Executor(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const std::error_code& error, int) {
    if (!error) stop.Cancel();
  });
  std::printf("{\"event\":\"ready\",\"tun\":\"%s\"}\n", tun->Name().c_str());
  std::fflush(stdout);

  morvane::runtime::RunSync(inbound_done->WaitAsync());
  morvane::runtime::RunSync(outbound_done->WaitAsync());
  morvane::runtime::RunSync(device->DisposeAsync());
  morvane::runtime::RunSync(tun->DisposeAsync());
  std::error_code ignored;
  signals.cancel(ignored);
  std::printf("{\"event\":\"stopped\",\"to_device\":%llu,\"to_tun\":%llu}\n",
              static_cast<unsigned long long>(counts->to_device.load()),
              static_cast<unsigned long long>(counts->to_tun.load()));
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
