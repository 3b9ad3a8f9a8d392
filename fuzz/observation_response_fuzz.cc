// Reads arbitrary bytes as a TCP observation response (and, for the
// coordinator's side, as a request). What reads must write back to a
// response that reads as the same end point, equal to the input in every
// byte the reader looks at.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "p2p/protocol/p2p_tcp_protocol.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::p2p;
  const morvane::ByteSpan input(data, size);
  morvane::ByteSpan token;
  if (P2PTcpProtocol::TryReadObservationRequest(input, token)) Check(token.data() == data + 8 && token.size() == 32);

  IpEndPoint end_point;
  if (!P2PTcpProtocol::TryReadObservationResponse(input, end_point)) {
    Check(end_point == IpEndPoint());
    return 0;
  }
  std::uint8_t again[P2PTcpProtocol::kObservationResponseSize];
  P2PTcpProtocol::WriteObservationResponse(again, end_point);
  // The writer answers an IPv4-mapped IPv6 address as the IPv4 address.
  const bool mapped = end_point.address().is_v6() && end_point.address().to_v6().is_v4_mapped();
  const IpEndPoint expected =
      mapped ? IpEndPoint(asio::ip::make_address_v4(asio::ip::v4_mapped, end_point.address().to_v6()), end_point.port())
             : end_point;
  IpEndPoint second;
  Check(P2PTcpProtocol::TryReadObservationResponse(again, second) && second == expected);
  // An IPv4 answer ignores bytes 16..27; the rest must match.
  const std::size_t compared = end_point.address().is_v4() ? 16 : P2PTcpProtocol::kObservationResponseSize;
  if (!mapped) Check(std::memcmp(again, data, compared) == 0);
  return 0;
}
