/*
 * Drives a shared UDP endpoint over real loopback sockets, where QUIC connections in both
 * directions and raw datagrams use one port. Full endpoints talk to each other, while a plain
 * socket sends hand-built packets whose secret, IDs, size or header type can be wrong, to see
 * which of them open a connection and which come out of the raw queue. The fixture keeps each
 * endpoint and connection its helpers hand out and disposes the connections first. Slots, IDs and
 * queues are given back asynchronously, so tests that need one back send and poll repeatedly
 * instead of expecting it at once.
 */
#include "quic/quic_shared_udp_endpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/pre_shared_key_provider.h"
#include "quic/security/protected_packet_codec.h"
#include "quic/udp_batch_sender.h"
#include "runtime/thread_pool.h"
#include "testing/manual_timer_source.h"
#include "testing/quic/loopback_udp_socket.h"
#include "tests/quic/connection_test_support.h"

namespace morvane::quic {
namespace {

using asio::ip::udp;
using test::ConnectionPair;
using namespace test_support;
using namespace std::chrono_literals;
using Action = QuicSharedUdpEndpoint::ReceiveErrorAction;

// The ID length the endpoint works with in these tests. Packets and client options that use 8
// bytes instead are the refused cases below.
constexpr int kIdLength = 12;

// Thirty-two bytes counting up from `base`, so each base gives a different but repeatable secret:
// 0x10 gives 0x10 to 0x2F.
Bytes Secret(std::uint8_t base) {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(base + i);
  return secret;
}

// One provider for the whole program, made on first use. Servers, clients and forged clients that
// take it by default therefore agree on the secret.
std::shared_ptr<PreSharedKeyProvider> SharedKeys() {
  static auto keys = std::make_shared<PreSharedKeyProvider>(Secret(0xA0));
  return keys;
}

// Port 0 lets the system pick a free port, so tests can run side by side.
udp::endpoint Loopback(std::uint16_t port = 0) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// Throws if the address cannot be opened or bound, which the IPv6 test uses to find out whether it
// can run. Call LocalEndPoint on the endpoint to learn the port that was chosen.
std::shared_ptr<udp::socket> BoundSocket(const udp::endpoint& address = Loopback()) {
  auto socket = std::make_shared<udp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->open(address.protocol());
  // Room for the floods below even before the receive loop reads them
  // (the kernel caps this at its maximum).
  socket->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  socket->bind(address);
  return socket;
}

// `adjust` runs last, so it can override any of the defaults set here. Nothing is validated at
// this point, which lets a test build options that the endpoint must refuse.
std::shared_ptr<QuicServerOptions> ServerOptions(const std::function<void(QuicServerOptions&)>& adjust = {}) {
  auto options = std::make_shared<QuicServerOptions>();
  options->KeyProvider = SharedKeys();
  // The port stays 0 because the socket handed to the endpoint is already bound. The address still
  // matters: its family has to match the socket's.
  options->ListenEndPoint = Loopback();
  options->HandshakeTimeout = 5s;
  // Kept short because the fixture disposes connections whose peer may be gone already.
  options->ShutdownTimeout = 300ms;
  if (adjust) adjust(*options);
  return options;
}

// Works like ServerOptions: defaults first, then `adjust`, and no validation, so it can also build
// options that ConnectAsync must refuse.
std::shared_ptr<QuicClientOptions> ClientOptions(const udp::endpoint& remote,
                                                 const std::function<void(QuicClientOptions&)>& adjust = {}) {
  auto options = std::make_shared<QuicClientOptions>();
  options->KeyProvider = SharedKeys();
  options->RemoteEndPoint = remote;
  options->ServerName = "p2p-peer-test";
  options->HandshakeTimeout = 5s;
  options->ShutdownTimeout = 300ms;
  if (adjust) adjust(*options);
  return options;
}

// Copies the bytes out, so the result stays valid after the pooled datagram behind the span is
// gone.
Bytes ToBytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// A plain UDP socket on loopback that sends and receives raw bytes.
class Prober {
 public:
  const udp::endpoint& Address() const { return socket_.end_point(); }
  int fd() const { return socket_.fd(); }

  void Send(ByteSpan bytes, const udp::endpoint& to) const {
    // A failed ASSERT returns only from this function, not from the test that called it, and it
    // compiles only because Send returns void.
    ASSERT_EQ(::sendto(fd(), bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, or none within `timeout`.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 5s) const { return socket_.Receive(timeout); }

 private:
  test::LoopbackUdpSocket socket_;
};

// Packets a client with the given secret would send to a server it chose
// `server_id` for.
struct ForgedClient {
  // The client picks both IDs at random and derives its keys from the secret and that pair. Two
  // forged clients on the same provider therefore differ in their IDs, and a different provider
  // makes packets that look right but do not authenticate at the server.
  explicit ForgedClient(std::shared_ptr<PreSharedKeyProvider> keys = SharedKeys(), int id_length = kIdLength)
      : client_id(QuicConnectionId::CreateRandom(id_length)), server_id(QuicConnectionId::CreateRandom(id_length)) {
    auto handshake = keys->CreateHandshake(false);
    QuicKeySet derived = ConnectionKeyDerivation::Derive(*handshake->ApplicationKeys(), client_id, server_id, false);
    protector = std::make_unique<AesGcmPacketProtector>(derived);
  }

  // `size` is the length of the whole datagram after padding, not of the plaintext. The packet
  // number is 0 on each call, so calling it twice repeats an Initial rather than continuing the
  // connection.
  Bytes Initial(ByteSpan plaintext, int size = 1200) const {
    PooledDatagram datagram = ProtectedPacketCodec::EncodeInitial(server_id, client_id, 0, plaintext, *protector, size);
    return ToBytes(datagram.Memory());
  }
  // An Initial whose CRYPTO frame carries a client hello: the one packet here that can take a
  // handshake forward.
  Bytes HelloInitial(int size = 1200) const { return Initial(CryptoFrame(Hello(false, DefaultParameters())), size); }
  // A 1-RTT packet with a single PING frame, addressed to `server_id`. The tests use it to ask
  // whether that ID still routes: if so the connection swallows it, if not it turns up in the raw
  // queue.
  Bytes ShortHeader(std::uint64_t packet_number = 1) const {
    const Bytes ping = {0x01};
    PooledDatagram datagram = ProtectedPacketCodec::EncodeOneRtt(server_id, packet_number, ping, *protector);
    return ToBytes(datagram.Memory());
  }

  QuicConnectionId client_id;
  QuicConnectionId server_id;
  std::unique_ptr<AesGcmPacketProtector> protector;
};

class QuicSharedUdpEndpointTest : public ::testing::Test {
 protected:
  // Connections go first, while the endpoint that carries their packets still runs. Tests may have
  // disposed either already or left them broken, and an exception must not leave a destructor, so
  // errors are swallowed.
  ~QuicSharedUdpEndpointTest() override {
    for (auto& connection : connections_) {
      try {
        ConnectionPair::Run(connection->DisposeAsync(), 10s);
      } catch (...) {
      }
    }
    for (auto& endpoint : endpoints_) {
      try {
        ConnectionPair::Run(endpoint->DisposeAsync(), 20s);
      } catch (...) {
      }
    }
  }

  // Default arguments are evaluated on each call, so every endpoint made without arguments gets
  // its own options and its own freshly bound socket.
  std::shared_ptr<QuicSharedUdpEndpoint> MakeEndpoint(std::shared_ptr<QuicServerOptions> options = ServerOptions(),
                                                      std::shared_ptr<udp::socket> socket = BoundSocket(),
                                                      bool owns_socket = true,
                                                      runtime::TimerSource& timers = runtime::TimerSource::System()) {
    auto endpoint = QuicSharedUdpEndpoint::Create(std::move(socket), std::move(options), owns_socket, timers);
    endpoints_.push_back(endpoint);
    return endpoint;
  }

  // An endpoint both accepts and connects on its one socket, so `from` can be one that the test
  // otherwise uses as the server.
  std::shared_ptr<QuicConnection> Connect(QuicSharedUdpEndpoint& from, const QuicSharedUdpEndpoint& to,
                                          const std::function<void(QuicClientOptions&)>& adjust = {}) {
    auto connection = ConnectionPair::Run(from.ConnectAsync(ClientOptions(to.LocalEndPoint(), adjust)), 10s);
    connections_.push_back(connection);
    return connection;
  }

  std::shared_ptr<QuicConnection> Accept(QuicSharedUdpEndpoint& endpoint) {
    auto connection = ConnectionPair::Run(endpoint.AcceptAsync(), 10s);
    connections_.push_back(connection);
    return connection;
  }

  // The next inbound connection within `timeout`, or null.
  std::shared_ptr<QuicConnection> TryAccept(QuicSharedUdpEndpoint& endpoint, std::chrono::milliseconds timeout) {
    // The coroutine takes what it needs as parameters, which are kept in its frame; captures would
    // live in the lambda object instead. Run gets ten seconds more than `timeout`, so that the
    // cancellation inside ends the wait first and an empty queue gives null rather than a failed
    // Run.
    auto connection = ConnectionPair::Run(
        [](QuicSharedUdpEndpoint& e,
           std::chrono::milliseconds limit) -> asio::awaitable<std::shared_ptr<QuicConnection>> {
          runtime::CancellationSource source;
          source.CancelAfter(limit);
          try {
            co_return co_await e.AcceptAsync(source.Token());
          } catch (const OperationCanceledError&) {
            co_return nullptr;
          }
        }(endpoint, timeout),
        timeout + 10s);
    if (connection != nullptr) connections_.push_back(connection);
    return connection;
  }

  // Owns a copy of the bytes, since the received datagram is destroyed when the coroutine that
  // read it ends.
  struct Raw {
    Bytes bytes;
    udp::endpoint from;
  };
  static Raw ReceiveRaw(QuicSharedUdpEndpoint& endpoint) {
    return ConnectionPair::Run(
        [](QuicSharedUdpEndpoint& e) -> asio::awaitable<Raw> {
          QuicUdpDatagram datagram = co_await e.ReceiveRawDatagramAsync();
          co_return Raw{ToBytes(datagram.Memory()), datagram.RemoteEndPoint()};
        }(endpoint),
        10s);
  }
  // The next raw datagram within `timeout`, or none.
  static std::optional<Raw> TryReceiveRaw(QuicSharedUdpEndpoint& endpoint, std::chrono::milliseconds timeout) {
    // Built like TryAccept: cancellation after `timeout` becomes an empty result, and Run's own
    // limit lies ten seconds behind it.
    return ConnectionPair::Run(
        [](QuicSharedUdpEndpoint& e, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Raw>> {
          runtime::CancellationSource source;
          source.CancelAfter(limit);
          try {
            QuicUdpDatagram datagram = co_await e.ReceiveRawDatagramAsync(source.Token());
            co_return Raw{ToBytes(datagram.Memory()), datagram.RemoteEndPoint()};
          } catch (const OperationCanceledError&) {
            co_return std::nullopt;
          }
        }(endpoint, timeout),
        timeout + 10s);
  }
  // Sends `packet` from `prober` until one arrives raw: its ID no longer
  // routes. Packets sent while it still routed go to the connection.
  static bool SendUntilRaw(QuicSharedUdpEndpoint& endpoint, const Prober& prober, const Bytes& packet) {
    // At most a hundred tries of up to 200 ms each, so about twenty seconds before it gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
      prober.Send(packet, endpoint.LocalEndPoint());
      const std::optional<Raw> raw = TryReceiveRaw(endpoint, 200ms);
      // Any other raw datagram read here is thrown away. A test that still needs an earlier one
      // has to read it before calling this.
      if (raw && raw->bytes == packet) return true;
    }
    return false;
  }
  // The next raw datagram that is none of `skipped` (late copies of packets
  // that SendUntilRaw sent more than once).
  static Raw ReceiveRawOtherThan(QuicSharedUdpEndpoint& endpoint, const std::vector<Bytes>& skipped) {
    // Has no count of its own, but each pass waits at most the ten seconds of ReceiveRaw, so an
    // empty queue ends it with a failure.
    for (;;) {
      Raw raw = ReceiveRaw(endpoint);
      if (std::find(skipped.begin(), skipped.end(), raw.bytes) == skipped.end()) return raw;
    }
  }

  // For endpoints that need a clock of their own: it outlives them.
  test::ManualTimerSource timers_;
  // MakeEndpoint, Connect, Accept and TryAccept add what they hand out to these lists, so that the
  // destructor can dispose it even when a failed ASSERT cuts a test short.
  std::vector<std::shared_ptr<QuicSharedUdpEndpoint>> endpoints_;
  std::vector<std::shared_ptr<QuicConnection>> connections_;
};

// --- Construction ---

TEST_F(QuicSharedUdpEndpointTest, ConstructorChecksInOrder) {
  // All cases but the last break two rules at once, and the expected error belongs to the one
  // checked first. With a TCP socket and IPv6 options, for example, the complaint must be about
  // the socket. Together they fix the order: socket present, options present, options valid, UDP,
  // bound, unconnected, same family.
  enum Kind { kArgument, kOutOfRange, kInvalidOperation };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<udp::socket>()> socket;
    std::function<std::shared_ptr<QuicServerOptions>()> options;
    Kind kind;
    std::string param;    // for argument errors
    std::string message;  // empty: not checked
  };
  const auto none = [] { return std::shared_ptr<udp::socket>(); };
  const auto bound = [] { return BoundSocket(); };
  const auto tcp = [] {
    auto socket = std::make_shared<udp::socket>(runtime::ThreadPool::Instance().Executor());
    // Wraps a stream descriptor in a udp::socket, which takes it over and closes it later. Its
    // open() would have made a datagram socket, so this is how the wrong type gets in.
    socket->assign(udp::v4(), ::socket(AF_INET, SOCK_STREAM, 0));
    return socket;
  };
  const auto unbound = [] {
    auto socket = std::make_shared<udp::socket>(runtime::ThreadPool::Instance().Executor());
    socket->open(udp::v4());
    return socket;
  };
  const auto connected = [] {
    auto socket = BoundSocket();
    // Connecting a UDP socket only fixes its peer address, so nothing has to listen on that port.
    socket->connect(Loopback(9));
    return socket;
  };
  const auto no_options = [] { return std::shared_ptr<QuicServerOptions>(); };
  const auto invalid = [] { return ServerOptions([](QuicServerOptions& o) { o.SocketReceiveBufferSize = 65535; }); };
  const auto ipv6 = [] {
    return ServerOptions(
        [](QuicServerOptions& o) { o.ListenEndPoint = udp::endpoint(asio::ip::make_address("::1"), 0); });
  };
  const std::string udp_required = "A UDP datagram socket is required.";
  const std::string must_bind = "The shared UDP socket must be bound before creating the endpoint.";
  const std::string unconnected = "The shared UDP socket must remain unconnected so it can reach multiple peers.";
  const std::string family = "The socket and server options must use the same address family.";
  const std::vector<Case> cases = {
      {"no socket, no options", none, no_options, kArgument, "socket", "Value cannot be null."},
      {"no options, TCP socket", tcp, no_options, kArgument, "serverOptions", "Value cannot be null."},
      {"invalid options, TCP socket", tcp, invalid, kOutOfRange, "SocketReceiveBufferSize", ""},
      {"TCP socket, IPv6 options", tcp, ipv6, kArgument, "socket", udp_required},
      {"unbound, IPv6 options", unbound, ipv6, kInvalidOperation, "", must_bind},
      {"connected, IPv6 options", connected, ipv6, kInvalidOperation, "", unconnected},
      {"IPv4 socket, IPv6 options", bound, ipv6, kArgument, "serverOptions", family},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = c.socket();
    try {
      // Passed as not owned, so that the socket would stay the test's even if the endpoint were
      // created against expectation.
      auto endpoint = QuicSharedUdpEndpoint::Create(socket, c.options(), false);
      endpoints_.push_back(endpoint);
      ADD_FAILURE() << "created";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(c.kind, kOutOfRange);
      EXPECT_EQ(e.ParamName(), c.param);
    } catch (const ArgumentError& e) {
      EXPECT_EQ(c.kind, kArgument);
      EXPECT_EQ(e.ParamName(), c.param);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(c.kind, kInvalidOperation);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refused socket is left as it was.
    if (socket != nullptr) {
      EXPECT_TRUE(socket->is_open());
    }
  }
  // A valid socket and options do pass, and LocalEndPoint reports the port the system picked
  // instead of the 0 in the options.
  auto endpoint = MakeEndpoint();
  EXPECT_EQ(endpoint->LocalEndPoint().address(), Loopback().address());
  EXPECT_NE(endpoint->LocalEndPoint().port(), 0);
}

// --- Connections and raw datagrams end to end ---

TEST_F(QuicSharedUdpEndpointTest, ConnectAcceptStreamEchoDatagramsAndRawBothWays) {
  auto server = MakeEndpoint();
  auto client = MakeEndpoint();
  auto outbound = Connect(*client, *server);
  auto inbound = Accept(*server);
  EXPECT_TRUE(outbound->IsConnected());
  EXPECT_TRUE(inbound->IsConnected());
  // Each side sees the other's shared port as its remote address, which shows that the client
  // connected from its endpoint's socket and not from a new one.
  EXPECT_EQ(inbound->RemoteEndPoint(), client->LocalEndPoint());
  EXPECT_EQ(outbound->RemoteEndPoint(), server->LocalEndPoint());

  // Stream echo.
  auto stream = outbound->OpenBidirectionalStream();
  const Bytes request = Pattern(100000, 7);
  // The whole request is written before anyone accepts the stream or reads from it, so the write
  // has to be able to finish without a reader.
  ConnectionPair::Run(stream->WriteAsync(request));
  auto accepted = ConnectionPair::Run(inbound->AcceptStreamAsync());
  const Bytes received = ReadExactly(*accepted, request.size());
  EXPECT_EQ(received, request);
  ConnectionPair::Run(accepted->WriteAsync(received));
  EXPECT_EQ(ReadExactly(*stream, request.size()), request);

  // Datagrams both ways.
  const Bytes up = Pattern(1136, 1);
  const Bytes down = Pattern(40, 2);
  ConnectionPair::Run(outbound->SendDatagramAsync(up));
  ConnectionPair::Run(inbound->SendDatagramAsync(down));
  auto got_up = ConnectionPair::Run(inbound->ReceiveDatagramAsync());
  auto got_down = ConnectionPair::Run(outbound->ReceiveDatagramAsync());
  EXPECT_EQ(ToBytes(got_up.Memory()), up);
  EXPECT_EQ(ToBytes(got_down.Memory()), down);

  // Raw datagrams both ways, beside the connection.
  const Bytes probe = {'P', 'U', 'N', 'C', 'H', 1, 2, 3};
  EXPECT_EQ(ConnectionPair::Run(client->SendRawDatagramAsync(probe, server->LocalEndPoint())), probe.size());
  Raw at_server = ReceiveRaw(*server);
  EXPECT_EQ(at_server.bytes, probe);
  EXPECT_EQ(at_server.from, client->LocalEndPoint());
  const Bytes answer = {'A', 'C', 'K'};
  // Answers to the address the datagram came from, as a peer would that has learned it only from
  // the probe.
  EXPECT_EQ(ConnectionPair::Run(server->SendRawDatagramAsync(answer, at_server.from)), answer.size());
  Raw at_client = ReceiveRaw(*client);
  EXPECT_EQ(at_client.bytes, answer);
  EXPECT_EQ(at_client.from, server->LocalEndPoint());
}

TEST_F(QuicSharedUdpEndpointTest, ConnectsOverIpv6) {
  const udp::endpoint loopback6(asio::ip::make_address("::1"), 0);
  std::shared_ptr<udp::socket> server_socket;
  std::shared_ptr<udp::socket> client_socket;
  try {
    // Opening or binding throws on a machine without an IPv6 loopback, and the test is then
    // skipped instead of failed.
    server_socket = BoundSocket(loopback6);
    client_socket = BoundSocket(loopback6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The listen address has to change along with the socket, because an endpoint refuses options of
  // another address family. Each call builds separate options for its endpoint.
  const auto options = [&] { return ServerOptions([&](QuicServerOptions& o) { o.ListenEndPoint = loopback6; }); };
  auto server = MakeEndpoint(options(), server_socket);
  auto client = MakeEndpoint(options(), client_socket);
  auto outbound = Connect(*client, *server);
  auto inbound = Accept(*server);
  EXPECT_EQ(inbound->RemoteEndPoint(), client->LocalEndPoint());
  const Bytes payload = Pattern(500, 6);
  ConnectionPair::Run(inbound->SendDatagramAsync(payload));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(outbound->ReceiveDatagramAsync()).Memory()), payload);
}

TEST_F(QuicSharedUdpEndpointTest, UnroutableDatagramsGoToTheRawQueue) {
  auto server = MakeEndpoint();
  Prober prober;
  const ForgedClient client;
  // Differs from `client` in the secret and in its random IDs; its packet has the same form and
  // size as one that would be accepted.
  const ForgedClient stranger(std::make_shared<PreSharedKeyProvider>(Secret(0x10)));
  const ForgedClient short_ids(SharedKeys(), 8);
  Bytes handshake_type = client.HelloInitial();
  // Bits 4 and 5 of a long header's first byte hold the packet type. The mask clears them and 0x20
  // sets type 2, so a first byte of 0xC3 would become 0xE3.
  handshake_type[0] = static_cast<std::uint8_t>((handshake_type[0] & 0xCF) | 0x20);  // long header, type 2
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"one byte of junk", Bytes{0x42}},
      {"short header, unregistered ID", client.ShortHeader()},
      {"Handshake long header", handshake_type},
      {"Initial of 1199 bytes", client.HelloInitial(1199)},
      {"Initial under another secret", stranger.HelloInitial()},
      {"Initial with an 8-byte destination ID", short_ids.HelloInitial()},
      {"1500 bytes of junk", Pattern(1500, 9)},
  };
  // Index 3 is the Initial of 1199 bytes, so this line has to follow if the cases are reordered.
  // It makes sure the packet really is one byte short and not rounded up by the encoder.
  ASSERT_EQ(cases[3].datagram.size(), 1199u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prober.Send(c.datagram, server->LocalEndPoint());
    Raw raw = ReceiveRaw(*server);
    EXPECT_EQ(raw.bytes, c.datagram);
    EXPECT_EQ(raw.from, prober.Address());
  }
  // The same Initial padded to 1200 bytes opens a connection, and the
  // server answers its hello.
  prober.Send(client.HelloInitial(1200), server->LocalEndPoint());
  auto inbound = Accept(*server);
  EXPECT_EQ(inbound->RemoteEndPoint(), prober.Address());
  EXPECT_TRUE(prober.Receive().has_value());
}

// Bursts of up to 40 datagrams (more than one receive batch), spread so that
// some arrive while the loop is busy with the ones before: every one of
// them reaches the raw queue, in order, although nothing follows the last.
TEST_F(QuicSharedUdpEndpointTest, BurstsArriveCompleteAndInOrder) {
  auto server = MakeEndpoint();
  Prober prober;
  for (int round = 0; round < 120; ++round) {
    // Burst size and gap repeat with different periods, 40 and 7, so the same size meets different
    // gaps. Round 45, for instance, sends six datagrams with 9 microseconds after each.
    const int count = 1 + round % 40;
    for (int i = 0; i < count; ++i) {
      const Bytes probe = {'L', static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i)};
      prober.Send(probe, server->LocalEndPoint());
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3 * (round % 7));
      // Spins because a sleep is far coarser than these gaps of 0 to 18 microseconds.
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    // The burst is read out before the next one starts, so its last datagram has to come through
    // without a later arrival to wake the loop.
    for (int i = 0; i < count; ++i) {
      const Bytes probe = {'L', static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i)};
      ASSERT_EQ(ReceiveRaw(*server).bytes, probe) << round;
    }
  }
}

// A sender's segmented bursts (UDP GSO) reach the endpoint's coalescing
// reads and come out as the same datagrams, in order, each with the
// sender's address; the endpoint counts every datagram.
TEST_F(QuicSharedUdpEndpointTest, SegmentedBurstsArriveAsTheirDatagramsInOrder) {
  auto server = MakeEndpoint();
  Prober prober;
  // Sends through the prober's own descriptor, so the datagrams carry the prober's address, which
  // is compared below.
  UdpBatchSender sender(prober.fd());
  if (!sender.SegmentationEnabled()) GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  const auto numbered = [](int burst, std::size_t i, std::size_t size) {
    // Bursts have at most 50 datagrams, so steps of 64 give each of the four its own range of
    // pattern seeds, and the highest, 192, still fits in a byte.
    Bytes bytes = Pattern(size, static_cast<std::uint8_t>(burst * 64 + i));
    bytes[0] = 'G';  // no QUIC header: raw
    bytes[1] = static_cast<std::uint8_t>(burst);
    bytes[2] = static_cast<std::uint8_t>(i);
    return bytes;
  };
  struct Burst {
    std::size_t count;
    std::size_t size;
    std::size_t last;  // size of the last one
  };
  // A segmented send cuts its data into equal pieces and only the last may be shorter. The bursts
  // cover an equal last piece, a much shorter one, one shorter by a single byte, and a lone
  // datagram.
  const std::vector<Burst> bursts = {{30, 1200, 1200}, {30, 1200, 77}, {50, 1000, 999}, {1, 1400, 1400}};
  // The counter runs for the endpoint's whole life, so only the difference is compared at the end.
  const std::uint64_t counted_before = server->GetIoCounts().DatagramsReceived;
  std::size_t total = 0;
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    SCOPED_TRACE(b);
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < bursts[b].count; ++i) {
      // Only the final index takes the `last` size: in the second burst, datagrams 0 to 28 have
      // 1200 bytes and number 29 has 77.
      datagrams.push_back(numbered(static_cast<int>(b), i, i + 1 == bursts[b].count ? bursts[b].last : bursts[b].size));
    }
    const std::vector<ByteSpan> spans(datagrams.begin(), datagrams.end());
    const UdpBatchSender::Result sent = sender.Send(spans, server->LocalEndPoint());
    ASSERT_EQ(sent.error, 0);
    ASSERT_EQ(sent.sent, datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const Raw raw = ReceiveRaw(*server);
      ASSERT_EQ(raw.bytes, datagrams[i]) << i;
      EXPECT_EQ(raw.from, prober.Address());
    }
    total += datagrams.size();
  }
  EXPECT_EQ(server->GetIoCounts().DatagramsReceived - counted_before, total);
}

TEST_F(QuicSharedUdpEndpointTest, OversizedDatagramIsDroppedAndTheLoopGoesOn) {
  auto server = MakeEndpoint();  // 1200-byte payloads: a 2048-byte buffer
  auto client = MakeEndpoint();
  Prober prober;
  prober.Send(Pattern(3000, 1), server->LocalEndPoint());
  prober.Send(Pattern(65000, 2), server->LocalEndPoint());
  const Bytes after = Pattern(20, 3);
  prober.Send(after, server->LocalEndPoint());
  // Datagrams from one sender arrive in order: the large ones came first
  // and were dropped.
  EXPECT_EQ(ReceiveRaw(*server).bytes, after);
  // A handshake and a datagram after the oversized ones show that the loop still routes QUIC
  // packets and does not merely fill the raw queue.
  auto outbound = Connect(*client, *server);
  auto inbound = Accept(*server);
  ConnectionPair::Run(outbound->SendDatagramAsync(after));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(inbound->ReceiveDatagramAsync()).Memory()), after);
}

TEST_F(QuicSharedUdpEndpointTest, FloodOfForgedInitialsDoesNotBlockARealConnection) {
  // Forged Initials that took slots would hold all four for the whole
  // handshake time-out, longer than the client waits.
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) {
    o.MaxPendingHandshakes = 4;
    o.HandshakeTimeout = 30s;
  }));
  auto client = MakeEndpoint();
  Prober prober;
  const auto forger_keys = std::make_shared<PreSharedKeyProvider>(Secret(0x33));
  // Each pass draws new random IDs, so the server cannot turn these Initials away as repeats of
  // one ID; the secret is what gives them away.
  for (int i = 0; i < 500; ++i) {
    const ForgedClient forger(forger_keys);
    prober.Send(forger.HelloInitial(), server->LocalEndPoint());
  }
  auto outbound = Connect(*client, *server, [](QuicClientOptions& o) { o.HandshakeTimeout = 5s; });
  auto inbound = Accept(*server);
  EXPECT_TRUE(inbound->IsConnected());
  // The forged ones went to the raw queue.
  Raw raw = ReceiveRaw(*server);
  EXPECT_EQ(raw.bytes.size(), 1200u);
  EXPECT_EQ(raw.from, prober.Address());
}

TEST_F(QuicSharedUdpEndpointTest, ReplayedHandshakeOpensNoNewConnectionUntilItsIdsAreForgotten) {
  // One handshake slot: the endpoint gives a connection's slot back only
  // after it has stamped the end of its ID, so a second client taking the
  // slot shows that the first ID's retention is counted from now on.
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) { o.MaxPendingHandshakes = 1; }), BoundSocket(),
                             true, timers_);
  // The server runs on `timers_`, so the retention measured below passes only when the test
  // advances that clock, however long the real waits take.
  const ForgedClient client;
  const Bytes initial = client.HelloInitial();
  Prober original;
  original.Send(initial, server->LocalEndPoint());
  auto inbound = Accept(*server);
  ASSERT_TRUE(original.Receive().has_value());  // the server's hello
  ConnectionPair::Run(inbound->DisposeAsync());
  // Once the connection has ended its ID no longer routes: a packet to it
  // is raw.
  const Bytes to_old = client.ShortHeader();
  ASSERT_TRUE(SendUntilRaw(*server, original, to_old));

  // Another client takes the slot once the first has let it go, and gives
  // it back in turn.
  const ForgedClient other;
  const Bytes other_initial = other.HelloInitial();
  Prober second;
  std::shared_ptr<QuicConnection> second_inbound;
  // Until the first connection's slot is back, the Initial is refused and lands in the raw queue,
  // so it is sent again up to fifty times.
  for (int attempt = 0; attempt < 50 && second_inbound == nullptr; ++attempt) {
    second.Send(other_initial, server->LocalEndPoint());
    second_inbound = TryAccept(*server, 200ms);
  }
  ASSERT_NE(second_inbound, nullptr);
  ConnectionPair::Run(second_inbound->DisposeAsync());
  const Bytes to_other = other.ShortHeader();
  // This also reads past copies of `other_initial` that were refused while the slot was taken.
  // Only the two short-header packets can then still be waiting when the replayed Initial is
  // looked for.
  ASSERT_TRUE(SendUntilRaw(*server, second, to_other));

  // The captured Initial from elsewhere, within twice the idle time-out of
  // the close: raw, and no connection.
  Prober replayer;
  // 239 seconds after the IDs were released, one short of the 240 for which they are kept.
  timers_.Advance(std::chrono::seconds(2 * 120 - 1));
  // Sent from a new address, so the refusal must rest on the ID in the packet and not on who sent
  // it before.
  replayer.Send(initial, server->LocalEndPoint());
  const Raw raw = ReceiveRawOtherThan(*server, {to_old, to_other});
  EXPECT_EQ(raw.bytes, initial);
  EXPECT_EQ(raw.from, replayer.Address());
  EXPECT_EQ(TryAccept(*server, 100ms), nullptr);

  // Later than that the ID is forgotten and the Initial accepted again
  // (sent again while the second client's slot may still be on its way
  // back).
  timers_.Advance(std::chrono::seconds(2));
  std::shared_ptr<QuicConnection> again;
  for (int attempt = 0; attempt < 25 && again == nullptr; ++attempt) {
    replayer.Send(initial, server->LocalEndPoint());
    again = TryAccept(*server, 200ms);
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->RemoteEndPoint(), replayer.Address());
}

// --- Handshake slots and the accept queue ---

TEST_F(QuicSharedUdpEndpointTest, HandshakeSlotIsHeldUntilTheConnectionCloses) {
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) { o.MaxPendingHandshakes = 1; }));
  auto client = MakeEndpoint();
  auto first = Connect(*client, *server);
  auto first_inbound = Accept(*server);

  // While the first connection lives, another client's Initial is raw.
  Prober prober;
  const ForgedClient second;
  const Bytes initial = second.HelloInitial();
  // The first handshake is long finished, yet its connection still holds the only slot. The
  // Initial itself is valid, as its acceptance further down proves.
  prober.Send(initial, server->LocalEndPoint());
  Raw raw = ReceiveRaw(*server);
  EXPECT_EQ(raw.bytes, initial);

  // Once it has closed, the slot is free again.
  ConnectionPair::Run(first->DisposeAsync());
  // The client's disposal reaches the server as a close, and this waits until the server's side
  // has seen it. The slot may come back a little later, hence the retries.
  ConnectionPair::Run(first_inbound->Closed());
  std::shared_ptr<QuicConnection> accepted;
  for (int attempt = 0; attempt < 50 && accepted == nullptr; ++attempt) {
    // The very Initial that was refused above is accepted now, so being turned away for want of a
    // slot did not record its ID as used.
    prober.Send(initial, server->LocalEndPoint());
    accepted = TryAccept(*server, 200ms);
  }
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->RemoteEndPoint(), prober.Address());
}

TEST_F(QuicSharedUdpEndpointTest, UnfinishedHandshakeIsDisposedAfterTheTimeout) {
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) {
    o.MaxPendingHandshakes = 1;
    o.HandshakeTimeout = 300ms;
  }));
  // An authentic Initial that carries no hello: the connection never
  // finishes its handshake.
  Prober silent;
  const ForgedClient stuck;
  // The payload is one PING frame. The packet authenticates and takes the only slot, but gives the
  // handshake nothing to go on with.
  silent.Send(stuck.Initial(Bytes{0x01}), server->LocalEndPoint());

  // Its ID stops routing: a packet to it ends up raw.
  const Bytes to_stuck = stuck.ShortHeader();
  // Polls until the 300 ms time-out has run and the connection is gone; before that, the packets
  // go to the connection and not to the raw queue.
  EXPECT_TRUE(SendUntilRaw(*server, silent, to_stuck));

  // Its slot is free: a real client gets in, and it is the first accepted.
  Prober real;
  const ForgedClient client;
  std::shared_ptr<QuicConnection> accepted;
  for (int attempt = 0; attempt < 50 && accepted == nullptr; ++attempt) {
    real.Send(client.HelloInitial(), server->LocalEndPoint());
    accepted = TryAccept(*server, 200ms);
  }
  ASSERT_NE(accepted, nullptr);
  // The address tells the two apart: had the stuck connection been put in the accept queue, it
  // would have come out first with the address of `silent`.
  EXPECT_EQ(accepted->RemoteEndPoint(), real.Address());
}

TEST_F(QuicSharedUdpEndpointTest, AcceptedConnectionsWaitForRoomInTheAcceptQueue) {
  // One connection more than the queue holds. All seventeen clients finish connecting before the
  // first accept, so one inbound connection has to wait outside the full queue.
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) { o.ConnectionQueueCapacity = 16; }));
  auto client = MakeEndpoint();
  std::vector<std::shared_ptr<QuicConnection>> outbound;
  for (int i = 0; i < 17; ++i) outbound.push_back(Connect(*client, *server));
  // Collects pointers so that a connection handed out twice would leave fewer than seventeen.
  std::set<QuicConnection*> accepted;
  std::shared_ptr<QuicConnection> last;
  for (int i = 0; i < 17; ++i) {
    last = Accept(*server);
    accepted.insert(last.get());
  }
  EXPECT_EQ(accepted.size(), 17u);
  // The one that waited for room still routes: every client sends one
  // datagram, so each accepted connection gets one.
  for (std::size_t i = 0; i < outbound.size(); ++i) {
    ConnectionPair::Run(outbound[i]->SendDatagramAsync(Bytes{static_cast<std::uint8_t>(i)}));
  }
  EXPECT_EQ(ConnectionPair::Run(last->ReceiveDatagramAsync()).Memory().size(), 1u);
}

// --- ConnectAsync's checks ---

TEST_F(QuicSharedUdpEndpointTest, ConnectChecksItsOptions) {
  auto endpoint = MakeEndpoint();
  // Nothing needs to listen here, as each of the cases must be refused for its options.
  const udp::endpoint peer = Loopback(9);
  struct Case {
    const char* name;
    std::shared_ptr<QuicClientOptions> options;
    std::string param;
    std::string message;  // empty: not checked
  };
  // The last three are refused for not fitting this endpoint: its ID length, its IPv4 socket and
  // its receive buffer. They therefore name `options` as a whole, while the invalid one names the
  // field.
  const std::vector<Case> cases = {
      {"missing", nullptr, "options", "Value cannot be null."},
      {"invalid", ClientOptions(peer, [](QuicClientOptions& o) { o.RemoteEndPoint.reset(); }), "RemoteEndPoint", ""},
      {"ID length 8", ClientOptions(peer, [](QuicClientOptions& o) { o.ConnectionIdLength = 8; }), "options",
       "Every connection on a shared socket must use the same connection ID length."},
      {"IPv6 peer",
       ClientOptions(peer,
                     [](QuicClientOptions& o) { o.RemoteEndPoint = udp::endpoint(asio::ip::make_address("::1"), 9); }),
       "options", "The peer and shared socket must use the same address family."},
      {"payload 1400", ClientOptions(peer, [](QuicClientOptions& o) { o.MaxUdpPayloadSize = 1400; }), "options",
       "A connection cannot receive packets larger than the shared endpoint buffer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConnectionPair::Run(endpoint->ConnectAsync(c.options));
      ADD_FAILURE() << "connected";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), c.param);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// --- The raw queue ---

TEST_F(QuicSharedUdpEndpointTest, FullRawQueueDropsRawDatagramsAndKeepsRouting) {
  auto server = MakeEndpoint(ServerOptions([](QuicServerOptions& o) { o.PacketReceiveQueueCapacity = 16; }));
  auto client = MakeEndpoint();
  Prober prober;
  const auto numbered = [](std::uint8_t n) { return Bytes{'R', 'A', 'W', n}; };
  // Nobody reads the raw queue while these arrive, so it is full after number 15, and the loop
  // must not stop to wait for room.
  for (std::uint8_t n = 0; n < 40; ++n) prober.Send(numbered(n), server->LocalEndPoint());
  // The connection's packets come after all forty and still route.
  auto outbound = Connect(*client, *server);
  auto inbound = Accept(*server);
  const Bytes payload = Pattern(100, 5);
  ConnectionPair::Run(outbound->SendDatagramAsync(payload));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(inbound->ReceiveDatagramAsync()).Memory()), payload);
  // The first sixteen were kept, the rest dropped.
  for (std::uint8_t n = 0; n < 16; ++n) EXPECT_EQ(ReceiveRaw(*server).bytes, numbered(n));
  // Reading has made room, so a new datagram gets in again, and it comes next because none of the
  // dropped ones were held back.
  prober.Send(numbered(99), server->LocalEndPoint());
  EXPECT_EQ(ReceiveRaw(*server).bytes, numbered(99));
}

// --- Disposal ---

TEST_F(QuicSharedUdpEndpointTest, DisposalClosesConnectionsWith514ThenTheSocket) {
  // The test keeps its own pointer to the socket, so it can still ask after the disposal whether
  // the endpoint closed it.
  auto socket = BoundSocket();
  auto server = MakeEndpoint(ServerOptions(), socket, true);
  auto client = MakeEndpoint();
  auto outbound = Connect(*client, *server);
  auto inbound = Accept(*server);
  // And one whose handshake is still open.
  Prober prober;
  const ForgedClient stuck;
  // The server can take this connection on but not finish it, so disposal also has to cope with
  // one that was never accepted.
  prober.Send(stuck.Initial(Bytes{0x01}), server->LocalEndPoint());
  // An outbound connection of the server endpoint too.
  auto reverse = Connect(*server, *client);

  ConnectionPair::Run(server->DisposeAsync(), 20s);
  // Accepted and outbound connections of the disposed endpoint end with the same code, so their
  // users can tell this from a close by the peer.
  EXPECT_EQ(inbound->CloseCode(), QuicSharedUdpEndpoint::kDisposedCloseCode);
  EXPECT_EQ(reverse->CloseCode(), QuicSharedUdpEndpoint::kDisposedCloseCode);
  EXPECT_FALSE(socket->is_open());
  // Nothing was sent to the peer: its connection did not see a close.
  EXPECT_FALSE(outbound->CloseCode().has_value());

  // A second disposal returns at once; everything else refuses.
  ConnectionPair::Run(server->DisposeAsync(), 1s);
  // Sending and connecting report the disposed endpoint itself, whereas the two calls that wait on
  // a queue find it closed and report that instead.
  EXPECT_THROW(ConnectionPair::Run(server->ConnectAsync(ClientOptions(client->LocalEndPoint()))), ObjectDisposedError);
  EXPECT_THROW(ConnectionPair::Run(server->SendRawDatagramAsync(Bytes{1}, client->LocalEndPoint())),
               ObjectDisposedError);
  EXPECT_THROW(ConnectionPair::Run(server->AcceptAsync()), ChannelClosedError);
  EXPECT_THROW(ConnectionPair::Run(server->ReceiveRawDatagramAsync()), ChannelClosedError);
}

TEST_F(QuicSharedUdpEndpointTest, DisposalLeavesAnUnownedSocketOpen) {
  auto socket = BoundSocket();
  auto endpoint = MakeEndpoint(ServerOptions(), socket, false);
  // Read before the disposal, since the prober needs it afterwards to reach the socket.
  const udp::endpoint address = endpoint->LocalEndPoint();
  ConnectionPair::Run(endpoint->DisposeAsync(), 20s);
  ASSERT_TRUE(socket->is_open());
  // Coalesced reads, which the endpoint turned on, are off again for the owner.
  int coalescing = -1;
  socklen_t length = sizeof coalescing;
  // The call fails on a kernel without UDP_GRO, and then there is no setting to check.
  if (::getsockopt(socket->native_handle(), SOL_UDP, UDP_GRO, &coalescing, &length) == 0) {
    EXPECT_EQ(coalescing, 0);
  }
  Prober prober;
  const Bytes hello = {'h', 'i'};
  prober.Send(hello, address);
  pollfd readable{socket->native_handle(), POLLIN, 0};
  // Waits at most five seconds for the datagram, so the read that follows finds one ready and does
  // not depend on whether the socket is in blocking mode.
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  Bytes buffer(16);
  udp::endpoint from;
  EXPECT_EQ(socket->receive_from(asio::buffer(buffer), from), hello.size());
  EXPECT_EQ(from, prober.Address());
  // The owner can still send as well as receive, from the same port as before.
  socket->send_to(asio::buffer(hello), prober.Address());
  EXPECT_EQ(prober.Receive(), hello);
}

TEST(QuicSharedUdpEndpointReceiveErrorTest, ClassifiesErrors) {
  struct Case {
    int error;
    bool shutting_down;
    Action expected;
  };
  // Shutdown outranks the error itself: ENOMEM is a failure while running but a normal end
  // afterwards, and EAGAIN and EINTR no longer lead to another read. ECONNREFUSED can be the echo
  // of an earlier send to a closed port, so it concerns one peer and must not stop the loop for
  // the others.
  const Case cases[] = {
      {EAGAIN, false, Action::kWait},       {EINTR, false, Action::kRetry},     {EMSGSIZE, false, Action::kSkip},
      {ECONNREFUSED, false, Action::kSkip}, {ECONNRESET, false, Action::kSkip}, {EBADF, false, Action::kEnd},
      {ENOTSOCK, false, Action::kEnd},      {ECANCELED, false, Action::kEnd},   {ENOMEM, false, Action::kFail},
      {EFAULT, false, Action::kFail},       {ENOMEM, true, Action::kEnd},       {EAGAIN, true, Action::kEnd},
      {EINTR, true, Action::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + (c.shutting_down ? " after shutdown" : ""));
    EXPECT_EQ(QuicSharedUdpEndpoint::ClassifyReceiveError(c.error, c.shutting_down), c.expected);
  }
}

}  // namespace
}  // namespace morvane::quic
