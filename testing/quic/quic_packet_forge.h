// Packets a client holding the shared key could send, built by hand: for
// tests and benchmarks that play a peer which does not follow the rules
// (frames for streams it may not use, replays, many hellos in one packet).
//
//   QuicPacketForge forge(keys, QuicConnectionId::CreateRandom(12), QuicConnectionId::CreateRandom(12));
//   Bytes hello = forge.SealInitial(0, QuicPacketForge::HelloFrame());
//   Bytes data = forge.SealOneRtt(1, QuicPacketForge::StreamFrame(1, 0, payload));
#pragma once

#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_transport_parameters.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/pre_shared_key_provider.h"

namespace morvane::test {

class QuicPacketForge {
 public:
  // A client whose own ID is `client_id` and that chose `server_id` for the
  // server, as it would in its first Initial.
  QuicPacketForge(const std::shared_ptr<quic::PreSharedKeyProvider>& keys, const quic::QuicConnectionId& client_id,
                  const quic::QuicConnectionId& server_id);

  // The protector of that client's side (the server's side when `server`).
  static std::unique_ptr<quic::AesGcmPacketProtector> MakeProtector(
      const std::shared_ptr<quic::PreSharedKeyProvider>& keys, const quic::QuicConnectionId& client_id,
      const quic::QuicConnectionId& server_id, bool server);

  // An Initial padded to 1200 bytes, or a 1-RTT packet, carrying `plaintext`.
  Bytes SealInitial(std::uint64_t packet_number, ByteSpan plaintext) const;
  Bytes SealOneRtt(std::uint64_t packet_number, ByteSpan plaintext) const;

  const quic::QuicConnectionId& ClientId() const noexcept { return client_id_; }
  const quic::QuicConnectionId& ServerId() const noexcept { return server_id_; }

  // Frames, to be concatenated into a plaintext.
  static Bytes HelloFrame(const quic::QuicTransportParameters& parameters);
  static Bytes StreamFrame(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin = false);
  static Bytes MaxStreamDataFrame(std::uint64_t stream_id, std::uint64_t limit);
  static Bytes CloseFrame(std::uint64_t error_code);

 private:
  quic::QuicConnectionId client_id_;
  quic::QuicConnectionId server_id_;
  std::unique_ptr<quic::AesGcmPacketProtector> protector_;
};

}  // namespace morvane::test
