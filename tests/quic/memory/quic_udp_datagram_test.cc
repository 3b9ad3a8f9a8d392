/*
 * Checks the wrapper that takes over a received PooledDatagram and exposes its bytes and source
 * address. A missing source is accepted at construction and fails only when RemoteEndPoint is
 * read. After disposal both accessors throw, and disposing again does nothing more, even from two
 * threads at once.
 */
#include "quic/memory/quic_udp_datagram.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {
namespace {

PooledDatagram Received(std::optional<asio::ip::udp::endpoint> source) {
  PooledDatagram d = PooledDatagram::Rent(1400);
  d.WritableMemory()[0] = 0xAA;
  // A rented datagram starts with length 0, so without this Memory would be empty despite the byte
  // written.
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
    // The error names the wrapper, not the PooledDatagram inside it.
    EXPECT_EQ(e.ObjectName(), "QuicUdpDatagram");
  }
  try {
    (void)datagram.RemoteEndPoint();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "QuicUdpDatagram");
  }
}

// A double disposal would pool the holder (and its array) twice; renting
// more than a thread caches reaches the shared lists the exited threads
// filled. 20000 bytes is a size class no other test here uses.
TEST(QuicUdpDatagramTest, RacingDisposalsReturnTheDatagramOnce) {
  // Repeated because the two disposals need not overlap in any single round.
  for (int round = 0; round < 100; ++round) {
    PooledDatagram received = PooledDatagram::Rent(20000);
    received.SetLength(1);
    auto datagram = std::make_unique<QuicUdpDatagram>(std::move(received));
    std::thread a([&] { datagram->Dispose(); });
    std::thread b([&] { datagram->Dispose(); });
    a.join();
    b.join();
    std::vector<PooledDatagram> datagrams;
    std::set<std::uint8_t*> distinct;
    // All 40 stay alive together, so a pointer seen twice means that one array has two owners.
    for (int i = 0; i < 40; ++i) {
      datagrams.push_back(PooledDatagram::Rent(20000));
      distinct.insert(datagrams.back().WritableMemory().data());
    }
    ASSERT_EQ(distinct.size(), datagrams.size()) << round;
  }
}

}  // namespace
}  // namespace morvane::quic
