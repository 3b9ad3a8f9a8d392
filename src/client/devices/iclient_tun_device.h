// The one contract between the VPN worker and whatever virtual device the
// network mode selects (the Windows adapter, the proxy gateway, the Linux
// veth device). It extends the tunnel's packet device, so the same object is
// handed to the tunnel for packet I/O and kept by the worker for interface
// upkeep.
//
// The worker calls Name and the three upkeep operations one at a time, from
// its tick, concurrently with the tunnel's reads and writes; the
// synchronisations get the full desired set every time and must cost
// nothing when it is unchanged. Disposal comes twice (the tunnel, then the
// worker) and acts once.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "p2p/tunneling/ip2p_tun_device.h"
#include "runtime/cancellation.h"

namespace morvane::client {

class IClientTunDevice : public p2p::IP2PTunDevice {
 public:
  // The operating-system name of the interface the device stands for.
  virtual std::string Name() const = 0;
  // A new virtual address and prefix in place.
  virtual asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                                 runtime::CancellationToken token) = 0;
  // Makes the per-peer neighbour entries equal to this set (the peers'
  // virtual addresses).
  virtual asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                              runtime::CancellationToken token) = 0;
  // Makes the routes through the device equal to this set of IPv4 CIDR texts.
  virtual asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                             runtime::CancellationToken token) = 0;
};

}  // namespace morvane::client
