/*
 * Builds the address:port text; the optional overload forwards to the plain one.
 */
#include "p2p/protocol/ip_end_point.h"

namespace morvane::p2p {

std::string FormatEndPoint(const IpEndPoint& end_point) {
  const asio::ip::address address = end_point.address();
  // Brackets keep the colons of an IPv6 address apart from the port's.
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(end_point.port());
}

std::string FormatEndPoint(const std::optional<IpEndPoint>& end_point) {
  return end_point ? FormatEndPoint(*end_point) : std::string();
}

}  // namespace morvane::p2p
