/*
 * Narrows the resolved addresses in stages and picks one by attempt number. Family and duplicates
 * are settled first, then the route test runs, then IPv6 moves to the front and the index selects.
 * Each of the first two stages has its own error when nothing is left, so a caller can tell a
 * missing address from a missing route.
 */
#include "client/service/server_address_selector.h"

#include <algorithm>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "common/errors.h"

namespace morvane::client {

asio::ip::udp::endpoint ServerAddressSelector::Select(std::span<const asio::ip::address> addresses, std::uint16_t port,
                                                      std::optional<AddressFamily> family, std::int32_t index,
                                                      const RouteTest& route_test) {
  std::vector<asio::ip::udp::endpoint> candidates;
  for (const auto& address : addresses) {
    if (family && FamilyOf(address) != *family) continue;
    asio::ip::udp::endpoint end_point(address, port);
    if (std::find(candidates.begin(), candidates.end(), end_point) == candidates.end()) {
      candidates.push_back(end_point);
    }
  }
  if (candidates.empty()) {
    throw SocketError(kHostNotFound, "No such host is known. (" + std::to_string(kHostNotFound) + ")");
  }
  // Runs after duplicates are gone, so an end point is probed once per call.
  std::erase_if(candidates, [&](const asio::ip::udp::endpoint& candidate) {
    return route_test ? !route_test(candidate) : !HasRoute(candidate);
  });
  if (candidates.empty()) {
    throw SocketError(kNetworkUnreachable, "A socket operation was attempted to an unreachable network. (" +
                                               std::to_string(kNetworkUnreachable) + ")");
  }
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const asio::ip::udp::endpoint& candidate) { return candidate.address().is_v6(); });
  // Index 4 with three candidates gives position 1. The cast keeps a counter that has wrapped
  // below zero usable, and the count is at least 1 after the checks above.
  const auto position = static_cast<std::uint32_t>(index) % candidates.size();
  return candidates[position];
}

bool ServerAddressSelector::HasRoute(const asio::ip::udp::endpoint& end_point) noexcept {
  try {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code error;
    socket.open(end_point.protocol(), error);
    if (error) return false;
    // Connecting a UDP socket makes the system choose a route and a local address, which is read
    // back below.
    socket.connect(end_point, error);
    if (error) return false;
    const auto local = socket.local_endpoint(error);
    if (error) return false;
    const auto& address = local.address();
    if (address.is_unspecified()) return false;
    if (end_point.address().is_loopback()) return true;
    return !address.is_loopback();
  } catch (...) {
    return false;
  }
}

}  // namespace morvane::client
