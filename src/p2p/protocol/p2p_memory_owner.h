// The owner of a received frame's bytes: a pooled buffer filled by a stream
// link, or a QUIC datagram handed over by the transport without a copy.
// Move-only; Dispose (or destruction) releases what it holds, once. Like
// the objects it holds, it must not be moved while another thread uses it.
#pragma once

#include <variant>

#include "common/bytes.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "quic/memory/quic_datagram.h"

namespace morvane::p2p {

class P2PMemoryOwner {
 public:
  P2PMemoryOwner() noexcept = default;
  P2PMemoryOwner(P2POwnedBuffer buffer) noexcept : owner_(std::move(buffer)) {}          // NOLINT: implicit on purpose
  P2PMemoryOwner(quic::QuicDatagram datagram) noexcept : owner_(std::move(datagram)) {}  // NOLINT

  P2PMemoryOwner(P2PMemoryOwner&& other) noexcept;
  P2PMemoryOwner& operator=(P2PMemoryOwner&& other) noexcept;
  P2PMemoryOwner(const P2PMemoryOwner&) = delete;
  P2PMemoryOwner& operator=(const P2PMemoryOwner&) = delete;
  ~P2PMemoryOwner() = default;

  // False when empty or released.
  bool HasMemory() const noexcept;
  // The owned bytes. The bytes belong to this owner alone, so a reader may
  // rewrite them in place (the tunnel clamps an MSS option this way).
  // ObjectDisposedError naming the held object's type once released, or
  // "P2PMemoryOwner" when empty.
  MutableByteSpan Memory() const;
  void Dispose() noexcept;

 private:
  std::variant<std::monostate, P2POwnedBuffer, quic::QuicDatagram> owner_;
};

}  // namespace morvane::p2p
