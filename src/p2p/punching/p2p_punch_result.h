// What a successful punch found: the peer that answered, the source end
// point of its packet (the punched path), and the time from the start of
// the attempt to that packet's arrival.
#pragma once

#include <cstdint>
#include <string>

#include "common/time_span.h"
#include "p2p/protocol/ip_end_point.h"

namespace morvane::p2p {

struct P2PPunchResult {
  std::uint64_t PeerId = 0;
  IpEndPoint RemoteEndPoint;
  TimeSpan RoundTripTime{};

  friend bool operator==(const P2PPunchResult&, const P2PPunchResult&) = default;
};

}  // namespace morvane::p2p
