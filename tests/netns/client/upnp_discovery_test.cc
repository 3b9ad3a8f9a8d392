// SSDP discovery, and discovery with mapping in one go (TryCreateAsync),
// against the test gateway device in a namespace pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/service/client_upnp_lease.h"
#include "client/service/client_upnp_mapper.h"
#include "common/text.h"
#include "testing/upnp/log_capture.h"
#include "testing/upnp/run_blocking.h"
#include "testing/upnp/test_igd.h"
#include "tests/netns/client/upnp_lab.h"

namespace morvane::client {
namespace {

using test::RunBlocking;
using test::TestIgd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Mapper = ClientUpnpMapper;

// Runs the mapper from the client namespace against a test gateway device living in the gateway
// namespace, and checks three sides of each exchange: the value returned, what the device recorded
// and what was logged. A test arranges the device's SSDP answers, services or taken ports, calls
// Discover or TryCreate, then compares. RunBlocking finishes the asynchronous call first, so the
// assertions see a completed result. The device and the log capture are shared by the helpers and
// the test body.
class UpnpDiscoveryTest : public test::UpnpLabTest {
 protected:
  // The device starts inside gateway_->Run so that its sockets belong to that namespace. After a
  // skip the base leaves gateway_ null, hence the early return.
  void SetUp() override {
    UpnpLabTest::SetUp();
    if (IsSkipped()) return;
    igd_ = std::make_unique<TestIgd>(TestIgd::Options{asio::ip::make_address_v4(kGatewayAddress), true});
    gateway_->Run([&] { igd_->Start(); });
  }

  std::vector<std::string> Discover() {
    return client_->Run([] { return RunBlocking(Mapper::DiscoverAsync(asio::ip::make_address(kClientAddress), {})); });
  }

  // Asks for a 3600-second lease, which the device later reports as the text "3600"; gives null
  // when nothing could be mapped.
  std::shared_ptr<Mapper::ClientUpnpLease> TryCreate(int local_port) {
    return client_->Run([local_port] {
      return RunBlocking(Mapper::TryCreateAsync(asio::ip::make_address(kClientAddress), local_port, 3600, {}));
    });
  }

  std::unique_ptr<TestIgd> igd_;
  // Collects lines for the whole test, so a test that makes several attempts must skip the earlier
  // ones' lines itself.
  test::UpnpLogCapture log_;
};

// Ends the log of every failed attempt, whether no device answered or mapping was refused; only
// the lines before it tell the cases apart.
constexpr char kNoGatewayLine[] = "UPnP 未发现可用 IGD 路由器或路由器拒绝创建映射，继续使用 STUN/服务器观察端点打洞。";

TEST_F(UpnpDiscoveryTest, SearchesEachTargetByMulticastAndAtTheDefaultGateway) {
  // Times the whole call: an early answer must not end the listening. The 2900 ms floor leaves 100
  // ms of slack, and there is no upper bound to trip a slow machine.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> locations = Discover();
  // The listening window is 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_THAT(locations, ElementsAre(igd_->DescriptionUrl()));

  std::vector<std::string> multicast;
  std::vector<std::string> unicast;
  // Arrival order is kept within each list, so the comparisons below also fix the order of the
  // search targets.
  for (const TestIgd::Search& search : igd_->Searches()) {
    EXPECT_EQ(search.sender.address().to_string(), kClientAddress);
    (search.multicast ? multicast : unicast).push_back(search.bytes);
  }
  // Compared byte for byte with both lists: HOST names the multicast group even in the searches
  // sent straight to the gateway.
  const std::vector<std::string> expected{
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: upnp:rootdevice\r\n\r\n",
  };
  EXPECT_EQ(multicast, expected);
  EXPECT_EQ(unicast, expected);
}

TEST_F(UpnpDiscoveryTest, LocationsAreDeduplicatedIgnoringCaseAndBlankOnesIgnored) {
  const std::string url = igd_->DescriptionUrl();
  igd_->SetSsdpAnswers(true, {TestIgd::SsdpAnswer({"LOCATION: " + url})});
  // Of these five answers only the last adds a location: the upper-cased, padded URL equals the
  // one above, the next three carry no usable LOCATION, and in the last the first LOCATION line
  // counts, so "third" is dropped. That makes two in all.
  igd_->SetSsdpAnswers(false, {
                                  TestIgd::SsdpAnswer({"Location:   " + ToUpperAscii(url) + "  "}),
                                  TestIgd::SsdpAnswer({"LOCATION:    "}),
                                  TestIgd::SsdpAnswer({"SERVER: no location here"}),
                                  TestIgd::SsdpAnswer({"X-LOCATION: http://192.168.77.1:9/not-this"}),
                                  "LOCATION:http://192.168.77.1:9/second\r\nLOCATION: http://192.168.77.1:9/third",
                              });
  const std::vector<std::string> locations = Discover();
  ASSERT_EQ(locations.size(), 2u);
  // Multicast and unicast answers race; whichever arrives first is kept.
  EXPECT_TRUE(EqualsIgnoreCase(locations[0], url) || EqualsIgnoreCase(locations[1], url));
  EXPECT_TRUE(locations[0] == "http://192.168.77.1:9/second" || locations[1] == "http://192.168.77.1:9/second");
}

TEST_F(UpnpDiscoveryTest, FindsTheDefaultGatewayOfTheInterface) {
  const auto found = client_->Run([] { return Mapper::FindGateway(asio::ip::make_address(kClientAddress)); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->to_string(), kGatewayAddress);
  EXPECT_FALSE(client_->Run([] { return Mapper::FindGateway(asio::ip::make_address("192.168.77.99")); }));
  // The gateway namespace has no default route.
  EXPECT_FALSE(gateway_->Run([] { return Mapper::FindGateway(asio::ip::make_address(kGatewayAddress)); }));
}

TEST_F(UpnpDiscoveryTest, TryCreateMapsBothProtocolsAndTheLeaseDeletesThemOnDisposal) {
  std::shared_ptr<Mapper::ClientUpnpLease> lease = TryCreate(45000);
  ASSERT_NE(lease, nullptr);
  const auto external = asio::ip::make_address("203.0.113.7");
  EXPECT_EQ(lease->UdpEndPoint(), asio::ip::udp::endpoint(external, 45000));
  EXPECT_EQ(lease->TcpEndPoint(), asio::ip::tcp::endpoint(external, 45000));
  ASSERT_TRUE(lease->GatewayControl().has_value());
  EXPECT_EQ(lease->GatewayControl()->ControlUri, igd_->Url("/ctl/IPConn"));
  const auto mappings = igd_->Mappings();
  // Both entries have external port 45000, so it is the protocol that keeps them apart.
  ASSERT_EQ(mappings.size(), 2u);
  for (const auto& [key, mapping] : mappings) {
    EXPECT_EQ(key.first, 45000);
    EXPECT_EQ(mapping.internal_client, kClientAddress);
    EXPECT_EQ(mapping.lease_duration, "3600");
  }
  EXPECT_THAT(log_.Lines(), ElementsAre("UPnP SSDP 在网卡 192.168.77.10 收到 1 个设备描述地址。",
                                        "检查 UPnP 设备：" + igd_->DescriptionUrl(),
                                        "UPnP 映射成功：路由器=Test IGD，UDP=203.0.113.7:45000，"
                                        "TCP=203.0.113.7:45000，内网=192.168.77.10:45000。"));

  // Deleting the mappings takes requests to the gateway, so disposal also has to run in the client
  // namespace.
  client_->Run([&] { RunBlocking(lease->DisposeAsync()); });
  EXPECT_THAT(igd_->Mappings(), IsEmpty());
}

TEST_F(UpnpDiscoveryTest, TryCreateWithOnlyUdpMappedStillGivesALease) {
  // Every TCP port is taken, so trying another external port cannot rescue the TCP mapping.
  igd_->TakeAllPorts(true, "TCP");
  std::shared_ptr<Mapper::ClientUpnpLease> lease = TryCreate(45001);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->UdpEndPoint(), asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 45001));
  EXPECT_FALSE(lease->TcpEndPoint().has_value());
  EXPECT_EQ(log_.Lines().back(),
            "UPnP 映射成功：路由器=Test IGD，UDP=203.0.113.7:45001，TCP=不可用，内网=192.168.77.10:45001。");
  client_->Run([&] { RunBlocking(lease->DisposeAsync()); });
  EXPECT_THAT(igd_->Mappings(), IsEmpty());
}

TEST_F(UpnpDiscoveryTest, TryCreateGivesNothingWithoutAUsableGateway) {
  struct Case {
    const char* name;
    // Applied before the device starts, so no search can meet it half arranged.
    std::function<void(TestIgd&)> arrange;
    int locations;
    // Lines that must appear somewhere in the attempt's log; an empty list asks for nothing extra.
    std::vector<std::string> log_after_discovery;
  };
  const std::vector<Case> cases{
      {"no answer to the search",
       [](TestIgd& igd) {
         igd.SetSsdpAnswers(true, {});
         igd.SetSsdpAnswers(false, {});
       },
       0,
       {}},
      {"the control point is on another host",
       [](TestIgd& igd) {
         igd.SetServices({{TestIgd::kWanIp1, "http://192.168.77.99:5000/ctl/IPConn"}});
       },
       1,
       {"该设备没有可用的 WANIPConnection/WANPPPConnection 控制地址。"}},
      {"every port taken for both protocols", [](TestIgd& igd) { igd.TakeAllPorts(true); }, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment destroys the previous case's device before the new one is started.
    igd_ = std::make_unique<TestIgd>(TestIgd::Options{asio::ip::make_address_v4(kGatewayAddress), true});
    c.arrange(*igd_);
    gateway_->Run([&] { igd_->Start(); });
    // Marks where this case's lines begin: if earlier cases logged five, the first five are erased
    // below.
    const std::size_t before = log_.Lines().size();

    EXPECT_EQ(TryCreate(45002), nullptr);
    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // Must stop here on an empty log, since front() and back() need an element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kNoGatewayLine);
    EXPECT_EQ(lines.front(),
              "UPnP SSDP 在网卡 192.168.77.10 收到 " + std::to_string(c.locations) + " 个设备描述地址。");
    for (const std::string& expected : c.log_after_discovery) EXPECT_THAT(lines, ::testing::Contains(expected));
    EXPECT_THAT(igd_->Mappings(), IsEmpty());
  }
}

}  // namespace
}  // namespace morvane::client
