// SSDP discovery against the test gateway device, in a namespace pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/service/client_upnp_mapper.h"
#include "common/text.h"
#include "tests/netns/client/upnp_lab.h"
#include "testing/upnp/run_blocking.h"
#include "testing/upnp/test_igd.h"

namespace morvane::client {
namespace {

using ::testing::ElementsAre;
using test::RunBlocking;
using test::TestIgd;
using Mapper = ClientUpnpMapper;

class UpnpDiscoveryTest : public test::UpnpLabTest {
 protected:
  void SetUp() override {
    UpnpLabTest::SetUp();
    if (IsSkipped()) return;
    igd_ = std::make_unique<TestIgd>(TestIgd::Options{asio::ip::make_address_v4(kGatewayAddress), true});
    gateway_->Run([&] { igd_->Start(); });
  }

  std::vector<std::string> Discover() {
    return client_->Run(
        [] { return RunBlocking(Mapper::DiscoverAsync(asio::ip::make_address(kClientAddress), {})); });
  }

  std::unique_ptr<TestIgd> igd_;
};

TEST_F(UpnpDiscoveryTest, SearchesEachTargetByMulticastAndAtTheDefaultGateway) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> locations = Discover();
  // The listening window is 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_THAT(locations, ElementsAre(igd_->DescriptionUrl()));

  std::vector<std::string> multicast;
  std::vector<std::string> unicast;
  for (const TestIgd::Search& search : igd_->Searches()) {
    EXPECT_EQ(search.sender.address().to_string(), kClientAddress);
    (search.multicast ? multicast : unicast).push_back(search.bytes);
  }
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

}  // namespace
}  // namespace morvane::client
