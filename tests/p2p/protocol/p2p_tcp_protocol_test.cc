/*
 * Checks the fixed-size messages exchanged over TCP: a 40-byte observation request, a 28-byte
 * response and a 72-byte direct hello. Writers must name the argument they refuse, and readers
 * must accept what the writers produce and refuse altered or wrongly sized copies. A hello can be
 * read in two ways: for its route alone, which leaves the authenticator unchecked, or validated in
 * full against both ids and the token. The last tests read an exact byte count from streams that
 * deliver in pieces or end one byte early.
 */
#include "p2p/protocol/p2p_tcp_protocol.h"

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "common/errors.h"
#include "p2p/protocol/p2p_tcp_byte_stream.h"
#include "testing/p2p/memory_byte_stream.h"
#include "testing/p2p/run_outcome.h"

namespace morvane::p2p {
namespace {

using testing::MemoryByteStream;
using testing::RunErrorText;

constexpr const char* kClosedEarly = "TCP 对端在协议消息读取完成前关闭。";

// The two tokens have the valid length and differ in content, so a refusal of the second one is
// about its value and not its size.
const Bytes kToken(32, 0x77);
const Bytes kOtherToken(32, 0x78);

// Gives the name of the refused parameter, or an empty string if the call went through. Another
// kind of exception is not caught here and fails the test by itself.
template <typename F>
std::string OutOfRangeParam(F call) {
  try {
    call();
  } catch (const ArgumentOutOfRangeError& e) {
    return e.ParamName();
  }
  return "";
}

TEST(P2PTcpProtocolTest, WritersCheckTheirArguments) {
  Bytes small(39), request(40), response(28), hello(72);
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteObservationRequest(small, kToken); }), "destination");
  // The destination has its full 40 bytes here, so the short token is the one thing left to
  // refuse.
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteObservationRequest(request, Bytes(31)); }), "token");
  const IpEndPoint v4(asio::ip::make_address("203.0.113.1"), 1);
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteObservationResponse(MutableByteSpan(response).first(27), v4); }),
            "destination");
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteObservationResponse(response, IpEndPoint(v4.address(), 0)); }),
            "endPoint");
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteDirectHello(MutableByteSpan(hello).first(71), 1, 2, kToken); }),
            "destination");
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteDirectHello(hello, 0, 2, kToken); }), "sourcePeerId");
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteDirectHello(hello, 1, 0, kToken); }), "sourcePeerId");
  // Equal ids are reported under the source's name, as is a target of 0 in the line before.
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteDirectHello(hello, 5, 5, kToken); }), "sourcePeerId");
  EXPECT_EQ(OutOfRangeParam([&] { P2PTcpProtocol::WriteDirectHello(hello, 1, 2, Bytes(33)); }), "pairToken");
}

TEST(P2PTcpProtocolTest, ObservationRequestRoundTrip) {
  Bytes request(40);
  P2PTcpProtocol::WriteObservationRequest(request, kToken);
  ByteSpan token;
  ASSERT_TRUE(P2PTcpProtocol::TryReadObservationRequest(request, token));
  EXPECT_EQ(Bytes(token.begin(), token.end()), kToken);
  // One flipped bit in any of these header bytes is enough for a refusal. The token from byte 8 on
  // is not judged by this reader, which just hands it out.
  for (std::size_t i : {0u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(i);
    Bytes bad = request;
    bad[i] ^= 1;
    EXPECT_FALSE(P2PTcpProtocol::TryReadObservationRequest(bad, token));
  }
  // The length must match exactly: 41 bytes with an intact message in front are refused too.
  request.push_back(0);
  EXPECT_FALSE(P2PTcpProtocol::TryReadObservationRequest(request, token));
}

TEST(P2PTcpProtocolTest, ObservationResponseTable) {
  Bytes valid(28);
  P2PTcpProtocol::WriteObservationResponse(valid, IpEndPoint(asio::ip::make_address("198.51.100.4"), 5000));
  // Each change is made to a fresh copy of one valid IPv4 response. Bytes 16 to 27 hold nothing
  // for an IPv4 address, so garbage there is accepted, while the bytes 7, 10 and 11 must stay
  // zero.
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
  } cases[] = {
      {"as written", [](Bytes&) {}, true},
      {"IPv4 with garbage in 16..27", [](Bytes& b) { std::memset(b.data() + 16, 0xA5, 12); }, true},
      {"29 bytes", [](Bytes& b) { b.push_back(0); }, false},
      {"27 bytes", [](Bytes& b) { b.pop_back(); }, false},
      {"magic", [](Bytes& b) { b[1] = 'X'; }, false},
      {"version 2", [](Bytes& b) { b[4] = 2; }, false},
      {"kind 0", [](Bytes& b) { b[5] = 0; }, false},
      {"address length 5", [](Bytes& b) { b[6] = 5; }, false},
      {"address length 0", [](Bytes& b) { b[6] = 0; }, false},
      {"byte 7", [](Bytes& b) { b[7] = 1; }, false},
      {"byte 10", [](Bytes& b) { b[10] = 1; }, false},
      {"byte 11", [](Bytes& b) { b[11] = 1; }, false},
      {"port 0", [](Bytes& b) { b[8] = 0, b[9] = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes response = valid;
    c.change(response);
    // Starts as a real end point, so the check for an empty one below fails if the reader returns
    // false without clearing its output.
    IpEndPoint end_point(asio::ip::make_address("1.1.1.1"), 9);
    EXPECT_EQ(P2PTcpProtocol::TryReadObservationResponse(response, end_point), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(end_point, IpEndPoint(asio::ip::make_address("198.51.100.4"), 5000));
    } else {
      EXPECT_EQ(end_point, IpEndPoint()) << "no end point on false";
    }
  }
}

TEST(P2PTcpProtocolTest, MappedAddressIsAnsweredAsIpv4) {
  Bytes response(28);
  P2PTcpProtocol::WriteObservationResponse(response, IpEndPoint(asio::ip::make_address("::ffff:203.0.113.8"), 7));
  // Byte 6 is the address length. A mapped IPv6 address is written as its 4 IPv4 bytes, not as 16,
  // and so reads back as plain IPv4.
  EXPECT_EQ(response[6], 4);
  IpEndPoint read;
  ASSERT_TRUE(P2PTcpProtocol::TryReadObservationResponse(response, read));
  EXPECT_EQ(read, IpEndPoint(asio::ip::make_address("203.0.113.8"), 7));
}

TEST(P2PTcpProtocolTest, HelloValidation) {
  // Eight spare bytes of 0xCC follow the first hello to catch a write past 72.
  Bytes first(80, 0xCC), second(72);
  P2PTcpProtocol::WriteDirectHello(first, 11, 22, kToken);
  P2PTcpProtocol::WriteDirectHello(second, 11, 22, kToken);
  const ByteSpan a = ByteSpan(first).first(72);
  EXPECT_EQ(first[72], 0xCC) << "nothing written past the hello";
  EXPECT_NE(Bytes(a.begin(), a.end()), second) << "a fresh nonce each time";
  EXPECT_TRUE(P2PTcpProtocol::ValidateDirectHello(a, 11, 22, kToken));
  EXPECT_TRUE(P2PTcpProtocol::ValidateDirectHello(second, 11, 22, kToken));
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(a, 22, 11, kToken)) << "swapped ids";
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(a, 11, 22, kOtherToken)) << "another token";
  // The validator answers false for a token or hello of the wrong length, where the writer throws
  // for the same token.
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(a, 11, 22, ByteSpan(kToken).first(31)));
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(ByteSpan(first).first(71), 11, 22, kToken));
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(ByteSpan(first).first(73), 11, 22, kToken));
  // Any one bit of the 72 bytes changed fails.
  for (std::size_t bit = 0; bit < 72 * 8; ++bit) {
    // Walks 576 single-bit changes, each on a fresh copy: bit 13, for example, is bit 5 of byte 1.
    // Nonce and authenticator are covered along with the fixed bytes and ids.
    Bytes flipped = second;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    if (P2PTcpProtocol::ValidateDirectHello(flipped, 11, 22, kToken)) ADD_FAILURE() << "bit " << bit;
  }
}

TEST(P2PTcpProtocolTest, DirectRouteIgnoresTheAuthenticator) {
  Bytes hello(72);
  P2PTcpProtocol::WriteDirectHello(hello, 11, 22, kToken);
  // Damages the last byte of the authenticator. The route is still given out, so ids read this way
  // are unproven until the hello has been validated with the token.
  hello[71] ^= 0xFF;
  std::uint64_t source = 0, target = 0;
  EXPECT_TRUE(P2PTcpProtocol::TryReadDirectRoute(hello, source, target));
  EXPECT_EQ(source, 11u);
  EXPECT_EQ(target, 22u);
  WriteU64BE(hello.data() + 16, 11);  // source == target
  EXPECT_FALSE(P2PTcpProtocol::TryReadDirectRoute(hello, source, target));
  EXPECT_EQ(source, 11u) << "the ids are given out once the fixed bytes matched";
  // A target of 0 is refused as well, although the fixed bytes still match.
  WriteU64BE(hello.data() + 16, 0);
  EXPECT_FALSE(P2PTcpProtocol::TryReadDirectRoute(hello, source, target));
  // Now a fixed byte is wrong. The source still holds 11 from the earlier calls, so the 0 below
  // shows that the reader clears its outputs first.
  hello[5] = 1;
  EXPECT_FALSE(P2PTcpProtocol::TryReadDirectRoute(hello, source, target));
  EXPECT_EQ(source, 0u);
}

TEST(P2PTcpProtocolTest, ReadExactlyOverThePipe) {
  auto [a, b] = MemoryByteStream::CreatePair();
  // With 5 bytes at most per read, 72 bytes take at least 15 reads, so partial reads have to be
  // added up.
  b->SetMaxReadSize(5);
  const Bytes hello(71, 1);
  runtime::RunSync(a->WriteAsync(hello), testing::kRunLimit);
  a->EndWriting();
  Bytes buffer(72);
  EXPECT_EQ(RunErrorText(P2PTcpProtocol::ReadExactlyAsync(*b, buffer)), kClosedEarly);

  auto [c, d] = MemoryByteStream::CreatePair();
  d->SetMaxReadSize(5);
  // The writing end stays open this time: the read must finish on its byte count and not wait for
  // the end of the stream.
  runtime::RunSync(c->WriteAsync(Bytes(72, 2)), testing::kRunLimit);
  EXPECT_EQ(RunErrorText(P2PTcpProtocol::ReadExactlyAsync(*d, buffer)), "");
  EXPECT_EQ(buffer, Bytes(72, 2));
}

// The same over a real loopback TCP connection whose peer closes after 71
// of the 72 bytes.
TEST(P2PTcpProtocolTest, ReadExactlyOverTcpLoopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  // Connecting before accepting works on one thread, because the listening socket queues the
  // connection until it is accepted.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served = acceptor.accept();
  asio::write(served, asio::buffer(Bytes(71, 3)));
  served.close();
  P2PTcpByteStream stream(std::move(client));
  Bytes buffer(72);
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The error is caught inside the coroutine because a detached spawn discards whatever
        // escapes it, and the message would be lost.
        try {
          co_await P2PTcpProtocol::ReadExactlyAsync(stream, buffer);
        } catch (const EndOfStreamError& e) {
          error = e.what();
        }
        // Stands after the handler because a catch block may not contain co_await; here it runs
        // after success and after an early end alike.
        co_await stream.DisposeAsync();
      },
      asio::detached);
  // Returns once the coroutine has finished and no work is left, so the results below are final.
  io.run();
  EXPECT_EQ(error, kClosedEarly);
  // Index 70 is the last of the 71 bytes that arrived: they stay in the buffer although the read
  // failed.
  EXPECT_EQ(buffer[70], 3);
}

}  // namespace
}  // namespace morvane::p2p
