// The whole forced update on Linux: the test management server offers a
// signed package, the agent downloads, verifies and unpacks it, and the real
// "update.sh" runs detached: the service commands go to a recording stand-in,
// the process given as the running client is ended, the new files land in
// the program folder, "client.json" stays as it was and the work folder goes.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/config/client_config_store.h"
#include "client/config/client_management_json.h"
#include "client/service/client_management_agent.h"
#include "common/bytes.h"
#include "testing/child_process.h"
#include "testing/management/test_management_server.h"
#include "testing/management/test_zip.h"
#include "testing/temp_directory.h"
#include "testing/upnp/run_blocking.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSecret[] = "group-secret-123";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Hex(const unsigned char* data, unsigned size) { return ToHex(ByteSpan(data, size)); }

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string Hmac(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  return Hex(mac, length);
}

TEST(SelfUpdateTest, ForcedUpdateReplacesTheProgramThroughTheRealScript) {
  test::TempDirectory temp("morvane-self-update");
  ClientPaths paths;
  paths.executable_directory = temp / "program";
  paths.data_directory = temp / "data";
  paths.legacy_directory = temp / "legacy";
  fs::create_directories(paths.executable_directory / "lib");
  fs::create_directories(temp / "tmp");

  // The old build: the running client is a copy of sleep under the client's name.
  const fs::path old_binary = paths.executable_directory / "MorvaneClient";
  fs::copy_file("/bin/sleep", old_binary);
  std::ofstream(paths.executable_directory / "lib" / "old.txt") << "old library";
  test::ChildProcess running(old_binary, {"600"});

  test::TestManagementServer server({kSecret});
  server.Start();
  ClientConfig config;
  config.Server = "coord.example.net:49000";
  config.Group = "group-a";
  config.SharedSecret = kSecret;
  config.ManagementUrl = server.BaseUrl();
  ClientConfigStore::Save(config, paths);
  const std::string config_before = Read(paths.ConfigFile());

  // The service commands of the script land here.
  const fs::path sc = temp / "sc-standin";
  const fs::path sc_log = temp / "sc.log";
  std::ofstream(sc) << "#!/bin/sh\necho \"$@\" >> '" << sc_log.string() << "'\n";
  fs::permissions(sc, fs::perms::owner_all);

  const std::string package = test::MakeTestZip({
      {"MorvaneClient", "#!/bin/sh\necho new build\n", 0755},
      {"client.json", "{\"server\":\"evil\"}"},
      {"lib/", ""},
      {"lib/new.txt", "new library"},
  });
  ClientUpdateManifest manifest;
  manifest.Available = true;
  manifest.ForceUpdate = true;
  manifest.Platform = "linux-x64";
  manifest.Version = "1.3.0";
  manifest.Size = static_cast<std::int64_t>(package.size());
  manifest.Sha256 = Sha256(package);
  manifest.DownloadUrl = server.BaseUrl() + "/pkg/1.3.0.zip";
  manifest.Signature =
      Hmac(kSecret, "linux-x64\n1.3.0\nTrue\n" + *manifest.Sha256 + "\n" + std::to_string(manifest.Size));
  server.SetReply("/api/vpn/client-update", {200, ClientManagementJson::Serialize(manifest)});
  server.SetReply("/pkg/1.3.0.zip", {200, package, "application/zip"});

  std::atomic<int> stop_requests{0};
  ClientManagementAgent::Options options;
  options.paths = paths;
  options.log = [](std::string_view) {};
  options.temp_directory = temp / "tmp";
  options.service_control = sc;
  options.process_id = running.Pid();
  options.updater_waits = {0s, 0s, 0s, 0s};
  options.stop_service = [&] { ++stop_requests; };
  options.veth_probe = []() -> asio::awaitable<std::pair<bool, std::string>> { co_return std::pair{false, ""}; };
  ClientManagementAgent agent(config, "node-1", options);
  test::RunBlocking(agent.TryCheckForUpdateAsync({}));
  EXPECT_EQ(stop_requests.load(), 1);
  EXPECT_EQ(server.InvalidSignatures(), 0u);

  // The script ends the old process first ...
  EXPECT_EQ(running.Wait(20s), 128 + SIGKILL);
  // ... and removes the work folder last.
  for (int i = 0; i < 1000 && !fs::is_empty(temp / "tmp"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(temp / "tmp"));

  EXPECT_EQ(Read(old_binary), "#!/bin/sh\necho new build\n");
  EXPECT_NE(fs::status(old_binary).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(Read(paths.executable_directory / "lib" / "new.txt"), "new library");
  EXPECT_EQ(Read(paths.executable_directory / "lib" / "old.txt"), "old library");
  EXPECT_EQ(Read(paths.ConfigFile()), config_before);
  EXPECT_EQ(Read(sc_log), "stop MorvaneClient\nstop MorvaneClient\nstart MorvaneClient\n");
}

}  // namespace
}  // namespace morvane::client
