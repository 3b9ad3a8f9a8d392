// A pairing or registration token as a message carries it: absent (no
// bytes) or some bytes that are zeroed when the holder drops them. Copying
// makes a deep copy that is zeroed in its turn; equality compares the bytes
// in constant time.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/secret_bytes.h"

namespace morvane::p2p {

class P2PToken {
 public:
  // The length a present token always has on the wire.
  static constexpr std::size_t kSize = 32;

  P2PToken() noexcept = default;
  explicit P2PToken(ByteSpan bytes) : bytes_(bytes) {}
  P2PToken(const P2PToken& other) : bytes_(other.bytes_.Clone()) {}
  P2PToken& operator=(const P2PToken& other) {
    if (this != &other) bytes_ = other.bytes_.Clone();
    return *this;
  }
  P2PToken(P2PToken&&) noexcept = default;
  P2PToken& operator=(P2PToken&&) noexcept = default;

  bool HasValue() const noexcept { return !bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  ByteSpan span() const noexcept { return bytes_.span(); }
  void Clear() noexcept { bytes_.Clear(); }

  friend bool operator==(const P2PToken& a, const P2PToken& b) noexcept {
    return ConstantTimeEquals(a.span(), b.span());
  }

 private:
  SecretBytes bytes_;
};

}  // namespace morvane::p2p
