// The control channel over a real stream of our transport, client and
// server side, through the byte-stream seam.
#include <gtest/gtest.h>

#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "testing/quic/connection_pair.h"

namespace morvane::p2p {
namespace {

// Blocks the test thread until the coroutine ends and hands back its result, with 20 seconds as
// the limit for each step.
template <typename T>
T Await(asio::awaitable<T> work) {
  return test::ConnectionPair::Run(std::move(work), std::chrono::seconds(20));
}

TEST(P2PControlChannelQuicTest, RegistrationAndAnswerCrossARealStream) {
  test::ConnectionPair pair;
  pair.Connect();
  auto client =
      P2PControlChannel::Create(std::make_shared<P2PQuicByteStream>(pair.Client()->OpenBidirectionalStream()));

  P2PControlMessage reg;
  reg.Type = P2PControlType::Register;
  reg.SessionId = "group";
  reg.PeerId = "node-a";
  reg.PrivateEndPoint = IpEndPoint(asio::ip::make_address("192.168.1.5"), 49000);
  // A token has to be exactly 32 bytes long or empty; the encoder refuses 16 or 33 bytes.
  reg.Token = P2PToken(Bytes(32, 0x42));
  reg.Payload = {'1', '.', '0', '\n', 'l', 'i', 'n', 'u', 'x'};
  // The send comes before the server's accept because opening a QUIC stream puts nothing on the
  // wire by itself: the server learns of the stream when its first bytes arrive.
  Await(client->SendAsync(reg));

  auto server_connection = pair.Server();
  ASSERT_NE(server_connection, nullptr);
  auto server =
      P2PControlChannel::Create(std::make_shared<P2PQuicByteStream>(Await(server_connection->AcceptStreamAsync())));
  const std::optional<P2PControlMessage> received = Await(server->ReceiveAsync());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, reg);

  P2PControlMessage answer;
  answer.Type = P2PControlType::Registered;
  answer.SourcePeerId = 99;
  answer.PublicEndPoint = IpEndPoint(asio::ip::make_address("203.0.113.9"), 40000);
  answer.VirtualAddress = 0x0A000005;
  answer.VirtualPrefixLength = 24;
  // The answer returns on the stream the client opened, so one stream is tested in both
  // directions.
  Await(server->SendAsync(answer));
  const std::optional<P2PControlMessage> back = Await(client->ReceiveAsync());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, answer);

  Await(client->DisposeAsync());
  Await(server->DisposeAsync());
}

}  // namespace
}  // namespace morvane::p2p
