// The nine key-derivation labels. Every peer (clients, the coordinator)
// must use exactly these ASCII texts, without a terminating NUL.
#pragma once

#include <string_view>

namespace morvane::quic {

struct QuicKeyLabels {
  // Handshake keys, one per role and kind, HMAC'd with the pre-shared secret.
  static constexpr std::string_view kClientKey = "MorvaneHS client key";
  static constexpr std::string_view kServerKey = "MorvaneHS server key";
  static constexpr std::string_view kClientIv = "MorvaneHS client iv";
  static constexpr std::string_view kServerIv = "MorvaneHS server iv";
  static constexpr std::string_view kClientHeaderProtection = "MorvaneHS client hp";
  static constexpr std::string_view kServerHeaderProtection = "MorvaneHS server hp";

  // Per-connection keys, one per kind, used for both directions.
  static constexpr std::string_view kConnectionAead = "conn aead";
  static constexpr std::string_view kConnectionIv = "conn iv";
  static constexpr std::string_view kConnectionHeaderProtection = "conn hp";
};

static_assert(QuicKeyLabels::kClientKey.size() == 20 && QuicKeyLabels::kServerKey.size() == 20);
static_assert(QuicKeyLabels::kClientIv.size() == 19 && QuicKeyLabels::kServerIv.size() == 19);
static_assert(QuicKeyLabels::kClientHeaderProtection.size() == 19 &&
              QuicKeyLabels::kServerHeaderProtection.size() == 19);
static_assert(QuicKeyLabels::kConnectionAead.size() == 9);
static_assert(QuicKeyLabels::kConnectionIv.size() == 7);
static_assert(QuicKeyLabels::kConnectionHeaderProtection.size() == 7);

}  // namespace morvane::quic
