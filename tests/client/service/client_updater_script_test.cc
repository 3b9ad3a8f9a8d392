/*
 * Checks the text of the scripts that finish an update by replacing the program files; no script
 * is run here. The Windows script is compared whole with a stored file, the Linux script by
 * finding its steps in sequence, and the quoting its paths depend on is tested separately.
 */
#include "client/service/client_updater_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace morvane::client::client_updater_script_test {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ClientUpdaterScriptTest, WindowsScriptMatchesTheGoldenFileByteForByte) {
  // The stored file contains these paths and the process id 4242, so it has to change along with
  // them.
  const std::string work = "C:\\Windows\\Temp\\morvane-update-0123456789abcdef0123456789abcdef";
  const ClientUpdaterScript::Paths paths{work + "\\payload", "C:\\Program Files\\Morvane", work};
  EXPECT_EQ(ClientUpdaterScript::WindowsScript(4242, paths),
            Read(fs::path(__FILE__).parent_path() / "testdata" / "update.cmd.golden"));
}

TEST(ClientUpdaterScriptTest, LinuxScriptQuotesEveryPathAndKeepsTheOrder) {
  const ClientUpdaterScript::Paths paths{"/tmp/w'1/payload", "/opt/Morvane dir", "/tmp/w'1"};
  const std::string script = ClientUpdaterScript::LinuxScript(77, paths, "/opt/Morvane dir/sc", {});
  const std::string sc = "'/opt/Morvane dir/sc'";
  const std::string in_order[] = {
      "sleep 3\n",
      sc + " stop MorvaneClient",
      "sleep 10\n",
      "kill -9 77 ",
      "-lt 30 ]",
      "cp -R -f '/tmp/w'\\''1/payload/.' '/opt/Morvane dir/'",
      "sleep 1\n",
      "[ -n \"$COPY_OK\" ] || exit 1",
      sc + " start MorvaneClient",
      "sleep 2\n",
      "rm -rf '/tmp/w'\\''1'\n",
  };
  // Each search begins behind the previous hit, so a step that appears only earlier in the script
  // fails the test.
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    SCOPED_TRACE(part);
    const std::size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << script;
    at = found + part.size();
  }
}

TEST(ClientUpdaterScriptTest, ShellQuoteSurvivesQuotesAndDollars) {
  EXPECT_EQ(ClientUpdaterScript::ShellQuote("a b"), "'a b'");
  // The quote is closed, an escaped quote added and the quote reopened. Inside single quotes the
  // shell leaves $HOME as it is.
  EXPECT_EQ(ClientUpdaterScript::ShellQuote("it's $HOME"), "'it'\\''s $HOME'");
}

}  // namespace
}  // namespace morvane::client::client_updater_script_test
