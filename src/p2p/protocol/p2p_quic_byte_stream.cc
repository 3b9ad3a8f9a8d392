/*
 * Takes a share in the QUIC stream and rejects null here, because the forwarding methods
 * dereference it unchecked.
 */
#include "p2p/protocol/p2p_quic_byte_stream.h"

#include "common/errors.h"

namespace morvane::p2p {

P2PQuicByteStream::P2PQuicByteStream(std::shared_ptr<quic::QuicStream> stream) : stream_(std::move(stream)) {
  if (stream_ == nullptr) throw ArgumentError("Value cannot be null.", "stream");
}

}  // namespace morvane::p2p
