// One remote-subnet translation as the worker hands it to the translator.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "asio/ip/address.hpp"

namespace morvane::client {

struct ClientSubnetTranslationRule {
  // The subnet's network address as this client addresses it (host bits clear).
  asio::ip::address ExposedNetwork;
  // The subnet's network address on the gateway peer's side; equal to
  // ExposedNetwork when the route translates nothing.
  asio::ip::address DestinationNetwork;
  // 1 to 32, shared by both networks.
  std::int32_t PrefixLength = 0;
  // The gateway peer's numeric identifier.
  std::uint64_t PeerId = 0;

  friend bool operator==(const ClientSubnetTranslationRule&, const ClientSubnetTranslationRule&) = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const ClientSubnetTranslationRule& rule);

}  // namespace morvane::client
