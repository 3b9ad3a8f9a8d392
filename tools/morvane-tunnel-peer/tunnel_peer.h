// One session and one tunnel between a TUN device and one peer, over a TCP
// link and a QUIC datagram link (see tunnel_peer_arguments.h).
//
//   auto peer = TunnelPeer::Create(arguments);   // device, address, route
//   runtime::RunSync(peer->RunAsync(stop));      // until `stop` fires
//
// Reports are JSON lines on standard output: "ready" once the device is set
// up and the sockets are open, "link-added" / "link-removed" as links come
// and go, and "counters" whenever PrintCounters is called.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "tools/morvane-tunnel-peer/tunnel_peer_arguments.h"

namespace morvane::tools {

class TunnelPeer {
 public:
  // Opens and configures the device, creates the session and the tunnel and
  // opens the sockets; raises what fails (nothing is left configured: the
  // device goes away with its descriptor, and with it its address and
  // route).
  static std::shared_ptr<TunnelPeer> Create(const TunnelPeerArguments& arguments);
  virtual ~TunnelPeer() = default;

  // Runs the tunnel and keeps the links up until `stop` fires, then
  // disposes everything.
  virtual asio::awaitable<void> RunAsync(runtime::CancellationToken stop) = 0;

  // Prints the drop counters (any thread).
  virtual void PrintCounters() = 0;
};

}  // namespace morvane::tools
