/*
 * Encodes and checks the fixed-size TCP messages of two exchanges: an observation request carrying
 * a token, answered by an endpoint, and a direct hello that proves knowledge of a pair token.
 * Writers throw on bad arguments, while readers return false on malformed input, because that
 * comes from the peer. TryReadDirectRoute gets the peer ids out of a hello so that a caller can
 * look up the pair; ValidateDirectHello then checks the hello against the expected ids and token.
 * ReadExactlyAsync collects a whole message before it is parsed.
 */
#include "p2p/protocol/p2p_tcp_protocol.h"

#include <array>
#include <cstring>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "quic/security/connection_key_derivation.h"

namespace morvane::p2p {
namespace {

constexpr char kObservationMagic[4] = {'V', 'K', 'T', 'O'};
constexpr char kHelloMagic[4] = {'V', 'K', 'T', 'D'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kRequestKind = 0;
constexpr std::uint8_t kResponseKind = 1;
// The authenticator covers bytes 0 to 39: the 8-byte prefix, two 8-byte ids and the nonce from
// offset 24. It is stored right behind them, in bytes 40 to 71.
constexpr std::size_t kAuthenticatedBytes = 40;
constexpr std::size_t kAuthenticatorSize = 32;

[[noreturn]] void ThrowOutOfRange(const char* name) {
  throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", name);
}

bool HasHelloPrefix(ByteSpan hello) noexcept {
  // The size is compared first, so the reads after it stay inside the hello. The match is exact: a
  // longer buffer is refused too.
  return hello.size() == P2PTcpProtocol::kDirectHelloSize && std::memcmp(hello.data(), kHelloMagic, 4) == 0 &&
         hello[4] == kVersion && hello[5] == 0 && hello[6] == 0 && hello[7] == 0;
}

// HMAC-SHA256(token, bytes 0..39): the transport's plain HMAC expansion with
// an empty label and the hello's first 40 bytes as its input.
SecretBytes Authenticator(ByteSpan hello, ByteSpan pair_token) {
  return quic::ConnectionKeyDerivation::Expand(pair_token, hello.first(kAuthenticatedBytes), "", kAuthenticatorSize);
}

}  // namespace

void P2PTcpProtocol::WriteObservationRequest(MutableByteSpan destination, ByteSpan token) {
  // The destination may be larger than the message, but the reader wants the exact size, so send
  // only the first kObservationRequestSize bytes.
  if (destination.size() < kObservationRequestSize) ThrowOutOfRange("destination");
  if (token.size() != kTokenSize) ThrowOutOfRange("token");
  std::uint8_t* out = destination.data();
  std::memcpy(out, kObservationMagic, 4);
  out[4] = kVersion;
  out[5] = kRequestKind;
  out[6] = 0;
  out[7] = 0;
  std::memcpy(out + 8, token.data(), kTokenSize);
}

bool P2PTcpProtocol::TryReadObservationRequest(ByteSpan request, ByteSpan& token) noexcept {
  token = {};
  if (request.size() != kObservationRequestSize || std::memcmp(request.data(), kObservationMagic, 4) != 0 ||
      request[4] != kVersion || request[5] != kRequestKind || request[6] != 0 || request[7] != 0) {
    return false;
  }
  // The token is a view into the request and must not be used after the request's buffer is
  // reused. Its value is not checked here; that is left to the caller.
  token = request.subspan(8, kTokenSize);
  return true;
}

void P2PTcpProtocol::WriteObservationResponse(MutableByteSpan destination, const IpEndPoint& end_point) {
  if (destination.size() < kObservationResponseSize) ThrowOutOfRange("destination");
  if (end_point.port() == 0) ThrowOutOfRange("endPoint");
  std::uint8_t* out = destination.data();
  // Clearing first zeroes bytes 7, 10 and 11, which the reader requires, and the tail behind a
  // 4-byte address, so no stale bytes of the caller's buffer are sent.
  std::memset(out, 0, kObservationResponseSize);
  std::memcpy(out, kObservationMagic, 4);
  out[4] = kVersion;
  out[5] = kResponseKind;
  WriteU16BE(out + 8, end_point.port());
  asio::ip::address address = end_point.address();
  // A dual-stack socket reports an IPv4 peer as a mapped IPv6 address. It is unwrapped here so
  // that the peer receives plain IPv4 with a length byte of 4, not 16.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    out[6] = 4;
    std::memcpy(out + 12, bytes.data(), 4);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    out[6] = 16;
    std::memcpy(out + 12, bytes.data(), 16);
  }
}

bool P2PTcpProtocol::TryReadObservationResponse(ByteSpan response, IpEndPoint& end_point) noexcept {
  end_point = IpEndPoint();
  // Byte 6 is both the address length and the family: 4 means IPv4 and 16 means IPv6. Any other
  // value is refused, so the else branch below can rely on 16.
  if (response.size() != kObservationResponseSize || std::memcmp(response.data(), kObservationMagic, 4) != 0 ||
      response[4] != kVersion || response[5] != kResponseKind || (response[6] != 4 && response[6] != 16) ||
      response[7] != 0 || response[10] != 0 || response[11] != 0) {
    return false;
  }
  const std::uint16_t port = ReadU16BE(response.data() + 8);
  // Port 0 cannot be connected to, and the writer refuses it as well; end_point keeps its default
  // value.
  if (port == 0) return false;
  if (response[6] == 4) {
    asio::ip::address_v4::bytes_type raw;
    std::memcpy(raw.data(), response.data() + 12, 4);
    end_point = IpEndPoint(asio::ip::address_v4(raw), port);
  } else {
    asio::ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), response.data() + 12, 16);
    end_point = IpEndPoint(asio::ip::address_v6(raw), port);
  }
  return true;
}

void P2PTcpProtocol::WriteDirectHello(MutableByteSpan destination, std::uint64_t source_peer_id,
                                      std::uint64_t target_peer_id, ByteSpan pair_token) {
  if (destination.size() < kDirectHelloSize) ThrowOutOfRange("destination");
  // Equal ids are refused along with zero ones, matching TryReadDirectRoute; either case is
  // reported under the name of the source id.
  if (source_peer_id == 0 || target_peer_id == 0 || source_peer_id == target_peer_id) {
    ThrowOutOfRange("sourcePeerId");
  }
  if (pair_token.size() != kTokenSize) ThrowOutOfRange("pairToken");
  // Narrowed to the exact size, so that the later steps work on the message alone even if the
  // caller's buffer is larger.
  const MutableByteSpan hello = destination.first(kDirectHelloSize);
  std::memset(hello.data(), 0, kDirectHelloSize);
  std::memcpy(hello.data(), kHelloMagic, 4);
  hello[4] = kVersion;
  WriteU64BE(hello.data() + 8, source_peer_id);
  WriteU64BE(hello.data() + 16, target_peer_id);
  // The nonce has to be in place before the authenticator is computed, since it is part of the 40
  // bytes covered. Fresh random bytes make two hellos between the same peers differ.
  FillRandom(hello.subspan(24, kNonceSize));
  const SecretBytes mac = Authenticator(hello, pair_token);
  std::memcpy(hello.data() + kAuthenticatedBytes, mac.data(), kAuthenticatorSize);
}

bool P2PTcpProtocol::ValidateDirectHello(ByteSpan hello, std::uint64_t expected_source_peer_id,
                                         std::uint64_t expected_target_peer_id, ByteSpan pair_token) noexcept {
  // A token of the wrong size gives false here, where the writer throws, because this method is
  // noexcept and answers only yes or no.
  if (!HasHelloPrefix(hello) || pair_token.size() != kTokenSize) return false;
  // The ids are compared before the HMAC is computed, so a hello meant for another pair costs
  // little. Order matters: a hello from 5 to 9 fails when 9 to 5 is expected.
  if (ReadU64BE(hello.data() + 8) != expected_source_peer_id ||
      ReadU64BE(hello.data() + 16) != expected_target_peer_id) {
    return false;
  }
  try {
    // The computed authenticator is a SecretBytes: zeroed when it goes.
    const SecretBytes mac = Authenticator(hello, pair_token);
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // reveal how many leading bytes of a guess were right.
    return ConstantTimeEquals(mac.span(), hello.subspan(kAuthenticatedBytes, kAuthenticatorSize));
  } catch (...) {
    return false;  // a failing HMAC is never a valid hello
  }
}

// Reads the ids without checking the authenticator, so they are only a claim until
// ValidateDirectHello accepts the same hello. When the prefix is right but an id is zero or both
// are equal, the outputs hold the ids as read and the result is false; use them only on true.
bool P2PTcpProtocol::TryReadDirectRoute(ByteSpan hello, std::uint64_t& source_peer_id,
                                        std::uint64_t& target_peer_id) noexcept {
  source_peer_id = target_peer_id = 0;
  if (!HasHelloPrefix(hello)) return false;
  source_peer_id = ReadU64BE(hello.data() + 8);
  target_peer_id = ReadU64BE(hello.data() + 16);
  return source_peer_id != 0 && target_peer_id != 0 && source_peer_id != target_peer_id;
}

ByteSpan P2PTcpProtocol::DirectHelloNonce(ByteSpan hello) noexcept {
  // Only the size is checked, not the magic or the authenticator; a wrong size gives an empty
  // view. The result points into the hello and lives no longer than it.
  if (hello.size() != kDirectHelloSize) return {};
  return hello.subspan(24, kNonceSize);
}

asio::awaitable<void> P2PTcpProtocol::ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                       runtime::CancellationToken cancel) {
  // Awaited in a statement of its own: g++ 12 mishandles a co_await inside
  // the condition of an if that then throws.
  const std::size_t read = co_await ReadUntilFullAsync(stream, buffer, cancel);
  // A short count means the stream ended inside the message. Throwing keeps the caller from
  // parsing a buffer that is only partly filled.
  if (read < buffer.size()) throw EndOfStreamError("TCP 对端在协议消息读取完成前关闭。");
}

}  // namespace morvane::p2p
