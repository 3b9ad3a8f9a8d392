#include "quic/memory/quic_udp_datagram.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {
namespace {

PooledDatagram Received(std::optional<asio::ip::udp::endpoint> source) {
  PooledDatagram d = PooledDatagram::Rent(1400);
  d.WritableMemory()[0] = 0xAA;
  d.SetLength(1);
  d.SetRemoteEndPoint(source);
  return d;
}

TEST(QuicUdpDatagramTest, ExposesBytesAndSource) {
  const asio::ip::udp::endpoint source(asio::ip::make_address("::1"), 5000);
  QuicUdpDatagram datagram(Received(source));
  ASSERT_EQ(datagram.Memory().size(), 1u);
  EXPECT_EQ(datagram.Memory()[0], 0xAA);
  EXPECT_EQ(datagram.RemoteEndPoint(), source);
}

TEST(QuicUdpDatagramTest, MissingSourceIsInvalidData) {
  QuicUdpDatagram datagram(Received(std::nullopt));
  try {
    (void)datagram.RemoteEndPoint();
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "The UDP source endpoint is not an IP endpoint.");
  }
}

TEST(QuicUdpDatagramTest, DisposedDatagramRefusesBoth) {
  QuicUdpDatagram datagram(Received(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 1)));
  datagram.Dispose();
  datagram.Dispose();
  try {
    (void)datagram.Memory();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "QuicUdpDatagram");
  }
  try {
    (void)datagram.RemoteEndPoint();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "QuicUdpDatagram");
  }
}

TEST(QuicUdpDatagramTest, RacingDisposalsReturnTheDatagramOnce) {
  for (int round = 0; round < 200; ++round) {
    auto datagram = std::make_unique<QuicUdpDatagram>(Received(std::nullopt));
    std::thread a([&] { datagram->Dispose(); });
    std::thread b([&] { datagram->Dispose(); });
    a.join();
    b.join();
    PooledDatagram first = PooledDatagram::Rent(1400);
    PooledDatagram second = PooledDatagram::Rent(1400);
    ASSERT_NE(first.WritableMemory().data(), second.WritableMemory().data()) << round;
  }
}

}  // namespace
}  // namespace morvane::quic
