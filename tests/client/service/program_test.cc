/*
 * Drives the client's command line in-process: every test fills a ProgramEnvironment, passes
 * arguments to Program::Main, and judges the exit code, the captured out and err text, and the
 * files left in a temporary directory. The environment is the way in for fakes, so workers,
 * service manager, installer, UPnP steps and timers are swapped by setting its fields before the
 * call. Main empties the captured streams first, while the log and the configuration persist
 * between calls of one test. Tests that must act while a command runs put Main on a second thread
 * and wait for a promise set inside the worker before they send a signal or move the clock.
 */
#include "client/service/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <atomic>
#include <csignal>
#include <future>

#include "client/config/secure_file.h"
#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "testing/manual_timer_source.h"
#include "testing/recording_process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client::program_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as a whole with standard output, so a new command or a changed line break in the usage
// text must be repeated here.
constexpr char kUsage[] = "用法：MorvaneClient.exe [install|uninstall|run|id|check|upnp-test]\n";

class FakeMachine : public platform::MachineInfo {
 public:
  std::string MachineId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string ComputerName() const override { return "HOST"; }
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override { return {}; }
};

// Resolved from the path of this source file as the compiler saw it, so the testdata folder must
// still be beside the source when the tests run.
fs::path TestData(const char* name) { return fs::path(__FILE__).parent_path() / "testdata" / name; }

// Writes the bytes unchanged and replaces earlier contents. The parent directory must already
// exist, because an ofstream creates files but no folders.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A configuration that passes validation. Server, group and adapter name reappear word for word in
// the expected output of the check and upnp-test tests, so a change here has to be made there too.
constexpr char kValidConfig[] =
    R"({"server":"coord.example.net:49000","group":"team-a","sharedSecret":"0123456789ab","adapterName":"Morvane 2"})";

class ProgramTest : public ::testing::Test {
 protected:
  // env_ keeps plain pointers to the streams and the machine, which works because they are members
  // of the same fixture and are declared before it. Just the executable directory is created; the
  // data directory is left for the program, so a test that plants a file there must create it
  // first.
  ProgramTest() {
    env_.out = &out_;
    env_.err = &err_;
    env_.machine = &machine_;
    env_.paths.executable_directory = tmp_ / "exe";
    env_.paths.data_directory = tmp_ / "data";
    env_.paths.legacy_directory = tmp_ / "Vesk" / "MorvaneClient";
    fs::create_directories(env_.paths.executable_directory);
  }

  // Both streams are emptied first, so an expectation sees the text of the latest call alone. A
  // test that compares two calls has to copy the text in between, as the id test does with its
  // first answer.
  int Main(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Program::Main(args, env_);
  }
  // Asks env_.paths on each call, so it follows a test that changes the directories afterwards.
  fs::path Config() const { return env_.paths.ConfigFile(); }
  // A log that does not exist reads as empty, which lets a test assert that nothing was logged.
  // The error_code overload keeps a missing data directory from throwing.
  std::string Log() const {
    std::error_code ec;
    if (!fs::exists(env_.paths.data_directory / "client.log", ec)) return "";
    return SecureFile::ReadAll(env_.paths.data_directory / "client.log");
  }
  static void RequireRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "the data directory is given to root, which needs root";
  }

  // Declared first and so destroyed last: the directory outlives the other members of the fixture.
  test::TempDirectory tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
  FakeMachine machine_;
  test::RecordingProcessRunner runner_;
  ProgramEnvironment env_;
};

// A command line that fits no command gives exit code 2 and the usage on standard output, with
// nothing on standard error. The network-mode rows show that its argument count matters: none or
// two fall back to the usage, where exactly one is handled as a command.
TEST_F(ProgramTest, UsageForEverythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"}, {""}, {"help"}, {"network-mode"}, {"network-mode", "proxy", "extra"}, {"Network-Mode"}, {"-h"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Main(args), 2) << args[0];
    EXPECT_EQ(out_.str(), kUsage) << args[0];
    EXPECT_EQ(err_.str(), "") << args[0];
  }
  EXPECT_EQ(Log(), "");  // usage is not an error
}

// Runs service_main at once on the calling thread and records the reports.
class InlineServiceManager final : public platform::ServiceControlManager {
 public:
  // Returns after the service has finished, so Program::Main has passed through the whole service
  // life by the time a test looks at the states.
  int StartDispatcher(const std::string&, std::function<void()> service_main) override {
    service_main();
    return 0;
  }
  // Accepts the registration but drops the handler, so no stop control can arrive through this
  // manager. A worker under it has to end by itself, by throwing, or through the stop function it
  // is given.
  bool RegisterHandler(const std::string&, std::function<void(std::uint32_t)>) override { return true; }
  // Keeps just the state number, in the order reported: 2 is start pending, 4 running and 1
  // stopped.
  void SetStatus(const platform::ServiceStatus& status) override { states.push_back(status.current_state); }
  std::vector<std::uint32_t> states;
};

// Waits for the token and swallows the cancellation, so a worker can go on with its own cleanup
// after the stop. The hour is merely longer than any test should last.
asio::awaitable<void> UntilCancelled(runtime::CancellationToken token) {
  try {
    co_await runtime::Delay(std::chrono::hours(1), token);
  } catch (const OperationCanceledError&) {
  }
}

TEST_F(ProgramTest, NoArgumentOutsideTheServiceManagerPrintsTheHint) {
  platform::SystemdServiceControlManager not_a_service([] { return std::string(); });
  env_.service_control = &not_a_service;
  // Set by the worker alone, so it tells a printed hint apart from a hint followed by a foreground
  // run.
  bool ran = false;
  env_.run_worker = [&ran](runtime::CancellationToken) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(out_.str(), "请双击“安装客户端.cmd”，或使用 MorvaneClient.exe run 前台诊断。\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(ran);
}

// The healthy round runs first, then the failing one. Both must report 2, 4, 1, so the states do
// not tell them apart; the exit code and the log entry do.
TEST_F(ProgramTest, AsAServiceTheExitCodeIsTheLastReportedOne) {
  InlineServiceManager manager;
  env_.service_control = &manager;
  env_.service_host.process_runner = &runner_;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // The co_return after the throw makes this lambda a coroutine. The error is therefore raised
    // when the worker is awaited, not when it is created.
    env_.run_worker = [fails](runtime::CancellationToken) -> asio::awaitable<void> {
      if (fails) throw InvalidOperationError("worker failed");
      co_return;
    };
    // One manager serves both rounds, so the states of the first would otherwise precede those of
    // the second.
    manager.states.clear();
    // A worker failure exits 1, so that the restart on failure applies; it
    // is the service's failure, not a command error.
    EXPECT_EQ(Main({}), fails ? 1 : 0);
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(manager.states, (std::vector<std::uint32_t>{2, 4, 1}));
  }
  // Read after the loop, since the log is a file that Main's clearing of the streams does not
  // touch.
  EXPECT_THAT(Log(), HasSubstr("Windows 服务异常退出：morvane::InvalidOperationError: worker failed"));
}

// The service's worker gets the host's stop: the management agent fires it
// once a self-update is staged, and the service ends as after a stop.
TEST_F(ProgramTest, AsAServiceTheWorkerIsGivenTheHostsStop) {
  InlineServiceManager manager;
  env_.service_control = &manager;
  env_.service_host.process_runner = &runner_;
  // A decoy: if service mode picked the foreground worker, this error would turn the exit code
  // into 1.
  env_.run_worker = [](runtime::CancellationToken) -> asio::awaitable<void> {
    throw InvalidOperationError("the foreground worker is not the service's");
    co_return;
  };
  // Atomic because the worker may run on another thread than the test.
  std::atomic<bool> stopped{false};
  env_.service_worker = [&stopped](std::function<void()> stop_service) -> ClientWorkerRun {
    // stop_service is captured by value because the outer call has returned, and its parameter is
    // gone, by the time the worker runs.
    return [&stopped, stop_service](runtime::CancellationToken token) -> asio::awaitable<void> {
      // The stop comes before the wait, so the token may already be cancelled when the delay
      // starts. Either way the delay must end in OperationCanceledError, and stopped records that
      // the stop came back to the worker through its token.
      stop_service();
      try {
        co_await runtime::TimerSource::System().DelayAsync(std::chrono::hours(1), token);
      } catch (const OperationCanceledError&) {
        stopped = true;
      }
    };
  };
  EXPECT_EQ(Main({}), 0);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(manager.states, (std::vector<std::uint32_t>{2, 4, 1}));
}

// Sends real signals to the test process itself. The handlers have to be in place before the
// worker starts, because the default action of SIGINT and SIGTERM would end the whole test
// program.
TEST_F(ProgramTest, RunStopsAtTheFirstInterruptAndIgnoresTheSecond) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::promise<void> running;
    std::atomic<int> runs{0};
    env_.run_worker = [&](runtime::CancellationToken token) -> asio::awaitable<void> {
      ++runs;
      // Releases the test thread to send the first signal; from here on the command must be able
      // to take it.
      running.set_value();
      co_await UntilCancelled(token);
      // Still releasing when the second interrupt comes.
      ::kill(::getpid(), signal);
      // Keeps the worker busy for a moment, so the second signal arrives while the command is
      // still shutting down. The normal exit code 0 below then shows that it neither ended the
      // process nor cut the worker short.
      co_await runtime::Delay(std::chrono::milliseconds(20));
    };
    // Main blocks until the worker ends, so it needs its own thread. The output is read after
    // run.get(), when that thread has finished writing.
    std::future<int> run = std::async(std::launch::async, [this] { return Main({"RUN"}); });
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(out_.str(), "正在以前台诊断模式运行；按 Ctrl+C 停止。\n");
  }
}

// The text of the worker's exception reaches the user unchanged behind the common prefix, with
// exit code 1.
TEST_F(ProgramTest, RunPassesAWorkerErrorToTheErrorLine) {
  env_.run_worker = [](runtime::CancellationToken) -> asio::awaitable<void> {
    throw ValidationError("必须配置服务器地址。");
    co_return;
  };
  EXPECT_EQ(Main({"run"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：必须配置服务器地址。\n");
}

TEST_F(ProgramTest, InstallAndUninstallReachTheInstaller) {
  // With administrator rights denied, both commands must be refused before a process is started;
  // the recording runner stays empty to prove it.
  env_.installer.is_administrator = [] { return false; };
  env_.installer.process_runner = &runner_;
  for (const char* command : {"install", "Uninstall"}) {
    EXPECT_EQ(Main({command}), 1);
    EXPECT_EQ(err_.str(), "操作失败：请双击安装脚本自动以管理员权限运行。\n");
  }
  EXPECT_TRUE(runner_.Starts().empty());
}

// Replaces the network steps of upnp-test with fixed answers, leaving create_lease for each test
// to define. The address and port produced here come back in the arguments of create_lease and in
// the printed search line.
class UpnpTestCommandTest : public ProgramTest {
 protected:
  UpnpTestCommandTest() {
    WriteFile(Config(), kValidConfig);
    env_.timers = &timers_;
    env_.upnp_test.resolve = [this](std::string server,
                                    runtime::CancellationToken) -> asio::awaitable<asio::ip::udp::endpoint> {
      // Keeps the server text as received, so a test can see that it is the configured value with
      // its port still attached.
      resolved_ = server;
      co_return asio::ip::udp::endpoint(asio::ip::make_address("198.51.100.7"), 49000);
    };
    env_.upnp_test.local_address = [](const asio::ip::udp::endpoint&) {
      return asio::ip::make_address("192.168.77.10");
    };
    env_.upnp_test.find_port = [](const asio::ip::address&) { return 41234; };
  }
  test::ManualTimerSource timers_;
  std::string resolved_;
};

TEST_F(UpnpTestCommandTest, NoGatewayFailsWithTheMessage) {
  // A null lease stands for a search that made no mapping. The command must turn it into an error,
  // although the search line has already been printed.
  env_.upnp_test.create_lease =
      [](asio::ip::address local, int port, std::int32_t lease,
         runtime::CancellationToken) -> asio::awaitable<std::shared_ptr<ClientUpnpMapper::ClientUpnpLease>> {
    EXPECT_EQ(local.to_string(), "192.168.77.10");
    EXPECT_EQ(port, 41234);
    EXPECT_EQ(lease, 3600);
    co_return nullptr;
  };
  EXPECT_EQ(Main({"upnp-test"}), 1);
  EXPECT_EQ(resolved_, "coord.example.net:49000");
  EXPECT_EQ(out_.str(), "正在从 192.168.77.10:41234 搜索 UPnP IGD 路由器……\n");
  EXPECT_EQ(err_.str(), "操作失败：没有创建成功的 UPnP UDP/TCP 映射。\n");
}

// The fifteen-second limit runs on the manual clock: 14999 ms leaves the command waiting, and one
// more millisecond makes 15000 and ends it.
TEST_F(UpnpTestCommandTest, AStallingGatewayEndsAtFifteenSeconds) {
  std::promise<void> asked;
  env_.upnp_test.create_lease = [&asked](asio::ip::address, int, std::int32_t, runtime::CancellationToken token)
      -> asio::awaitable<std::shared_ptr<ClientUpnpMapper::ClientUpnpLease>> {
    asked.set_value();
    co_await runtime::Delay(std::chrono::hours(1), token);
    co_return nullptr;
  };
  std::future<int> run = std::async(std::launch::async, [this] { return Main({"upnp-test"}); });
  // The clock must not move before the gateway has been asked, or the test would not be measuring
  // a stalled request.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  timers_.Advance(std::chrono::milliseconds(14999));
  // This wait is in real time. It gives a command that ended too early 50 ms to show it.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  timers_.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), 1);
  // The time limit reaches the user as an ordinary cancellation error with exit code 1.
  EXPECT_EQ(err_.str(), "操作失败：The operation was canceled.\n");
}

TEST_F(ProgramTest, IdPrintsTheSameIdentityEveryTime) {
  RequireRoot();
  ASSERT_EQ(Main({"id"}), 0) << err_.str();
  std::string first = out_.str();
  EXPECT_TRUE(std::regex_match(first, std::regex("node-[0-9a-f]{32}\n"))) << first;
  EXPECT_TRUE(fs::exists(env_.paths.data_directory / "device-id.txt"));
  // The second call must find the stored identity and print it again. It also shows that the
  // command name ignores case and that id accepts an extra argument.
  ASSERT_EQ(Main({"ID", "ignored"}), 0);
  EXPECT_EQ(out_.str(), first);
}

TEST_F(ProgramTest, IdWithACorruptFileFails) {
  RequireRoot();
  fs::create_directories(env_.paths.data_directory);
  // The text has three characters after the prefix where a valid identity has 32 hexadecimal
  // digits.
  WriteFile(env_.paths.data_directory / "device-id.txt", "node-abc");
  EXPECT_EQ(Main({"id"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：持久客户端 ID 文件已损坏。\n");
  // The damaged file must stay as it was: replacing it would silently give the device a new
  // identity.
  EXPECT_EQ(SecureFile::ReadAll(env_.paths.data_directory / "device-id.txt"), "node-abc");
}

TEST_F(ProgramTest, CheckPrintsTheSummary) {
  WriteFile(Config(), kValidConfig);
  ASSERT_EQ(Main({"check"}), 0) << err_.str();
  // The summary names server, group and adapter; the shared secret from the same file is not
  // printed.
  EXPECT_EQ(out_.str(), "配置有效：服务器=coord.example.net:49000，分组=team-a，网卡=Morvane 2\n");
  EXPECT_EQ(Main({"CHECK"}), 0);
}

TEST_F(ProgramTest, CheckOfABadConfigurationFailsAndLogs) {
  // The server is a single blank, which must count as not configured.
  const std::string bad = R"({"server":" ","group":"team-a","sharedSecret":"0123456789ab"})";
  WriteFile(Config(), bad);
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：必须配置服务器地址。\n");
  EXPECT_EQ(out_.str(), "");
  // check is a reading command, so even a rejected file must keep its exact bytes.
  EXPECT_EQ(SecureFile::ReadAll(Config()), bad);
  EXPECT_THAT(Log(), HasSubstr(" 程序入口异常：morvane::ValidationError: 必须配置服务器地址。\r\n"));

  fs::remove(Config());
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：Could not find file '" + Config().string() + "'.\n");
  // A missing configuration is reported, and no default file is created in its place.
  EXPECT_FALSE(fs::exists(Config()));
}

TEST_F(ProgramTest, OutsideTextCannotForgeLogLines) {
  // An error message that carries a line break from outside: here the
  // folder name inside the file-not-found message.
  env_.paths.executable_directory = tmp_ / "exe\r\n2024-01-01 00:00:00.000 +00:00 forged";
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("exe\r\n2024"));  // the console shows it as it is
  std::string log = Log();
  // Also guards the two position checks below. On an empty log size() - 1 would wrap round to
  // npos, which is what find returns when there is no match, and the line-feed check would pass.
  ASSERT_THAT(log, StartsWith("\xEF\xBB\xBF"));
  // find gives the first line feed; if that is the last character, there is no other. The carriage
  // return must sit just before it in the same way.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line only
  EXPECT_EQ(log.find('\r'), log.size() - 2) << log;
  EXPECT_THAT(log, HasSubstr("exe\\u000D\\u000A2024-01-01"));
}

// Choosing proxy changes two settings, since a gateway mode of route becomes nat. The saved file
// is compared byte for byte with the golden file, so layout and line breaks count as well.
TEST_F(ProgramTest, NetworkModeProxyMovesRouteToNatAndWritesTheFileForm) {
  RequireRoot();
  fs::copy_file(TestData("network_mode_route.json"), Config());
  ASSERT_EQ(Main({"network-mode", "proxy"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "网卡模式已保存：proxy\n");
  EXPECT_EQ(SecureFile::ReadAll(Config()), SecureFile::ReadAll(TestData("network_mode_proxy.golden")));

  // The command name in any case; saving again changes nothing.
  ASSERT_EQ(Main({"Network-Mode", "proxy"}), 0) << err_.str();
  EXPECT_EQ(SecureFile::ReadAll(Config()), SecureFile::ReadAll(TestData("network_mode_proxy.golden")));
}

// The command name ignores case but its value does not: Proxy is refused and the file keeps its
// bytes, while veth is accepted.
TEST_F(ProgramTest, NetworkModeStoresTheTextAsWritten) {
  RequireRoot();
  fs::copy_file(TestData("network_mode_route.json"), Config());
  const std::string before = SecureFile::ReadAll(Config());
  EXPECT_EQ(Main({"network-mode", "Proxy"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：网卡模式只能为 tun、veth 或 proxy（程序网关）。\n");
  EXPECT_EQ(SecureFile::ReadAll(Config()), before);

  ASSERT_EQ(Main({"network-mode", "veth"}), 0) << err_.str();
  std::string saved = SecureFile::ReadAll(Config());
  EXPECT_THAT(saved, HasSubstr("\"networkMode\": \"veth\","));
  EXPECT_THAT(saved, HasSubstr("\"gatewayMode\": \"route\","));  // only proxy moves route to nat
}

TEST_F(ProgramTest, NetworkModeOnABadFileChangesNothing) {
  // From unreadable to merely invalid: no text, a JSON null, a cut-off object, a null secret, a
  // string where a number belongs, and a secret that is too short. Each must be caught before
  // anything is written.
  const char* bad_files[] = {"",
                             "null",
                             "{",
                             R"({"sharedSecret": null})",
                             R"({"localPort": "1"})",
                             R"({"server":"s","group":"g","sharedSecret":"short"})"};
  for (const char* contents : bad_files) {
    WriteFile(Config(), contents);
    EXPECT_EQ(Main({"network-mode", "proxy"}), 1) << contents;
    EXPECT_THAT(err_.str(), StartsWith("操作失败：")) << contents;
    EXPECT_EQ(SecureFile::ReadAll(Config()), contents);
    // The temporary file used for saving must not be left behind either.
    EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(Config())));
  }
}

}  // namespace
}  // namespace morvane::client::program_test
