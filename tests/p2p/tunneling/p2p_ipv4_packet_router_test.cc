/*
 * Checks the table that maps the destination address of an IPv4 packet to a peer id. Host routes
 * are tried before subnet routes, and among subnets the longest matching prefix wins; 0 means no
 * peer. The single-threaded tests cover lookup, replacement, removal, argument checks and short
 * packets. The last one runs lookups on several threads while another keeps changing both kinds of
 * route.
 */
#include "p2p/tunneling/p2p_ipv4_packet_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/errors.h"
#include "testing/packet_forge.h"

namespace morvane::p2p {
namespace {

using test::PacketForge;

// Accepts either family, which lets the tests pass IPv6 addresses where IPv4 is required.
asio::ip::address Ip(const char* text) { return asio::ip::make_address(text); }

Bytes To(const char* destination) { return PacketForge::Ipv4("10.8.0.1", destination).Udp(1, 2).Build(); }

// The peer a packet to `destination` resolves to, or 0.
std::uint64_t Resolve(const P2PIpv4PacketRouter& router, const char* destination) {
  // Starts non-zero so that a failed lookup which left the output untouched would break the check
  // below.
  std::uint64_t peer = 12345;
  const bool found = router.TryResolve(To(destination), peer);
  EXPECT_EQ(found, peer != 0) << destination;
  return peer;
}

TEST(P2PIpv4PacketRouterTest, HostRouteWinsOverSubnetRoute) {
  P2PIpv4PacketRouter router;
  router.SetSubnetRoute(Ip("10.8.0.0"), 24, 7);
  router.SetRoute(Ip("10.8.0.5"), 3);
  EXPECT_EQ(Resolve(router, "10.8.0.5"), 3u);
  EXPECT_EQ(Resolve(router, "10.8.0.6"), 7u);
  router.SetRoute(Ip("10.8.0.5"), 4);  // replaced
  EXPECT_EQ(Resolve(router, "10.8.0.5"), 4u);
  EXPECT_TRUE(router.RemoveRoute(Ip("10.8.0.5")));
  EXPECT_FALSE(router.RemoveRoute(Ip("10.8.0.5")));
  EXPECT_FALSE(router.RemoveRoute(Ip("fd00::5")));
  // With the host route gone, the address falls back to the /24 that covers it.
  EXPECT_EQ(Resolve(router, "10.8.0.5"), 7u);
}

TEST(P2PIpv4PacketRouterTest, LongestPrefixWinsWhateverTheInsertionOrder) {
  struct Route {
    const char* network;
    std::int32_t prefix;
    std::uint64_t peer;
  };
  std::vector<Route> routes = {
      {"10.0.0.0", 8, 1}, {"10.1.0.0", 16, 2},    {"10.1.2.0", 24, 3},    {"10.1.2.3", 32, 4},
      {"0.0.0.0", 1, 5},  {"192.168.0.0", 16, 6}, {"192.168.1.0", 24, 7},
  };
  const std::vector<std::pair<const char*, std::uint64_t>> expected = {
      {"10.1.2.3", 4},    {"10.1.2.4", 3},    {"10.1.3.1", 2},  {"10.2.0.1", 1},       {"127.0.0.1", 5},
      {"192.168.1.9", 7}, {"192.168.2.1", 6}, {"200.0.0.1", 0}, {"10.255.255.255", 1},
  };
  // next_permutation visits every order only when it starts from the sorted one. Seven distinct
  // peers give 7! = 5040 orders, which the final count confirms.
  std::sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.peer < b.peer; });
  int permutations = 0;
  do {
    P2PIpv4PacketRouter router;
    for (const Route& r : routes) router.SetSubnetRoute(Ip(r.network), r.prefix, r.peer);
    for (const auto& [destination, peer] : expected) {
      ASSERT_EQ(Resolve(router, destination), peer) << destination << " in permutation " << permutations;
    }
    ++permutations;
  } while (std::next_permutation(routes.begin(), routes.end(),
                                 [](const Route& a, const Route& b) { return a.peer < b.peer; }));
  EXPECT_EQ(permutations, 5040);
}

TEST(P2PIpv4PacketRouterTest, SubnetRouteIsStoredByNetworkAndReplaced) {
  P2PIpv4PacketRouter router;
  router.SetSubnetRoute(Ip("10.1.2.3"), 16, 1);  // stored as 10.1.0.0/16
  EXPECT_EQ(Resolve(router, "10.1.200.1"), 1u);
  router.SetSubnetRoute(Ip("10.1.0.0"), 16, 2);  // the same route: replaced, not added
  EXPECT_EQ(Resolve(router, "10.1.200.1"), 2u);
  EXPECT_TRUE(router.RemoveSubnetRoute(Ip("10.1.9.9"), 16));
  EXPECT_EQ(Resolve(router, "10.1.200.1"), 0u);  // no second copy was left behind
  EXPECT_FALSE(router.RemoveSubnetRoute(Ip("10.1.0.0"), 16));

  router.SetSubnetRoute(Ip("10.1.0.0"), 16, 3);
  EXPECT_FALSE(router.RemoveSubnetRoute(Ip("10.1.0.0"), 24));  // another prefix length
  // Removal answers false for a prefix length or family that SetSubnetRoute rejects with an error.
  EXPECT_FALSE(router.RemoveSubnetRoute(Ip("10.1.0.0"), 0));
  EXPECT_FALSE(router.RemoveSubnetRoute(Ip("10.1.0.0"), 33));
  EXPECT_FALSE(router.RemoveSubnetRoute(Ip("fd00::"), 16));
  EXPECT_EQ(Resolve(router, "10.1.0.1"), 3u);
}

TEST(P2PIpv4PacketRouterTest, WritersRefuseBadArguments) {
  P2PIpv4PacketRouter router;
  // Runs a call that must throw an argument error and checks the parameter it names. A null
  // message skips the text check, and the cast tells a range error from a plain argument error.
  auto expect_error = [](auto&& call, const char* message, const char* param, bool out_of_range) {
    try {
      call();
      ADD_FAILURE() << "no error for " << param;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), param);
      if (message) {
        EXPECT_STREQ(e.what(), message);
      }
      EXPECT_EQ(dynamic_cast<const ArgumentOutOfRangeError*>(&e) != nullptr, out_of_range) << param;
    }
  };
  expect_error([&] { router.SetRoute(Ip("10.0.0.1"), 0); }, nullptr, "peerId", true);
  expect_error([&] { router.SetRoute(Ip("fd00::1"), 1); }, "必须提供 IPv4 地址。", "address", false);
  expect_error([&] { router.SetSubnetRoute(Ip("10.0.0.0"), 8, 0); }, nullptr, "peerId", true);
  // A prefix of 0 is refused, so a route for all addresses has to be built from two /1 routes.
  expect_error([&] { router.SetSubnetRoute(Ip("10.0.0.0"), 0, 1); }, nullptr, "prefixLength", true);
  expect_error([&] { router.SetSubnetRoute(Ip("10.0.0.0"), 33, 1); }, nullptr, "prefixLength", true);
  expect_error([&] { router.SetSubnetRoute(Ip("fd00::"), 16, 1); }, "An IPv4 network is required.", "network", false);
  // The checks run in order: peer id, then prefix length, then the family.
  expect_error([&] { router.SetSubnetRoute(Ip("fd00::"), 0, 0); }, nullptr, "peerId", true);
  // Both arguments are bad here, and the prefix length is reported before the family.
  expect_error([&] { router.SetSubnetRoute(Ip("fd00::"), 40, 1); }, nullptr, "prefixLength", true);
  // The refused calls must have stored nothing.
  EXPECT_EQ(Resolve(router, "10.0.0.1"), 0u);
}

TEST(P2PIpv4PacketRouterTest, ResolvesOnlyIpv4PacketsOfAtLeastTwentyBytes) {
  P2PIpv4PacketRouter router;
  // The two halves cover the whole IPv4 space, so a failed lookup below is due to the packet and
  // not to a missing route.
  router.SetSubnetRoute(Ip("0.0.0.0"), 1, 9);
  router.SetSubnetRoute(Ip("128.0.0.0"), 1, 9);
  std::uint64_t peer = 1;
  EXPECT_FALSE(router.TryResolve(PacketForge::Ipv6("fd00::1", "fd00::2").Udp(1, 2).Build(), peer));
  EXPECT_EQ(peer, 0u);
  const Bytes v4 = To("10.0.0.1");
  peer = 1;
  // The IPv4 header takes at least 20 bytes and its destination address fills bytes 16 to 19, so
  // 19 bytes cut off the last one. The header alone, without its payload, is enough further down.
  EXPECT_FALSE(router.TryResolve(ByteSpan(v4).first(19), peer));
  EXPECT_EQ(peer, 0u);
  EXPECT_FALSE(router.TryResolve({}, peer));
  EXPECT_TRUE(router.TryResolve(ByteSpan(v4).first(20), peer));
  EXPECT_EQ(peer, 9u);
}

TEST(P2PIpv4PacketRouterTest, SubnetRouteText) {
  // Addresses are held as numbers with the first octet highest: 0x0A010000 is 10.1.0.0.
  const P2PIpv4PacketRouter::SubnetRoute route{0x0A010000, 0xFFFF0000, 16, 42};
  EXPECT_EQ(route.ToString(), "SubnetRoute { Network = 10.1.0.0, Mask = 255.255.0.0, PrefixLength = 16, PeerId = 42 }");
  EXPECT_EQ(route, (P2PIpv4PacketRouter::SubnetRoute{0x0A010000, 0xFFFF0000, 16, 42}));
}

// Readers resolve while a writer keeps replacing both tables; every answer
// must come from a complete table: either the old route or the new one.
TEST(P2PIpv4PacketRouterTest, ReadersSeeCompleteTablesWhileWritersReplaceThem) {
  P2PIpv4PacketRouter router;
  router.SetSubnetRoute(Ip("10.0.0.0"), 8, 100);
  router.SetRoute(Ip("10.8.0.2"), 200);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> resolved{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const Bytes host = To("10.8.0.2");
      const Bytes subnet = To("10.1.2.3");
      const Bytes none = To("172.16.0.1");
      // Relaxed order is enough because the flag only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint64_t peer = 0;
        // The /8 and its /16 always cover 10.1.2.3 with peer 100 or 101.
        if (!router.TryResolve(subnet, peer) || (peer != 100 && peer != 101)) bad.fetch_add(1);
        // The host route flips between two peers, and loses to nothing.
        if (!router.TryResolve(host, peer) || (peer != 200 && peer != 201)) bad.fetch_add(1);
        if (router.TryResolve(none, peer)) bad.fetch_add(1);
        resolved.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Keep writing until the readers have resolved plenty of packets.
  for (int i = 0; i < 2000 || resolved.load() < 30000; ++i) {
    router.SetRoute(Ip("10.8.0.2"), 200 + static_cast<std::uint64_t>(i % 2));
    router.SetRoute(Ip("10.9.0.1"), 5);
    router.RemoveRoute(Ip("10.9.0.1"));
    router.SetSubnetRoute(Ip("10.1.0.0"), 16, 101);
    router.SetSubnetRoute(Ip("10.0.0.0"), 8, 100);
    router.RemoveSubnetRoute(Ip("10.1.0.0"), 16);
    router.SetSubnetRoute(Ip("192.168.0.0"), 16, 7);
  }
  stop = true;
  // The readers use the router and the counters by reference, so they must finish before the
  // result is read and those locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
}  // namespace morvane::p2p
