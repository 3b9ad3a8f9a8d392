#include "client/service/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "client/config/secure_file.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUsage[] = "用法：MorvaneClient.exe [install|uninstall|run|id|check|upnp-test]\n";

class FakeMachine : public platform::MachineInfo {
 public:
  std::string MachineId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string ComputerName() const override { return "HOST"; }
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override { return {}; }
};

fs::path TestData(const char* name) { return fs::path(__FILE__).parent_path() / "testdata" / name; }

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr char kValidConfig[] =
    R"({"server":"coord.example.net:49000","group":"team-a","sharedSecret":"0123456789ab","adapterName":"Morvane 2"})";

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    env_.out = &out_;
    env_.err = &err_;
    env_.machine = &machine_;
    env_.paths.executable_directory = tmp_ / "exe";
    env_.paths.data_directory = tmp_ / "data";
    env_.paths.legacy_directory = tmp_ / "Vesk" / "MorvaneClient";
    fs::create_directories(env_.paths.executable_directory);
  }

  int Main(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Program::Main(args, env_);
  }
  fs::path Config() const { return env_.paths.ConfigFile(); }
  std::string Log() const {
    std::error_code ec;
    if (!fs::exists(env_.paths.data_directory / "client.log", ec)) return "";
    return SecureFile::ReadAll(env_.paths.data_directory / "client.log");
  }
  static void RequireRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "the data directory is given to root, which needs root";
  }

  test::TempDirectory tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
  FakeMachine machine_;
  ProgramEnvironment env_;
};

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

TEST_F(ProgramTest, CommandsOfLaterVersionsFailClearly) {
  const std::vector<std::vector<std::string>> cases = {{}, {"run"}, {"RUN"}, {"install"}, {"Uninstall"}, {"upnp-test"}};
  for (const auto& args : cases) {
    EXPECT_EQ(Main(args), 1);
    EXPECT_THAT(err_.str(), StartsWith("操作失败：")) << (args.empty() ? "(none)" : args[0]);
    EXPECT_THAT(err_.str(), HasSubstr("not available"));
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(ProgramTest, IdPrintsTheSameIdentityEveryTime) {
  RequireRoot();
  ASSERT_EQ(Main({"id"}), 0) << err_.str();
  std::string first = out_.str();
  EXPECT_TRUE(std::regex_match(first, std::regex("node-[0-9a-f]{32}\n"))) << first;
  EXPECT_TRUE(fs::exists(env_.paths.data_directory / "device-id.txt"));
  ASSERT_EQ(Main({"ID", "ignored"}), 0);
  EXPECT_EQ(out_.str(), first);
}

TEST_F(ProgramTest, IdWithACorruptFileFails) {
  RequireRoot();
  fs::create_directories(env_.paths.data_directory);
  WriteFile(env_.paths.data_directory / "device-id.txt", "node-abc");
  EXPECT_EQ(Main({"id"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：持久客户端 ID 文件已损坏。\n");
  EXPECT_EQ(SecureFile::ReadAll(env_.paths.data_directory / "device-id.txt"), "node-abc");
}

TEST_F(ProgramTest, CheckPrintsTheSummary) {
  WriteFile(Config(), kValidConfig);
  ASSERT_EQ(Main({"check"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "配置有效：服务器=coord.example.net:49000，分组=team-a，网卡=Morvane 2\n");
  EXPECT_EQ(Main({"CHECK"}), 0);
}

TEST_F(ProgramTest, CheckOfABadConfigurationFailsAndLogs) {
  const std::string bad = R"({"server":" ","group":"team-a","sharedSecret":"0123456789ab"})";
  WriteFile(Config(), bad);
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：必须配置服务器地址。\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(SecureFile::ReadAll(Config()), bad);
  EXPECT_THAT(Log(), HasSubstr(" 程序入口异常：morvane::ValidationError: 必须配置服务器地址。\r\n"));

  fs::remove(Config());
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_EQ(err_.str(), "操作失败：Could not find file '" + Config().string() + "'.\n");
  EXPECT_FALSE(fs::exists(Config()));
}

TEST_F(ProgramTest, OutsideTextCannotForgeLogLines) {
  // An error message that carries a line break from outside: here the
  // folder name inside the file-not-found message.
  env_.paths.executable_directory = tmp_ / "exe\r\n2024-01-01 00:00:00.000 +00:00 forged";
  EXPECT_EQ(Main({"check"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("exe\r\n2024"));  // the console shows it as it is
  std::string log = Log();
  ASSERT_THAT(log, StartsWith("\xEF\xBB\xBF"));
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line only
  EXPECT_EQ(log.find('\r'), log.size() - 2) << log;
  EXPECT_THAT(log, HasSubstr("exe\\u000D\\u000A2024-01-01"));
}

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
  const char* bad_files[] = {"", "null", "{", R"({"sharedSecret": null})", R"({"localPort": "1"})",
                             R"({"server":"s","group":"g","sharedSecret":"short"})"};
  for (const char* contents : bad_files) {
    WriteFile(Config(), contents);
    EXPECT_EQ(Main({"network-mode", "proxy"}), 1) << contents;
    EXPECT_THAT(err_.str(), StartsWith("操作失败：")) << contents;
    EXPECT_EQ(SecureFile::ReadAll(Config()), contents);
    EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(Config())));
  }
}

}  // namespace
}  // namespace morvane::client
