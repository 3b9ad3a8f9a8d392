// The kind of path a link or a traversal event concerns. The member names
// travel as text (traversal reports, the status file, the status line), so
// they are fixed.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane::p2p {

enum class P2PTransportKind : std::uint8_t {
  Unknown = 0,            // no direct path
  Quic = 1,               // direct QUIC over a punched UDP path (stream and datagram links)
  TcpDirect = 2,          // direct TCP connection
  QuicRelay = 3,          // reliable relay over the coordinator's control stream
  QuicDatagramRelay = 4,  // relay through QUIC datagrams to the coordinator
};

// The member name; a value outside the enumeration as its decimal number.
std::string_view P2PTransportKindName(P2PTransportKind value) noexcept;

}  // namespace morvane::p2p
