// A client and a server connection over a MemoryWire, for connection tests.
// Each side has a small router standing in for the shared UDP endpoint: it
// copies each datagram that reaches its port into a pooled datagram and
// hands it to the connection registered under the packet's destination ID;
// on the server side an unknown ID on an Initial of at least 1200 bytes
// makes a new server connection. Everything else is dropped.
//
//   ConnectionPair pair;           // default options, seed 1
//   pair.Connect();                // client handshake; the server accepted
//   pair.Client()->TrySendDatagram(...);
//   auto packets = pair.DecodeCaptured();  // what really travelled, decoded
//
// On virtual time (Settings::VirtualTime) both connections and the wire's
// delays run on one ManualTimerSource, and the test moves it:
//
//   pair.RunVirtualFor(3s);   // every deadline on the way fires in turn
//   EXPECT_FALSE(pair.Client()->IsConnected());
//
// Blocking helpers (Connect, Run, RunVirtualFor) must be called from the test's own
// thread, never from the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "common/clock.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_frame_type.h"
#include "quic/protocol/quic_packet_type.h"
#include "quic/quic_connection.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/quic/memory_wire.h"

namespace morvane::test {

// One captured datagram, opened with the receiving side's keys.
struct DecodedPacket {
  std::uint64_t Sequence = 0;  // the wire's sequence number
  bool FromClient = false;
  WireAction Action = WireAction::Deliver;
  std::size_t Size = 0;  // bytes of the datagram
  bool Decoded = false;  // false when it did not authenticate
  quic::QuicPacketType Type = quic::QuicPacketType::OneRtt;
  std::uint64_t PacketNumber = 0;
  quic::QuicConnectionId DestinationId;
  quic::QuicConnectionId SourceId;
  Bytes Plaintext;
  // Kinds of the frames read from the plaintext, in order.
  std::vector<quic::QuicFrameType> Frames;
};

class ConnectionPair {
 public:
  struct Settings {
    quic::QuicClientOptions Client;
    quic::QuicServerOptions Server;
    std::uint64_t Seed = 1;
    // The timer source of both connections; the system one when null. With
    // a manual timer source every deadline of the connections fires exactly
    // when the test moves the time past it.
    runtime::TimerSource* ConnectionTimers = nullptr;
    // Both connections and the wire's delays on this source (not owned),
    // ahead of ConnectionTimers: nothing timed happens until the test moves
    // the time, which RunVirtualFor does.
    ManualTimerSource* VirtualTime = nullptr;
  };

  // Options both sides share a secret in, with time limits short enough for
  // tests: handshake 2 s, shutdown 300 ms.
  static Settings DefaultSettings();

  explicit ConnectionPair(Settings settings = DefaultSettings());
  // Disposes every connection and closes both ports.
  ~ConnectionPair();
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  MemoryWire& Wire() { return *wire_; }
  MemoryWire::Port& ClientPort() { return *client_port_; }
  MemoryWire::Port& ServerPort() { return *server_port_; }
  const Settings& Options() const { return settings_; }

  // The client's own ID and the one it chose for the server.
  const quic::QuicConnectionId& ClientId() const { return client_id_; }
  const quic::QuicConnectionId& ServerId() const { return server_id_; }

  // CreateClientCoreAsync with this pair's port, IDs and registration.
  asio::awaitable<std::shared_ptr<quic::QuicConnection>> ConnectAsync(runtime::CancellationToken cancel = {});
  // Connects and waits until the server side is connected too. Throws what
  // the connect threw.
  void Connect();

  std::shared_ptr<quic::QuicConnection> Client() const;
  // The first server connection, waiting up to `timeout` for it; null if
  // none appeared.
  std::shared_ptr<quic::QuicConnection> Server(std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

  // Runs `work` on the pool and waits for it (5 s at most). An error it
  // raises is raised again here as a fresh exception of the same kind and
  // text, made on this thread: an exception object handed across threads is
  // released by whichever thread lets go of it last, and ThreadSanitizer,
  // which cannot see the standard library's reference count, reports that
  // release as a race with the catch that read the object.
  template <typename T>
  static T Run(asio::awaitable<T> work, std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    return RunWithFreshErrors(std::move(work), timeout);
  }

  // Every captured datagram, opened with the keys of the side it was sent
  // to. Decoding uses fresh protectors, so the connections are not touched.
  std::vector<DecodedPacket> DecodeCaptured() const;
  // Protectors with the keys of the client's and the server's side.
  std::unique_ptr<quic::AesGcmPacketProtector> MakeClientProtector() const;
  std::unique_ptr<quic::AesGcmPacketProtector> MakeServerProtector() const;

  // Packets sealed with a side's own keys, as if that side had sent them:
  // an Initial (padded to 1200 bytes, client IDs) or a 1-RTT packet.
  Bytes SealAsClient(bool initial, std::uint64_t packet_number, ByteSpan plaintext) const;
  Bytes SealAsServer(std::uint64_t packet_number, ByteSpan plaintext) const;
  // Sends raw bytes from `from` to `to` over the wire.
  static void Inject(MemoryWire::Port& from, ByteSpan datagram, const asio::ip::udp::endpoint& to);
  // Waits until the wire has delivered everything it has scheduled; on
  // virtual time, until what is not waiting for the time to move has run.
  void Settle() const;

  // Virtual time only. Moves the time on by `span`, onto each deadline of
  // the connections and the wire on the way in turn; at each, lets the
  // pool run what fired, and what that set off, until everything waits for
  // the time again. Nothing is left out that falls due by the end of
  // `span`.
  void RunVirtualFor(std::chrono::nanoseconds span);
  // The same, stopping as soon as `done` holds (checked at the start and
  // after each deadline), at most `limit` on. Answers done().
  bool RunVirtualUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit);

 private:
  struct Router;

  ManualTimerSource& VirtualTime() const;
  // Runs the pool until one more round changes nothing a step can show.
  void WaitForRest() const;

  Settings settings_;
  std::shared_ptr<quic::PreSharedKeyProvider> keys_;
  std::shared_ptr<MemoryWire> wire_;
  std::shared_ptr<Router> client_router_;
  std::shared_ptr<Router> server_router_;
  std::shared_ptr<MemoryWire::Port> client_port_;
  std::shared_ptr<MemoryWire::Port> server_port_;
  quic::QuicConnectionId client_id_;
  quic::QuicConnectionId server_id_;
  mutable std::mutex mutex_;
  std::shared_ptr<quic::QuicConnection> client_;
};

}  // namespace morvane::test
