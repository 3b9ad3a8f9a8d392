// Runs the built morvane-test-coordinator in the foreground on loopback,
// registers with it over the real control protocol, and stops it by signal
// (which closes the client's connection with a frame).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "platform/platform_paths.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/child_process.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane::morvane_test_coordinator_tool_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using ::testing::HasSubstr;

// Drives the coordinator tool as a real process, first through a complete registration and then
// through command lines it must refuse. The client side is an ordinary QUIC endpoint with a
// control channel on one bidirectional stream, using keys derived from the same secret that the
// tool was given. The port comes from the tool's first line of output, and its message log is
// examined after it has exited.
constexpr char kSecret[] = "lab secret \xE2\x9C\x93";

fs::path Tool() { return platform::PlatformPaths::ExecutableDirectory() / "morvane-test-coordinator"; }

// Blocks the test thread until the coroutine ends, with a limit of 60 seconds, so that the test
// can be written as plain sequential steps.
template <typename T>
T Await(asio::awaitable<T> work) {
  return runtime::RunSync(std::move(work), 60s);
}

TEST(MorvaneTestCoordinatorToolTest, RegistersAClientLogsItAndStopsOnSigterm) {
  ASSERT_TRUE(fs::exists(Tool())) << Tool();
  ChildProcess tool(Tool(),
                    {"--listen", "127.0.0.1:0", "--secret", kSecret, "--network", "10.9.0.0/16", "--prefix", "20"});
  const std::optional<std::string> line = tool.ReadLine(60s);
  ASSERT_TRUE(line.has_value()) << tool.StandardError();
  const std::string marker = "listening on 127.0.0.1:";
  const std::size_t at = line->find(marker);
  // This check must come before the substring is taken: adding the marker's length to npos would
  // wrap round to a small offset and cut the line at a meaningless place.
  ASSERT_NE(at, std::string::npos) << *line;
  const auto port = static_cast<unsigned short>(std::stoi(line->substr(at + marker.size())));

  auto keys = quic::PreSharedKeyProvider::FromSharedSecret(kSecret);
  auto endpoint = test::MakeLoopbackEndpoint(keys);
  auto options = std::make_shared<quic::QuicClientOptions>();
  test::ApplyLinkOptions(*options, keys, 2s);
  options->RemoteEndPoint = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
  options->ServerName = "p2p-coordinator";
  auto connection = Await(endpoint->ConnectAsync(options));
  auto channel =
      p2p::P2PControlChannel::Create(std::make_shared<p2p::P2PQuicByteStream>(connection->OpenBidirectionalStream()));
  p2p::P2PControlMessage reg;
  reg.Type = p2p::P2PControlType::Register;
  reg.SessionId = "lab";
  reg.PeerId = "node-lab";
  Await(channel->SendAsync(reg));
  const std::optional<p2p::P2PControlMessage> answer = Await(channel->ReceiveAsync());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Type, p2p::P2PControlType::Registered);
  EXPECT_EQ(answer->VirtualAddress, 0x0A090001u);
  EXPECT_EQ(answer->VirtualPrefixLength, 20);

  // SIGTERM closes the client's connection with a frame, long before the
  // client's idle time-out would.
  EXPECT_EQ(tool.Stop(), 0) << tool.StandardError();
  Await(connection->Closed());
  // The close code tells a deliberate close by the coordinator from a connection that ended for
  // some other reason.
  EXPECT_EQ(connection->CloseCode(), test::TestCoordinator::kSessionEndedCode);
  // Taken down from the inside out: the channel uses a stream of the connection, and the
  // connection runs on the endpoint.
  Await(channel->DisposeAsync());
  Await(connection->DisposeAsync());
  Await(endpoint->DisposeAsync());
  EXPECT_THAT(tool.StandardOutput(), HasSubstr("#1 < P2PControlMessage { Type = Register,"));
  EXPECT_THAT(tool.StandardOutput(), HasSubstr("#1 > P2PControlMessage { Type = Registered,"));
  EXPECT_THAT(tool.StandardOutput(), ::testing::Not(HasSubstr(kSecret)));
}

TEST(MorvaneTestCoordinatorToolTest, BadArgumentsGiveTheUsageAndExitCode2) {
  ASSERT_TRUE(fs::exists(Tool())) << Tool();
  // The first two rows leave out a required option. The others add one bad value or option to
  // valid arguments, such as a limit of 64k, where the digits are followed by a letter.
  const std::vector<std::vector<std::string>> cases = {
      {"--secret", "s"},
      {"--listen", "127.0.0.1:0"},
      {"--listen", "nowhere", "--secret", "s"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--prefix", "31"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--network", "10.0.0.0/7"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--colour"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--datagram-limit", "0"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--datagram-limit", "1337"},
      {"--listen", "127.0.0.1:0", "--secret", "s", "--datagram-limit", "64k"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ChildProcess tool(Tool(), arguments);
    // A tool that accepted the arguments would go on serving, so the limited wait turns that
    // mistake into a failure instead of a hang.
    const std::optional<int> code = tool.Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    EXPECT_THAT(tool.StandardError(), HasSubstr("usage: morvane-test-coordinator"));
  }
}

}  // namespace
}  // namespace morvane::morvane_test_coordinator_tool_test
