// A bulk TCP burst played by a test from behind a TUN interface at
// 10.8.0.5: the peer 10.8.0.2:40000 sends segments of a known pattern to a
// socket listening on 10.8.0.5:5201, and the socket's side reads them back.
// For the tests of writes joined with TCP segmentation offload.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "testing/packet_forge.h"

namespace morvane::test {

struct TcpBurst {
  static constexpr std::uint32_t kFirstSequence = 1001;

  // A listening socket on 10.8.0.5:5201; -1 when it cannot be made.
  static int Listen();
  // A segment of the peer's connection, to be given flags and sequence.
  static PacketForge Segment() { return PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Tcp(40000, 5201); }
  // `count` segments of `size` bytes each after the handshake (the last
  // with PSH), acknowledging `acknowledgement`.
  static TcpBurst Make(std::uint32_t acknowledgement, std::size_t count, std::size_t size);
  // Accepts the connection on `listener` and reads `size` bytes from it; less
  // when the connection or `limit` ends first.
  static Bytes AcceptAndReceive(int listener, std::size_t size, std::chrono::milliseconds limit);

  Bytes data;
  std::vector<Bytes> segments;
};

}  // namespace morvane::test
