/*
 * Turns one side's transport parameters into hello bytes and checks the hello received from the
 * other side. Both directions rely on the same field order, so a change to the order in EncodeInto
 * needs the same change in TryDecode. Nothing is kept between calls.
 */
#include "quic/protocol/transport_parameter_codec.h"

#include <cstring>

#include "common/errors.h"
#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {
namespace {

constexpr std::uint8_t kClientMagic[4] = {'V', 'C', 'H', '2'};
constexpr std::uint8_t kServerMagic[4] = {'V', 'S', 'H', '2'};

// These bounds are checked only on decoding: Encode will write a stream window of 1000, which
// TryDecode then refuses.
constexpr std::uint64_t kMinConnectionWindow = 65536;
constexpr std::uint64_t kMinStreamWindow = 16384;
constexpr std::uint64_t kMaxStreamLimit = 1000000;
constexpr std::uint64_t kMaxDatagramPayload = 65527;

}  // namespace

std::size_t TransportParameterCodec::EncodeInto(bool is_server, const QuicTransportParameters& p,
                                                std::array<std::uint8_t, 64>& scratch) {
  std::memcpy(scratch.data(), is_server ? kServerMagic : kClientMagic, 4);
  std::size_t pos = 4;
  for (std::uint64_t value : {p.ConnectionWindow, p.StreamWindow, p.MaxBidirectionalStreams, p.MaxUnidirectionalStreams,
                              p.MaxDatagramPayloadSize}) {
    // The buffer holds more than the longest hello, 4 + 5 * 8 = 44 bytes, so only a value of 2^62
    // or more fails here.
    if (!QuicVarInt::TryWrite(scratch, pos, value)) {
      throw InvalidOperationError("A transport parameter exceeds the QUIC variable integer range.");
    }
  }
  return pos;
}

PooledSegment TransportParameterCodec::Encode(bool is_server, const QuicTransportParameters& parameters) {
  std::array<std::uint8_t, 64> scratch;
  const std::size_t length = EncodeInto(is_server, parameters, scratch);
  return PooledSegment::CopyFrom(ByteSpan(scratch.data(), length));
}

bool TransportParameterCodec::TryDecode(ByteSpan data, bool expect_server, QuicTransportParameters& out) noexcept {
  // Ensures memcmp has four bytes to read.
  if (data.size() <= 4) return false;
  if (std::memcmp(data.data(), expect_server ? kServerMagic : kClientMagic, 4) != 0) return false;
  std::size_t pos = 4;
  std::uint64_t values[5];
  for (int i = 0; i < 5; ++i) {
    if (!QuicVarInt::TryRead(data, pos, values[i])) return false;
    // The first four must leave a byte for the next; the fifth ends it.
    if (i < 4 ? pos >= data.size() : pos != data.size()) return false;
  }
  QuicTransportParameters p{values[0], values[1], values[2], values[3], values[4]};
  // Both ends are inclusive: a connection window of 65536 passes, 65535 does not.
  if (p.ConnectionWindow < kMinConnectionWindow || p.StreamWindow < kMinStreamWindow ||
      p.MaxBidirectionalStreams > kMaxStreamLimit || p.MaxUnidirectionalStreams > kMaxStreamLimit ||
      p.MaxDatagramPayloadSize > kMaxDatagramPayload) {
    return false;
  }
  // Assigned last, so a refused hello leaves the caller's parameters unchanged.
  out = p;
  return true;
}

}  // namespace morvane::quic
