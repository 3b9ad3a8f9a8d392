// The installer's exact sc and netsh argument lists against a recording
// process runner, its copy rules and its failures; and two installs in a row
// through the real sc stand-in over a unit folder of the test's own and a
// recording systemctl.
#include "client/service/client_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "platform/platform_paths.h"
#include "testing/manual_timer_source.h"
#include "testing/recording_process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client::client_installer_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lists = std::vector<std::vector<std::string>>;

// A valid configuration. Its server and group reappear in the text Install prints, and the copied
// file has to match it byte for byte.
constexpr char kConfig[] =
    R"({"server":"coord.example.net:49000","group":"team-a","sharedSecret":"0123456789ab","adapterName":"Morvane 2"})";
constexpr char kDescription[] = "Morvane 虚拟网卡客户端；自动打洞并在失败时通过服务器中继。";

// Fixed answers in place of the host's own, so that the installer's run does not depend on the
// machine the tests run on.
class FakeMachine : public platform::MachineInfo {
 public:
  std::string MachineId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string ComputerName() const override { return "HOST"; }
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override { return {}; }
};

// Replaces any earlier content. The stream is a temporary, so the bytes are in the file when the
// call returns. The parent folder must exist: a stream that fails to open writes nothing and
// raises no error.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that is missing reads as empty text rather than raising an error, so comparing with text
// that is not empty also proves that the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::perms Perms(const fs::path& path) { return fs::status(path).permissions(); }

class ClientInstallerTest : public ::testing::Test {
 protected:
  // Each step overwrites or accepts what is already there, so a test may call this again to
  // restore a source folder it has damaged.
  void SetUp() override {
    fs::create_directories(app_);
    WriteFile(app_ / "MorvaneClient", "binary");
    WriteFile(app_ / "sc", "sc");
    WriteFile(app_ / "client.json", kConfig);
    // A mode narrower than the usual default, so that the install test can tell whether the copy
    // keeps it.
    fs::permissions(app_ / "client.json", fs::perms::owner_read | fs::perms::owner_write);
    // A subfolder that has to stay behind: only the files at the top level are copied.
    fs::create_directories(app_ / "logs");
    WriteFile(app_ / "logs" / "old.log", "not copied");
  }

  InstallerEnvironment Environment() {
    InstallerEnvironment environment;
    environment.out = &out_;
    environment.paths.executable_directory = app_;
    environment.paths.data_directory = dir_ / "data";
    environment.paths.legacy_directory = dir_ / "legacy";
    environment.machine = &machine_;
    environment.install_directory = install_;
    environment.sc_path = "/opt/Morvane/sc";
    environment.netsh_path = "/opt/Morvane/netsh";
    environment.process_runner = &runner_;
    // Reads the flag at the time of the call, not when the environment is built.
    environment.is_administrator = [this] { return administrator_; };
    // Each true answer uses up one count, and at zero the counter is left alone. Starting from 3
    // the answers are true, true, true and then false for good.
    environment.has_other_client_process = [this] { return other_process_polls_ > 0 && other_process_polls_--; };
    // Time moves only when a test advances this source, so waits cost no real time and can be
    // counted.
    environment.timers = &timers_;
    return environment;
  }

  // The program and arguments of every start, the program by its name.
  Lists Calls() const {
    Lists calls;
    for (const platform::ProcessStartInfo& start : runner_.Starts()) {
      std::vector<std::string> call{start.program.filename().string()};
      call.insert(call.end(), start.arguments.begin(), start.arguments.end());
      calls.push_back(call);
    }
    return calls;
  }

  // Both services, the current and the legacy name, are stopped before either is deleted, because
  // the wait for the old process lies between the two steps. These four calls open every install
  // and uninstall.
  static Lists StopAndDelete() {
    return {{"sc", "stop", "MorvaneClient"},
            {"sc", "stop", "VeskMorvaneClient"},
            {"sc", "delete", "MorvaneClient"},
            {"sc", "delete", "VeskMorvaneClient"}};
  }
  static Lists RemoveRules() {
    return {{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Morvane UDP"},
            {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Morvane TCP"}};
  }
  // The full sequence of a successful install, 13 calls: 4 to stop and delete, 2 to remove rules,
  // 2 to add them and 5 for the new service. The old rules go before the new ones are added, so a
  // repeated install does not pile up rules of the same name.
  Lists InstallCalls() const {
    const std::string executable = (install_ / "MorvaneClient").string();
    Lists calls = StopAndDelete();
    for (auto& call : RemoveRules()) calls.push_back(call);
    for (const char* protocol : {"UDP", "TCP"}) {
      calls.push_back({"netsh", "advfirewall", "firewall", "add", "rule", std::string("name=Morvane ") + protocol,
                       "dir=in", "action=allow", "program=" + executable, std::string("protocol=") + protocol,
                       "profile=any"});
    }
    // sc takes an option such as binPath= and its value as two separate arguments. The quotes
    // belong to the value and keep a path with spaces in one piece.
    calls.push_back({"sc", "create", "MorvaneClient", "binPath=", "\"" + executable + "\"", "start=", "auto",
                     "DisplayName=", "Morvane 客户端"});
    calls.push_back({"sc", "description", "MorvaneClient", kDescription});
    // The failure count is reset after 86400 seconds, one day. The restart delays are in
    // milliseconds: 5, 15 and 30 seconds.
    calls.push_back(
        {"sc", "failure", "MorvaneClient", "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/30000"});
    // With this flag set, the recovery actions also apply when the service stops with an error and
    // not only when it crashes.
    calls.push_back({"sc", "failureflag", "MorvaneClient", "1"});
    calls.push_back({"sc", "start", "MorvaneClient"});
    return calls;
  }

  // Has to be declared before app_ and install_, which are built from it: members are initialised
  // in the order of their declaration.
  test::TempDirectory dir_{"morvane-installer"};
  fs::path app_ = dir_ / "app";
  // SetUp does not create this folder, so its absence after a run shows that nothing was copied.
  fs::path install_ = dir_ / "opt" / "Morvane";
  FakeMachine machine_;
  std::ostringstream out_;
  test::RecordingProcessRunner runner_;
  test::ManualTimerSource timers_;
  bool administrator_ = true;
  // Zero means that no old process is running, and the installer goes on without waiting.
  int other_process_polls_ = 0;
};

TEST_F(ClientInstallerTest, InstallRunsTheExactCallsAndCopiesTheTopLevelFiles) {
  ClientInstaller installer(Environment());
  EXPECT_EQ(installer.Install(), 0);
  EXPECT_EQ(Calls(), InstallCalls());
  // No start is given a time limit.
  for (const platform::ProcessStartInfo& start : runner_.Starts()) EXPECT_FALSE(start.time_limit);

  EXPECT_EQ(ReadFile(install_ / "MorvaneClient"), "binary");
  EXPECT_EQ(ReadFile(install_ / "client.json"), kConfig);
  EXPECT_EQ(ReadFile(install_ / "sc"), "sc");
  EXPECT_FALSE(fs::exists(install_ / "logs"));
  EXPECT_EQ(Perms(install_ / "client.json"), fs::perms::owner_read | fs::perms::owner_write);
  // Only the two write bits are checked; the other bits of the folder's mode are left open.
  EXPECT_EQ(Perms(install_) & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

  // The run creates this file. The printed ID is its first line; without a line end find_first_of
  // returns npos and substr takes the whole text.
  const std::string identity = ReadFile(dir_ / "data" / "device-id.txt");
  EXPECT_EQ(out_.str(),
            "Morvane 客户端安装程序\n"
            "安装完成。固定客户端 ID：" +
                identity.substr(0, identity.find_first_of("\r\n")) + "\n" +
                "服务器：coord.example.net:49000，分组：team-a\n" + "客户端配置：" +
                (install_ / "client.json").string() + "\n" + "固定 ID 和日志目录：" + (dir_ / "data").string() + "\n");
}

TEST_F(ClientInstallerTest, UninstallStopsDeletesAndRemovesTheRules) {
  ClientInstaller installer(Environment());
  EXPECT_EQ(installer.Uninstall(), 0);
  // The same six calls that open an install, with nothing after them.
  Lists expected = StopAndDelete();
  for (auto& call : RemoveRules()) expected.push_back(call);
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(out_.str(), "服务已删除；客户端 ID 和配置已保留，重装后仍会申请原虚拟 IP。\n");
}

// Each case has to fail before the first process start and before the target folder is created, so
// that a refused run leaves an installed client as it was.
TEST_F(ClientInstallerTest, BadStartsFailBeforeAnythingIsChanged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool uninstall;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not root: install", [this] { administrator_ = false; }, false, "请双击安装脚本自动以管理员权限运行。"},
      {"not root: uninstall", [this] { administrator_ = false; }, true, "请双击安装脚本自动以管理员权限运行。"},
      {"no client.json", [this] { fs::remove(app_ / "client.json"); }, false,
       "安装目录缺少 client.json，请把配置文件复制到客户端 EXE 同一目录。"},
      {"invalid client.json", [this] { WriteFile(app_ / "client.json", R"({"group":"team-a"})"); }, false,
       "必须配置服务器地址。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not once per case. Calling it here brings back the
    // client.json that an earlier case removed or replaced; the flag and the record are reset for
    // the same reason.
    SetUp();
    administrator_ = true;
    runner_.Clear();
    c.arrange();
    ClientInstaller installer(Environment());
    try {
      c.uninstall ? installer.Uninstall() : installer.Install();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(runner_.Starts().empty());
    EXPECT_FALSE(fs::exists(install_));
  }
}

TEST_F(ClientInstallerTest, FailuresOfScAndNetsh) {
  struct Case {
    const char* name;
    std::function<platform::ProcessResult(const platform::ProcessStartInfo&)> handler;
    std::string message;  // empty: the install succeeds
    std::size_t calls;
  };
  // Builds a handler that answers one verb of one program with result and everything else with
  // success. The verb is the first argument for sc ("create") but the third for netsh
  // ("advfirewall", "firewall", "add").
  auto verb_fails = [](std::string program, std::string verb, platform::ProcessResult result) {
    return [=](const platform::ProcessStartInfo& start) {
      if (start.program.filename() == program &&
          (start.arguments[0] == verb || (start.arguments.size() > 2 && start.arguments[2] == verb))) {
        return result;
      }
      return platform::ProcessResult{};
    };
  };
  const std::size_t all = InstallCalls().size();
  // The call counts include the failing call. The first rule addition follows 4 sc calls and 2
  // rule removals, so it is number 7; the service creation follows both additions, so it is number
  // 9. The service start is the last call of all.
  const std::vector<Case> cases = {
      // The stand-in's exit status is the code's low byte; its line holds all of it.
      {"create exists", verb_fails("sc", "create", {49, {}, "[SC] CreateService FAILED 1073:\n\nexists\n", ""}),
       "sc.exe create 执行失败，退出码 1073。", 9},
      {"start fails", verb_fails("sc", "start", {1, {}, "", ""}), "sc.exe start 执行失败，退出码 1。", all},
      {"netsh add fails", verb_fails("netsh", "add", {1, {}, "", ""}), "创建 Windows 防火墙规则失败，退出码 1。", 7},
      {"deletes fail",
       [](const platform::ProcessStartInfo& start) {
         // Failures to stop or delete do not end the install, since on a first install there is
         // nothing to remove. The status 36 is the low byte of 1060, which is 4 * 256 + 36.
         const bool remove = start.arguments[0] == "delete" || start.arguments[0] == "stop" ||
                             (start.arguments.size() > 2 && start.arguments[2] == "delete");
         return platform::ProcessResult{remove ? 36 : 0, {}, remove ? "[SC] OpenService FAILED 1060:\n" : "", ""};
       },
       "", all},
      {"sc cannot start",
       [](const platform::ProcessStartInfo& start) -> platform::ProcessResult {
         // Stands for a program that cannot be found. The installer has to turn this into an
         // InvalidOperationError; any other type would pass the handler below and fail the test.
         if (start.program.filename() == "sc") throw FileNotFoundError("gone");
         return {};
       },
       "无法启动 sc.exe。", 1},
      {"netsh cannot start",
       [](const platform::ProcessStartInfo& start) -> platform::ProcessResult {
         if (start.program.filename() == "netsh") throw FileNotFoundError("gone");
         return {};
       },
       "无法启动 netsh.exe。", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.Clear();
    runner_.SetHandler(c.handler);
    ClientInstaller installer(Environment());
    try {
      installer.Install();
      // Reached only when Install returned, which is right just for the case with an empty
      // message.
      EXPECT_EQ(c.message, "");
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(runner_.Starts().size(), c.calls);
    // Past the four stop and delete calls the copy is expected to be in place. The case with one
    // call ends before that and is not checked.
    if (c.calls > 4) {
      // Steps done stay done: the program folder was copied.
      EXPECT_EQ(ReadFile(install_ / "MorvaneClient"), "binary");
    }
  }
}

TEST_F(ClientInstallerTest, WaitsForTheOldProcessAndGivesUpAfterThirtySeconds) {
  for (const bool lingers : {false, true}) {
    SCOPED_TRACE(lingers ? "lingers" : "ends after 3 polls");
    runner_.Clear();
    // The large count outlasts the 120 polls that fit into the time limit. It is set before the
    // install thread starts, because that thread then counts it down.
    other_process_polls_ = lingers ? 1000000 : 3;
    ClientInstaller installer(Environment());
    // Install blocks on the manual clock, so it needs a thread of its own while this one moves the
    // time. The launch policy matters: a deferred task would never report ready, and the loop
    // below would not end.
    std::future<void> install = std::async(std::launch::async, [&] { installer.Install(); });
    int advanced = 0;
    while (install.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Time is advanced only while a delay is pending. An advance made before the installer waits
      // would not count towards that wait and would spoil the number of steps.
      if (timers_.PendingDelays() > 0) {
        timers_.Advance(std::chrono::milliseconds(250));
        ++advanced;
      } else {
        std::this_thread::yield();
      }
    }
    if (lingers) {
      try {
        // get() rethrows here what Install threw on its own thread.
        install.get();
        ADD_FAILURE() << "no error";
      } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "旧 VPN 客户端服务未能在 30 秒内停止，请稍后重试安装。");
      }
      // 30 seconds in steps of 250 ms make 120 waits.
      EXPECT_EQ(advanced, 120);
      // Nothing is deleted while the old process lives.
      EXPECT_EQ(Calls(), (Lists{{"sc", "stop", "MorvaneClient"}, {"sc", "stop", "VeskMorvaneClient"}}));
    } else {
      install.get();
      // Three polls see the old process and each is followed by one wait; the fourth sees none,
      // and the install goes on.
      EXPECT_EQ(advanced, 3);
      EXPECT_EQ(Calls(), InstallCalls());
    }
  }
}

// Two installs in a row through the real sc stand-in, over a unit folder
// of the test's own and a recording systemctl: the second stops and
// deletes the first service and creates it again.
TEST_F(ClientInstallerTest, InstallingTwiceThroughTheScStandIn) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // Writes an executable script into bin. The stream is closed before the mode is set, so the
  // script is complete when it is first run.
  auto script = [&](const char* name, const std::string& text) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << text;
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Logs its arguments, then skips the options: the first remaining word is the verb and the next
  // the unit. For "--root=X stop --no-block MorvaneClient.service" these are stop and
  // MorvaneClient.service. A marker file beside the script keeps the running state between calls,
  // so is-active answers by what start and stop did before. Verbs such as enable and disable are
  // only logged.
  script("systemctl", R"sh(dir="$(dirname "$0")"
printf '%s\n' "$*" >> "$dir/systemctl.txt"
for a in "$@"; do case "$a" in --*) ;; *) [ -z "$verb" ] && verb="$a" || unit="$a" ;; esac; done
case "$verb" in
  is-active) if [ -f "$dir/active-$unit" ]; then echo active; exit 0; fi; echo inactive; exit 3 ;;
  start) touch "$dir/active-$unit" ;;
  stop) rm -f "$dir/active-$unit" ;;
esac
exit 0
)sh");
  // The environment takes just a path for sc, so this wrapper adds the two variables that lead it
  // to the test's unit folder and systemctl. "$@" passes each argument on whole, and exec lets the
  // exit status through unchanged.
  script("sc", "exec env MORVANE_SC_ROOT='" + (dir_ / "root").string() + "' MORVANE_SC_SYSTEMCTL='" +
                   (bin / "systemctl").string() + "' '" +
                   (platform::PlatformPaths::ExecutableDirectory() / "sc").string() + "' \"$@\"\n");
  script("netsh", "exit 0\n");
  InstallerEnvironment environment = Environment();
  // Starts real processes, unlike the recording runner of the fixture, so the scripts above do
  // run.
  platform::SystemProcessRunner system_runner;
  environment.process_runner = &system_runner;
  environment.sc_path = bin / "sc";
  environment.netsh_path = bin / "netsh";
  const std::string r = "--root=" + (dir_ / "root").string();
  const std::string unit = " MorvaneClient.service";
  // Returns the calls since the last time and removes the log, so each install is compared on its
  // own. Without a log the result is empty.
  auto systemctl_calls = [&] {
    std::vector<std::string> calls;
    std::ifstream in(bin / "systemctl.txt");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(bin / "systemctl.txt");
    return calls;
  };

  ASSERT_EQ(ClientInstaller(environment).Install(), 0) << out_.str();
  // On the first install no unit exists, so stopping and deleting never reach systemctl. What
  // remains is the enable of the creation, then the state query and the start.
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{r + " enable" + unit, r + " is-active" + unit, r + " start" + unit}));
  ASSERT_EQ(ClientInstaller(environment).Install(), 0) << out_.str();
  // The marker left by the first start makes is-active report a running service, so this time it
  // is stopped and disabled before the same three calls follow again.
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{r + " is-active" + unit, r + " stop --no-block" + unit, r + " disable" + unit,
                                      r + " enable" + unit, r + " is-active" + unit, r + " start" + unit}));
  // The legacy service was never there: its stop and delete answered 1060
  // and were passed over.
  EXPECT_THAT(out_.str(), HasSubstr("[SC] OpenService FAILED 1060:"));
  // The quotes put around the path in binPath= arrive in the unit file.
  EXPECT_THAT(ReadFile(dir_ / "root/etc/systemd/system/MorvaneClient.service"),
              HasSubstr("ExecStart=\"" + (install_ / "MorvaneClient").string() + "\"\n"));
}

TEST(ClientInstallerCopyTest, SameFolderCopiesNothingAnotherFolderIsOverwritten) {
  test::TempDirectory dir("morvane-copy");
  const fs::path app = dir / "App";
  fs::create_directories(app);
  WriteFile(app / "MorvaneClient", "new");
  fs::create_directories(dir / "link-parent");
  fs::create_directory_symlink(app, dir / "link-parent" / "app-link");
  // The defaults are enough here, because CopyApplication is given both folders as arguments.
  InstallerEnvironment environment;
  ClientInstaller installer(environment);
  // Each of these names the source folder itself: copying would copy every
  // file onto itself.
  for (const fs::path& same :
       {app, fs::path(app.string() + "/"), app / ".", dir / "x" / ".." / "App", dir / "link-parent" / "app-link"}) {
    // The names need different treatment: x is never created, so "x/.." has to be folded as text,
    // while app-link is recognised only by following the link.
    SCOPED_TRACE(same.string());
    EXPECT_NO_THROW(installer.CopyApplication(app, same));
    EXPECT_EQ(ReadFile(app / "MorvaneClient"), "new");
  }
  // On Linux a name differing in case is another folder. What was there
  // is overwritten, and whoever owned it, it ends up the installer's and
  // writable by nobody else.
  const fs::path other = dir / "app";
  fs::create_directories(other);
  WriteFile(other / "MorvaneClient", "old");
  // Wide open for everybody, so the check at the end proves that the copy narrows the modes of
  // both the folder and the file it overwrites.
  fs::permissions(other, fs::perms::all);
  fs::permissions(other / "MorvaneClient", fs::perms::all);
  // Only root may give a file to another user. Without root the owner is the test's own user from
  // the start, and the owner check below holds anyway.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chown((other / "MorvaneClient").c_str(), 12345, 12345), 0);
  }
  installer.CopyApplication(app, other);
  EXPECT_EQ(ReadFile(other / "MorvaneClient"), "new");
  for (const fs::path& path : {other, other / "MorvaneClient"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    // 022 is octal: the write bits of group and others.
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
  }
}

TEST(ClientInstallerProcessTest, SeesAnotherProcessNamedMorvaneClient) {
  test::TempDirectory dir("morvane-process");
  const fs::path sleeper = dir / "MorvaneClient";
  // A copy of sleep under the client's name gives a real process that the search can find, and
  // that ends by itself after 30 seconds.
  fs::copy_file("/bin/sleep", sleeper);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // After the fork the child only calls execl. If that fails, _exit leaves at once, without
  // running the exit handlers or flushing the buffers it shares in copy with the test process.
  if (child == 0) {
    ::execl(sleeper.c_str(), "MorvaneClient", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto listed = [child] {
    const std::vector<int> ids = ClientInstaller::OtherClientProcessIds();
    return std::find(ids.begin(), ids.end(), child) != ids.end();
  };
  bool seen = false;
  // Until execl has taken effect the child still runs the test program under its name, so the
  // first looks may miss it. 2000 tries 5 ms apart allow at least 10 seconds.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = listed();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(ClientInstaller::HasOtherClientProcess());
  ::kill(child, SIGKILL);
  // waitpid has to come before the next look: a killed child stays in the process table until its
  // parent has collected its status.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(listed());
  // The test process itself never counts.
  const std::vector<int> ids = ClientInstaller::OtherClientProcessIds();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
}

}  // namespace
}  // namespace morvane::client::client_installer_test
