// Parses, classifies and resolves arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "p2p/tunneling/p2p_network_packet_parser.h"

using morvane::ByteSpan;
using morvane::p2p::P2PIpv4PacketRouter;
using morvane::p2p::P2PNetworkPacketInfo;
using morvane::p2p::P2PNetworkPacketParser;

namespace {

const P2PIpv4PacketRouter& Router() {
  static P2PIpv4PacketRouter* router = [] {
    auto* r = new P2PIpv4PacketRouter();
    r->SetRoute(asio::ip::make_address("10.8.0.2"), 2);
    r->SetSubnetRoute(asio::ip::make_address("10.0.0.0"), 8, 3);
    r->SetSubnetRoute(asio::ip::make_address("192.168.1.0"), 24, 4);
    r->SetSubnetRoute(asio::ip::make_address("128.0.0.0"), 1, 5);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan packet(data, size);
  P2PNetworkPacketInfo info;
  if (P2PNetworkPacketParser::TryParse(packet, info)) {
    if (info.Version != 4 && info.Version != 6) std::abort();
    if (info.TotalLength < 20 || static_cast<std::size_t>(info.TotalLength) > size) std::abort();
    // For IPv6 the address and fragment fields must keep their zero values.
    if (info.Version == 6 && (info.Source != 0 || info.Destination != 0 || info.IsFragment)) std::abort();
    const auto traffic_class = P2PNetworkPacketParser::Classify(info);
    if (static_cast<int>(traffic_class) > 2) std::abort();
  } else if (!(info == P2PNetworkPacketInfo{})) {
    // A failed parse must leave the result at its defaults, with no half-filled fields.
    std::abort();
  }
  std::uint64_t peer = 0;
  const bool resolved = Router().TryResolve(packet, peer);
  // No route uses peer 0, so a nonzero peer must coincide with success, and a failed lookup must
  // leave the 0 in place.
  if (resolved != (peer != 0)) std::abort();
  if (resolved && (size < 20 || (data[0] >> 4) != 4)) std::abort();
  return 0;
}
