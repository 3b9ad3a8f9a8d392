// The five values one side tells the other in its transport hello, in
// wire order.
#pragma once

#include <cstdint>

namespace morvane::quic {

struct QuicTransportParameters {
  std::uint64_t ConnectionWindow = 0;
  std::uint64_t StreamWindow = 0;
  std::uint64_t MaxBidirectionalStreams = 0;
  std::uint64_t MaxUnidirectionalStreams = 0;
  std::uint64_t MaxDatagramPayloadSize = 0;

  friend bool operator==(const QuicTransportParameters&, const QuicTransportParameters&) = default;
};

}  // namespace morvane::quic
