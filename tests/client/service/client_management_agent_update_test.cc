/*
 * Drives the client's self-update from end to end against a local test server. The server offers a
 * signed manifest and a zip package; the agent fetches the manifest, then downloads, verifies and
 * unpacks the package and starts a script, and the tests inspect requests, log lines, the work
 * folder and the installed program. The signature covers several manifest fields, so a test that
 * changes one of them has to sign again unless a bad signature is its point. The final test runs
 * the periodic check loop on virtual time.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "client/config/client_management_json.h"
#include "client/service/client_management_agent.h"
#include "testing/management/test_zip.h"
#include "tests/client/service/management_agent_fixture.h"
#include "tests/client/service/vectors/management_vectors.h"

namespace morvane::client::client_management_agent_update_test {
namespace {

using namespace std::chrono_literals;
using testing_support::kSecret;
using testing_support::ManagementAgentTest;
using testing_support::ReadFile;
using testing_support::SignManifest;
using Reply = test::TestManagementServer::Reply;
namespace fs = std::filesystem;

constexpr char kUpdatePath[] = "/api/vpn/client-update";
constexpr char kPackagePath[] = "/pkg/update.zip";
// The refusal tests append their specific reason to this prefix. A bad HTTP status on the check
// itself is logged with other wording, as the status and redirect tests show.
constexpr char kCheckFailed[] = "客户端自动更新检查异常：";

// Adds an installed program, a saved config and an update package to the base fixture, so that
// each test starts from a valid offer and spoils just the part it is about.
class ClientManagementAgentUpdateTest : public ManagementAgentTest {
 protected:
  void SetUp() override {
    StartServer(false);
    // The root client.json and the nested one are both here because only the root one is left out
    // of the payload. The entry ending in a slash checks that folders without files are created
    // too.
    package_ = test::MakeTestZip({
        {"MorvaneClient", "new build", 0755},
        {"client.json", "{\"from\":\"package\"}"},
        {"sub/client.json", "nested"},
        {"empty/", ""},
    });
    SaveConfig(MakeConfig());
    // The contents differ from the packaged file, so a program replaced too early is noticed.
    std::ofstream(paths_.executable_directory / "MorvaneClient") << "old build";
  }

  // A signed forced update for this platform of `package_`.
  ClientUpdateManifest Manifest() const {
    ClientUpdateManifest m;
    m.Available = true;
    m.ForceUpdate = true;
    m.Platform = "linux-x64";
    m.Version = "1.3.0";
    // Size and hash describe package_ at the moment of the call. A test that swaps the package
    // afterwards must set both and sign again, as the hostile entry case does.
    m.Size = static_cast<std::int64_t>(package_.size());
    m.Sha256 = testing_support::Sha256Hex(package_);
    m.DownloadUrl = server_->BaseUrl() + kPackagePath;
    Sign(m);
    return m;
  }
  // Signs platform, version, force flag, hash and size as they stand now; Available and
  // DownloadUrl are not part of it. Call it after the last change to any of the five, or the
  // signature no longer matches.
  static void Sign(ClientUpdateManifest& m, const std::string& secret = kSecret) {
    m.Signature = SignManifest(secret, m.Platform.value_or(""), m.Version.value_or(""), m.ForceUpdate,
                               m.Sha256.value_or(""), m.Size);
  }

  // Serves the manifest and the current package_ together, so a case that swaps the package has to
  // do so before this call.
  void Offer(const ClientUpdateManifest& manifest) {
    server_->SetReply(kUpdatePath, Reply{200, ClientManagementJson::Serialize(manifest)});
    server_->SetReply(kPackagePath, Reply{200, package_, "application/zip"});
  }

  // Lists what lies directly under tmp, in no particular order. The iterator throws if that folder
  // does not exist, so the fixture must have created it before.
  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_ / "tmp")) out.push_back(entry.path());
    return out;
  }

  // config_before has to be read before the agent runs, or a rewritten config would be compared
  // with itself.
  void ExpectProgramUntouched(const std::string& config_before) {
    EXPECT_EQ(ReadFile(paths_.executable_directory / "MorvaneClient"), "old build");
    EXPECT_EQ(ConfigBytes(), config_before);
    EXPECT_TRUE(StartedScripts().empty());
    EXPECT_EQ(stop_calls_.load(), 0);
  }

  std::string package_;
};

// The same offer is seen twice: the manifest is fetched at both checks, but the package, the
// script start and the stop call happen once, and the second check adds no log line.
TEST_F(ClientManagementAgentUpdateTest, ForcedUpdateIsDownloadedVerifiedUnpackedAndStartedOnce) {
  Offer(Manifest());
  const std::string config_before = ConfigBytes();
  auto agent = MakeAgent(MakeConfig());
  Check(*agent);
  Check(*agent);

  EXPECT_EQ(server_->RequestsTo(kUpdatePath).size(), 2u);
  ASSERT_EQ(server_->RequestsTo(kPackagePath).size(), 1u);
  EXPECT_EQ(server_->InvalidSignatures(), 0u);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"发现强制更新 linux-x64 1.2.28 -> 1.3.0，开始下载。",
                                                    "强制更新已下载并校验，客户端即将重启。"}));
  EXPECT_EQ(stop_calls_.load(), 1);

  const auto folders = WorkFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path work = folders[0];
  const std::string name = work.filename().string();
  ASSERT_TRUE(name.starts_with("morvane-update-")) << name;
  // 15 characters of prefix plus 32 that follow make 47.
  EXPECT_EQ(name.size(), std::string("morvane-update-").size() + 32);
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0700 keeps group and others out
  // of the folder that holds the script about to run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(work / "package.zip"), package_);
  EXPECT_EQ(ReadFile(work / "payload" / "MorvaneClient"), "new build");
  // Leaving out the root client.json keeps the user's own config from being overwritten when the
  // payload is copied over the program. The same name one level down is ordinary content and
  // stays.
  EXPECT_FALSE(fs::exists(work / "payload" / "client.json"));
  EXPECT_EQ(ReadFile(work / "payload" / "sub" / "client.json"), "nested");
  EXPECT_TRUE(fs::is_directory(work / "payload" / "empty"));

  ASSERT_EQ(StartedScripts(), std::vector<fs::path>{work / "update.sh"});
  // 4242 is the process the script has to end. The paths are source, target and work folder, in
  // that order; the script copies from the first to the second and removes the third.
  EXPECT_EQ(
      ReadFile(work / "update.sh"),
      ClientUpdaterScript::LinuxScript(4242, {work / "payload", paths_.executable_directory, work}, temp_ / "sc", {}));
  // The running program stays as it is until the script runs.
  EXPECT_EQ(ReadFile(paths_.executable_directory / "MorvaneClient"), "old build");
  EXPECT_EQ(ConfigBytes(), config_before);
}

// Each case takes away one condition for an update. The agent must then leave no trace at all, not
// even a log line.
TEST_F(ClientManagementAgentUpdateTest, SilentCasesDownloadNothingAndLogNothing) {
  struct Case {
    const char* label;
    std::function<void(ClientUpdateManifest&, ClientConfig&)> change;
    std::optional<std::string> raw_reply;
  };
  // The last case has no signature either and still must stay silent. The force flag is therefore
  // looked at before the signature, whose absence would be logged.
  const Case cases[] = {
      {"not available",
       [](auto& m, auto&) {
         m.Available = false;
         Sign(m);
       },
       {}},
      {"not forced",
       [](auto& m, auto&) {
         // The force flag is a signed field. Signing again makes sure the silence comes from the
         // flag and not from a refused signature.
         m.ForceUpdate = false;
         Sign(m);
       },
       {}},
      {"auto update off", [](auto&, auto& c) { c.EnableAutoUpdate = false; }, {}},
      {"running version",
       [](auto& m, auto&) {
         // Equal to the running version, which the forced update test shows in its log line as
         // 1.2.28.
         m.Version = "1.2.28";
         Sign(m);
       },
       {}},
      {"no manifest", nullptr, std::string("null")},
      {"no forceUpdate key", nullptr, std::string(R"({"available":true,"platform":"linux-x64","version":"9"})")},
  };
  // The cases share one server and fixture, so each gets a cleared log and a new agent that
  // remembers nothing. The request list is not cleared, so the check for package requests covers
  // the earlier cases as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Clear();
    ClientUpdateManifest manifest = Manifest();
    ClientConfig config = MakeConfig();
    if (c.change) c.change(manifest, config);
    Offer(manifest);
    // Has to come after Offer, which sets a reply for the same path and would replace this one.
    if (c.raw_reply) server_->SetReply(kUpdatePath, Reply{200, *c.raw_reply});
    const std::string config_before = ConfigBytes();
    auto agent = MakeAgent(config);
    Check(*agent);
    EXPECT_TRUE(log_.Lines().empty()) << log_.Joined();
    EXPECT_TRUE(server_->RequestsTo(kPackagePath).empty());
    EXPECT_TRUE(WorkFolders().empty());
    ExpectProgramUntouched(config_before);
  }
}

// A refused manifest is not remembered: the same agent logs the same line at both checks, and the
// download is never reached.
TEST_F(ClientManagementAgentUpdateTest, RefusedManifestsAreLoggedAtEveryCheck) {
  const std::string kBadSignature = std::string(kCheckFailed) + "服务端更新清单签名无效。";
  struct Case {
    const char* label;
    std::function<void(ClientUpdateManifest&)> change;
    std::string log;
  };
  // The first six cases leave the manifest without a valid signature and share one message. The
  // platform case signs again after its change, so only the platform comparison can refuse it.
  const Case cases[] = {
      {"another secret", [](auto& m) { Sign(m, "another-secret-456"); }, kBadSignature},
      {"odd length", [](auto& m) { m.Signature = m.Signature->substr(1); }, kBadSignature},
      {"not hex", [](auto& m) { (*m.Signature)[0] = 'g'; }, kBadSignature},
      {"missing", [](auto& m) { m.Signature.reset(); }, kBadSignature},
      {"tampered size", [](auto& m) { m.Size += 1; }, kBadSignature},
      {"tampered hash", [](auto& m) { m.Sha256 = std::string(64, '0'); }, kBadSignature},
      {"other platform",
       [](auto& m) {
         m.Platform = "win-x64";
         Sign(m);
       },
       std::string(kCheckFailed) + "服务端更新清单的平台 win-x64 与本机平台 linux-x64 不符。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Clear();
    ClientUpdateManifest manifest = Manifest();
    c.change(manifest);
    Offer(manifest);
    const std::string config_before = ConfigBytes();
    auto agent = MakeAgent(MakeConfig());
    Check(*agent);
    Check(*agent);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{c.log, c.log}));
    EXPECT_TRUE(server_->RequestsTo(kPackagePath).empty());
    ExpectProgramUntouched(config_before);
  }
}

// Hex letters may come in either case, both in the signature and in the hash. The second offer
// needs a new agent, because the first one has already started its update and would not start
// another for this version.
TEST_F(ClientManagementAgentUpdateTest, UpperCaseSignatureAndHashAreAccepted) {
  ClientUpdateManifest manifest = Manifest();
  manifest.Signature = ToUpperAscii(*manifest.Signature);
  Offer(manifest);
  auto agent = MakeAgent(MakeConfig());
  Check(*agent);
  EXPECT_EQ(StartedScripts().size(), 1u) << log_.Joined();

  // The hash in other letters is signed as it is written.
  manifest = Manifest();
  manifest.Sha256 = ToUpperAscii(*manifest.Sha256);
  Sign(manifest);
  Offer(manifest);
  auto second = MakeAgent(MakeConfig());
  Check(*second);
  // The list of scripts grows over the whole test, so 2 means one start by each agent.
  EXPECT_EQ(StartedScripts().size(), 2u) << log_.Joined();
}

// These manifests are properly signed, and the fault shows only while the package is fetched,
// checked or unpacked. The agent remembers the failed attempt, so its second check asks for the
// manifest but not for the package.
TEST_F(ClientManagementAgentUpdateTest, BadPackagesAreRefusedAndNeverRetried) {
  struct Case {
    const char* label;
    std::function<void(ClientUpdateManifest&, std::string& package)> change;
    std::string log;
  };
  // The first entry is harmless, so the refusal has to come from the second, whose path leaves the
  // payload folder.
  const std::string hostile = test::MakeTestZip({{"ok.txt", "x"}, {"../evil.exe", "x"}});
  const Case cases[] = {
      {"wrong hash",
       [](auto& m, auto&) {
         m.Sha256 = std::string(64, 'a');
         Sign(m);
       },
       std::string(kCheckFailed) + "客户端更新包 SHA256 校验失败。"},
      {"larger than signed",
       [](auto& m, auto&) {
         // With a package of 500 bytes the manifest says 499, so the response exceeds the signed
         // size. Only the start of the message is compared.
         m.Size -= 1;
         Sign(m);
       },
       std::string(kCheckFailed) + "The HTTP response is larger than "},
      {"smaller than signed",
       [](auto& m, auto&) {
         // With 500 bytes sent and 510 signed, the size limit is never hit, and the shortfall is
         // found by comparing the sizes.
         m.Size += 10;
         Sign(m);
       },
       std::string(kCheckFailed) + "客户端更新包大小与清单不符。"},
      {"hostile entry",
       [&hostile](auto& m, auto& package) {
         package = hostile;
         // Size and hash are taken from the new bytes, so the package passes both checks and is
         // refused only during unpacking.
         m.Size = static_cast<std::int64_t>(package.size());
         m.Sha256 = testing_support::Sha256Hex(package);
         Sign(m);
       },
       std::string(kCheckFailed) + "更新包包含越界路径。"},
      {"not found",
       [](auto& m, auto&) {
         m.DownloadUrl = *m.DownloadUrl + ".missing";
         Sign(m);
       },
       std::string(kCheckFailed) + "Response status code does not indicate success: 404 (Not Found)."},
  };
  // A case may overwrite package_. The good bytes are put back before Manifest runs, because it
  // computes size and hash from them.
  const std::string good = package_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Clear();
    package_ = good;
    ClientUpdateManifest manifest = Manifest();
    c.change(manifest, package_);
    Offer(manifest);
    const std::string config_before = ConfigBytes();
    // Counts requests of every kind over all cases so far, so only the difference belongs to this
    // case. Two manifest requests and one package request make 3; a retried download would make it
    // 4.
    const std::size_t downloads_before = server_->Requests().size();
    auto agent = MakeAgent(MakeConfig());
    Check(*agent);
    Check(*agent);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u) << log_.Joined();
    EXPECT_TRUE(lines[0].starts_with("发现强制更新 ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(c.log)) << lines[1];
    // Two checks, one download attempt.
    EXPECT_EQ(server_->Requests().size() - downloads_before, 3u);
    ExpectProgramUntouched(config_before);
  }
}

TEST_F(ClientManagementAgentUpdateTest, CheckStatusOutsideSuccessIsLoggedWithTheStatus) {
  server_->SetReply(kUpdatePath, Reply{500});
  auto agent = MakeAgent(MakeConfig());
  Check(*agent);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"客户端更新检查失败：HTTP 500"});
}

// The redirect target holds a valid signed manifest, so an agent that followed it would go on to
// the update. Instead 302 is logged like any other status outside success.
TEST_F(ClientManagementAgentUpdateTest, RedirectsAreNotFollowed) {
  Reply redirect{302};
  redirect.extra_headers = "Location: " + server_->BaseUrl() + "/elsewhere\r\n";
  server_->SetReply(kUpdatePath, redirect);
  server_->SetReply("/elsewhere", Reply{200, ClientManagementJson::Serialize(Manifest())});
  auto agent = MakeAgent(MakeConfig());
  Check(*agent);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"客户端更新检查失败：HTTP 302"});
  EXPECT_TRUE(server_->RequestsTo("/elsewhere").empty());
}

// The stored signatures pin the exact form of the signed text. Tests that sign with SignManifest
// could not notice if it and the agent went wrong in the same way.
TEST_F(ClientManagementAgentUpdateTest, ManifestVectorsFromTheIndependentScript) {
  for (const auto& v : vectors::kManifests) {
    SCOPED_TRACE(v.name);
    ClientConfig config = MakeConfig();
    config.SharedSecret = v.secret;
    ClientManagementAgent agent(config, "node-1", MakeOptions());
    ClientUpdateManifest m;
    m.Platform = v.platform;
    m.Version = v.version;
    m.ForceUpdate = v.force;
    m.Sha256 = v.sha256;
    m.Size = v.size;
    m.Signature = v.signature;
    EXPECT_TRUE(agent.ValidateManifest(m));
    m.Signature = ToUpperAscii(v.signature);
    EXPECT_TRUE(agent.ValidateManifest(m));
    // Two extra hex digits add a whole byte, which a comparison that stops at the expected length
    // would let through.
    m.Signature = std::string(v.signature) + "00";
    EXPECT_FALSE(agent.ValidateManifest(m));
    // The valid signature is restored first, so the flipped flag alone causes the refusal.
    m.Signature = v.signature;
    m.ForceUpdate = !v.force;
    EXPECT_FALSE(agent.ValidateManifest(m));
  }
}

// WaitForDelaysStarted counts delays from the beginning. It comes before each Advance that should
// wake the loop, because time moved before the loop sleeps would not end that sleep.
TEST_F(ClientManagementAgentUpdateTest, UpdateLoopChecksAtStartAndEveryFifteenMinutes) {
  server_->SetReply(kUpdatePath, Reply{200, "null"});
  auto agent = MakeAgent(MakeConfig());
  runtime::CancellationSource stop;
  // Cancellation reaches this thread as an exception, which would end the whole process if it left
  // the thread function.
  std::thread run([&] {
    try {
      test::RunBlocking(agent->RunAsync(stop.Token()));
    } catch (const OperationCanceledError&) {
    }
  });
  ASSERT_TRUE(server_->WaitForRequests(kUpdatePath, 1, 10s));
  ASSERT_TRUE(timers_.WaitForDelaysStarted(1));
  timers_.Advance(14min);
  EXPECT_EQ(server_->RequestsTo(kUpdatePath).size(), 1u);
  timers_.Advance(1min);
  ASSERT_TRUE(server_->WaitForRequests(kUpdatePath, 2, 10s));
  // A check that overruns two ticks: one of them fires at once when it
  // ends, and the next keeps its place on the 15-minute grid.
  std::promise<void> release;
  // A shared future lets the handler be copied and called repeatedly. Once released it stays
  // ready, so the later checks through the same handler are answered at once.
  std::shared_future<void> released = release.get_future().share();
  server_->SetHandler(kUpdatePath, [released](const auto&) {
    released.wait();
    return Reply{200, "null"};
  });
  ASSERT_TRUE(timers_.WaitForDelaysStarted(2));
  timers_.Advance(15min);  // 30 min: the third check starts and hangs
  ASSERT_TRUE(server_->WaitForRequests(kUpdatePath, 3, 10s));
  timers_.Advance(35min);  // 65 min: the ticks at 45 and 60 pass meanwhile
  release.set_value();
  ASSERT_TRUE(server_->WaitForRequests(kUpdatePath, 4, 10s));
  // The third delay ends at 75 minutes. Counting 15 minutes from the end of the slow check would
  // give 80, and replaying both missed ticks would show a fifth request too early.
  ASSERT_TRUE(timers_.WaitForDelaysStarted(3));
  timers_.Advance(9min);  // 74 min
  EXPECT_EQ(server_->RequestsTo(kUpdatePath).size(), 4u);
  timers_.Advance(1min);  // 75 min
  ASSERT_TRUE(server_->WaitForRequests(kUpdatePath, 5, 10s));
  // Without the cancel the loop never returns and join would block. The agent is disposed only
  // after its loop has ended.
  stop.Cancel();
  run.join();
  Dispose(*agent);
}

}  // namespace
}  // namespace morvane::client::client_management_agent_update_test
