// The default steps "upnp-test" takes before asking the gateway.
#include "client/service/client_upnp_test_command.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "common/errors.h"
#include "runtime/thread_pool.h"

namespace morvane::client::client_upnp_test_command_test {
namespace {

TEST(UpnpTestStepsTest, ResolvesTheServerTextWithItsDefaultPort) {
  const UpnpTestSteps steps = UpnpTestSteps::Default();
  struct Case {
    const char* server;
    const char* address;
    std::uint16_t port;
  };
  // A server text without a port gets 49000. The brackets around an IPv6 address separate its
  // colons from the one before the port, and they are gone from the resolved address.
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", 5000},
      {"127.0.0.1", "127.0.0.1", 49000},
      {"[::1]:7000", "::1", 7000},
      {"[::1]", "::1", 49000},
  };
  for (const Case& c : cases) {
    const asio::ip::udp::endpoint end_point = runtime::RunSync(steps.resolve(c.server, {}));
    EXPECT_EQ(end_point.address().to_string(), c.address) << c.server;
    EXPECT_EQ(end_point.port(), c.port) << c.server;
  }
  try {
    runtime::RunSync(steps.resolve("[::1", {}));
    ADD_FAILURE() << "no error";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "IPv6 服务器地址格式无效。");
  }
  // The worker's port rule: 1..65535.
  EXPECT_THROW(runtime::RunSync(steps.resolve("127.0.0.1:0", {})), FormatError);
}

TEST(UpnpTestStepsTest, TheLocalAddressRoutesToTheCoordinatorAndThePortIsFreeForBoth) {
  const UpnpTestSteps steps = UpnpTestSteps::Default();
  // For a loopback destination the local end is loopback too, which gives a result that does not
  // depend on the machine's network.
  const asio::ip::address local =
      steps.local_address(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 49000));
  EXPECT_EQ(local.to_string(), "127.0.0.1");
  const int port = steps.find_port(local);
  // The worker's draw: 20000..59999.
  EXPECT_GE(port, 20000);
  EXPECT_LE(port, 59999);
  asio::io_context io;
  // UDP and TCP have separate port spaces, so a port free for one may be taken for the other. Both
  // sockets are held open together, and these constructors throw when binding fails, which fails
  // the test before the last check.
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(local, static_cast<std::uint16_t>(port)));
  asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(local, static_cast<std::uint16_t>(port)));
  EXPECT_TRUE(udp.is_open() && tcp.is_open());
}

}  // namespace
}  // namespace morvane::client::client_upnp_test_command_test
