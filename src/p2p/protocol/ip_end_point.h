// The IP end point of the peer-to-peer layer: an address and a port, used
// for UDP and TCP paths alike. It is Asio's UDP end point type, so QUIC
// connections hand theirs over unchanged; TCP code converts with ToTcp and
// FromTcp. An IPv6 scope is never carried on any of our wire formats.
#pragma once

#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace morvane::p2p {

using IpEndPoint = asio::ip::udp::endpoint;

inline asio::ip::tcp::endpoint ToTcp(const IpEndPoint& end_point) { return {end_point.address(), end_point.port()}; }
inline IpEndPoint FromTcp(const asio::ip::tcp::endpoint& end_point) { return {end_point.address(), end_point.port()}; }

// "10.0.0.1:5000", "[2001:db8::1]:5000"; the empty text for none.
std::string FormatEndPoint(const IpEndPoint& end_point);
std::string FormatEndPoint(const std::optional<IpEndPoint>& end_point);

}  // namespace morvane::p2p
