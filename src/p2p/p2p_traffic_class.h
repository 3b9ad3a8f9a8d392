// Per-packet priority carried in every frame; links and the session use it.
#pragma once

#include <cstdint>

namespace morvane::p2p {

enum class P2PTrafficClass : std::uint8_t {
  Interactive = 0,
  Normal = 1,
  Bulk = 2,
};

}  // namespace morvane::p2p
