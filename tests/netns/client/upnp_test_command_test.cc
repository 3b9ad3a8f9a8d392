// "upnp-test" as a user runs it: the built client in the client namespace of
// the UPnP lab, with and without the test gateway on the LAN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/temp_directory.h"
#include "testing/upnp/test_igd.h"
#include "tests/netns/client/upnp_lab.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using test::TestIgd;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Each test runs its own copy of the client from a temporary directory, with its configuration
// beside the binary and its data directory next to that, so no state passes between tests.
class UpnpTestCommandNetnsTest : public test::UpnpLabTest {
 protected:
  void SetUp() override {
    UpnpLabTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the set-up
    // would carry on here.
    if (IsSkipped()) return;
    fs::create_directories(app_);
    fs::copy_file(platform::PlatformPaths::ExecutableDirectory() / "MorvaneClient", app_ / "MorvaneClient");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // client starts. Port 41000 comes back in the search line and as NewInternalPort.
    std::ofstream(app_ / "client.json")
        << R"({"server":"192.168.77.1:49000","group":"team-a","sharedSecret":"0123456789ab","localPort":41000})";
  }

  platform::ProcessResult RunUpnpTest() {
    platform::ProcessStartInfo start;
    start.program = platform::FindExecutable("ip").value();
    // `env` runs inside the namespace and changes the environment of the client alone: it drops an
    // inherited NOTIFY_SOCKET and points the data directory into tmp_.
    start.arguments = {"netns",
                       "exec",
                       client_->Name(),
                       "env",
                       "-u",
                       "NOTIFY_SOCKET",
                       "MORVANE_DATA_DIR=" + (tmp_ / "data").string(),
                       (app_ / "MorvaneClient").string(),
                       "upnp-test"};
    start.time_limit = std::chrono::seconds(60);
    return platform::SystemProcessRunner().Run(start);
  }

  // Must stay declared before app_, whose initialiser uses it.
  test::TempDirectory tmp_{"morvane-upnp-test"};
  fs::path app_ = tmp_ / "app";
};

TEST_F(UpnpTestCommandNetnsTest, WithTheGatewayItPrintsBothEndPointsAndRemovesTheMappings) {
  TestIgd igd(TestIgd::Options{asio::ip::make_address_v4(kGatewayAddress), true});
  // Started inside the gateway's namespace so that its sockets belong there, while the object
  // stays in this process for the checks below.
  gateway_->Run([&] { igd.Start(); });
  const platform::ProcessResult result = RunUpnpTest();
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_THAT(result.standard_output, HasSubstr("正在从 192.168.77.10:41000 搜索 UPnP IGD 路由器……\n"));
  EXPECT_THAT(result.standard_output, ContainsRegex("UPnP UDP：203\\.0\\.113\\.7:[0-9]+\n"));
  EXPECT_THAT(result.standard_output, ContainsRegex("UPnP TCP：203\\.0\\.113\\.7:[0-9]+\n"));
  EXPECT_THAT(result.standard_output, HasSubstr("测试完成，测试映射正在删除。\n"));
  EXPECT_EQ(result.standard_error, "");
  // Both mappings were made for this client, then deleted.
  const std::vector<TestIgd::HttpExchange> added = igd.ControlCalls("AddPortMapping");
  ASSERT_EQ(added.size(), 2u);
  for (const TestIgd::HttpExchange& exchange : added) {
    EXPECT_EQ(exchange.arguments.at("NewInternalClient"), kClientAddress);
    EXPECT_EQ(exchange.arguments.at("NewInternalPort"), "41000");
  }
  // Two calls show only that deletion was requested; the empty table shows that both requests
  // matched a mapping.
  EXPECT_EQ(igd.ControlCalls("DeletePortMapping").size(), 2u);
  EXPECT_TRUE(igd.Mappings().empty());
}

TEST_F(UpnpTestCommandNetnsTest, WithoutAGatewayItFailsWithTheMessage) {
  const platform::ProcessResult result = RunUpnpTest();
  EXPECT_EQ(result.exit_code, 1);
  // Compares the whole stream, so one extra line of output fails the test.
  EXPECT_EQ(result.standard_error, "操作失败：没有创建成功的 UPnP UDP/TCP 映射。\n");
}

}  // namespace
}  // namespace morvane::client
