/*
 * Drives the management agent against a local test server and checks its three exchanges: policy
 * sync, traversal reports and update checks. A test queues a reply with SetReply or SetHandler,
 * builds an agent from a configuration, runs a step, then inspects the recorded requests, the log
 * lines and the bytes of the stored configuration. Server, log, paths and fake clock live in the
 * shared fixture, and the agent's time-outs run on that clock. Background work makes order matter:
 * tests wait for a request to arrive before they move the clock, dispose of the agent or count
 * results.
 */
#include "client/service/client_management_agent.h"

#include "client/config/client_management_json.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/thread_pool.h"
#include "tests/client/service/management_agent_fixture.h"

namespace morvane::client::client_management_agent_test {
namespace {

using namespace std::chrono_literals;
using testing_support::kClientId;
using testing_support::ManagementAgentTest;
using testing_support::ReadFile;
namespace fs = std::filesystem;
using Reply = test::TestManagementServer::Reply;

constexpr char kSyncPath[] = "/api/vpn/network-policy/sync";
constexpr char kReportPath[] = "/api/vpn/traversal-report";
constexpr char kUpdatePath[] = "/api/vpn/client-update";

constexpr char kPolicyA[] =
    R"({"networkMode":"tun","gatewayMode":"nat","gatewayNetworks":[{"enabled":true,"interface":"eth0",)"
    R"("subnet":"192.168.50.0/24","allowedClients":["10.0.0.5"]}],"remoteSubnetRoutes":[]})";
constexpr char kPolicyAOtherAllowList[] =
    R"({"networkMode":"tun","gatewayMode":"nat","gatewayNetworks":[{"enabled":true,"interface":"eth0",)"
    R"("subnet":"192.168.50.0/24","allowedClients":["10.0.0.6"]}],"remoteSubnetRoutes":[]})";
// The route names a subnet but leaves its destination blank, so what gets stored differs from what
// the server sent.
constexpr char kPolicyBlankDestination[] =
    R"({"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[{"enabled":true,)"
    R"("subnet":"10.20.0.0/16","destinationSubnet":"","gatewayVirtualIp":"10.0.0.2"}]})";
constexpr char kPolicyVeth[] =
    R"({"networkMode":"veth","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]})";
// Well-formed JSON of the right shape whose networkMode is not an accepted value, so it fails on
// content and not on syntax.
constexpr char kPolicyInvalid[] =
    R"({"networkMode":"bogus","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]})";

// Sets just the kind and the peer; the other fields keep their defaults.
p2p::P2PTraversalEvent Event(p2p::P2PTraversalEventKind kind, std::string peer = "node-b") {
  p2p::P2PTraversalEvent e;
  e.Kind = kind;
  e.PeerId = std::move(peer);
  return e;
}

// Builds a sync reply around `desired`, which is spliced in as raw JSON: pass a whole policy
// object, or the text null for an entry without a policy. For example, Entry(9, "null") yields
// "desired":null,"revision":9.
std::string Entry(std::int64_t revision, const std::string& desired) {
  return R"({"clientId":"x","report":null,"desired":)" + desired + R"(,"revision":)" + std::to_string(revision) +
         R"(,"lastSeen":"2024-01-01T00:00:00+00:00"})";
}

class ClientManagementAgentSyncTest : public ManagementAgentTest {
 protected:
  void SetUp() override { StartServer(true); }

  // The configuration holding `policy` at `revision`.
  ClientConfig ConfigWith(const char* policy, std::int64_t revision) {
    ClientConfig config = MakeConfig();
    if (policy != nullptr) {
      // The parse result is dereferenced unchecked, so `policy` must be text that deserializes,
      // such as kPolicyA.
      ClientNetworkPolicy::Apply(config, *policy::PolicyJson::Deserialize<policy::NetworkPolicy>(policy), revision);
    }
    // Needed when `policy` is null: Apply is skipped then, and this is the one place that sets the
    // revision.
    config.NetworkPolicyRevision = revision;
    return config;
  }
};

TEST_F(ClientManagementAgentSyncTest, SyncRequestCarriesTheSignedHashQueryTokenAndExactBody) {
  SaveConfig(MakeConfig());
  server_->SetReply(kSyncPath, Reply{404});
  auto agent = MakeAgent(MakeConfig());
  // Supplies the appliedRevision of 7 expected in the body below.
  agent->MarkPolicyApplied(7);
  Sync(*agent);
  // The second sync exists to show that the token is reused and not made anew per request.
  Sync(*agent);

  const auto requests = server_->RequestsTo(kSyncPath);
  // Stops the test here on a wrong count, since both entries are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.signature_valid) << r.signature_problem;
  EXPECT_EQ(r.method, "POST");
  // The query holds the SHA-256 of the body as received, in upper-case hexadecimal, so a body
  // changed after hashing would no longer match.
  EXPECT_EQ(r.query, "?sha256=" + ToUpperAscii(testing_support::Sha256Hex(r.body)));
  EXPECT_TRUE(r.Header("content-type").starts_with("application/json")) << r.Header("content-type");
  EXPECT_EQ(r.Header("x-p2p-client"), kClientId);
  // Compared as one string, so field order, the absence of white space and the presence of empty
  // fields are all part of what is checked.
  EXPECT_EQ(r.body,
            R"({"networkInterfaces":[{"name":"eth0","description":"Intel Ethernet","type":"Ethernet","status":"Up",)"
            R"("addresses":[{"address":"192.168.1.10","prefixLength":24}]}],)"
            R"("clientId":"node-0123456789abcdef0123456789abcdef","version":"1.2.28","platform":"linux-x64",)"
            R"("supportedModes":["tun","proxy"],"tunAvailable":true,"vethAvailable":true,"vethError":"",)"
            R"("appliedRevision":7,"applyError":"","reported":{"networkMode":"tun","gatewayMode":"local",)"
            R"("gatewayNetworks":[],"remoteSubnetRoutes":[]}})");

  // The token: created once, 64 upper-case hexadecimal digits, private,
  // sent unchanged in every sync.
  const fs::path token_file = paths_.data_directory / "network-policy-token";
  const std::string token = ReadFile(token_file);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.Header("x-p2p-policy-token"), token);
  EXPECT_EQ(requests[1].Header("x-p2p-policy-token"), token);
  EXPECT_EQ(ReadFile(token_file), token);
}

// Each row gives the starting configuration, the server's reply, and what a single sync must then
// store, log and remember as its error.
TEST_F(ClientManagementAgentSyncTest, ReplyTable) {
  const std::string kFailed = "网络配置同步失败：";
  const std::string kSwitching = "收到网络配置版本 ";
  struct Case {
    const char* label;
    const char* initial_policy;
    std::int64_t initial_revision;
    Reply reply;
    bool stored;
    // Checked only when `stored` is true; otherwise the file must be unchanged byte for byte,
    // which covers the revision too.
    std::int64_t stored_revision;
    std::string log;  // the one line expected, "" for none
    // "?" stands for any non-empty error whose wording is not fixed here; the log line must then
    // end with that same text.
    std::string sync_error;
    // Whether veth is available, and the reason if not. Rows that omit it run with veth available.
    std::pair<bool, std::string> veth{true, ""};
  };
  // The revision rows fix when a policy is stored. Starting from 5, a reply with 4 is ignored, and
  // 5 with the same policy changes nothing. 5 with another allow list is stored, and 6 is stored
  // even though the policy is identical, because the revision itself must move. The "too large"
  // row sends 2 << 20 = 2097152 bytes, twice the 1048576 limit. A 404, a null entry and a null
  // policy are quiet outcomes: no log line and no error.
  const Case cases[] = {
      {"404", nullptr, 0, Reply{404}, false, 0, "", ""},
      {"500", nullptr, 0, Reply{500, "oops"}, false, 0,
       kFailed + "Response status code does not indicate success: 500 (Internal Server Error).",
       "Response status code does not indicate success: 500 (Internal Server Error)."},
      {"not JSON", nullptr, 0, Reply{200, "<html>"}, false, 0, kFailed, "?"},
      {"wrong shape", nullptr, 0, Reply{200, "[1,2]"}, false, 0, kFailed, "?"},
      {"too large", nullptr, 0, Reply{200, std::string(2 << 20, ' ')}, false, 0,
       kFailed + "The HTTP response is larger than 1048576 bytes.", "The HTTP response is larger than 1048576 bytes."},
      {"no desired policy", nullptr, 0, Reply{200, Entry(9, "null")}, false, 0, "", ""},
      {"empty reply", nullptr, 0, Reply{200, "null"}, false, 0, "", ""},
      {"lower revision", nullptr, 5, Reply{200, Entry(4, kPolicyA)}, false, 5, "", ""},
      {"same revision and policy", kPolicyA, 5, Reply{200, Entry(5, kPolicyA)}, false, 5, "", ""},
      {"same revision, other allow list", kPolicyA, 5, Reply{200, Entry(5, kPolicyAOtherAllowList)}, true, 5,
       kSwitching + "5，正在切换。", ""},
      {"higher revision, same policy", kPolicyA, 5, Reply{200, Entry(6, kPolicyA)}, true, 6,
       kSwitching + "6，正在切换。", ""},
      {"veth unavailable",
       nullptr,
       0,
       Reply{200, Entry(3, kPolicyVeth)},
       false,
       0,
       kFailed + "本机无法使用 veth：veth 模式仅支持 Linux",
       "本机无法使用 veth：veth 模式仅支持 Linux",
       {false, "veth 模式仅支持 Linux"}},
      {"veth available", nullptr, 0, Reply{200, Entry(3, kPolicyVeth)}, true, 3, kSwitching + "3，正在切换。", ""},
      {"invalid policy", nullptr, 0, Reply{200, Entry(3, kPolicyInvalid)}, false, 0, kFailed, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The log and the veth result belong to the fixture and outlive a row, so each pass resets
    // them; otherwise an earlier row's lines would be counted in this one.
    log_.Clear();
    veth_ = c.veth;
    const ClientConfig initial = ConfigWith(c.initial_policy, c.initial_revision);
    SaveConfig(initial);
    // Taken after saving and before the sync, so any difference later comes from the agent.
    const std::string before = ConfigBytes();
    server_->SetReply(kSyncPath, c.reply);
    auto agent = MakeAgent(initial);
    Sync(*agent);

    const ClientConfig after = ClientConfigStore::Load(paths_.ConfigFile());
    if (c.stored) {
      EXPECT_NE(ConfigBytes(), before);
      EXPECT_EQ(after.NetworkPolicyRevision, c.stored_revision);
      // The expected policy is read back from the reply itself. Desired can be dereferenced
      // because every row marked as stored carries a policy.
      const auto entry = policy::PolicyJson::Deserialize<policy::PolicyEntry>(c.reply.body);
      EXPECT_EQ(ClientNetworkPolicy::Fingerprint(after), policy::PolicyJson::Serialize(*entry->Desired));
      // The rest of the configuration is kept.
      EXPECT_EQ(after.SharedSecret, initial.SharedSecret);
      EXPECT_EQ(after.ManagementUrl, initial.ManagementUrl);
    } else {
      EXPECT_EQ(ConfigBytes(), before);
    }
    const auto lines = log_.Lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << log_.Joined();
    } else {
      // Guards lines[0] below. A failure here ends the whole test, so the remaining rows do not
      // run.
      ASSERT_EQ(lines.size(), 1u) << log_.Joined();
      EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    }
    if (c.sync_error == "?") {
      EXPECT_FALSE(agent->SyncError().empty());
      EXPECT_EQ(lines.at(0), "网络配置同步失败：" + agent->SyncError());
    } else {
      EXPECT_EQ(agent->SyncError(), c.sync_error);
    }
    EXPECT_EQ(server_->InvalidSignatures(), 0u);
  }
}

// A sync's error can only travel in the following request, because the body is built before its
// own reply is known. Request 0 gets the 500, requests 1 and 2 carry that error, and the 404
// answers in between do not clear it.
TEST_F(ClientManagementAgentSyncTest, ErrorsReachTheNextReportAnd404KeepsTheEarlierOne) {
  SaveConfig(MakeConfig());
  auto agent = MakeAgent(MakeConfig());
  server_->SetReply(kSyncPath, Reply{500});
  Sync(*agent);
  server_->SetReply(kSyncPath, Reply{404});
  Sync(*agent);
  Sync(*agent);
  const std::string expected = "Response status code does not indicate success: 500 (Internal Server Error).";
  auto requests = server_->RequestsTo(kSyncPath);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find(R"("applyError":")" + expected + "\""), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[2].body.find(R"("applyError":")" + expected + "\""), std::string::npos) << requests[2].body;

  // The worker's own error goes first; MarkPolicyApplied clears it.
  agent->SetApplyError("device failed");
  Sync(*agent);
  agent->MarkPolicyApplied(3);
  server_->SetReply(kSyncPath, Reply{200, Entry(0, "null")});
  Sync(*agent);
  Sync(*agent);
  requests = server_->RequestsTo(kSyncPath);
  ASSERT_EQ(requests.size(), 6u);
  // Request 3 starts with the worker's error although the 500 is still remembered.
  EXPECT_NE(requests[3].body.find(R"("appliedRevision":0,"applyError":"device failed")"), std::string::npos);
  // Request 4 is sent after MarkPolicyApplied(3), so the older sync error shows again. Its reply
  // is the first readable one, which is why the error is gone only in request 5.
  EXPECT_NE(requests[4].body.find(R"("appliedRevision":3,"applyError":")" + expected + "\""), std::string::npos);
  // A reply that was read clears the sync error.
  EXPECT_NE(requests[5].body.find(R"("applyError":"")"), std::string::npos) << requests[5].body;
}

TEST_F(ClientManagementAgentSyncTest, BlankDestinationIsStoredOnceNotAtEverySync) {
  SaveConfig(MakeConfig());
  server_->SetReply(kSyncPath, Reply{200, Entry(6, kPolicyBlankDestination)});
  auto agent = MakeAgent(MakeConfig());
  Sync(*agent);
  const std::string stored = ConfigBytes();
  const ClientConfig after = ClientConfigStore::Load(paths_.ConfigFile());
  ASSERT_EQ(after.RemoteSubnetRoutes.size(), 1u);
  EXPECT_EQ(after.RemoteSubnetRoutes[0].DestinationSubnet, "10.20.0.0/16");
  Sync(*agent);
  Sync(*agent);
  EXPECT_EQ(ConfigBytes(), stored);
  // One announcement for three syncs.
  EXPECT_EQ(log_.CountStartingWith("收到网络配置版本 6"), 1u) << log_.Joined();
}

TEST_F(ClientManagementAgentSyncTest, StalledReplyFailsAfterFifteenSeconds) {
  SaveConfig(MakeConfig());
  server_->SetReply(kSyncPath, Reply::Stalled());
  auto agent = MakeAgent(MakeConfig());
  // Sync blocks until the time-out fires, so it runs on its own thread while this one moves the
  // clock.
  std::thread sync([&] { Sync(*agent); });
  // Moving the clock before the request is under way could spend the 14 s before the limit starts
  // to count.
  ASSERT_TRUE(server_->WaitForRequests(kSyncPath, 1, 10s));
  // 14 s must leave the sync pending; one more second reaches the 15 s limit exactly.
  timers_.Advance(14s);
  EXPECT_TRUE(log_.Lines().empty());
  timers_.Advance(1s);
  sync.join();
  EXPECT_EQ(agent->SyncError(), "The policy sync did not complete within 15 s.");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"网络配置同步失败：The policy sync did not complete within 15 s."});
}

TEST_F(ClientManagementAgentSyncTest, MarkPolicyAppliedTwiceWakesTheLoopOnce) {
  SaveConfig(MakeConfig());
  // The first reply is held until both calls are made, so they come
  // before the loop waits.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by every request. Once the
  // promise is set, later requests pass straight through.
  std::shared_future<void> released = release.get_future().share();
  server_->SetHandler(kSyncPath, [released](const auto&) {
    released.wait();
    return Reply{404};
  });
  auto agent = MakeAgent(MakeConfig());
  runtime::CancellationSource stop;
  // use_future hands back the coroutine's result, including an exception, which run.get() rethrows
  // at the end.
  auto run =
      asio::co_spawn(runtime::ThreadPool::Instance().Executor(), agent->RunAsync(stop.Token()), asio::use_future);
  ASSERT_TRUE(server_->WaitForRequests(kSyncPath, 1, 10s));
  agent->MarkPolicyApplied(4);
  agent->MarkPolicyApplied(5);
  release.set_value();
  // The clock has not moved, so this second request can only come from the wake-up that the two
  // calls left behind.
  ASSERT_TRUE(server_->WaitForRequests(kSyncPath, 2, 10s));
  // Now the loop waits the full interval again: only the clock brings the
  // third. Each pass makes two time-outs, the sync's 15 s limit and then
  // the 5 s wait, so the fourth is the wait after the second sync.
  timers_.WaitForTimeoutsCreated(4, 10s);
  ASSERT_EQ(timers_.TimeoutsCreated(), 4u);
  // Waits a little real time for something that must not happen: a second stored wake-up would
  // start another pass and create a fifth time-out.
  EXPECT_FALSE(timers_.WaitForTimeoutsCreated(5, 50ms)) << "the loop sleeps until the clock moves";
  EXPECT_EQ(timers_.TimeoutsCreated(), 4u);
  EXPECT_EQ(server_->RequestsTo(kSyncPath).size(), 2u);
  timers_.Advance(5s);
  ASSERT_TRUE(server_->WaitForRequests(kSyncPath, 3, 10s));
  // Both calls came before the second body was built, so it reports the later value, 5, and not 4.
  EXPECT_NE(server_->RequestsTo(kSyncPath)[1].body.find(R"("appliedRevision":5)"), std::string::npos);
  // The loop ends only through cancellation, which surfaces as OperationCanceledError. The agent
  // is disposed of after the loop has finished.
  stop.Cancel();
  EXPECT_THROW(run.get(), OperationCanceledError);
  Dispose(*agent);
}

TEST_F(ClientManagementAgentSyncTest, ServerCertificateIsCheckedAgainstTheTrustedAuthorities) {
  SaveConfig(MakeConfig());
  // A policy that would be stored if the connection were accepted, which gives the unchanged file
  // below its meaning.
  server_->SetReply(kSyncPath, Reply{200, Entry(9, kPolicyA)});
  ClientManagementAgent::Options options = MakeOptions();
  options.http.ca_file.clear();  // the system's authorities do not know the test CA
  // Built directly instead of through MakeAgent, because the changed options have to be passed in.
  ClientManagementAgent agent(MakeConfig(), kClientId, options);
  const std::string before = ConfigBytes();
  Sync(agent);
  // The connection fails before any HTTP request is sent, so the server records none.
  EXPECT_TRUE(server_->RequestsTo(kSyncPath).empty());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Lines()[0].starts_with("网络配置同步失败：The HTTP request to ")) << log_.Lines()[0];
  EXPECT_EQ(ConfigBytes(), before);
}

TEST_F(ClientManagementAgentSyncTest, BlankManagementUrlRunsNothing) {
  ClientConfig config = MakeConfig();
  // Spaces rather than an empty string: a URL of nothing but white space counts as not set.
  config.ManagementUrl = "  ";
  auto agent = MakeAgent(config);
  // Must return by itself. The token is never cancelled, so an agent that entered its loop here
  // would block the test.
  test::RunBlocking(agent->RunAsync({}));
  agent->Report(Event(p2p::P2PTraversalEventKind::QuicDirectSucceeded));
  Dispose(*agent);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClientManagementAgentSyncTest, CutTextKeepsWholeCharacters) {
  EXPECT_EQ(ClientManagementAgent::CutText(std::string(1005, 'a'), 1000), std::string(1000, 'a'));
  // The limit counts UTF-16 units, not bytes: 999 letters plus one three-byte character make
  // exactly 1000, so that character stays and the x goes.
  EXPECT_EQ(ClientManagementAgent::CutText(std::string(999, 'a') + "密x", 1000), std::string(999, 'a') + "密");
  // A character outside the basic plane counts two; it never gets split.
  EXPECT_EQ(ClientManagementAgent::CutText(std::string(999, 'a') + "\xF0\x9F\x98\x80", 1000), std::string(999, 'a'));
  EXPECT_EQ(ClientManagementAgent::CutText("短", 1000), "短");
}

class ClientManagementAgentHttpTest : public ManagementAgentTest {
 protected:
  void SetUp() override { StartServer(false); }
};

// Over plain HTTP the sync is skipped silently, with no request and no log line, while update
// checks and reports still go out signed.
TEST_F(ClientManagementAgentHttpTest, HttpBaseSendsNoSyncButChecksAndReports) {
  SaveConfig(MakeConfig());
  server_->SetReply(kUpdatePath, Reply{200, "null"});
  server_->SetReply(kReportPath, Reply{200});
  auto agent = MakeAgent(MakeConfig());
  Sync(*agent);
  Check(*agent);
  agent->Report(Event(p2p::P2PTraversalEventKind::AttemptsExhausted));
  // Report returns before its upload is done, so the request has to arrive before Dispose, which
  // would cancel it.
  ASSERT_TRUE(server_->WaitForRequests(kReportPath, 1, 10s));
  Dispose(*agent);
  EXPECT_TRUE(server_->RequestsTo(kSyncPath).empty());
  const auto checks = server_->RequestsTo(kUpdatePath);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_EQ(checks[0].query, "?platform=linux-x64&version=1.2.28");
  EXPECT_EQ(server_->InvalidSignatures(), 0u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.Joined();
}

TEST_F(ClientManagementAgentHttpTest, OnlyTheFourTraversalKindsAreReportedOnceEach) {
  server_->SetReply(kReportPath, Reply{500});
  ClientConfig config = MakeConfig();
  config.Platform = "win x64";
  auto agent = MakeAgent(config);
  using Kind = p2p::P2PTraversalEventKind;
  // Feeds in the kinds numbered 1 to 9; four of them must produce a request and the other five
  // nothing.
  for (int k = 1; k <= 9; ++k) {
    p2p::P2PTraversalEvent e;
    e.Kind = static_cast<Kind>(k);
    e.PeerId = "node-peer";
    // Number 6 is the TCP success and number 7 the disconnect, so the transport and the detail can
    // be matched to their reports below.
    e.Transport = k == 6 ? p2p::P2PTransportKind::TcpDirect : p2p::P2PTransportKind::Quic;
    e.AttemptNumber = k;
    if (k == 7) e.Detail = "idle";
    agent->Report(e);
  }
  ASSERT_TRUE(server_->WaitForRequests(kReportPath, 4, 10s));
  // Dispose cancels reports still in flight, and a cancelled one logs nothing, so all four failure
  // lines must be there first.
  log_.WaitForLines(4, 10s);  // what they said is checked below
  Dispose(*agent);
  auto reports = server_->RequestsTo(kReportPath);
  ASSERT_EQ(reports.size(), 4u);
  // Uploads may arrive in any order. Sorting by body lines them up with `kinds`, which is
  // alphabetical; this relies on the kind being the first field that differs between bodies.
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.body < b.body; });
  const char* kinds[] = {"AttemptsExhausted", "DirectDisconnected", "QuicDirectSucceeded", "TcpDirectSucceeded"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kinds[i]);
    auto report = ClientManagementJson::Deserialize<ClientTraversalReport>(reports[i].body);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->Kind, kinds[i]);
    EXPECT_EQ(report->ClientId, kClientId);
    EXPECT_EQ(report->PeerId, "node-peer");
    // Indexes 2 and 3 are the two success kinds.
    EXPECT_EQ(report->Succeeded, i >= 2);
    EXPECT_EQ(report->Transport, i == 3 ? "TcpDirect" : "Quic");
    EXPECT_EQ(report->Detail, i == 1 ? "idle" : "");
    EXPECT_EQ(report->Timestamp.OffsetMinutes(), 0);
    EXPECT_TRUE(reports[i].signature_valid) << reports[i].signature_problem;
    EXPECT_EQ(reports[i].method, "POST");
    EXPECT_TRUE(reports[i].Header("content-type").starts_with("application/json"));
  }
  // The 500 reply gives one line per report, and the count of requests stayed at four, so a failed
  // report is not sent again.
  EXPECT_EQ(log_.CountStartingWith("打洞结果上报失败：HTTP 500"), 4u) << log_.Joined();
}

TEST_F(ClientManagementAgentHttpTest, DisposeCancelsAStalledReport) {
  server_->SetReply(kReportPath, Reply::Stalled());
  auto agent = MakeAgent(MakeConfig());
  agent->Report(Event(p2p::P2PTraversalEventKind::TcpDirectSucceeded));
  ASSERT_TRUE(server_->WaitForRequests(kReportPath, 1, 10s));
  // Real time, not the fixture's clock: that clock never advances here, so only cancellation can
  // end the stalled upload quickly.
  const auto started = std::chrono::steady_clock::now();
  Dispose(*agent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Cancellation by Dispose is not logged as a failed report.
  EXPECT_TRUE(log_.Lines().empty()) << log_.Joined();
  // A report after disposal sends nothing.
  agent->Report(Event(p2p::P2PTraversalEventKind::TcpDirectSucceeded));
  // Expects the wait to run out, giving a wrongly sent report 50 ms to show up.
  EXPECT_FALSE(server_->WaitForRequests(kReportPath, 2, 50ms));
  EXPECT_EQ(server_->RequestsTo(kReportPath).size(), 1u);
}

}  // namespace
}  // namespace morvane::client::client_management_agent_test
