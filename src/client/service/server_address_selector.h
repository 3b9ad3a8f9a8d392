// Picks the coordinator end point among the addresses a host name resolved
// to: IPv6 before IPv4 (each in the resolver's order, duplicates dropped),
// only those the machine has a usable route to, and the one at the caller's
// attempt index, so that each reconnect tries the next address.
//
// Stateless; every member may be called from any thread. HasRoute opens and
// connects a UDP socket (nothing is sent).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace morvane::client {

enum class AddressFamily { kIpv4, kIpv6 };

// The family of an address by its form; an IPv4-mapped IPv6 address counts
// as IPv6.
inline AddressFamily FamilyOf(const asio::ip::address& address) noexcept {
  return address.is_v4() ? AddressFamily::kIpv4 : AddressFamily::kIpv6;
}

class ServerAddressSelector {
 public:
  using RouteTest = std::function<bool(const asio::ip::udp::endpoint&)>;

  // Socket error codes, numbered as on Windows.
  static constexpr int kAddressFamilyNotSupported = 10047;
  static constexpr int kNetworkUnreachable = 10051;
  static constexpr int kHostNotFound = 11001;

  // The candidate at `index` (taken as unsigned, modulo the count) of the
  // routable addresses of `family` (any when none) paired with `port`.
  // SocketError 11001 when no address of the family is left, 10051 when
  // none of them has a route. `route_test` none means HasRoute.
  static asio::ip::udp::endpoint Select(std::span<const asio::ip::address> addresses, std::uint16_t port,
                                        std::optional<AddressFamily> family, std::int32_t index,
                                        const RouteTest& route_test = nullptr);
  // Whether the system routes to `end_point` from a usable local address:
  // not unspecified, and not loopback unless `end_point` is loopback.
  static bool HasRoute(const asio::ip::udp::endpoint& end_point) noexcept;
};

}  // namespace morvane::client
