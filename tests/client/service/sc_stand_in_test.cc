// The sc stand-in (tools/sc), run as the installer runs it: its unit file,
// its systemctl calls (a recording systemctl over an offline root of the
// test's own) and the real sc result codes. Nothing here touches the
// machine's systemd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/service/client_installer.h"
#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client::sc_stand_in_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Appends its arguments to calls.txt before anything else, so failing calls are recorded too.
// Options are skipped; the first other word is the verb and the last one after it the unit. For
// "--root=/r start MorvaneClient.service" that gives start, and the file
// active-MorvaneClient.service is created. Later is-active calls look for that file and answer
// with exit code 0 or 3, and stop removes it. A file named fail-<verb> makes that verb exit 1.
constexpr char kRecordingSystemctl[] = R"sh(#!/bin/sh
dir="$(dirname "$0")"
printf '%s\n' "$*" >> "$dir/calls.txt"
verb=""
unit=""
for a in "$@"; do
  case "$a" in
    --*) ;;
    *) if [ -z "$verb" ]; then verb="$a"; else unit="$a"; fi ;;
  esac
done
[ -f "$dir/fail-$verb" ] && exit 1
case "$verb" in
  is-active) if [ -f "$dir/active-$unit" ]; then echo active; exit 0; else echo inactive; exit 3; fi ;;
  start) touch "$dir/active-$unit" ;;
  stop) rm -f "$dir/active-$unit" ;;
esac
exit 0
)sh";

// A file that cannot be opened reads as empty text, so an expectation on the contents fails
// instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is made executable and run. The root directory is not created here; sc has to make what
    // it needs below it.
    std::ofstream(bin_ / "systemctl") << kRecordingSystemctl;
    fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
  }

  struct Answer {
    int code;  // as the installer reads it
    std::string output;
  };

  // Starts the sc program that lies beside the test executable. Going through env sets the two
  // variables for that child alone, which keeps the test's own environment unchanged. Passing
  // another systemctl lets a test use the real one or a path that does not exist.
  Answer Sc(std::vector<std::string> arguments, std::optional<fs::path> systemctl = std::nullopt) {
    platform::ProcessStartInfo start;
    start.program = "/usr/bin/env";
    start.arguments = {"MORVANE_SC_ROOT=" + root_.string(),
                       "MORVANE_SC_SYSTEMCTL=" + systemctl.value_or(bin_ / "systemctl").string(),
                       (platform::PlatformPaths::ExecutableDirectory() / "sc").string()};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    platform::ProcessResult result = platform::SystemProcessRunner().Run(start);
    // A process exit status has 8 bits, so a code such as 1073 does not fit in it. ScExitCode
    // works the full code out of the process result, which makes that conversion part of what is
    // tested.
    return {ScExitCode(result), result.standard_output};
  }

  // The systemctl calls since the last look.
  std::vector<std::string> Calls() {
    // Looking also clears: the record is deleted after reading, so the next look starts empty.
    // When no call was made there is no file, and the result is an empty list.
    std::vector<std::string> calls;
    std::ifstream in(bin_ / "calls.txt");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(bin_ / "calls.txt");
    return calls;
  }

  fs::path Unit() const { return root_ / "etc/systemd/system/MorvaneClient.service"; }

  // The three members below are built from this one, so it has to stay declared first.
  test::TempDirectory dir_{"morvane-sc"};
  fs::path root_ = dir_ / "root";
  fs::path bin_ = dir_ / "bin";
  // The option expected at the front of each recorded call; it shows that systemctl was pointed at
  // the test's root.
  std::string r_ = "--root=" + (dir_ / "root").string();
};

// Follows the unit file through create, description, failure and failureflag. Every step must keep
// what the earlier ones wrote, which the comparison of the whole file proves.
TEST_F(ScStandInTest, TheInstallersListsMakeAnEnabledNotifyUnitThatRestartsOnFailure) {
  // sc takes a key such as "binPath=" and its value as two separate arguments. The path has a
  // space, so it carries its own quotes, and they must survive into ExecStart.
  Answer created = Sc({"create", "MorvaneClient", "binPath=", "\"/opt/Morvane dir/MorvaneClient\"", "start=", "auto",
                       "DisplayName=", "Morvane 客户端"});
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(created.output, "[SC] CreateService SUCCESS\n");
  EXPECT_EQ(Calls(), std::vector<std::string>{r_ + " enable MorvaneClient.service"});
  // A percent sign starts a specifier in a systemd unit, so the single one given here has to be
  // stored as two.
  EXPECT_EQ(Sc({"description", "MorvaneClient", "Morvane 虚拟网卡客户端；100% 中继。"}).code, 0);
  EXPECT_EQ(
      Sc({"failure", "MorvaneClient", "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/30000"}).code,
      0);
  // Without the failure flag the unit restarts after abnormal ends such as a crash signal, not
  // after a plain error exit. Setting the flag to 1 turns this into on-failure, which covers error
  // exits too. RestartSec takes the delay of the first action, 5000, and the full list is kept in
  // an X- key.
  EXPECT_THAT(ReadFile(Unit()), HasSubstr("Restart=on-abnormal\nRestartSec=5000ms\n"));
  EXPECT_EQ(Sc({"failureflag", "MorvaneClient", "1"}).code, 0);
  EXPECT_TRUE(Calls().empty());  // an offline root has no daemon to reload

  EXPECT_EQ(ReadFile(Unit()),
            "# The service \"MorvaneClient\", written by sc.\n"
            "[Unit]\n"
            "Description=Morvane 客户端\n"
            "X-Morvane-Description=Morvane 虚拟网卡客户端；100%% 中继。\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "KillMode=process\n"
            "ExecStart=\"/opt/Morvane dir/MorvaneClient\"\n"
            "Restart=on-failure\n"
            "RestartSec=5000ms\n"
            "X-Morvane-Start=auto\n"
            "X-Morvane-FailureReset=86400\n"
            "X-Morvane-FailureActions=restart/5000/restart/15000/restart/30000\n"
            "X-Morvane-FailureFlag=1\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat info {};
  ASSERT_EQ(::stat(Unit().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions with the special bits, so a
  // set-user-ID bit would be noticed as well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  // The service host's refresh of the display name keeps everything else.
  EXPECT_EQ(Sc({"config", "MorvaneClient", "DisplayName=", "Morvane 新"}).output, "[SC] ChangeServiceConfig SUCCESS\n");
  EXPECT_THAT(ReadFile(Unit()),
              HasSubstr("Description=Morvane 新\nX-Morvane-Description=Morvane 虚拟网卡客户端；100%% 中继。\n"));
  EXPECT_THAT(ReadFile(Unit()), HasSubstr("Restart=on-failure\n"));
}

TEST_F(ScStandInTest, StartStopQueryDeleteAndTheirResultCodes) {
  // A demand start maps to a disabled unit, where auto enables it.
  ASSERT_EQ(Sc({"create", "MorvaneClient", "binPath=", "/opt/Morvane/MorvaneClient", "start=", "demand"}).code, 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{r_ + " disable MorvaneClient.service"});
  // One sc call with its expected code, a part of its output, and the exact systemctl calls it may
  // cause. An empty list means that sc must answer without asking systemctl.
  struct Step {
    std::vector<std::string> arguments;
    int code;
    std::string output_part;
    std::vector<std::string> calls;
  };
  const std::string unit = " MorvaneClient.service";
  // The order matters, as each step works on the state left by the one before. A second create
  // gives 1073, service exists; stopping a stopped service 1062, not active; starting a running
  // one 1056, already running; and any use after delete 1060, no such service. The rest are bad
  // input: 123 for the name with a path in it, 87 for a value whose line break would begin another
  // line of the unit, and 1639 with the help text for an incomplete or unknown command line.
  const std::vector<Step> steps = {
      {{"create", "MorvaneClient", "binPath=", "/x"}, 1073, "[SC] CreateService FAILED 1073:", {}},
      {{"query", "MorvaneClient"}, 0, "STATE              : 1  STOPPED", {r_ + " is-active" + unit}},
      {{"stop", "MorvaneClient"}, 1062, "[SC] ControlService FAILED 1062:", {r_ + " is-active" + unit}},
      {{"start", "MorvaneClient"},
       0,
       "STATE              : 2  START_PENDING",
       {r_ + " is-active" + unit, r_ + " start" + unit}},
      {{"start", "MorvaneClient"}, 1056, "[SC] StartService FAILED 1056:", {r_ + " is-active" + unit}},
      {{"query", "MorvaneClient"}, 0, "STATE              : 4  RUNNING", {r_ + " is-active" + unit}},
      {{"stop", "MorvaneClient"},
       0,
       "STATE              : 3  STOP_PENDING",
       {r_ + " is-active" + unit, r_ + " stop --no-block" + unit}},
      {{"delete", "MorvaneClient"}, 0, "[SC] DeleteService SUCCESS", {r_ + " disable" + unit}},
      {{"delete", "MorvaneClient"}, 1060, "[SC] OpenService FAILED 1060:", {}},
      {{"stop", "VeskMorvaneClient"}, 1060, "[SC] OpenService FAILED 1060:", {}},
      {{"create", "../etc/passwd", "binPath=", "/x"}, 123, "FAILED 123:", {}},
      {{"create", "MorvaneClient", "binPath=", "/x\nExecStartPre=/bin/evil"}, 87, "FAILED 87:", {}},
      {{"create", "MorvaneClient", "binPath="}, 1639, "DESCRIPTION:", {}},
      {{"create", "MorvaneClient", "type=", "own"}, 1639, "DESCRIPTION:", {}},
      {{"pause", "MorvaneClient"}, 1639, "DESCRIPTION:", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments[0] + " " + step.arguments[1]);
    Answer answer = Sc(step.arguments);
    EXPECT_EQ(answer.code, step.code);
    EXPECT_THAT(answer.output, HasSubstr(step.output_part));
    // Reading the calls also empties the record, so each step is compared with its own calls
    // alone.
    EXPECT_EQ(Calls(), step.calls);
  }
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(root_ / "etc/passwd.service"));
}

TEST_F(ScStandInTest, ASystemctlThatFailsGivesTheServiceManagersCodes) {
  ASSERT_EQ(Sc({"create", "MorvaneClient", "binPath=", "/x", "start=", "auto"}).code, 0);
  Calls();
  // Just the existence of the file counts for the recording systemctl; its contents are not read.
  std::ofstream(bin_ / "fail-start").put('\n');
  EXPECT_EQ(Sc({"start", "MorvaneClient"}).code, 1053);
  // Created after the service, because create with an automatic start calls enable as well and
  // would fail too early.
  std::ofstream(bin_ / "fail-enable").put('\n');
  Answer reconfigured = Sc({"config", "MorvaneClient", "start=", "auto"});
  EXPECT_NE(reconfigured.code, 0);
  EXPECT_THAT(reconfigured.output, HasSubstr("FAILED"));
  // No systemctl at all.
  EXPECT_EQ(Sc({"start", "MorvaneClient"}, dir_ / "missing").code, 1053);
}

// Checks against the machine's own systemctl that the generated unit can be enabled: its [Install]
// section must lead to a link under multi-user.target.wants in the test's root.
TEST_F(ScStandInTest, TheRealSystemctlEnablesAndDisablesOffline) {
  const std::optional<fs::path> systemctl = platform::FindExecutable("systemctl", "/usr/bin:/bin");
  if (!systemctl) GTEST_SKIP() << "no systemctl here";
  ASSERT_EQ(Sc({"create", "MorvaneClient", "binPath=", "/opt/Morvane/MorvaneClient", "start=", "auto"}, systemctl).code,
            0);
  const fs::path wanted = root_ / "etc/systemd/system/multi-user.target.wants/MorvaneClient.service";
  EXPECT_TRUE(fs::is_symlink(wanted));
  EXPECT_EQ(Sc({"delete", "MorvaneClient"}, systemctl).code, 0);
  // Looks at the link itself. Plain exists follows it, so a link left dangling by the deleted unit
  // would wrongly count as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));
  EXPECT_FALSE(fs::exists(Unit()));
}

}  // namespace
}  // namespace morvane::client::sc_stand_in_test
