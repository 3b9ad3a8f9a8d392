/*
 * Performs a one-shot UPnP check: load the configuration, resolve the server, find the local
 * address that routes there, choose a port, request the mappings, print them and dispose the
 * lease. Each step feeds the next, so their order is fixed. The network steps go through the
 * functions in UpnpTestSteps, which lets a caller replace them. Once a lease exists, its disposal
 * follows both normal and failed printing.
 */
#include "client/service/client_upnp_test_command.h"

#include <exception>
#include <optional>
#include <sstream>

#include "client/config/client_config_store.h"
#include "client/service/vpn_client_worker.h"
#include "common/errors.h"

namespace morvane::client {

UpnpTestSteps UpnpTestSteps::Default() {
  UpnpTestSteps steps;
  // The worker's own steps, so that the test maps the port a connection
  // generation would take.
  steps.resolve = [](std::string server, runtime::CancellationToken token) {
    // (The resolver and route test spelled out: g++ 12 destroys a
    // coroutine's defaulted class argument twice.)
    return VpnClientWorker::ResolveAsync(std::move(server), VpnClientWorker::kDefaultServerPort, std::move(token),
                                         std::nullopt, 0, VpnClientWorker::DnsResolver(),
                                         ServerAddressSelector::RouteTest());
  };
  steps.local_address = [](const asio::ip::udp::endpoint& coordinator) {
    return VpnClientWorker::ResolveLocalAddress(coordinator);
  };
  steps.find_port = [](const asio::ip::address& local) -> int {
    return VpnClientWorker::FindAvailableDualProtocolPort(local);
  };
  steps.create_lease = [](asio::ip::address local, int port, std::int32_t lease_seconds,
                          runtime::CancellationToken token) {
    return ClientUpnpMapper::TryCreateAsync(local, port, lease_seconds, std::move(token));
  };
  return steps;
}

asio::awaitable<void> ClientUpnpTestCommand::TestUpnpAsync(std::filesystem::path config_path, std::ostream& out,
                                                           UpnpTestSteps steps, runtime::CancellationToken token) {
  const ClientConfig config = ClientConfigStore::Load(config_path);
  const asio::ip::udp::endpoint coordinator = co_await steps.resolve(config.Server.value_or(""), token);
  const asio::ip::address local = steps.local_address(coordinator);
  // A configured port of 0 means that none is fixed, so find_port picks one; a value such as 5000
  // is used as it stands and find_port is not called.
  const int port = config.LocalPort != 0 ? config.LocalPort : steps.find_port(local);
  out << "正在从 " << local.to_string() << ":" << port << " 搜索 UPnP IGD 路由器……" << std::endl;
  std::shared_ptr<ClientUpnpMapper::ClientUpnpLease> lease =
      co_await steps.create_lease(local, port, config.UpnpLeaseSeconds, token);
  // With a null lease there is nothing to dispose, so this throw may bypass the cleanup below.
  if (!lease) throw InvalidOperationError(kNoLease);
  // C++ forbids co_await inside a catch handler, so an error is parked here, the lease is disposed
  // after the try block, and the error is rethrown last.
  std::exception_ptr failure;
  try {
    // The two protocols are tested separately: an empty end point gives a fixed text instead of
    // being dereferenced.
    auto text = [](const auto& end_point) {
      if (!end_point) return std::string("不支持");
      std::ostringstream stream;
      stream << *end_point;
      return stream.str();
    };
    out << "UPnP UDP：" << text(lease->UdpEndPoint()) << std::endl;
    out << "UPnP TCP：" << text(lease->TcpEndPoint()) << std::endl;
    out << "测试完成，测试映射正在删除。" << std::endl;
  } catch (...) {
    failure = std::current_exception();
  }
  // The test mappings go away whatever happened after they were made.
  co_await lease->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane::client
