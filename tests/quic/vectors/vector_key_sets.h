// Key sets built from the generated known-answer vectors, shared by the
// tests and the decode fuzzer.
#pragma once

#include <cstdlib>
#include <string_view>

#include "common/bytes.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/quic_key_set.h"
#include "tests/quic/vectors/packet_protection_vectors.h"

namespace morvane::quic::vectors {

inline Bytes Unhex(std::string_view hex) {
  Bytes out;
  if (!TryParseHex(hex, out)) std::abort();
  return out;
}

inline QuicConnectionId UnhexId(std::string_view hex) {
  QuicConnectionId id;
  if (!QuicConnectionId::TryRead(Unhex(hex), id)) std::abort();
  return id;
}

inline QuicKeySet MakeKeySet(std::string_view send_key, std::string_view receive_key, std::string_view send_iv,
                             std::string_view receive_iv, std::string_view send_hp, std::string_view receive_hp) {
  return QuicKeySet(Unhex(send_key), Unhex(receive_key), Unhex(send_iv), Unhex(receive_iv), Unhex(send_hp),
                    Unhex(receive_hp));
}

inline QuicKeySet ClientConnectionKeys() {
  return MakeKeySet(kClientConnectionSendKey, kClientConnectionReceiveKey, kClientConnectionSendIv,
                    kClientConnectionReceiveIv, kClientConnectionSendHeaderKey, kClientConnectionReceiveHeaderKey);
}

inline QuicKeySet ServerConnectionKeys() {
  return MakeKeySet(kServerConnectionSendKey, kServerConnectionReceiveKey, kServerConnectionSendIv,
                    kServerConnectionReceiveIv, kServerConnectionSendHeaderKey, kServerConnectionReceiveHeaderKey);
}

// Both ends of the vectors' connection, for fixtures that seal on one side
// and open on the other: the client sends with destination = server ID (12
// bytes); the server's packets carry the client's ID (8 bytes).
class VectorConnectionEnds {
 protected:
  QuicKeySet client_keys_ = ClientConnectionKeys();
  QuicKeySet server_keys_ = ServerConnectionKeys();
  AesGcmPacketProtector client_{client_keys_};
  AesGcmPacketProtector server_{server_keys_};
  QuicConnectionId client_id_ = UnhexId(kClientConnectionId);
  QuicConnectionId server_id_ = UnhexId(kServerConnectionId);
};

}  // namespace morvane::quic::vectors
