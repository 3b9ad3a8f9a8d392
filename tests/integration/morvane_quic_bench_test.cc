// Runs the built morvane-quic-bench as a server and a client process on
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/platform_paths.h"
#include "quic/configuration/quic_client_options.h"
#include "testing/child_process.h"

namespace morvane::morvane_quic_bench_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the echo benchmark from outside, through exit codes, printed lines and error text. The
// fixture starts a server process on a port chosen by the system and hands the address it prints
// to client processes, whose single JSON result line is then checked for consistency between
// bytes, time and rate. Bad command lines are run without a server and must end with code 2 and
// the usage. The secret holds non-ASCII bytes and must not show up in the output that is searched
// for it.
constexpr char kSecret[] = "bench secret \xE2\x9C\x93 0123";

fs::path Tool() { return platform::PlatformPaths::ExecutableDirectory() / "morvane-quic-bench"; }

class MorvaneQuicBenchTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a tool that was not built is
  // reported by its path instead of as a failed process start.
  void SetUp() override { ASSERT_TRUE(fs::exists(Tool())) << Tool(); }

  // Starts the echo server on a free loopback port; returns its address.
  std::string StartServer() {
    server_ = std::make_unique<ChildProcess>(
        Tool(), std::vector<std::string>{"server", "--listen", "127.0.0.1:0", "--secret", kSecret});
    // Port 0 lets the system pick a free port, which is known only once the server prints it.
    // Waiting for this line therefore also makes sure that the server is listening before a client
    // connects.
    std::optional<std::string> line = server_->ReadLine(30s);
    if (!line.has_value()) {
      ADD_FAILURE() << "no listening line; stderr: " << server_->StandardError();
      return {};
    }
    nlohmann::json listening = nlohmann::json::parse(*line);
    EXPECT_GT(listening["receive_buffer"].get<int>(), 0);
    return listening["listening"].get<std::string>();
  }

  // Held by the fixture so that the server process outlives StartServer and can be stopped by the
  // test.
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(MorvaneQuicBenchTest, ClientMeasuresTheEchoOfStreamsAndDatagrams) {
  const std::string address = StartServer();
  ASSERT_THAT(address, ::testing::StartsWith("127.0.0.1:"));

  for (const char* mode : {"stream", "datagram"}) {
    SCOPED_TRACE(mode);
    // The run's two seconds start with the first echo, however long a
    // loaded sanitizer build takes to get the stream going.
    ChildProcess client(Tool(), {"client", "--connect", address, "--secret", kSecret, "--mode", mode, "--seconds", "2",
                                 "--size", "1200"});
    std::optional<int> code = client.Wait(120s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << client.StandardError();
    std::optional<std::string> line = client.ReadLine(30s);
    ASSERT_TRUE(line.has_value());
    // The client has already exited, so a second line could only be output it had written beyond
    // the one result.
    EXPECT_FALSE(client.ReadLine(1s).has_value()) << "more than one line";
    nlohmann::json result = nlohmann::json::parse(*line);
    EXPECT_EQ(result["mode"], mode);
    EXPECT_EQ(result["size"], 1200);
    const double bytes = result["bytes"].get<double>();
    EXPECT_GT(bytes, 0);
    const double seconds = result["seconds"].get<double>();
    EXPECT_NEAR(seconds, 2.0, 0.01);
    // The rate must follow from the two other printed values within 0.1 percent plus 1 bit/s. For
    // example, 25000000 bytes in 2 seconds give 100000000 bit/s, with a tolerance of 100001.
    EXPECT_NEAR(result["goodput"].get<double>(), bytes * 8 / seconds, bytes * 8 / seconds * 1e-3 + 1);
    EXPECT_EQ(result["goodput_unit"], "bit/s");
    // Echoed bytes travelled in datagrams that the client's socket calls
    // sent and received. The clock starts with the first echo, and a stream
    // may by then hold up to its receive window of echoed bytes that came in
    // before: the reader counts them within the run.
    const auto datagrams = result["datagrams"].get<std::uint64_t>();
    // The window is read from default client options rather than written as a number, so the bound
    // follows a change of that default. In datagram mode there is no such allowance: 1000 counted
    // datagrams can account for at most 1200000 bytes.
    const std::uint64_t backlog =
        std::string(mode) == "stream" ? static_cast<std::uint64_t>(quic::QuicClientOptions{}.InitialStreamWindow) : 0;
    EXPECT_GE(datagrams * 1200 + backlog, static_cast<std::uint64_t>(bytes));
    EXPECT_GT(result["send_calls"].get<std::uint64_t>(), 0u);
    EXPECT_GT(result["receive_calls"].get<std::uint64_t>(), 0u);
    // A run may have no context switches at all, so the kind of the value is checked and not its
    // size.
    EXPECT_TRUE(result["context_switches"].is_number_unsigned());
    EXPECT_THAT(client.StandardOutput() + client.StandardError(), Not(HasSubstr(kSecret)));
  }

  // A datagram larger than the connection can carry is refused clearly.
  ChildProcess too_large(Tool(), {"client", "--connect", address, "--secret", kSecret, "--mode", "datagram",
                                  "--seconds", "1", "--size", "1400"});
  std::optional<int> code = too_large.Wait(120s);
  ASSERT_TRUE(code.has_value());
  // The command line itself is well formed, and the size is refused only against what the
  // connection can carry. That is a failure of the run, with code 1, unlike the code 2 for bad
  // arguments.
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(too_large.StandardError(), HasSubstr("larger than the largest datagram payload"));
  EXPECT_EQ(too_large.StandardOutput(), "");

  // The server has served both modes and the refused client by now and must still end cleanly. Its
  // output is searched after it has stopped, so that text written during shutdown is covered too.
  EXPECT_EQ(server_->Stop(), 0) << server_->StandardError();
  EXPECT_THAT(server_->StandardOutput() + server_->StandardError(), Not(HasSubstr(kSecret)));
}

TEST_F(MorvaneQuicBenchTest, BadArgumentsFailWithAClearMessage) {
  const std::vector<std::string> client = {"client", "--connect", "127.0.0.1:5000", "--secret", kSecret};
  // Works on a copy of the common client arguments, so that options added for one case do not leak
  // into the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = client;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Some rows are wrong in more than one way, and the expected message fixes which fault is
  // reported: --bogus comes before the missing --mode. The stray argument is named by position, 6
  // after the five common ones counting the command, because its text is the secret. The byte C3
  // starts a UTF-8 sequence that never continues, and 16777217 is one more than 16 MiB.
  const std::vector<Case> cases = {
      {{}, "a command is required"},
      {{"serve", "--listen", "127.0.0.1:0"}, "unknown command"},
      {{"server", "--listen", "127.0.0.1:0"}, "--secret is required."},
      {{"server", "--secret", kSecret}, "--listen is required."},
      {{"server", "--listen", "127.0.0.1:0", "--secret"}, "--secret needs a value."},
      {{"server", "--listen", "127.0.0.1:0", "--secret", ""}, "--secret must not be empty."},
      {{"server", "--listen", "127.0.0.1:0", "--secret", "\xC3"}, "--secret must be UTF-8 text."},
      {{"server", "--listen", "127.0.0.1:0", "--secret", kSecret, "--secret", kSecret}, "--secret is given twice."},
      {{"server", "--listen", "localhost:9000", "--secret", kSecret}, "--listen needs a numeric IP address."},
      {{"server", "--listen", "127.0.0.1:65536", "--secret", kSecret}, "--listen needs a port from 0 to 65535."},
      {{"server", "--listen", "127.0.0.1", "--secret", kSecret}, "--listen must be ADDR:PORT"},
      {with({"--mode", "tcp", "--seconds", "1", "--size", "1200"}), "--mode must be stream or datagram."},
      {with({"--mode", "stream", "--seconds", "0", "--size", "1200"}), "--seconds must be a number greater than 0"},
      {with({"--mode", "stream", "--seconds", "1s", "--size", "1200"}), "--seconds must be a number greater than 0"},
      {with({"--mode", "stream", "--seconds", "-1", "--size", "1200"}), "--seconds must be a number greater than 0"},
      {with({"--mode", "stream", "--seconds", "1", "--size", "0"}), "--size must be a whole number"},
      {with({"--mode", "stream", "--seconds", "1", "--size", "16777217"}), "--size must be a whole number"},
      {with({"--mode", "stream", "--seconds", "1"}), "--size is required."},
      {with({"--bogus", kSecret}), "unknown option --bogus."},
      {with({kSecret}), "unexpected argument at position 6."},
      {{"client", "--connect", "127.0.0.1:0", "--secret", kSecret, "--mode", "stream", "--seconds", "1", "--size",
        "1200"},
       "--connect needs a port from 1 to 65535."},
      {{"client", "--connect", "0.0.0.0:5000", "--secret", kSecret, "--mode", "stream", "--seconds", "1", "--size",
        "1200"},
       "--connect needs an address other than the unspecified one."},
      {{"client", "--listen", "127.0.0.1:5000", "--secret", kSecret}, "unknown option --listen."},
      {{"client", std::string("--secret=") + kSecret}, "as the next argument"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildProcess tool(Tool(), c.arguments);
    std::optional<int> code = tool.Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    std::string error = tool.StandardError();
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_THAT(error, HasSubstr("usage: morvane-quic-bench server"));
    EXPECT_THAT(error, Not(HasSubstr(kSecret)));
    // Errors go to standard error alone, so a reader of the result line never gets a message in
    // its place.
    EXPECT_EQ(tool.StandardOutput(), "");
  }
}

}  // namespace
}  // namespace morvane::morvane_quic_bench_test
