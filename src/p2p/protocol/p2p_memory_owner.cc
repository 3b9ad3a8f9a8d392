/*
 * Keeps a received frame's bytes as one of three variant states: empty, a pooled buffer or a QUIC
 * datagram. HasMemory, Memory and Dispose test the alternatives in turn and pass the call on to
 * the held object. Disposal leaves that alternative in place, so Memory still reaches the released
 * object and only an empty owner gets to the throw at its end.
 */
#include "p2p/protocol/p2p_memory_owner.h"

#include <utility>

#include "common/errors.h"

namespace morvane::p2p {

P2PMemoryOwner::P2PMemoryOwner(P2PMemoryOwner&& other) noexcept : owner_(std::move(other.owner_)) {
  // A moved-from variant keeps its alternative, so this reset is what makes the source count as
  // empty.
  other.owner_.emplace<std::monostate>();
}

P2PMemoryOwner& P2PMemoryOwner::operator=(P2PMemoryOwner&& other) noexcept {
  if (this != &other) {
    owner_ = std::move(other.owner_);
    other.owner_.emplace<std::monostate>();
  }
  return *this;
}

bool P2PMemoryOwner::HasMemory() const noexcept {
  if (const auto* buffer = std::get_if<P2POwnedBuffer>(&owner_)) return !buffer->IsDisposed();
  if (const auto* datagram = std::get_if<quic::QuicDatagram>(&owner_)) return !datagram->IsDisposed();
  return false;
}

MutableByteSpan P2PMemoryOwner::Memory() const {
  if (const auto* buffer = std::get_if<P2POwnedBuffer>(&owner_)) return buffer->Memory();
  if (const auto* datagram = std::get_if<quic::QuicDatagram>(&owner_)) {
    // The datagram's pooled copy is ours alone; the transport only reads it
    // through this owner.
    const ByteSpan bytes = datagram->Memory();
    return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  }
  throw ObjectDisposedError("P2PMemoryOwner");
}

void P2PMemoryOwner::Dispose() noexcept {
  if (auto* buffer = std::get_if<P2POwnedBuffer>(&owner_)) buffer->Dispose();
  if (auto* datagram = std::get_if<quic::QuicDatagram>(&owner_)) datagram->Dispose();
}

}  // namespace morvane::p2p
