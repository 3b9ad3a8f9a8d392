// The hello two peers exchange first on a direct QUIC stream, naming the
// group and both ends: 32 bytes.
//
//   0 magic "VKD2"   4 version 2   5 type: 1 hello, 2 acknowledgement
//   6 reserved (2 bytes, written 0, not read)
//   8 session id     16 source peer id     24 target peer id (big-endian)
//
// Not the pairing hello of a direct TCP connection (P2PTcpProtocol), which
// carries an authenticator; this one rides inside the already authenticated
// QUIC connection. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

struct P2PDirectHello {
  static constexpr std::size_t kSize = 32;
  static constexpr char kMagic[4] = {'V', 'K', 'D', '2'};
  static constexpr std::uint8_t kVersion = 2;
  enum class Type : std::uint8_t { Hello = 1, Acknowledgement = 2 };

  Type Kind = Type::Hello;
  std::uint64_t SessionHash = 0;
  std::uint64_t Source = 0;
  std::uint64_t Target = 0;

  // Writes the hello into the first 32 bytes of `destination`.
  // ArgumentOutOfRangeError naming "destination" when it is shorter.
  void Write(MutableByteSpan destination) const;

  // Reads the first 32 bytes: false, with `hello` untouched, for fewer
  // bytes, another magic, another version or an unknown type. The ids are
  // read as they are, zero included: whether they are acceptable is the
  // reader's to say.
  static bool TryRead(ByteSpan bytes, P2PDirectHello& hello) noexcept;
};

}  // namespace morvane::p2p
