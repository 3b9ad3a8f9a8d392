/*
 * Drives a client and a server connection against each other over a test wire and checks the
 * handshake, datagrams, streams, size limits, argument errors and closing. Most tests connect a
 * ConnectionPair, act on one side, then check what the other side receives or what the decoded
 * capture shows was sent. HandshakeFailureTest mutes the server and runs the client's connect on a
 * second thread, so that a test can close it midway. ForgedHelloTest injects hellos sealed with
 * the client's keys and runs on virtual time. Asynchronous calls go through ConnectionPair::Run,
 * which hands back their result or throws their error.
 */
#include "quic/quic_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "testing/manual_timer_source.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic::quic_connection_test {
namespace {

using test::ConnectionPair;
using test::DecodedPacket;
using test::EndPoint;
using test::ManualTimerSource;
using test::WireAction;
using test::WireDatagram;
using namespace test_support;
using namespace std::chrono_literals;

// Copies the payload, so the result compares with plain Bytes and stays valid once the datagram,
// often a temporary here, is gone.
Bytes ToBytes(const QuicDatagram& datagram) { return Bytes(datagram.Memory().begin(), datagram.Memory().end()); }

// Drops every datagram the server sends.
void SilenceServer(ConnectionPair& pair) {
  // Captured by value below, because the filter stays installed after this function has returned.
  const auto server = pair.ServerPort().Address();
  pair.Wire().SetFilter([server](const WireDatagram& d) -> std::optional<WireAction> {
    if (d.From == server) return WireAction::Drop;
    return std::nullopt;
  });
}

TEST(QuicConnectionTest, HandshakeConnectsBothSides) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());
  EXPECT_EQ(server->RemoteEndPoint(), pair.ClientPort().Address());
  EXPECT_EQ(client->RemoteEndPoint(), pair.ServerPort().Address());
  EXPECT_EQ(client->LocalEndPoint(), pair.ClientPort().Address());
  // Each side advertises its own 1200 - 64.
  EXPECT_EQ(client->MaximumDatagramPayloadSize(), 1136u);
  EXPECT_EQ(server->MaximumDatagramPayloadSize(), 1136u);
  EXPECT_FALSE(client->CloseCode().has_value());
}

TEST(QuicConnectionTest, DatagramsTravelBothWays) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  const Bytes up = Pattern(1136, 1);  // the largest the peer allows
  const Bytes down = Pattern(17, 2);
  ConnectionPair::Run(client->SendDatagramAsync(up));
  // Both priorities carry the same payload, so the two client receives below hold whichever
  // datagram arrives first.
  EXPECT_TRUE(server->TrySendDatagram(down, QuicDatagramPriority::Normal));
  EXPECT_TRUE(server->TrySendDatagram(down, QuicDatagramPriority::High));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), up);
  EXPECT_EQ(ToBytes(ConnectionPair::Run(client->ReceiveDatagramAsync())), down);
  EXPECT_EQ(ToBytes(ConnectionPair::Run(client->ReceiveDatagramAsync())), down);
}

TEST(QuicConnectionTest, StreamBytesTravelBothWays) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();

  auto outbound = client->OpenBidirectionalStream();
  EXPECT_EQ(outbound->Id(), 0u);
  // Far more than one packet holds: at 1072 bytes a chunk (see StaticSizesFollowTheirRules) this
  // takes 47 chunks, so the read below also checks that they are joined in order.
  const Bytes request = Pattern(50000, 3);
  ConnectionPair::Run(outbound->WriteAsync(request));
  // The write has already completed here, so writing does not depend on the peer having accepted
  // the stream.
  auto inbound = ConnectionPair::Run(server->AcceptStreamAsync());
  EXPECT_EQ(inbound->Id(), 0u);
  EXPECT_TRUE(inbound->CanRead());
  EXPECT_TRUE(inbound->CanWrite());
  EXPECT_EQ(ReadExactly(*inbound, request.size()), request);

  const Bytes reply = Pattern(3000, 4);
  // The reply uses the same stream in the other direction; no second stream is opened for it.
  ConnectionPair::Run(inbound->WriteAsync(reply));
  EXPECT_EQ(ReadExactly(*outbound, reply.size()), reply);

  // A stream the server opens: IDs 1, 5, ... on that side.
  auto pushed = server->OpenBidirectionalStream();
  EXPECT_EQ(pushed->Id(), 1u);
  ConnectionPair::Run(pushed->WriteAsync(request));
  auto seen = ConnectionPair::Run(client->AcceptStreamAsync());
  EXPECT_EQ(seen->Id(), 1u);
  EXPECT_EQ(ReadExactly(*seen, request.size()), request);
}

TEST(QuicConnectionTest, ReceivedDataAndStreamsOutliveTheClose) {
  ManualTimerSource time;
  ConnectionPair pair(VirtualSettings(time));
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  const Bytes payload = Pattern(100, 5);
  EXPECT_TRUE(client->TrySendDatagram(payload, QuicDatagramPriority::Normal));
  auto stream = client->OpenBidirectionalStream();
  ConnectionPair::Run(stream->WriteAsync(payload));
  // Both sent and acknowledged: the server has processed them.
  ASSERT_TRUE(pair.RunVirtualUntil(
      [&] {
        bool datagram = false;
        bool stream_data = false;
        for (const auto& p : pair.DecodeCaptured()) {
          datagram = datagram || (p.FromClient && Carries(p, QuicFrameType::Datagram));
          stream_data = stream_data || (p.FromClient && Carries(p, QuicFrameType::Stream));
        }
        // Zero bytes in flight is also true before anything is sent, so it only proves
        // acknowledgement together with the two frames having been seen on the wire.
        return datagram && stream_data && QuicConnectionTestAccess::BytesInFlight(*client) == 0;
      },
      1s));
  server->CloseNow(0x202);
  // Queued items are still delivered, then the queues report the close.
  EXPECT_EQ(ToBytes(ConnectionPair::Run(server->ReceiveDatagramAsync())), payload);
  auto accepted = ConnectionPair::Run(server->AcceptStreamAsync());
  EXPECT_EQ(ReadExactly(*accepted, payload.size()), payload);
  // One datagram and one stream were queued and both have been taken, so these second calls meet
  // empty queues and get the close as an error.
  EXPECT_THROW(ConnectionPair::Run(server->ReceiveDatagramAsync()), InvalidOperationError);
  EXPECT_THROW(ConnectionPair::Run(server->AcceptStreamAsync()), InvalidOperationError);
  Bytes buffer(16);
  // On the accepted stream the close looks like an ordinary end: a read returns 0 bytes instead of
  // throwing, while a write is refused.
  EXPECT_EQ(ConnectionPair::Run(accepted->ReadAsync(buffer)), 0u);
  ExpectError<InvalidOperationError>([&] { ConnectionPair::Run(accepted->WriteAsync(payload)); },
                                     "Writes are completed.");
}

TEST(QuicConnectionTest, StaticSizesFollowTheirRules) {
  struct PriorityCase {
    std::int32_t connection_queue;
    std::size_t priority_queue;
  };
  // The expected values fit a quarter of the connection queue, held between 16 and 256: 16 / 4 = 4
  // is raised to 16, 100 / 4 = 25 stands, and 2048 / 4 = 512 is cut to 256.
  for (const PriorityCase& c :
       {PriorityCase{16, 16}, PriorityCase{100, 25}, PriorityCase{1024, 256}, PriorityCase{2048, 256}}) {
    EXPECT_EQ(QuicConnection::PriorityQueueCapacity(c.connection_queue), c.priority_queue) << c.connection_queue;
  }
  struct StreamCase {
    std::int64_t window;
    std::int32_t max_udp;
    std::size_t capacity;
  };
  // The capacities fit the window divided by the chunk size, rounded up, plus 8. For 2097152 and
  // chunks of 1072 that is 1957 + 8 = 1965; with chunks of 1272 it is 1649 + 8 = 1657; for 16384
  // it is 16 + 8 = 24.
  for (const StreamCase& c :
       {StreamCase{2097152, 1200, 1965}, StreamCase{2097152, 1400, 1657}, StreamCase{16384, 1200, 24}}) {
    EXPECT_EQ(QuicConnection::StreamReceiveQueueCapacity(c.window, c.max_udp), c.capacity)
        << c.window << " " << c.max_udp;
  }
  // Both sizes leave 128 bytes of the UDP payload for everything that is not stream data: 1200 -
  // 128 = 1072 and 1400 - 128 = 1272.
  EXPECT_EQ(QuicConnection::StreamChunkSize(1200), 1072u);
  EXPECT_EQ(QuicConnection::StreamChunkSize(1400), 1272u);
}

TEST(QuicConnectionTest, CloseMessagesCarryTheCodeInDecimal) {
  EXPECT_EQ(QuicConnection::CloseMessage(3), "Connection closed with QUIC error 3.");
  EXPECT_EQ(QuicConnection::CloseMessage(0x201), "Connection closed with QUIC error 513.");
  EXPECT_EQ(QuicConnection::CloseMessage(0x202), "Connection closed with QUIC error 514.");
  // Checks that the code is not cut to 32 bits. The operand has to be 64 bits wide, as shifting a
  // plain int by 62 is undefined.
  EXPECT_EQ(QuicConnection::CloseMessage(std::uint64_t{1} << 62),
            "Connection closed with QUIC error 4611686018427387904.");
}

// The datagram limit comes from the peer's hello and this side's own size.
TEST(QuicConnectionTest, DatagramLimitIsTheSmallerOfBothSides) {
  struct Case {
    std::int32_t client_max_udp;
    std::int32_t server_max_udp;
    std::uint64_t expected;
  };
  // The client's size is the smaller in the first case (1400 - 64 = 1336) and the server's in the
  // second (1200 - 64 = 1136), so taking one fixed side's value would fail one of them.
  for (const Case& c : {Case{1400, 65527, 1336}, Case{1400, 1200, 1136}, Case{1200, 1200, 1136}}) {
    auto settings = ConnectionPair::DefaultSettings();
    settings.Client.MaxUdpPayloadSize = c.client_max_udp;
    settings.Server.MaxUdpPayloadSize = c.server_max_udp;
    ConnectionPair pair(settings);
    pair.Connect();
    auto client = pair.Client();
    EXPECT_EQ(client->MaximumDatagramPayloadSize(), c.expected);
    const Bytes exact = Pattern(static_cast<std::size_t>(c.expected), 9);
    const Bytes over = Pattern(static_cast<std::size_t>(c.expected) + 1, 9);
    EXPECT_TRUE(client->TrySendDatagram(exact, QuicDatagramPriority::Normal));
    // One byte over the limit throws; it is not reported through the bool result.
    ExpectError<ArgumentOutOfRangeError>([&] { client->TrySendDatagram(over, QuicDatagramPriority::Normal); },
                                         "The datagram exceeds the peer's advertised limit.");
  }
}

TEST(QuicConnectionTest, ArgumentErrorsNameTheirParameter) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  const Bytes empty;
  // One byte more than the 1136 that a pair with default settings allows.
  const Bytes big(1137, 1);
  const Bytes fine(10, 1);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
    std::string param;
    bool out_of_range;
  };
  const std::vector<Case> cases = {
      {"empty, try", [&] { client->TrySendDatagram(empty, QuicDatagramPriority::Normal); },
       "A datagram cannot be empty.", "payload", false},
      {"empty, async", [&] { ConnectionPair::Run(client->SendDatagramAsync(empty)); }, "A datagram cannot be empty.",
       "payload", false},
      {"too big, async", [&] { ConnectionPair::Run(client->SendDatagramAsync(big)); },
       "The datagram exceeds the peer's advertised limit.", "payload", true},
      {"bad priority", [&] { client->TrySendDatagram(fine, static_cast<QuicDatagramPriority>(2)); },
       "The datagram priority must be Normal or High.", "priority", true},
  };
  for (const Case& c : cases) {
    // Caught as the base ArgumentError so that one handler serves both kinds; the dynamic_cast
    // then tells a plain argument error from an out-of-range one. An error of another type escapes
    // the handler and fails the test.
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.what(), c.message) << c.what;
      EXPECT_EQ(error.ParamName(), c.param) << c.what;
      EXPECT_EQ(dynamic_cast<const ArgumentOutOfRangeError*>(&error) != nullptr, c.out_of_range) << c.what;
    }
  }
  // A priority that is refused queues nothing.
  EXPECT_TRUE(client->TrySendDatagram(fine, QuicDatagramPriority::High));
}

TEST(QuicConnectionTest, PeerStreamLimitStopsOpeningForGood) {
  auto settings = ConnectionPair::DefaultSettings();
  settings.Server.MaxBidirectionalStreams = 2;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  EXPECT_EQ(client->OpenBidirectionalStream()->Id(), 0u);
  // QUIC keeps the initiator and the direction in the two low bits of a stream ID, so the client's
  // bidirectional IDs go up in steps of 4.
  EXPECT_EQ(client->OpenBidirectionalStream()->Id(), 4u);
  // The two streams were dropped as soon as their IDs were read, which gives no slot back.
  // Repeating the attempt checks that a refusal does not change the outcome of the next one.
  for (int i = 0; i < 3; ++i) {
    ExpectError<InvalidOperationError>([&] { client->OpenBidirectionalStream(); },
                                       "The peer's bidirectional stream limit was reached.");
  }
}

// Drives a client whose server never answers: the handshake's failures.
class HandshakeFailureTest : public ::testing::Test {
 protected:
  // The filter goes in before a test can start a connect, so even the server's first reply is
  // dropped.
  HandshakeFailureTest() : pair_(Settings()) { SilenceServer(pair_); }

  static ConnectionPair::Settings Settings() {
    auto settings = ConnectionPair::DefaultSettings();
    // Runs on the system timer, so it is kept short. Tests that expect another error than the
    // timeout have to bring it about within this time.
    settings.Client.HandshakeTimeout = 300ms;
    return settings;
  }

  // The client as it registers, handed over from the pool thread.
  class Registered {
   public:
    void Set(const std::shared_ptr<QuicConnection>& connection) {
      std::lock_guard lock(mutex_);
      connection_ = connection;
      set_.notify_all();
    }
    std::shared_ptr<QuicConnection> Get() const {
      std::lock_guard lock(mutex_);
      return connection_;
    }
    // The client once it has registered; none when that took longer than
    // `timeout`.
    std::shared_ptr<QuicConnection> WaitFor(std::chrono::milliseconds timeout) const {
      std::unique_lock lock(mutex_);
      // The predicate is tested before waiting, so a registration that came earlier is not missed,
      // and a spurious wake-up just waits on.
      set_.wait_for(lock, timeout, [&] { return connection_ != nullptr; });
      return connection_;
    }

   private:
    // Mutable, together with the condition variable, so that the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable set_;
    std::shared_ptr<QuicConnection> connection_;
  };

  // Starts the connect; `registered` receives the client as it registers.
  std::future<std::exception_ptr> StartConnect(Registered& registered, bool refuse = false) {
    auto options = pair_.Options().Client;
    // Run blocks until the connect ends, so it gets its own thread and the test can act meanwhile.
    // The task refers to `registered`, which must outlive it: declare it before the future, whose
    // destructor waits for the task when the test returns early.
    return std::async(std::launch::async, [this, &registered, options, refuse]() -> std::exception_ptr {
      try {
        // The socket's shared_ptr has a deleter that does nothing, because the port belongs to
        // pair_ and must not be deleted with the connection.
        ConnectionPair::Run(QuicConnection::CreateClientCoreAsync(
            options, std::shared_ptr<IQuicDatagramSocket>(&pair_.ClientPort(), [](IQuicDatagramSocket*) {}),
            pair_.ClientId(), pair_.ServerId(),
            [&registered, refuse](const std::shared_ptr<QuicConnection>& c) {
              // Recorded even when the registration is about to be refused; returning false is
              // what refuses it.
              registered.Set(c);
              return !refuse;
            },
            {}, runtime::TimerSource::System()));
        return nullptr;
      } catch (...) {
        // Returned as a value, with null for success, so that a test can examine the same error
        // more than once, for its type and for its message.
        return std::current_exception();
      }
    });
  }

  // `error` must not be null, since rethrowing a null exception_ptr is undefined; the tests assert
  // that before they call this.
  static std::string Message(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  ConnectionPair pair_;
};

TEST_F(HandshakeFailureTest, NoServerHelloTimesOutAndSendsNoClose) {
  Registered registered;
  auto error = StartConnect(registered).get();
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
  auto connection = registered.Get();
  ASSERT_NE(connection, nullptr);
  // A timeout leaves the connection closed with code 0, the same code that disposing a connected
  // one gives, and not without a code.
  EXPECT_EQ(connection->CloseCode(), std::optional<std::uint64_t>(0));
  // Only client Initials travelled: the dispose sent no CONNECTION_CLOSE.
  for (const DecodedPacket& p : pair_.DecodeCaptured()) {
    if (!p.FromClient) continue;
    EXPECT_EQ(p.Type, QuicPacketType::Initial);
    EXPECT_FALSE(Carries(p, QuicFrameType::ConnectionClose));
  }
}

TEST_F(HandshakeFailureTest, CloseDuringTheHandshakeFailsTheConnectWithItsCode) {
  struct Case {
    std::uint64_t code;
    const char* message;
  };
  for (const Case& c :
       {Case{3, "Connection closed with QUIC error 3."}, Case{0x201, "Connection closed with QUIC error 513."}}) {
    Registered registered;
    auto result = StartConnect(registered);
    // Waits for the registration, which hands out the connection while its handshake is still
    // pending.
    auto connection = registered.WaitFor(3s);
    ASSERT_NE(connection, nullptr);
    // The payload and the priority are both valid, so it is the state of the connection that
    // refuses the datagram.
    ExpectError<InvalidOperationError>([&] { connection->TrySendDatagram(Bytes{1}, QuicDatagramPriority::Normal); },
                                       "The connection is not established.");
    connection->CloseNow(c.code);
    connection->CloseNow(7);  // changes nothing
    auto error = result.get();
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), IoError);
    EXPECT_EQ(Message(error), c.message);
    // The first close wins: in the first case the code is still 3 after CloseNow(7), and the
    // connect's error carries 3 as well.
    EXPECT_EQ(connection->CloseCode(), std::optional<std::uint64_t>(c.code));
    ConnectionPair::Run(connection->Closed());
  }
}

TEST_F(HandshakeFailureTest, RefusedRegistrationSendsNothing) {
  Registered registered;
  auto error = StartConnect(registered, /*refuse=*/true).get();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Message(error), "The local connection identifier is already registered.");
  EXPECT_THROW(std::rethrow_exception(error), InvalidOperationError);
  // The registration is decided before the first packet goes out, so a refused client leaves no
  // trace on the wire.
  EXPECT_TRUE(pair_.Wire().Captured().empty());
}

TEST_F(HandshakeFailureTest, CancellationEndsTheConnect) {
  runtime::CancellationSource cancel;
  // Well before the 300ms handshake timeout, which would otherwise end the connect with a
  // TimeoutError.
  cancel.CancelAfter(50ms);
  EXPECT_THROW(ConnectionPair::Run(pair_.ConnectAsync(cancel.Token())), OperationCanceledError);
}

TEST(QuicConnectionTest, KeyProviderWithoutKeysIsRefused) {
  // Its handshakes are real objects without application keys, so the connect fails on the missing
  // keys and not on a missing handshake.
  class NoKeys final : public IQuicKeyProvider {
    class Empty final : public IQuicHandshake {
      const QuicKeySet* ApplicationKeys() const noexcept override { return nullptr; }
      asio::awaitable<void> DisposeAsync() override { co_return; }
    };

   public:
    asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateClientAsync(std::string,
                                                                       runtime::CancellationToken) override {
      co_return std::make_unique<Empty>();
    }
    asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateServerAsync(runtime::CancellationToken) override {
      co_return std::make_unique<Empty>();
    }
  };
  auto settings = ConnectionPair::DefaultSettings();
  // Only the client gets this provider; the server keeps the one from the default settings.
  settings.Client.KeyProvider = std::make_shared<NoKeys>();
  ConnectionPair pair(settings);
  ExpectError<InvalidOperationError>([&] { ConnectionPair::Run(pair.ConnectAsync()); },
                                     "The key provider did not produce application keys.");
}

// Hellos made by hand and sealed with the client's keys.
class ForgedHelloTest : public ::testing::Test {
 protected:
  // Delivers a hello to the server as if it came from the client's port. Use a new packet number
  // for each one, because QUIC discards a repeated number as a duplicate.
  void SendClientInitial(std::uint64_t packet_number, const Bytes& hello) {
    ConnectionPair::Inject(pair_.ClientPort(), pair_.SealAsClient(true, packet_number, CryptoFrame(hello)),
                           pair_.ServerPort().Address());
  }
  std::size_t ServerInitials() {
    std::size_t count = 0;
    for (const DecodedPacket& p : pair_.DecodeCaptured()) {
      // Counts over the whole capture so far, so a test looks for the total to grow, for instance
      // from 1 to 2, and not for a fresh count.
      if (!p.FromClient && p.Decoded && p.Type == QuicPacketType::Initial) ++count;
    }
    return count;
  }

  // On virtual time: the server acts on a hello without the time moving.
  ManualTimerSource time_;
  // Declared after time_, which it is built on: members are constructed in this order and
  // destroyed in reverse, so the clock outlives the pair.
  ConnectionPair pair_{VirtualSettings(time_)};
};

TEST_F(ForgedHelloTest, HelloWithTheWrongMagicIsIgnored) {
  // The client's keys seal a hello of the server's kind, so the packet opens correctly and only
  // its content is wrong.
  SendClientInitial(0, Hello(/*server=*/true, DefaultParameters()));
  auto server = pair_.Server();
  ASSERT_NE(server, nullptr);
  pair_.RunVirtualFor(30ms);
  // Ignored means all three: no connection, no close and no reply. A close here would let one bad
  // hello prevent the valid one below.
  EXPECT_FALSE(server->IsConnected());
  EXPECT_FALSE(server->CloseCode().has_value());
  EXPECT_EQ(ServerInitials(), 0u);
  // The next valid hello still completes the handshake.
  SendClientInitial(1, Hello(false, DefaultParameters()));
  EXPECT_TRUE(AtRest(pair_, [&] { return server->IsConnected(); }));
  EXPECT_TRUE(AtRest(pair_, [&] { return ServerInitials() == 1; }));
}

TEST_F(ForgedHelloTest, EveryValidClientHelloGetsAReply) {
  pair_.Connect();
  auto client = pair_.Client();
  EXPECT_EQ(ServerInitials(), 1u);
  // A retransmitted client hello travels under a new packet number.
  SendClientInitial(1000, Hello(false, DefaultParameters()));
  ASSERT_TRUE(AtRest(pair_, [&] { return ServerInitials() == 2; }));
  pair_.Settle();
  // The client now gets a second server hello while connected. It must stay connected with the
  // same limit, and data must still pass.
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->MaximumDatagramPayloadSize(), 1136u);
  const Bytes data{1, 2, 3};
  EXPECT_TRUE(client->TrySendDatagram(data, QuicDatagramPriority::Normal));
  EXPECT_EQ(ToBytes(ConnectionPair::Run(pair_.Server()->ReceiveDatagramAsync())), data);
}

TEST(QuicConnectionCloseTest, DisposeOfAConnectedConnectionSendsDisposed) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  ConnectionPair::Run(client->DisposeAsync());
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0));
  // Waits until the close has reached the server, so the capture decoded below contains it.
  ConnectionPair::Run(server->Closed());
  EXPECT_EQ(server->CloseCode(), std::optional<std::uint64_t>(0));
  const auto packets = pair.DecodeCaptured();
  std::vector<DecodedPacket> closes;
  for (const DecodedPacket& p : packets) {
    if (p.FromClient && Carries(p, QuicFrameType::ConnectionClose)) closes.push_back(p);
  }
  ASSERT_EQ(closes.size(), 1u);
  // The close frame is the only frame in its packet.
  const auto frames = FramesOf(closes[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Value1, 0u);  // error code
  EXPECT_EQ(frames[0].Value2, 0u);  // frame type
  EXPECT_FALSE(frames[0].Flag);     // 0x1C
  EXPECT_EQ(std::string(frames[0].Data.begin(), frames[0].Data.end()), "Disposed");
  // The close is the last packet the client sent, and the server sent no
  // close back.
  std::size_t last_client = 0;
  // Starting from index 0 is enough, because the close found above guarantees at least one client
  // packet.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].FromClient) last_client = i;
  }
  EXPECT_EQ(packets[last_client].Sequence, closes[0].Sequence);
  for (const DecodedPacket& p : packets) {
    if (!p.FromClient) {
      EXPECT_FALSE(Carries(p, QuicFrameType::ConnectionClose));
    }
  }
  // A second dispose does nothing; the closed connection refuses work.
  ConnectionPair::Run(client->DisposeAsync());
  ExpectError<InvalidOperationError>([&] { client->OpenBidirectionalStream(); }, "The connection is not established.");
}

TEST(QuicConnectionCloseTest, CloseAsyncSendsCodeAndReason) {
  ConnectionPair pair;
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  const std::string longest(1024, 'r');
  ExpectError<ArgumentOutOfRangeError>([&] { ConnectionPair::Run(client->CloseAsync(0x201, std::string(1025, 'r'))); },
                                       "The UTF-8 reason must not exceed 1024 bytes.");
  // The overlong reason is refused before anything is closed, so the same connection can still be
  // closed properly below.
  EXPECT_TRUE(client->IsConnected());
  ConnectionPair::Run(client->CloseAsync(0x201, longest));
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0x201));
  ConnectionPair::Run(server->Closed());
  EXPECT_EQ(server->CloseCode(), std::optional<std::uint64_t>(0x201));
  bool found = false;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient || !Carries(p, QuicFrameType::ConnectionClose)) continue;
    const auto frames = FramesOf(p);
    EXPECT_EQ(frames[0].Value1, 0x201u);
    // The longest allowed reason arrives whole, neither shortened nor left out.
    EXPECT_EQ(frames[0].Data.size(), 1024u);
    found = true;
  }
  // Without this the test would also pass if no close had been captured, as the checks in the loop
  // would not run.
  EXPECT_TRUE(found);
  // Closing again does nothing.
  ConnectionPair::Run(client->CloseAsync(5, "again"));
  // Still 0x201 and not 5: the second call neither replaces the code nor throws.
  EXPECT_EQ(client->CloseCode(), std::optional<std::uint64_t>(0x201));
}

}  // namespace
}  // namespace morvane::quic::quic_connection_test
