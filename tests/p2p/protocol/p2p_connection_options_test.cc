/*
 * Checks the limits that `Validate` puts on connection options, mostly by starting from valid
 * defaults, changing one thing and comparing the option named in the error. A shared helper
 * reduces `Validate` to that name, or to an empty string when it passes, so tables of cases can
 * cover bounds, fixed reporting order and unusable end points. Setting an advertised end point
 * reports nothing by itself; the fault shows only when `Validate` runs. The remaining tests cover
 * copying and the one kind of concurrent use allowed for here, end points rewritten while other
 * threads read them.
 */
#include "p2p/protocol/p2p_connection_options.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace morvane::p2p {
namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;

IpEndPoint EndPoint(const char* address, unsigned short port) {
  return IpEndPoint(asio::ip::make_address(address), port);
}

// The name the first failing check reports, or "" when Validate passes.
std::string FailingOption(const P2PConnectionOptions& options) {
  // Only argument errors are turned into a name. Any other exception escapes and fails the test.
  try {
    options.Validate();
    return "";
  } catch (const ArgumentError& e) {
    return e.ParamName();
  }
}

TEST(P2PConnectionOptionsTest, DefaultsValidateAndIdentifiersAreFreshGuids) {
  P2PConnectionOptions a;
  P2PConnectionOptions b;
  EXPECT_NO_THROW(a.Validate());
  // The identifiers are made per object, so two default option sets never share a session by
  // accident.
  EXPECT_NE(a.SessionId, b.SessionId);
  EXPECT_NE(a.PeerId, b.PeerId);
  EXPECT_NE(a.SessionId, a.PeerId);
  for (const std::string& id : {a.SessionId, a.PeerId}) {
    // 32 lower-case hex digits without dashes. The groups of a GUID are 8, 4, 4, 4 and 12 digits
    // long, so index 12 is the first digit of the third group, which holds the version.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << "a version-4 GUID";
  }
  EXPECT_EQ(a.MaximumPayloadSize, 65536);
  EXPECT_EQ(a.MaximumFrameSize, 131072);
  EXPECT_EQ(a.RetransmitTimeout, milliseconds(300));
  EXPECT_EQ(a.DirectLinkIdleTimeout, std::chrono::hours(1));
  EXPECT_FALSE(a.AdvertisedUdpEndPoint());
  EXPECT_FALSE(a.EagerTraversal);
}

TEST(P2PConnectionOptionsTest, BlankIdentifiersGiveTheirMessages) {
  P2PConnectionOptions options;
  // A space, a tab and an ideographic space: blank covers Unicode white space, not just ASCII.
  options.SessionId = " \t\u3000";
  // Both identifiers are bad at once, and the session's is reported first. The peer's shows up
  // only after the session's is repaired below.
  options.PeerId = "";
  try {
    options.Validate();
    FAIL();
  } catch (const ArgumentOutOfRangeError&) {
    FAIL() << "a blank identifier is an argument error, not out of range";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "必须提供会话标识。");
    EXPECT_EQ(e.ParamName(), "SessionId");
  }
  options.SessionId = "group";
  try {
    options.Validate();
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "必须提供对端标识。");
    EXPECT_EQ(e.ParamName(), "PeerId");
  }
}

struct Case {
  const char* name;
  // Applied to a fresh set of defaults, so each case differs from a valid set only in what it
  // changes here.
  std::function<void(P2PConnectionOptions&)> change;
  const char* expected;  // "" = valid
};

TEST(P2PConnectionOptionsTest, EachBoundIsInclusiveAndNamesItsOption) {
  std::string three_byte;
  // 342 characters of three UTF-8 bytes each make 1026 bytes. That is over the limit of 1024,
  // although the character count is far below it, so the limit is measured in bytes.
  for (int i = 0; i < 342; ++i) three_byte += "会";
  // Some cases lean on defaults. The retransmit time-out is 300 ms, so a maximum of 299 ms fails
  // and 300 ms passes. The keep-alive interval must stay below the idle time-out, and a clash is
  // reported under `KeepAliveInterval` even when the idle time-out was the one changed.
  // TimeSpan(1) is one tick of 100 ns, the smallest step over a bound.
  const Case cases[] = {
      {"session 1024 ascii", [](auto& o) { o.SessionId = std::string(1024, 's'); }, ""},
      {"session 1026 bytes", [&](auto& o) { o.SessionId = three_byte; }, "SessionId"},
      {"peer 1025", [](auto& o) { o.PeerId = std::string(1025, 'p'); }, "PeerId"},
      {"payload 0", [](auto& o) { o.MaximumPayloadSize = 0; }, "MaximumPayloadSize"},
      {"payload max",
       [](auto& o) {
         // The largest payload is valid only with a larger frame. A frame must hold the payload
         // plus 56 bytes, and the default of 131072 would fail that check.
         o.MaximumPayloadSize = 16777216;
         o.MaximumFrameSize = 16777216 + 56;
       },
       ""},
      {"payload over", [](auto& o) { o.MaximumPayloadSize = 16777217; }, "MaximumPayloadSize"},
      {"frame = payload + 56", [](auto& o) { o.MaximumFrameSize = 65536 + 56; }, ""},
      {"frame one less", [](auto& o) { o.MaximumFrameSize = 65536 + 55; }, "MaximumFrameSize"},
      {"frame over", [](auto& o) { o.MaximumFrameSize = 33554433; }, "MaximumFrameSize"},
      {"in flight 0", [](auto& o) { o.MaxInFlightPackets = 0; }, "MaxInFlightPackets"},
      {"window over", [](auto& o) { o.ReceiveWindowPackets = 1048577; }, "ReceiveWindowPackets"},
      {"queue max", [](auto& o) { o.ReceiveQueueCapacity = 1048576; }, ""},
      {"queue 0", [](auto& o) { o.ReceiveQueueCapacity = 0; }, "ReceiveQueueCapacity"},
      {"rto 20 ms", [](auto& o) { o.RetransmitTimeout = milliseconds(20); }, ""},
      {"rto 19 ms", [](auto& o) { o.RetransmitTimeout = milliseconds(19); }, "RetransmitTimeout"},
      {"max rto below rto", [](auto& o) { o.MaximumRetransmitTimeout = milliseconds(299); },
       "MaximumRetransmitTimeout"},
      {"max rto = rto", [](auto& o) { o.MaximumRetransmitTimeout = milliseconds(300); }, ""},
      {"retries 1001", [](auto& o) { o.MaximumRetries = 1001; }, "MaximumRetries"},
      {"keep-alive = idle", [](auto& o) { o.KeepAliveInterval = seconds(45); }, "KeepAliveInterval"},
      {"keep-alive 0", [](auto& o) { o.KeepAliveInterval = TimeSpan::zero(); }, "KeepAliveInterval"},
      {"idle below keep-alive", [](auto& o) { o.LinkIdleTimeout = seconds(10); }, "KeepAliveInterval"},
      {"stall 0", [](auto& o) { o.SendStallTimeout = TimeSpan::zero(); }, "SendStallTimeout"},
      {"links 65", [](auto& o) { o.MaxLinksPerPeer = 65; }, "MaxLinksPerPeer"},
      {"version 65 bytes", [](auto& o) { o.ClientVersion = std::string(65, 'v'); }, "ClientVersion"},
      {"platform 64 bytes", [](auto& o) { o.ClientPlatform = std::string(64, 'p'); }, ""},
      {"udp punch 99 ms", [](auto& o) { o.UdpPunchTimeout = milliseconds(99); }, "UdpPunchTimeout"},
      {"tcp punch 200 ms", [](auto& o) { o.TcpPunchTimeout = milliseconds(200); }, ""},
      {"tcp punch 121 s", [](auto& o) { o.TcpPunchTimeout = seconds(121); }, "TcpPunchTimeout"},
      {"direct idle 7 days", [](auto& o) { o.DirectLinkIdleTimeout = days(7); }, ""},
      {"direct idle 7 days + 100 ns", [](auto& o) { o.DirectLinkIdleTimeout = days(7) + TimeSpan(1); },
       "DirectLinkIdleTimeout"},
      {"direct idle 59 s", [](auto& o) { o.DirectLinkIdleTimeout = seconds(59); }, "DirectLinkIdleTimeout"},
      {"rounds 0", [](auto& o) { o.MaximumHolePunchRounds = 0; }, "MaximumHolePunchRounds"},
      {"no peers", [](auto& o) { o.MaximumPeers = 0; }, "MaximumPeers"},
      {"retry interval 301 s", [](auto& o) { o.HolePunchRetryInterval = seconds(301); }, "HolePunchRetryInterval"},
      {"udp fanout 0", [](auto& o) { o.UdpPublicPortFanout = 0; }, ""},
      {"udp fanout -1", [](auto& o) { o.UdpPublicPortFanout = -1; }, "UdpPublicPortFanout"},
      {"udp fanout 129", [](auto& o) { o.UdpPublicPortFanout = 129; }, "UdpPublicPortFanout"},
      {"tcp fanout 129", [](auto& o) { o.TcpPublicPortFanout = 129; }, "TcpPublicPortFanout"},
      {"shutdown 0", [](auto& o) { o.ShutdownTimeout = TimeSpan::zero(); }, "ShutdownTimeout"},
      // Two faults at once: the first in the fixed order is reported.
      {"payload and fanout",
       [](auto& o) {
         // Assigned in the opposite order to the report, which shows that the order of the checks
         // decides and not the order of the changes.
         o.TcpPublicPortFanout = 500;
         o.MaximumPayloadSize = 0;
       },
       "MaximumPayloadSize"},
      {"fanout and endpoint",
       [](auto& o) {
         // End points are checked before the fan-outs, so the loopback address is reported.
         o.UdpPublicPortFanout = 500;
         o.SetAdvertisedTcpEndPoint(EndPoint("127.0.0.1", 80));
       },
       "AdvertisedTcpEndPoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P2PConnectionOptions options;
    c.change(options);
    EXPECT_EQ(FailingOption(options), c.expected);
  }
}

TEST(P2PConnectionOptionsTest, AdvertisedEndPointsRefuseUnusableAddresses) {
  // Ports 1 and 65535 pass and 0 fails. Unspecified, multicast and loopback addresses are refused,
  // the last for the whole 127 range. An IPv4 address mapped into IPv6 is judged by the IPv4
  // address inside it.
  const struct {
    const char* address;
    unsigned short port;
    bool valid;
  } cases[] = {
      {"203.0.113.7", 1, true},
      {"2001:db8::1", 65535, true},
      {"203.0.113.7", 0, false},
      {"0.0.0.0", 5000, false},
      {"::", 5000, false},
      {"127.0.0.1", 5000, false},
      {"127.8.9.10", 5000, false},
      {"::1", 5000, false},
      {"ff02::1", 5000, false},
      {"::ffff:127.0.0.1", 5000, false},
      {"::ffff:0.0.0.0", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    // The same rules hold for both protocols; only the reported name differs.
    for (bool tcp : {false, true}) {
      P2PConnectionOptions options;
      if (tcp) {
        options.SetAdvertisedTcpEndPoint(EndPoint(c.address, c.port));
      } else {
        options.SetAdvertisedUdpEndPoint(EndPoint(c.address, c.port));
      }
      EXPECT_EQ(FailingOption(options), c.valid ? "" : (tcp ? "AdvertisedTcpEndPoint" : "AdvertisedUdpEndPoint"));
    }
  }
  // Having no end point to advertise is valid.
  EXPECT_NO_THROW(P2PConnectionOptions::ValidateAdvertisedEndPoint(std::nullopt, "X"));
}

TEST(P2PConnectionOptionsTest, CopyTakesTheCurrentEndPoints) {
  P2PConnectionOptions options;
  options.SetAdvertisedUdpEndPoint(EndPoint("203.0.113.1", 4000));
  // Copied before the original is cleared, so the checks below show that the copy has its own end
  // point.
  P2PConnectionOptions copy = options;
  options.SetAdvertisedUdpEndPoint(std::nullopt);
  ASSERT_TRUE(copy.AdvertisedUdpEndPoint());
  EXPECT_EQ(*copy.AdvertisedUdpEndPoint(), EndPoint("203.0.113.1", 4000));
  // A copy keeps the identifiers instead of drawing new ones.
  EXPECT_EQ(copy.PeerId, options.PeerId);
  // Assignment also carries over an unset end point and clears the one the copy had.
  copy = options;
  EXPECT_FALSE(copy.AdvertisedUdpEndPoint());
}

// The worker rewrites the advertised end points while the signalling client
// reads them; a reader must only ever see one of the values written whole.
TEST(P2PConnectionOptionsTest, EndPointRewritesAreNeverTorn) {
  P2PConnectionOptions options;
  // The two values differ in family, address and port, so a mix of both would equal neither.
  const IpEndPoint v4 = EndPoint("203.0.113.9", 1111);
  const IpEndPoint v6 = EndPoint("2001:db8::9", 2222);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::optional<IpEndPoint> seen = options.AdvertisedUdpEndPoint();
        // An empty result is allowed, because the writer also stores "no end point". Failures are
        // counted and checked on the main thread at the end.
        if (seen && *seen != v4 && *seen != v6) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // Cycles through none, IPv4 and IPv6, so each write changes the value and whether one is set
    // also keeps changing.
    options.SetAdvertisedUdpEndPoint(i % 3 == 0 ? std::optional<IpEndPoint>() : (i % 3 == 1 ? v4 : v6));
  }
  // Set before joining, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvane::p2p
