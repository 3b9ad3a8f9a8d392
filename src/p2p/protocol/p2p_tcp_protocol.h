// The two plain-TCP exchanges outside the encrypted transport.
//
// TCP observation (magic "VKTO", version 1): right after registering, the
// client connects from its own TCP port to the coordinator's end point and
// sends a 40-byte request with the token of its registration; the
// coordinator answers with the public TCP end point it saw, in 28 bytes.
//
//   request   0 "VKTO"  4 version 1  5 kind 0  6 reserved 0 (2)  8 token (32)
//   response  0 "VKTO"  4 version 1  5 kind 1  6 address length 4 or 16
//             7 reserved 0  8 port (not 0)  10 reserved 0 (2)
//             12 address (16; an IPv4 address in the first 4, the rest ignored)
//
// Pairing hello (magic "VKTD", version 1): both ends of a direct TCP
// connection send one 72-byte hello, authenticated with HMAC-SHA256 under
// the 32-byte pairing token both peers got in their offers, and check the
// other's before the connection carries frames (which are then sent in the
// clear: the hello authenticates, it does not encrypt).
//
//   0 "VKTD"  4 version 1  5 reserved 0 (3)  8 source peer id  16 target peer id
//   24 nonce (16 random bytes, new for every hello)
//   40 HMAC-SHA256(pairing token, bytes 0..39)
//
// Every function is static and stateless; the readers and the validator
// never throw for malformed input.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "p2p/protocol/ip_end_point.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class P2PTcpProtocol {
 public:
  static constexpr std::size_t kObservationRequestSize = 40;
  static constexpr std::size_t kObservationResponseSize = 28;
  static constexpr std::size_t kDirectHelloSize = 72;
  static constexpr std::size_t kTokenSize = 32;
  static constexpr std::size_t kNonceSize = 16;

  P2PTcpProtocol() = delete;

  // Writes the 40-byte request at the start of `destination`.
  // ArgumentOutOfRangeError naming "destination" when it is shorter, or
  // "token" when the token is not 32 bytes.
  static void WriteObservationRequest(MutableByteSpan destination, ByteSpan token);
  // The coordinator's side: true and a view of the token for exactly 40
  // bytes with the magic, version 1, kind 0 and zero reserved bytes.
  static bool TryReadObservationRequest(ByteSpan request, ByteSpan& token) noexcept;

  // The coordinator's answer: writes the 28 bytes at the start of
  // `destination` (unused address bytes zero). ArgumentOutOfRangeError
  // naming "destination" when it is shorter, or "endPoint" for port 0. An
  // IPv4-mapped IPv6 address is written as the IPv4 address it maps.
  static void WriteObservationResponse(MutableByteSpan destination, const IpEndPoint& end_point);
  // True and the public TCP end point for exactly 28 well-formed bytes.
  static bool TryReadObservationResponse(ByteSpan response, IpEndPoint& end_point) noexcept;

  // Clears the first 72 bytes of `destination` and writes a hello with a
  // fresh random nonce. ArgumentOutOfRangeError naming "destination" when it
  // is shorter, "sourcePeerId" when either id is 0 or they are equal, and
  // "pairToken" when the token is not 32 bytes.
  static void WriteDirectHello(MutableByteSpan destination, std::uint64_t source_peer_id, std::uint64_t target_peer_id,
                               ByteSpan pair_token);
  // True only for an exactly 72-byte hello with the fixed bytes, the
  // expected ids and an authenticator that matches under `pair_token`
  // (32 bytes), compared in constant time. Never throws.
  static bool ValidateDirectHello(ByteSpan hello, std::uint64_t expected_source_peer_id,
                                  std::uint64_t expected_target_peer_id, ByteSpan pair_token) noexcept;
  // Which peer a hello claims to come from, before its token is known:
  // true for 72 bytes with the fixed bytes and two different non-zero ids.
  // The ids are given out whenever the fixed bytes matched. The
  // authenticator is not checked.
  static bool TryReadDirectRoute(ByteSpan hello, std::uint64_t& source_peer_id, std::uint64_t& target_peer_id) noexcept;
  // The nonce of a hello (bytes 24..39); empty unless it is 72 bytes long.
  static ByteSpan DirectHelloNonce(ByteSpan hello) noexcept;

  // Reads until `buffer` is full. EndOfStreamError
  // "TCP 对端在协议消息读取完成前关闭。" when the stream ends first; the
  // stream's own errors and cancellation pass through.
  static asio::awaitable<void> ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                runtime::CancellationToken cancel = {});
};

}  // namespace morvane::p2p
