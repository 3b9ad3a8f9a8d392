// Lowers the MSS announced in TCP SYN and SYN-ACK segments so that TCP
// through the tunnel fits its MTU without fragmentation.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

class P2PTcpMss {
 public:
  P2PTcpMss() = delete;

  // Returns `packet` itself (the same memory) unless it is an IPv4 or IPv6
  // TCP SYN whose MSS option exceeds mtu - (IP headers) - 20; then a copy
  // with every such MSS lowered to that limit and the TCP checksum updated
  // incrementally, held in `copy` (reused by the caller; the packet must not
  // lie inside it). Malformed packets, fragments, RST and segments signed
  // with MD5 or TCP-AO are returned unchanged. Never throws on bad input.
  static ByteSpan Clamp(ByteSpan packet, std::int32_t mtu, Bytes& copy);
};

}  // namespace morvane::p2p
