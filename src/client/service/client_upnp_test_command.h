// "upnp-test": asks the LAN's UPnP gateway once for port mappings of the
// client's port, prints what it granted and deletes the mappings again.
//
//   UpnpTestSteps steps = UpnpTestSteps::Default();
//   co_await ClientUpnpTestCommand::TestUpnpAsync(config_path, std::cout, steps, token);
//
// The steps before the mapping (finding the coordinator, the local address
// that routes to it and a free port) are the worker's own; they are passed
// in so the command uses exactly what a connection generation uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "client/service/client_upnp_lease.h"
#include "client/service/client_upnp_mapper.h"
#include "runtime/cancellation.h"

namespace morvane::client {

struct UpnpTestSteps {
  // The coordinator's first usable end point for the configured `server`
  // text (default port VpnClientWorker::kDefaultServerPort).
  std::function<asio::awaitable<asio::ip::udp::endpoint>(std::string server, runtime::CancellationToken)> resolve;
  // The local address that routes to the coordinator.
  std::function<asio::ip::address(const asio::ip::udp::endpoint&)> local_address;
  // A port free for both UDP and TCP on the local address.
  std::function<int(const asio::ip::address&)> find_port;
  // ClientUpnpMapper::TryCreateAsync.
  std::function<asio::awaitable<std::shared_ptr<ClientUpnpMapper::ClientUpnpLease>>(
      asio::ip::address, int, std::int32_t, runtime::CancellationToken)>
      create_lease;

  // The worker's steps (VpnClientWorker::ResolveAsync with index 0 and any
  // family, ResolveLocalAddress, FindAvailableDualProtocolPort) and the
  // real mapper.
  static UpnpTestSteps Default();
};

class ClientUpnpTestCommand {
 public:
  static constexpr char kNoLease[] = "没有创建成功的 UPnP UDP/TCP 映射。";

  static asio::awaitable<void> TestUpnpAsync(std::filesystem::path config_path, std::ostream& out, UpnpTestSteps steps,
                                             runtime::CancellationToken token);
};

}  // namespace morvane::client
