// Runs the built MorvaneClient as a process: a copy of the binary in a
// scratch folder with its own client.json, and the data directory pointed
// into the same folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "client/config/secure_file.h"
#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "platform/unique_fd.h"
#include "testing/temp_directory.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUsage[] = "用法：MorvaneClient.exe [install|uninstall|run|id|check|upnp-test]\n";
constexpr char kValidConfig[] =
    R"({"server":"coord.example.net:49000","group":"team-a","sharedSecret":"0123456789ab"})";

// Built from the source path known at compile time: two parents up from this file is the tests
// folder, so the source tree must still be there when the test runs.
fs::path TestData(const char* name) {
  return fs::path(__FILE__).parent_path().parent_path() / "client" / "service" / "testdata" / name;
}

std::string Read(const fs::path& path) { return client::SecureFile::ReadAll(path); }

void Write(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a client starts. Binary mode keeps them exact for the later comparison.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives a test its own copy of the client, its own configuration path and its own data directory,
// and runs the client as a child process. Neither client.json nor the data directory is created
// here; a test writes the first if it needs one.
class MorvaneClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client binary is built into the same folder as this test.
    fs::path built = platform::PlatformPaths::ExecutableDirectory() / "MorvaneClient";
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::create_directories(app_);
    // The client reads client.json from the folder of its executable, so a copy per test keeps the
    // configurations apart.
    fs::copy_file(built, app_ / "MorvaneClient");
    std::optional<fs::path> env = platform::FindExecutable("env");
    ASSERT_TRUE(env.has_value());
    env_ = *env;
  }

  // Starts the client through env, which drops the inherited socket variable, sets the data
  // directory and then becomes the client, so the exit code and output are the client's own. The
  // argument order is fixed by env: options, assignments, program, then the program's arguments.
  platform::ProcessResult Run(std::vector<std::string> args, const std::string& notify_socket = "") {
    platform::ProcessStartInfo start;
    start.program = env_;
    // Never the notification socket of whatever started the tests.
    start.arguments = {"-u", "NOTIFY_SOCKET", "MORVANE_DATA_DIR=" + data_.string()};
    // Assignments apply after the removal by -u, so a socket given by the test still reaches the
    // client.
    if (!notify_socket.empty()) start.arguments.push_back("NOTIFY_SOCKET=" + notify_socket);
    start.arguments.push_back((app_ / "MorvaneClient").string());
    start.arguments.insert(start.arguments.end(), args.begin(), args.end());
    start.time_limit = std::chrono::seconds(60);
    return platform::SystemProcessRunner().Run(start);
  }
  fs::path Config() const { return app_ / "client.json"; }
  static void RequireRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "the data directory is given to root, which needs root";
  }

  // Has to stay ahead of app_ and data_, whose initialisers use it.
  test::TempDirectory tmp_;
  fs::path app_ = tmp_ / "app";
  fs::path data_ = tmp_ / "data";
  fs::path env_;
};

TEST_F(MorvaneClientProcessTest, IdIsStableAcrossRuns) {
  RequireRoot();
  platform::ProcessResult first = Run({"id"});
  ASSERT_EQ(first.exit_code, 0) << first.standard_error;
  EXPECT_TRUE(std::regex_match(first.standard_output, std::regex("node-[0-9a-f]{32}\n"))) << first.standard_output;
  // The file holds the identity without a line end; the command adds one when printing.
  EXPECT_EQ(Read(data_ / "device-id.txt") + "\n", first.standard_output);
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  // The wide mask takes in the setuid, setgid and sticky bits, so the directory must be exactly
  // owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  platform::ProcessResult second = Run({"id"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.standard_output, first.standard_output);
  // Derived again from the machine, the identity stays the same.
  fs::remove(data_ / "device-id.txt");
  EXPECT_EQ(Run({"id"}).standard_output, first.standard_output);
}

TEST_F(MorvaneClientProcessTest, CheckReadsTheFileBesideTheExecutable) {
  Write(Config(), kValidConfig);
  platform::ProcessResult r = Run({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.standard_error;
  // The configuration names no adapter, so Morvane here is the default.
  EXPECT_EQ(r.standard_output, "配置有效：服务器=coord.example.net:49000，分组=team-a，网卡=Morvane\n");
  EXPECT_EQ(r.standard_error, "");
  // Checking must not rewrite or reformat the file.
  EXPECT_EQ(Read(Config()), kValidConfig);
}

TEST_F(MorvaneClientProcessTest, UnknownCommandPrintsUsage) {
  platform::ProcessResult r = Run({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.standard_output, kUsage);
  // A known command without its argument is a usage error as well: exit code 2, against 1 for an
  // operation that failed.
  EXPECT_EQ(Run({"network-mode"}).exit_code, 2);
}

TEST_F(MorvaneClientProcessTest, BadConfigurationFailsAndIsLeftAlone) {
  // The cases go from no content, through a null document and cut-off JSON, to a port of the wrong
  // type and one of the right type but above 65535. Messages are compared as prefixes, so those
  // ending in a colon and a space leave the parser's details open.
  struct Case {
    std::string contents;
    std::string message;
  } cases[] = {
      {"", "操作失败：Invalid JSON: "},
      {"null", "操作失败：客户端配置内容为空。\n"},
      {R"({"server": "s",)", "操作失败：Invalid JSON: "},
      {R"({"localPort": "45000"})", "操作失败：Invalid JSON value at $.localPort: "},
      {R"({"server":"s","group":"g","sharedSecret":"0123456789ab","localPort":70000})",
       "操作失败：本地端口必须是 0 到 65535；0 表示自动选择。\n"},
  };
  for (const Case& c : cases) {
    Write(Config(), c.contents);
    // One command reads the file and the other rewrites it; both must refuse bad contents, the
    // second before it has changed anything.
    for (const char* command : {"check", "network-mode"}) {
      std::vector<std::string> args = {command};
      // Without a mode the command would end with the usage text and exit code 2.
      if (std::string(command) == "network-mode") args.push_back("proxy");
      platform::ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << command << " " << c.contents;
      EXPECT_THAT(r.standard_error, StartsWith(c.message)) << command << " " << c.contents;
      EXPECT_EQ(r.standard_output, "");
      EXPECT_EQ(Read(Config()), c.contents) << "the file was changed";
      // No temporary file may stay behind beside the configuration.
      EXPECT_FALSE(fs::exists(app_ / "client.json.tmp"));
    }
  }
  fs::remove(Config());
  platform::ProcessResult missing = Run({"check"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.standard_error, HasSubstr("Could not find file"));
  // A failed read must not create a configuration.
  EXPECT_FALSE(fs::exists(Config()));
  // The failure goes to the log in the data directory as well as to standard error.
  EXPECT_THAT(Read(data_ / "client.log"), HasSubstr("程序入口异常："));
}

TEST_F(MorvaneClientProcessTest, NetworkModeWritesTheFileForm) {
  RequireRoot();
  fs::copy_file(TestData("network_mode_route.json"), Config());
  platform::ProcessResult r = Run({"network-mode", "proxy"});
  ASSERT_EQ(r.exit_code, 0) << r.standard_error;
  EXPECT_EQ(r.standard_output, "网卡模式已保存：proxy\n");
  // Compares whole files, so layout and key order count as well as the changed mode.
  EXPECT_EQ(Read(Config()), Read(TestData("network_mode_proxy.golden")));
  struct stat st {};
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  // The configuration can carry the shared secret, so the saved file must be readable and writable
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MorvaneClientProcessTest, WithoutArgumentsOutsideSystemdItPrintsTheHint) {
  // Run has removed the socket variable, so with no arguments the client takes itself for started
  // by hand: it prints a hint and exits 0 instead of running as a service.
  platform::ProcessResult result = Run({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "请双击“安装客户端.cmd”，或使用 MorvaneClient.exe run 前台诊断。\n");
  EXPECT_EQ(result.standard_error, "");
}

// Started by systemd (a notification socket of the test's own) without a
// usable configuration, the service reports its states, fails and exits 1,
// so that systemd's restart on failure applies.
TEST_F(MorvaneClientProcessTest, AsAServiceAFailingWorkerReportsAndExitsOne) {
  RequireRoot();
  const std::string socket_path = (tmp_ / "notify").string();
  platform::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Bound before the client starts, so its datagrams have somewhere to go; they queue in the
  // socket and can be read after the process has ended.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  // No client.json was written, which is what makes the worker fail.
  platform::ProcessResult result = Run({}, socket_path);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_output, "");
  std::vector<std::string> notifications;
  char buffer[4096];
  // A receive returns one datagram, so message boundaries survive. Without waiting, it returns -1
  // once the queue is empty, and that ends the loop.
  for (ssize_t size; (size = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
    notifications.emplace_back(buffer, static_cast<std::size_t>(size));
  }
  // Order and grouping both count: three datagrams, two of them with two lines. The extension is
  // in microseconds, so 15000000 is 15 seconds. READY comes before the failure, so the stop is
  // reported from the running state.
  EXPECT_EQ(notifications, (std::vector<std::string>{"STATUS=Starting\nEXTEND_TIMEOUT_USEC=15000000",
                                                     "READY=1\nSTATUS=Running", "STATUS=Stopped (exit code 1)"}));
  EXPECT_THAT(Read(data_ / "client.log"), HasSubstr("Windows 服务异常退出："));
}

}  // namespace
}  // namespace morvane
