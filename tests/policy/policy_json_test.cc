/*
 * Pins the JSON text that policy reports, entries and updates are written as, and what the reader
 * accepts in return. The writer tests compare whole strings, so key order, spacing, escapes and
 * nulls all count. The reader tests feed hand-written text to Deserialize and check which fields
 * keep their defaults, which come back empty and which inputs throw InvalidDataError. SampleReport
 * supplies the filled-in report for both the golden test and the round trip, so a change to it
 * must be matched in the golden text.
 */
#include "policy/policy_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace morvane::policy {
namespace {

using ::testing::HasSubstr;
using Texts = std::vector<std::optional<std::string>>;

// Leaves some fields unset on purpose, so the golden text also covers defaults inside a filled
// report: the Wi-Fi description and type come out as "", its addresses as [], the gateway network
// as enabled and the reported network mode as "tun".
PolicyReport SampleReport() {
  PolicyReport r;
  LanInterfaceReport eth;
  eth.Name = "以太网";
  // Holds the ASCII characters that the writer escapes although JSON does not require it: angle
  // brackets, ampersand, apostrophe, plus and backtick.
  eth.Description = "Intel(R) Ethernet I219-V <LAN> & 'uplink' + `x`";
  eth.Type = "Ethernet";
  eth.Status = "Up";
  LanAddressReport v4;
  v4.Address = "192.168.1.20";
  v4.PrefixLength = 24;
  LanAddressReport v6;
  v6.Address = "fe80::1";
  v6.PrefixLength = 64;
  eth.Addresses->push_back(v4);
  eth.Addresses->push_back(v6);
  LanInterfaceReport wifi;
  wifi.Name = "Wi-Fi";
  wifi.Status = "Down";
  // The interface list starts out absent, so it has to be created before the arrow below may touch
  // it. Addresses and Reported already hold a value by default and need no such step.
  r.NetworkInterfaces.emplace();
  // The list takes a copy, so the addresses must be in eth before this line.
  r.NetworkInterfaces->push_back(eth);
  r.NetworkInterfaces->push_back(wifi);
  r.ClientId = "node-0123456789abcdef0123";
  r.Version = "1.2.28";
  r.Platform = "win-x64";
  r.TunAvailable = true;
  r.VethAvailable = false;
  r.VethError = "需要 Linux";
  r.AppliedRevision = 7;
  r.ApplyError = "";
  GatewayNetwork g;
  g.Interface = "以太网";
  g.Subnet = "192.168.1.0/24";
  g.AllowedClients = Texts{"10.8.0.2", "10.8.0.3"};
  r.Reported->GatewayMode = "nat";
  r.Reported->GatewayNetworks->push_back(g);
  RemoteRoute route;
  route.Enabled = false;
  route.Subnet = "10.50.0.0/24";
  route.DestinationSubnet = "192.168.50.0/24";
  route.GatewayVirtualIp = "10.8.0.9";
  r.Reported->RemoteSubnetRoutes->push_back(route);
  return r;
}

TEST(PolicyJsonTest, ReportGolden) {
  EXPECT_EQ(
      PolicyJson::Serialize(SampleReport()),
      R"({"networkInterfaces":[)"
      R"({"name":"\u4EE5\u592A\u7F51",)"
      R"("description":"Intel(R) Ethernet I219-V \u003CLAN\u003E \u0026 \u0027uplink\u0027 \u002B \u0060x\u0060",)"
      R"("type":"Ethernet","status":"Up","addresses":[)"
      R"({"address":"192.168.1.20","prefixLength":24},{"address":"fe80::1","prefixLength":64}]},)"
      R"({"name":"Wi-Fi","description":"","type":"","status":"Down","addresses":[]}],)"
      R"("clientId":"node-0123456789abcdef0123","version":"1.2.28","platform":"win-x64",)"
      R"("supportedModes":["tun","proxy"],"tunAvailable":true,"vethAvailable":false,)"
      R"("vethError":"\u9700\u8981 Linux","appliedRevision":7,"applyError":"",)"
      R"("reported":{"networkMode":"tun","gatewayMode":"nat","gatewayNetworks":[)"
      R"({"enabled":true,"interface":"\u4EE5\u592A\u7F51","subnet":"192.168.1.0/24",)"
      R"("allowedClients":["10.8.0.2","10.8.0.3"]}],)"
      R"("remoteSubnetRoutes":[{"enabled":false,"subnet":"10.50.0.0/24",)"
      R"("destinationSubnet":"192.168.50.0/24","gatewayVirtualIp":"10.8.0.9"}]}})");
}

TEST(PolicyJsonTest, DefaultReportWritesEveryKeyWithNulls) {
  // Absent values are written as null and not left out, so a reader can tell that vethAvailable is
  // unknown from a plain false.
  EXPECT_EQ(PolicyJson::Serialize(PolicyReport()),
            R"({"networkInterfaces":null,"clientId":"","version":"","platform":"",)"
            R"("supportedModes":["tun","proxy"],"tunAvailable":false,"vethAvailable":null,"vethError":"",)"
            R"("appliedRevision":0,"applyError":"",)"
            R"("reported":{"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]}})");

  PolicyReport r;
  // An empty list must come out as [] and an absent one as null; the two mean different things to
  // a reader.
  r.NetworkInterfaces.emplace();  // an empty inventory
  r.VethAvailable = true;
  r.Reported.reset();
  std::string text = PolicyJson::Serialize(r);
  // The opening brace in the pattern ties the key to the start of the object, as the closing brace
  // does for "reported" at the end.
  EXPECT_THAT(text, HasSubstr(R"({"networkInterfaces":[],)"));
  EXPECT_THAT(text, HasSubstr(R"("vethAvailable":true,)"));
  EXPECT_THAT(text, HasSubstr(R"("reported":null})"));
}

TEST(PolicyJsonTest, DefaultPolicyGolden) {
  EXPECT_EQ(PolicyJson::Serialize(NetworkPolicy()),
            R"({"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]})");
}

TEST(PolicyJsonTest, EntryAndUpdateGoldens) {
  PolicyEntry e;
  // A default time is the first instant of year 1 at offset zero, and it is written without a
  // fraction because its fraction is zero.
  EXPECT_EQ(PolicyJson::Serialize(e),
            R"({"clientId":"","report":null,"desired":null,"revision":0,"lastSeen":"0001-01-01T00:00:00\u002B00:00"})");
  e.ClientId = "node-x";
  e.Desired = NetworkPolicy();
  e.Revision = -3;
  // The ticks are 100 ns steps of the local clock since year 1, and the second argument is the
  // offset in minutes. Here 480 gives +08:00, and the clock reads 16:30:15.25 as given, with no
  // offset added. The fraction drops its trailing zeros.
  e.LastSeen = DateTimeOffset::FromTicks(638'501'778'152'500'000, 480);
  EXPECT_EQ(PolicyJson::Serialize(e),
            R"({"clientId":"node-x","report":null,"desired":{"networkMode":"tun","gatewayMode":"local",)"
            R"("gatewayNetworks":[],"remoteSubnetRoutes":[]},"revision":-3,)"
            R"("lastSeen":"2024-05-01T16:30:15.25\u002B08:00"})");  // the writer escapes "+"

  // Reading back shows that the escaped plus sign is decoded before the time is parsed.
  std::optional<PolicyEntry> again = PolicyJson::Deserialize<PolicyEntry>(PolicyJson::Serialize(e));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->LastSeen, e.LastSeen);

  PolicyUpdate u;
  EXPECT_EQ(PolicyJson::Serialize(u), R"({"expectedRevision":0,"desired":null})");
}

TEST(PolicyJsonTest, ReportReadsBackToTheSameText) {
  std::string text = PolicyJson::Serialize(SampleReport());
  std::optional<PolicyReport> again = PolicyJson::Deserialize<PolicyReport>(text);
  ASSERT_TRUE(again.has_value());
  // Comparing the two texts covers each written field at once, without needing equality operators
  // on the report types.
  EXPECT_EQ(PolicyJson::Serialize(*again), text);
  ASSERT_TRUE(again->NetworkInterfaces.has_value());
  EXPECT_EQ((*again->NetworkInterfaces)[0]->Name, "以太网");
  // A false must come back as false and not as an absent value, which would be written as null.
  EXPECT_EQ(again->VethAvailable, false);
}

TEST(PolicyJsonTest, ReplyWithoutDesiredPolicyAsksForNoChange) {
  // A missing key and an explicit null must read the same: Desired stays empty while the revision
  // still arrives.
  for (const char* text : {R"({"clientId":"node-x","revision":4})", R"({"desired":null,"revision":4})"}) {
    std::optional<PolicyEntry> e = PolicyJson::Deserialize<PolicyEntry>(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_FALSE(e->Desired.has_value()) << text;
    EXPECT_EQ(e->Revision, 4) << text;
  }
  // The bare text null is valid input that yields no entry and no exception, so callers have to
  // test the result before using it.
  EXPECT_FALSE(PolicyJson::Deserialize<PolicyEntry>("null").has_value());
}

// Key matching ignores case at the nested level as well as at the top, so each spelling has to
// fill both GatewayMode and Revision.
TEST(PolicyJsonTest, ReplyKeysInAnyLetterCase) {
  for (const char* text :
       {R"({"desired":{"gatewayMode":"nat"},"revision":9})", R"({"Desired":{"GatewayMode":"nat"},"Revision":9})",
        R"({"DESIRED":{"GATEWAYMODE":"nat"},"REVISION":9})"}) {
    std::optional<PolicyEntry> e = PolicyJson::Deserialize<PolicyEntry>(text);
    ASSERT_TRUE(e.has_value()) << text;
    ASSERT_TRUE(e->Desired.has_value()) << text;
    EXPECT_EQ(e->Desired->GatewayMode, "nat") << text;
    EXPECT_EQ(e->Revision, 9) << text;
  }
}

TEST(PolicyJsonTest, ReplyFillsDefaultsAndIgnoresUnknownKeys) {
  // Unknown keys appear at two levels, one with nested arrays and objects, to show that the reader
  // skips a whole value and carries on with the keys after it.
  std::optional<PolicyEntry> e = PolicyJson::Deserialize<PolicyEntry>(
      R"({"clientId":"node-x","extra":{"deep":[1,2,{"x":null}]},"report":{"clientId":"node-x",)"
      R"("networkInterfaces":[{"name":"eth0","addresses":[{"address":"192.168.1.2","prefixLength":24}]},null],)"
      R"("vethAvailable":null,"unknown":true},)"
      R"("desired":{"gatewayMode":"nat","gatewayNetworks":[{"interface":"eth1","subnet":"192.168.1.0/24"}],)"
      R"("remoteSubnetRoutes":[{"subnet":"10.50.0.0/24","gatewayVirtualIp":"10.8.0.9"}]},)"
      R"("revision":12,"lastSeen":"2024-05-01T08:30:15.1234567+02:00"})");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Desired.has_value());
  const NetworkPolicy& d = *e->Desired;
  EXPECT_EQ(d.NetworkMode, "tun");
  ASSERT_EQ(d.GatewayNetworks->size(), 1u);
  const GatewayNetwork& g = *(*d.GatewayNetworks)[0];
  EXPECT_TRUE(g.Enabled);
  EXPECT_EQ(g.AllowedClients, (Texts{"*"}));  // absent allow list: every member
  ASSERT_EQ(d.RemoteSubnetRoutes->size(), 1u);
  EXPECT_TRUE((*d.RemoteSubnetRoutes)[0]->Enabled);
  // An absent string reads as empty text, while absent flags and lists above take their type's own
  // defaults.
  EXPECT_EQ((*d.RemoteSubnetRoutes)[0]->DestinationSubnet, "");
  EXPECT_EQ(e->Revision, 12);
  // All seven fraction digits, down to 100 ns, and the original +02:00 offset survive; the time is
  // not converted to UTC.
  EXPECT_EQ(e->LastSeen.ToIsoString(), "2024-05-01T08:30:15.1234567+02:00");
  ASSERT_TRUE(e->Report.has_value());
  ASSERT_TRUE(e->Report->NetworkInterfaces.has_value());
  ASSERT_EQ(e->Report->NetworkInterfaces->size(), 2u);
  EXPECT_EQ((*(*e->Report->NetworkInterfaces)[0]->Addresses)[0]->PrefixLength, 24);
  // A null inside the list keeps its place as an empty element, so code walking the interfaces
  // must check each one before reading it.
  EXPECT_FALSE((*e->Report->NetworkInterfaces)[1].has_value());
  EXPECT_EQ(e->Report->SupportedModes, (Texts{"tun", "proxy"}));
  EXPECT_FALSE(e->Report->VethAvailable.has_value());
}

// The numbers must be plain integers within range: 5.0 and 1e2 fail although their values are
// whole, and 9223372036854775808 is one above the 64-bit maximum, as 2147483648 is for the 32-bit
// prefix length. Null is refused for revision and lastSeen, unlike for desired.
TEST(PolicyJsonTest, WrongTypesAndMalformedTextAreReaderErrors) {
  struct Case {
    const char* text;
    const char* path;  // named in the message; "" for a syntax error
  };
  const Case cases[] = {
      {R"({"revision":"5"})", "$.revision"},
      {R"({"revision":5.0})", "$.revision"},
      {R"({"revision":1e2})", "$.revision"},
      {R"({"revision":9223372036854775808})", "$.revision"},
      {R"({"revision":null})", "$.revision"},
      {R"({"lastSeen":"yesterday"})", "$.lastSeen"},
      {R"({"lastSeen":null})", "$.lastSeen"},
      {R"({"lastSeen":638501490152500000})", "$.lastSeen"},
      {R"({"desired":"tun"})", "$.desired"},
      {R"({"desired":{"gatewayNetworks":[{"enabled":"yes"}]}})", "$.desired.gatewayNetworks[0].enabled"},
      {R"({"report":{"vethAvailable":1}})", "$.report.vethAvailable"},
      {R"({"report":{"networkInterfaces":[{"addresses":[{"prefixLength":2147483648}]}]}})",
       "$.report.networkInterfaces[0].addresses[0].prefixLength"},
      {R"([])", "$"},
      {R"({"revision":5,})", ""},
      {R"({"revision":5)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    try {
      PolicyJson::Deserialize<PolicyEntry>(c.text);
      // Reached only when nothing was thrown; the loop then goes on, so one run reports every text
      // that was wrongly accepted.
      ADD_FAILURE() << "read: " << c.text;
    } catch (const InvalidDataError& ex) {
      // An empty path is a substring of any message, so for syntax errors only the exception type
      // is really checked.
      EXPECT_THAT(ex.what(), HasSubstr(c.path)) << c.text;
    }
  }
  // The lowest 64-bit value must still be read exactly, which a reader that parses the digits as
  // positive and then negates them could miss.
  EXPECT_EQ(PolicyJson::Deserialize<PolicyEntry>(R"({"revision":-9223372036854775808})")->Revision, INT64_MIN);
}

}  // namespace
}  // namespace morvane::policy
