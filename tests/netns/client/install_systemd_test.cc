// "install" on a machine whose service manager is systemd running as PID 1:
// the built client installs itself into /opt/Morvane, the sc stand-in writes,
// enables and starts the unit, systemd reports the service active with the
// installed program as its main process, and "uninstall" stops and removes
// it again. Where systemd is not PID 1 (containers, CI) the test skips: it
// never starts a service manager of its own. It also skips on a machine that
// already has the client installed, which it must not replace.
//
// The installed client's coordinator is 127.0.0.1:9 with UPnP off, so the
// service keeps retrying on loopback and sends nothing elsewhere.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUnit[] = "MorvaneClient.service";
const fs::path kUnitFile = "/etc/systemd/system/MorvaneClient.service";

std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class InstallSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
    const std::string init = FirstLine("/proc/1/comm");
    if (init != "systemd" || !fs::is_directory("/run/systemd/system")) {
      GTEST_SKIP() << "systemd is not PID 1 here (PID 1 is \"" << init
                   << "\"), so there is no service manager for install to start the service with";
    }
    systemctl_ = platform::FindExecutable("systemctl", "/usr/bin:/bin");
    if (!systemctl_) GTEST_SKIP() << "systemctl is missing";
    if (fs::exists(kUnitFile) || fs::exists(platform::PlatformPaths::ProgramDirectory())) {
      GTEST_SKIP() << "the client is already installed on this machine; the test does not replace it";
    }
    data_existed_ = fs::exists(platform::PlatformPaths::DataDirectory());
    owns_installation_ = true;

    fs::create_directories(app_);
    const fs::path built = platform::PlatformPaths::ExecutableDirectory();
    for (const char* program : {"MorvaneClient", "sc", "netsh"}) fs::copy_file(built / program, app_ / program);
    std::ofstream(app_ / "client.json")
        << R"({"server":"127.0.0.1:9","group":"install-test","sharedSecret":"0123456789ab","enableUpnp":false})";
  }

  void TearDown() override {
    if (!owns_installation_) return;
    // Whatever the test left: the service, its unit, the program folder and
    // a data folder that was not there before.
    if (fs::exists(kUnitFile)) {
      Systemctl({"stop", kUnit});
      Systemctl({"disable", kUnit});
      fs::remove(kUnitFile);
      Systemctl({"daemon-reload"});
    }
    std::error_code ignored;
    fs::remove_all(platform::PlatformPaths::ProgramDirectory(), ignored);
    if (!data_existed_) fs::remove_all(platform::PlatformPaths::DataDirectory(), ignored);
  }

  platform::ProcessResult Run(const fs::path& program, std::vector<std::string> arguments) {
    platform::ProcessStartInfo start;
    start.program = program;
    start.arguments = std::move(arguments);
    start.time_limit = 90s;
    return platform::SystemProcessRunner().Run(start);
  }
  platform::ProcessResult Systemctl(std::vector<std::string> arguments) {
    return Run(*systemctl_, std::move(arguments));
  }
  // The client as an administrator runs it: no test redirections of sc, of
  // the data folder or of a notification socket from the test's own
  // environment.
  platform::ProcessResult Client(const fs::path& program, const std::string& command) {
    return Run(platform::FindExecutable("env", "/usr/bin:/bin").value(),
               {"-u", "NOTIFY_SOCKET", "-u", "MORVANE_SC_ROOT", "-u", "MORVANE_SC_SYSTEMCTL", "-u",
                platform::PlatformPaths::kDataDirectoryVariable, program.string(), command});
  }
  std::string Property(const std::string& name) {
    return Trimmed(Systemctl({"show", "-p", name, "--value", kUnit}).standard_output);
  }
  // Polls `name` until it reads `value` (bounded, real time).
  bool WaitForProperty(const std::string& name, const std::string& value) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Property(name) != value) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  test::TempDirectory tmp_{"morvane-install-systemd"};
  fs::path app_ = tmp_ / "app";
  std::optional<fs::path> systemctl_;
  bool owns_installation_ = false;
  bool data_existed_ = true;
};

TEST_F(InstallSystemdTest, InstallStartsTheServiceAndUninstallRemovesIt) {
  const platform::ProcessResult install = Client(app_ / "MorvaneClient", "install");
  ASSERT_EQ(install.exit_code, 0) << install.standard_output << install.standard_error;
  ASSERT_TRUE(WaitForProperty("ActiveState", "active")) << Property("ActiveState");
  EXPECT_EQ(Property("UnitFileState"), "enabled");
  const std::string pid = Property("MainPID");
  ASSERT_NE(pid, "0");
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), platform::PlatformPaths::ProgramDirectory() / "MorvaneClient");

  const fs::path installed = platform::PlatformPaths::ProgramDirectory() / "MorvaneClient";
  const platform::ProcessResult uninstall = Client(installed, "uninstall");
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.standard_output << uninstall.standard_error;
  EXPECT_FALSE(fs::exists(kUnitFile));
  EXPECT_TRUE(WaitForProperty("LoadState", "not-found")) << Property("LoadState");
  EXPECT_TRUE(WaitForProperty("ActiveState", "inactive")) << Property("ActiveState");
}

}  // namespace
}  // namespace morvane::client
