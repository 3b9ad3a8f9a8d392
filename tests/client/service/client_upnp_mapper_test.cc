// The UPnP actions against the test gateway device on loopback. Discovery
// (multicast) is tested in namespaces only: tests/netns/client/.
#include "client/service/client_upnp_mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "testing/upnp/log_capture.h"
#include "testing/upnp/run_blocking.h"
#include "testing/upnp/test_igd.h"

namespace morvane::client::client_upnp_mapper_test {
namespace {

using test::RunBlocking;
using test::TestIgd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Mapper = ClientUpnpMapper;

// Passed as the internal client of new mappings. It appears in the request body as
// NewInternalClient, so the expected text in the mapping tests depends on this address.
const asio::ip::address kClient = asio::ip::make_address("127.0.0.1");

// GoogleTest builds a new fixture object for each test, so recorded calls, taken ports, forced
// failures and captured log lines do not carry over from one test to the next. Within one test
// they accumulate, which is why several tests count calls relative to earlier ones.
class UpnpMapperTest : public ::testing::Test {
 protected:
  void SetUp() override { igd_.Start(); }

  // Points straight at a control path, with no description loaded first. SOAP tests therefore see
  // just the calls they make themselves, without the GetExternalIPAddress request that loading a
  // gateway adds.
  Mapper::ServiceControl Control() const { return {igd_.Url("/ctl/IPConn"), TestIgd::kWanIp1}; }

  // Two kinds of failure stay apart here. A location or description that is unsuitable gives
  // nullopt, while a failed download or unparsable XML leaves as an exception and has to be caught
  // by the test, as ErrorOf does.
  std::optional<Mapper::Gateway> Load(const std::string& location) {
    return RunBlocking(Mapper::LoadGatewayAsync(location, {}));
  }

  // Takes the coroutine unstarted, since an awaitable runs when it is awaited, so anything it
  // throws surfaces inside the try block. When nothing is thrown the fixed text comes back, and a
  // comparison with the expected message then fails readably.
  std::string ErrorOf(asio::awaitable<void> work) {
    try {
      RunBlocking(std::move(work));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }

  // Declared before the gateway, so capture begins before the gateway is constructed and ends
  // after it is destroyed.
  test::UpnpLogCapture log_;
  TestIgd igd_{TestIgd::Options{}};
};

// The byte tests use plain TEST without the fixture, because they need no running gateway.
TEST(UpnpMapperBytesTest, SearchRequestIsByteExact) {
  EXPECT_EQ(Mapper::SearchRequest("upnp:rootdevice"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: upnp:rootdevice\r\n\r\n");
}

TEST(UpnpMapperBytesTest, EnvelopeIsByteExact) {
  const Mapper::ServiceControl control{"http://192.168.1.1/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
  // Each argument carries xmlns="" because an unprefixed child would otherwise inherit the
  // action's default namespace. An argument with an empty value, here NewRemoteHost, is still
  // written with an opening and a closing tag, and arguments keep the order of the list.
  EXPECT_EQ(Mapper::SoapEnvelope(control, "DeletePortMapping",
                                 {{"NewRemoteHost", ""}, {"NewExternalPort", "3478"}, {"NewProtocol", "UDP"}}),
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<DeletePortMapping xmlns=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost xmlns=\"\"></NewRemoteHost><NewExternalPort xmlns=\"\">3478</NewExternalPort>"
            "<NewProtocol xmlns=\"\">UDP</NewProtocol></DeletePortMapping></s:Body></s:Envelope>");
  // No arguments: the action element still has both tags; values are escaped.
  EXPECT_THAT(Mapper::SoapEnvelope(control, "GetExternalIPAddress", {}),
              HasSubstr("<GetExternalIPAddress xmlns=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                        "</GetExternalIPAddress>"));
  // All three markup characters must be replaced exactly once: the ampersand becomes &amp; and the
  // ampersands introduced for the angle brackets are not escaped again.
  EXPECT_THAT(Mapper::SoapEnvelope(control, "X", {{"A", "<&>"}}), HasSubstr("<A xmlns=\"\">&lt;&amp;&gt;</A>"));
}

TEST(UpnpMapperBytesTest, LocalIpv6AddressCannotSearchIpv4Targets) {
  // Fails before any datagram is sent.
  try {
    // The local address is IPv6 while the search goes to an IPv4 multicast group, so one socket
    // cannot serve both. The mismatch is reported as an error with a code and not as an empty list
    // of gateways.
    RunBlocking(Mapper::DiscoverAsync(asio::ip::make_address("::1"), {}));
    ADD_FAILURE() << "no error";
  } catch (const SocketError& error) {
    EXPECT_EQ(error.Code(), SocketError::kAddressFamilyNotSupported);
  }
}

TEST(UpnpMapperBytesTest, PrivateOrLinkLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"192.168.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"169.254.3.4", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"::1", true},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:192.168.1.1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Mapper::IsPrivateOrLinkLocal(asio::ip::make_address(text)), expected);
  }
}

TEST(UpnpMapperBytesTest, CandidatePortsStartWithTheInternalPortAndDrawTwelve) {
  // Twelve draws are used. Two of them equal 5000 and drop out, which leaves ten, and the internal
  // port in front makes eleven candidates. The last value, 99, lies outside the normal range and
  // would be easy to spot if it were drawn.
  std::vector<int> draws{5000, 30000, 5000, 40000, 20000, 64999, 21000, 22000, 23000, 24000, 25000, 26000, 99};
  std::size_t next = 0;
  std::vector<int> ports;
  for (int port : Mapper::CandidatePorts(5000, [&] { return draws.at(next++); })) ports.push_back(port);
  // The two draws equal to the internal port are skipped but counted; the
  // thirteenth draw is never made.
  EXPECT_THAT(ports, ElementsAre(5000, 30000, 40000, 20000, 64999, 21000, 22000, 23000, 24000, 25000, 26000));
  EXPECT_EQ(next, 12u);

  std::set<int> seen;
  // The built-in random source is used here, so the checks are on ranges. The internal port 7000
  // lies below the range of the draws and cannot be drawn again; one internal port plus twelve
  // draws gives 13 candidates, and the lower bound of 12 leaves room for one fewer.
  for (int round = 0; round < 20; ++round) {
    int count = 0;
    for (int port : Mapper::CandidatePorts(7000)) {
      // The internal port is exempt from the range check because it comes from the caller and not
      // from a draw.
      if (count++ == 0) {
        EXPECT_EQ(port, 7000);
        continue;
      }
      EXPECT_GE(port, 20000);
      EXPECT_LT(port, 65000);
      seen.insert(port);
    }
    EXPECT_LE(count, 13);
    EXPECT_GE(count, 12);
  }
  EXPECT_GT(seen.size(), 100u);  // 240 draws from 45000 values
}

TEST(UpnpMapperBytesTest, ChildValueAndValueMatchLocalNamesAndTrim) {
  pugi::xml_document document;
  // The document holds two elements with local name b at different depths, one of them prefixed,
  // and a CDATA section. This separates a lookup among direct children from a search through
  // descendants, and shows that prefixes are ignored and surrounding blanks are removed from both
  // kinds of text.
  ASSERT_TRUE(document.load_string("<a xmlns:u='x'><u:b> one </u:b><c><b>two</b><d><![CDATA[ three ]]></d></c></a>"));
  const pugi::xml_node root = document.first_child();
  EXPECT_EQ(Mapper::ChildValue(root, "b"), "one");
  EXPECT_EQ(Mapper::ChildValue(root, "d"), "");  // not a direct child
  EXPECT_EQ(Mapper::Value(document, "d"), "three");
  // Starting at c limits the search to that subtree, so the b nested there is found and not the
  // earlier one under the root.
  EXPECT_EQ(Mapper::Value(root.child("c"), "b"), "two");
  EXPECT_EQ(Mapper::Value(document, "B"), "");  // ordinal
}

// One description to serve and the gateway it should produce. Type and control path are set
// together or left empty together, because the loop dereferences both once a gateway has been
// returned.
struct ServiceCase {
  const char* name;
  std::vector<TestIgd::Service> services;
  std::optional<std::string> type;          // expected service type; none: no gateway
  std::optional<std::string> control_path;  // expected control URL after the host
};

TEST_F(UpnpMapperTest, ChoosesTheWanServiceAndResolvesItsControlUrl) {
  const std::string base = igd_.Url("");
  // The rows cover the choice of service and the resolution of its URL. Version 2 wins although
  // version 1 is listed first, and a relative path is resolved against the description's address.
  // A control URL must stay on the host that served the description. The type is later sent in the
  // SOAPAction header, where a line break would begin a new header line, so such a type yields no
  // gateway.
  const ServiceCase cases[] = {
      {"version 2 before an earlier version 1",
       {{TestIgd::kWanIp1, "/ctl/v1"}, {TestIgd::kWanIp2, "/ctl/v2"}},
       TestIgd::kWanIp2,
       "/ctl/v2"},
      {"PPP version 1 alone", {{TestIgd::kWanPpp1, "/ctl/PPP"}}, TestIgd::kWanPpp1, "/ctl/PPP"},
      {"other services skipped",
       {{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"},
        {"urn:schemas-upnp-org:service:WANPPPConnection:2", "/ppp2"},
        {TestIgd::kWanIp1, "ctl/relative"}},
       TestIgd::kWanIp1,
       "/ctl/relative"},
      {"absolute URL on the same host, scheme in capitals",
       {{TestIgd::kWanIp1, "HTTP://127.0.0.1:" + std::to_string(igd_.HttpPort()) + "/abs"}},
       TestIgd::kWanIp1,
       "/abs"},
      {"empty control URL is the description itself",
       {{TestIgd::kWanIp1, ""}},
       TestIgd::kWanIp1,
       TestIgd::kDescriptionPath},
      {"control URL on another host", {{TestIgd::kWanIp1, "http://127.0.0.2/ctl"}}, std::nullopt, std::nullopt},
      {"control URL on a host name", {{TestIgd::kWanIp1, "http://localhost/ctl"}}, std::nullopt, std::nullopt},
      {"no WAN connection service",
       {{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c"}},
       std::nullopt,
       std::nullopt},
      {"type with a line break",
       {{std::string(TestIgd::kWanIp1) + "\r\nX-Injected: 1", "/c"}},
       std::nullopt,
       std::nullopt},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    igd_.SetServices(c.services);
    const std::optional<Mapper::Gateway> gateway = Load(igd_.DescriptionUrl());
    // This has to be an ASSERT: past this point a returned gateway implies an expected type, which
    // makes the dereferences below valid.
    ASSERT_EQ(gateway.has_value(), c.type.has_value());
    if (!gateway) continue;
    EXPECT_EQ(gateway->Control.ServiceType, *c.type);
    EXPECT_EQ(gateway->Control.ControlUri, base + *c.control_path);
    // The description does not contain this address. Loading a gateway also asks the chosen
    // service for it, so this check covers the control URL in use as well.
    EXPECT_EQ(gateway->ExternalAddress, asio::ip::make_address_v4("203.0.113.7"));
    EXPECT_EQ(gateway->Name, "Test IGD");
  }
  // The GetExternalIPAddress call went to the chosen control URL with the
  // chosen type in its SOAPAction.
  const auto calls = igd_.ControlCalls("GetExternalIPAddress");
  // Calls pile up over all the rows, so the front one belongs to the first row, where version 2
  // was chosen. Adding a row before it would change the values expected below.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().target, "/ctl/v2");
  EXPECT_EQ(calls.front().headers.at("soapaction"), "\"" + std::string(TestIgd::kWanIp2) + "#GetExternalIPAddress\"");
  EXPECT_EQ(calls.front().headers.at("content-type"), "text/xml; charset=utf-8");
}

TEST_F(UpnpMapperTest, RefusesLocationsOutsideTheLanWithoutARequest) {
  const std::string port = std::to_string(igd_.HttpPort());
  // Several entries use the gateway's real port, so a request that slipped through to loopback
  // would reach it and be recorded. The refusal is a nullopt and not an exception, for malformed
  // text as well.
  const std::string locations[] = {
      "http://localhost:" + port + "/desc.xml",  // a host name is never resolved
      "ftp://127.0.0.1:" + port + "/desc.xml",   // neither http nor https
      "http://8.8.8.8:" + port + "/desc.xml",    // public address
      "http://[fe80::1]:" + port + "/desc.xml",  // IPv6 other than loopback
      "/desc.xml",                               // not absolute
      "http://127.0.0.1:" + port + "/desc.xml\r\nX: 1",
      "",
  };
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(Load(location).has_value());
  }
  // An empty result alone could also follow a failed download. The empty request list shows that
  // the location was judged before any contact with the gateway.
  EXPECT_TRUE(igd_.Requests().empty());
}

TEST_F(UpnpMapperTest, GatewayNeedsAnExternalIpv4AddressAndNamesItself) {
  // The value is trimmed before it is parsed, so the last entry is usable despite its blanks. A
  // private external address is accepted too; an IPv6 address is not, though it parses as an
  // address.
  const std::pair<const char*, bool> addresses[] = {
      {"198.51.100.4", true}, {"2001:db8::1", false}, {"not an address", false}, {"", false}, {" 10.1.2.3 ", true},
  };
  for (const auto& [text, usable] : addresses) {
    SCOPED_TRACE(text);
    igd_.SetExternalAddress(text);
    EXPECT_EQ(Load(igd_.DescriptionUrl()).has_value(), usable);
  }
  // The loop ended on a usable external address, which this load still depends on. With an empty
  // friendly name the host of the description's address takes its place.
  igd_.SetFriendlyName("");
  const auto gateway = Load(igd_.DescriptionUrl());
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->Name, "127.0.0.1");
}

TEST_F(UpnpMapperTest, HostileOrBrokenDescriptions) {
  // Entities are not expanded, DTDs not loaded: the name stays as written.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><root><device><friendlyName>&c;</friendlyName><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  // The raw reply replaces just the description. Its control URL leads to the gateway's working
  // control path, so the external address is still obtained and a gateway comes back. Fully
  // expanded, the name would be 8 times 8 times 10, or 640, letters.
  igd_.SetRawDescription(TestIgd::RawReply{200, laughs, ""});
  const auto gateway = Load(igd_.DescriptionUrl());
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->Name, "&c;");

  struct BadCase {
    const char* name;
    TestIgd::RawReply reply;
    const char* message;
  };
  // These cases must throw, unlike an unsuitable location. The large body has 1,100,000 characters
  // against a limit of 1,048,576 bytes. The redirect row expects the 302 status itself in the
  // message, which would not be there if the client had gone on to the new address.
  const BadCase cases[] = {
      {"not XML", {200, "hello", ""}, "not valid XML"},
      {"empty", {200, "", ""}, "not valid XML"},
      {"over 1 MiB", {200, "<root>" + std::string(1100000, 'x') + "</root>", ""}, "larger than 1048576 bytes"},
      {"missing", {404, "", ""}, "404 (Not Found)"},
      {"redirect is not followed", {302, "", "Location: http://127.0.0.1:1/elsewhere.xml\r\n"}, "302 (Found)"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    igd_.SetRawDescription(c.reply);
    // The lambda turns the gateway result into the void coroutine that ErrorOf takes. Its captures
    // live in the temporary closure, which lasts until the end of this full expression; ErrorOf
    // blocks inside it, so the references stay valid while the coroutine runs.
    EXPECT_THAT(
        ErrorOf([&]() -> asio::awaitable<void> { co_await Mapper::LoadGatewayAsync(igd_.DescriptionUrl(), {}); }()),
        HasSubstr(c.message));
  }
}

TEST_F(UpnpMapperTest, SoapFaultsAndInvalidAnswers) {
  // Without a raw reply the gateway builds a proper fault itself. An empty code stands both for an
  // error that is no UpnpError and for a UpnpError that carries no number.
  struct FaultCase {
    const char* name;
    std::optional<TestIgd::RawReply> raw;
    const char* message;
    std::optional<int> code;
  };
  // The message is put together from what the answer offers: number and description if both are
  // there, the HTTP reason phrase if neither is, and the code's text as written when it is not a
  // number. In that last case the numeric code stays empty.
  const FaultCase cases[] = {
      {"device fault", std::nullopt, "UPnP 操作失败（718）：ConflictInMappingEntry", 718},
      {"empty 200", TestIgd::RawReply{200, "", ""}, "UPnP 返回了无效响应（HTTP 200）。", std::nullopt},
      {"text 500", TestIgd::RawReply{500, "oops", ""}, "UPnP 返回了无效响应（HTTP 500）。", std::nullopt},
      {"fault without code or text", TestIgd::RawReply{500, "<Envelope><Body><Fault/></Body></Envelope>", ""},
       "UPnP 操作失败：Internal Server Error", std::nullopt},
      {"code that is not a number",
       TestIgd::RawReply{500, "<e><errorCode>x7</errorCode><errorDescription>bad</errorDescription></e>", ""},
       "UPnP 操作失败（x7）：bad", std::nullopt},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting nullopt also clears the reply left by an earlier row. A raw reply takes precedence
    // over the forced failure from the first row, so the order of the rows does no harm.
    igd_.SetRawControlReply(c.raw);
    if (!c.raw) igd_.FailAction("AddPortMapping", 718, "ConflictInMappingEntry");
    try {
      RunBlocking(Mapper::AddMappingAsync(Control(), kClient, 5000, 5000, "UDP", 3600, {}));
      ADD_FAILURE() << "no error";
    } catch (const InvalidOperationError& error) {
      EXPECT_STREQ(error.what(), c.message);
      const auto* fault = dynamic_cast<const UpnpError*>(&error);
      EXPECT_EQ(fault != nullptr ? fault->Code() : std::nullopt, c.code);
    }
  }
  // The code travels in the error: a device's text that mentions 718 is no
  // conflict.
  igd_.SetRawControlReply(std::nullopt);
  igd_.FailAction("AddPortMapping", 501, "ActionFailed 718");
  try {
    RunBlocking(Mapper::AddMappingAsync(Control(), kClient, 5000, 5000, "UDP", 3600, {}));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    // The fault number is 501 and 718 occurs just in the description, so a check that searched the
    // message text would give the wrong answer here.
    EXPECT_FALSE(Mapper::IsConflict(error));
    EXPECT_TRUE(Mapper::IsError(error, 501));
  }
}

TEST_F(UpnpMapperTest, AddMappingSendsTheArgumentsInOrderAndRetriesPermanentOnly) {
  // Internal and external port differ on purpose of the check: 5000 and 5001 must land in their
  // own elements, and swapping the two parameters would show in the body.
  RunBlocking(Mapper::AddMappingAsync(Control(), kClient, 5000, 5001, "TCP", 3600, {}));
  auto calls = igd_.ControlCalls("AddPortMapping");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].body,
              HasSubstr("<NewRemoteHost xmlns=\"\"></NewRemoteHost><NewExternalPort xmlns=\"\">5001</NewExternalPort>"
                        "<NewProtocol xmlns=\"\">TCP</NewProtocol><NewInternalPort xmlns=\"\">5000</NewInternalPort>"
                        "<NewInternalClient xmlns=\"\">127.0.0.1</NewInternalClient><NewEnabled xmlns=\"\">1"
                        "</NewEnabled><NewPortMappingDescription xmlns=\"\">Morvane</NewPortMappingDescription>"
                        "<NewLeaseDuration xmlns=\"\">3600</NewLeaseDuration>"));
  EXPECT_EQ(calls[0].headers.at("soapaction"), "\"" + std::string(TestIgd::kWanIp1) + "#AddPortMapping\"");

  igd_.SetPermanentLeasesOnly(true);
  RunBlocking(Mapper::AddMappingAsync(Control(), kClient, 5000, 5002, "UDP", 3600, {}));
  calls = igd_.ControlCalls("AddPortMapping");
  // One call came from the first mapping and two from this one: the lease of 3600 seconds is
  // refused, then the same mapping is requested again with 0.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].arguments.at("NewLeaseDuration"), "3600");
  EXPECT_EQ(calls[2].arguments.at("NewLeaseDuration"), "0");
  EXPECT_EQ(igd_.Mappings().at({5002, "UDP"}).lease_duration, "0");

  // A lease of 0 already is not retried; the 725 is the result.
  igd_.FailAction("AddPortMapping", 725, "OnlyPermanentLeasesSupported");
  EXPECT_EQ(ErrorOf(Mapper::AddMappingAsync(Control(), kClient, 5000, 5003, "UDP", 0, {})),
            "UPnP 操作失败（725）：OnlyPermanentLeasesSupported");
  // Three earlier calls plus one. A retry would have made it five.
  EXPECT_EQ(igd_.ControlCalls("AddPortMapping").size(), 4u);
}

TEST_F(UpnpMapperTest, DeleteTreatsAMissingMappingAsDone) {
  RunBlocking(Mapper::AddMappingAsync(Control(), kClient, 5000, 5000, "UDP", 3600, {}));
  RunBlocking(Mapper::DeleteMappingAsync(Control(), 5000, "UDP", {}));
  EXPECT_TRUE(igd_.Mappings().empty());
  // The mapping is already gone, so the gateway answers with a fault, which must not reach the
  // caller. The count of two below shows that the second request was really sent.
  RunBlocking(Mapper::DeleteMappingAsync(Control(), 5000, "UDP", {}));  // 714
  const auto calls = igd_.ControlCalls("DeletePortMapping");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].body, HasSubstr("<DeletePortMapping xmlns=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                       "<NewRemoteHost xmlns=\"\"></NewRemoteHost><NewExternalPort xmlns=\"\">5000"
                                       "</NewExternalPort><NewProtocol xmlns=\"\">UDP</NewProtocol>"));
  // Just the missing entry is tolerated; another fault code passes through unchanged.
  igd_.FailAction("DeletePortMapping", 606, "Action not authorized");
  EXPECT_EQ(ErrorOf(Mapper::DeleteMappingAsync(Control(), 5000, "UDP", {})),
            "UPnP 操作失败（606）：Action not authorized");
}

TEST_F(UpnpMapperTest, AvailableMappingMovesPastConflicts) {
  // Another host holds the internal port: the next candidate is random.
  igd_.TakePort(5000, "UDP");
  const std::optional<int> port =
      RunBlocking(Mapper::AddAvailableMappingAsync(Control(), kClient, 5000, "UDP", 3600, {}));
  ASSERT_TRUE(port.has_value());
  EXPECT_GE(*port, 20000);
  EXPECT_LT(*port, 65000);
  // The external port was drawn at random, but traffic must still be sent to the port the client
  // listens on, so the internal port stays 5000.
  EXPECT_EQ(igd_.Mappings().at({*port, "UDP"}).internal_port, 5000);

  // Every port taken: at most 13 tries, then nothing, and nothing logged.
  igd_.TakeAllPorts(true);
  // The first half of the test already made calls of this kind, so the tries are measured as a
  // difference.
  const std::size_t before = igd_.ControlCalls("AddPortMapping").size();
  EXPECT_FALSE(RunBlocking(Mapper::AddAvailableMappingAsync(Control(), kClient, 5000, "TCP", 3600, {})));
  const std::size_t tries = igd_.ControlCalls("AddPortMapping").size() - before;
  EXPECT_GE(tries, 12u);
  EXPECT_LE(tries, 13u);
  EXPECT_TRUE(log_.Lines().empty());

  // Any other error stops at once, with a log line.
  igd_.TakeAllPorts(false);
  igd_.FailAction("AddPortMapping", 606, "Action not authorized");
  EXPECT_FALSE(RunBlocking(Mapper::AddAvailableMappingAsync(Control(), kClient, 6000, "TCP", 3600, {})));
  // The exact list holds one line: the conflicts above added none, and the search ended at the
  // first candidate, the internal port 6000.
  EXPECT_THAT(log_.Lines(), ElementsAre("UPnP TCP 6000 映射失败：UPnP 操作失败（606）：Action not authorized"));
}

TEST_F(UpnpMapperTest, StalledGatewayFailsAtTheRequestTimeLimit) {
  // The delay is longer than the upper bound checked below, so a pass means the client's own limit
  // ended the request and not a late answer.
  igd_.SetControlDelay(std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  try {
    RunBlocking(Mapper::SoapAsync(Control(), "GetExternalIPAddress", {}, {}));
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError& error) {
    EXPECT_THAT(error.what(), HasSubstr("timed out"));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound catches a limit that fires too early; the upper one leaves slack for a busy
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(5500));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(UpnpMapperTest, CancellationEndsAStalledRequestAtOnce) {
  igd_.SetControlDelay(std::chrono::seconds(30));
  runtime::CancellationSource source;
  source.CancelAfter(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(RunBlocking(Mapper::SoapAsync(Control(), "GetExternalIPAddress", {}, source.Token())),
               OperationCanceledError);
  // The bound is below the 5.5 seconds that the time limit test requires as a minimum, so the
  // request limit cannot be what ended this call. The exception type differs as well: cancelled,
  // not timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace morvane::client::client_upnp_mapper_test
