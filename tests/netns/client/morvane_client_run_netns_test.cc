// Two built clients under `MorvaneClient run` behind the NAT lab's routers,
// the test coordinator on the wan: each comes up in "tun" mode, shows its
// address and the other peer in "runtime-status.json", carries a ping to the
// other over its adapter, and exits 0 on SIGINT and on SIGTERM with nothing
// of its generation left configured.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/child_process.h"
#include "testing/nat_lab.h"
#include "testing/temp_directory.h"
#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::client::run_netns {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NatLab;
using test::NatLabNode;

constexpr char kAdapter[] = "mvrun0";
// Generous for sanitizer builds; a plain build needs a few seconds.
constexpr auto kStatusLimit = 45s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One `MorvaneClient run` in a host namespace: its program folder (the
// client, the netsh stand-in and "client.json") and its data directory.
struct RunClient {
  NatLabNode host;
  std::string peer_id;
  std::unique_ptr<test::TempDirectory> folder;
  std::unique_ptr<test::ChildProcess> process;

  fs::path App() const { return *folder / "app"; }
  fs::path Data() const { return *folder / "data"; }

  // The status file as JSON, or nothing while it is missing or being
  // replaced.
  std::optional<nlohmann::json> Status() const {
    const nlohmann::json status =
        nlohmann::json::parse(ReadFile(Data() / "runtime-status.json"), nullptr, /*allow_exceptions=*/false);
    if (!status.is_object()) return std::nullopt;
    return status;
  }

  // The client's output and every log of its data directory, for failures.
  std::string Dump() const {
    std::string out = "--- " + peer_id + " stdout:\n" + process->StandardOutput() + "--- stderr:\n" +
                      process->StandardError();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Data(), error)) {
      if (entry.path().extension() == ".log" || entry.path().extension() == ".json") {
        out += "--- " + entry.path().filename().string() + ":\n" + ReadFile(entry.path());
      }
    }
    return out;
  }
};

RunClient StartClient(const NatLab& lab, NatLabNode host, const std::string& peer_id) {
  RunClient client{.host = host, .peer_id = peer_id, .folder = std::make_unique<test::TempDirectory>("mv-run"),
                   .process = nullptr};
  fs::create_directories(client.App());
  fs::create_directories(client.Data());
  // "tun" mode runs the netsh stand-in from the client's own folder.
  for (const char* tool : {"MorvaneClient", "netsh"}) {
    fs::copy_file(platform::PlatformPaths::ExecutableDirectory() / tool, client.App() / tool);
  }
  // "eager": the direct path is sought as soon as the peer is known, not
  // only once traffic asks for it, so the test need not wait for it.
  const nlohmann::json config = {{"server", p2p::node_lab::kCoordinator},
                                 {"group", "run-lab"},
                                 {"sharedSecret", p2p::node_lab::kSecret},
                                 {"networkMode", "tun"},
                                 {"adapterName", kAdapter},
                                 {"enableUpnp", false},
                                 {"enableAutoUpdate", false},
                                 {"traversalMode", "eager"}};
  std::ofstream(client.App() / "client.json") << config.dump(2);
  // Both share the machine's facts, so each gets an identity of its own.
  std::ofstream(client.Data() / "device-id.txt") << peer_id;

  client.process = std::make_unique<test::ChildProcess>(
      p2p::node_lab::Ip(),
      std::vector<std::string>{"netns", "exec", lab.NamespaceOf(host), "env", "-u", "NOTIFY_SOCKET",
                               "MORVANE_DATA_DIR=" + client.Data().string(), (client.App() / "MorvaneClient").string(),
                               "run"});
  return client;
}

// The status once it shows the client connected with its address and the
// other client as its only peer with an address; nothing (with a failure)
// when the limit passes first.
std::optional<nlohmann::json> WaitForPeer(const RunClient& client, const RunClient& other) {
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  std::optional<nlohmann::json> status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = client.Status();
    if (status && status->value("connected", false) && !status->value("virtualIp", "").empty() &&
        status->at("peers").size() == 1 && status->at("peers")[0].value("peerId", "") == other.peer_id &&
        !status->at("peers")[0].value("virtualIp", "").empty()) {
      return status;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << client.peer_id << " never showed " << other.peer_id << ":\n" << client.Dump();
  return std::nullopt;
}

// Polls the status until the peer entry's "transport" is `transport`.
bool WaitForTransport(const RunClient& client, const std::string& transport) {
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = client.Status();
    if (status && status->at("peers").size() == 1) {
      const nlohmann::json& peer = status->at("peers")[0];
      if (peer.value("transport", "") == transport) {
        EXPECT_TRUE(peer.value("directConnected", false)) << peer.dump();
        return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << client.peer_id << " never reached the peer over " << transport << ":\n" << client.Dump();
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}
std::size_t CountLines(const std::string& text) { return Lines(text).size(); }

bool PingOnce(const NatLab& lab, NatLabNode from, const std::string& address) {
  try {
    lab.Exec(from, {"ping", "-c", "1", "-W", "2", address});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class MorvaneClientRunNetnsTest : public ::testing::Test {};

TEST_F(MorvaneClientRunNetnsTest, TwoClientsPingEachOtherAndStopCleanOnSigintAndSigterm) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_TRUE(fs::exists(platform::PlatformPaths::ExecutableDirectory() / "MorvaneClient"));
  ASSERT_TRUE(fs::exists(platform::PlatformPaths::ExecutableDirectory() / "netsh"));
  ASSERT_TRUE(fs::exists(p2p::node_lab::ToolPath("morvane-test-coordinator")));
  ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
  NatLab lab;
  // Direct TCP would win the race whenever it can pass; without it between
  // the sites, the direct path the clients find is QUIC.
  p2p::node_lab::DropOnRouter(lab, NatLabNode::kRouterA,
                              {"ip", "daddr", NatLab::kRouterBPublic.to_string(), "meta", "l4proto", "tcp"});
  p2p::node_lab::DropOnRouter(lab, NatLabNode::kRouterB,
                              {"ip", "daddr", NatLab::kRouterAPublic.to_string(), "meta", "l4proto", "tcp"});
  auto coordinator = p2p::node_lab::StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);

  RunClient a = StartClient(lab, NatLabNode::kHostA, "node-0123456789abcdef0123456789abcdef");
  RunClient b = StartClient(lab, NatLabNode::kHostB, "node-fedcba9876543210fedcba9876543210");
  const auto status_a = WaitForPeer(a, b);
  const auto status_b = WaitForPeer(b, a);
  ASSERT_TRUE(status_a && status_b);
  const std::string address_a = status_a->at("virtualIp");
  const std::string address_b = status_b->at("virtualIp");
  EXPECT_NE(address_a, address_b);
  EXPECT_EQ(status_a->at("clientId"), a.peer_id);
  EXPECT_EQ(status_a->at("peers")[0].at("virtualIp"), address_b);
  EXPECT_EQ(status_b->at("peers")[0].at("virtualIp"), address_a);

  // Over the relay or a direct path, whichever is up now.
  EXPECT_TRUE(PingOnce(lab, NatLabNode::kHostA, address_b)) << a.Dump() << b.Dump();
  EXPECT_TRUE(PingOnce(lab, NatLabNode::kHostB, address_a)) << a.Dump() << b.Dump();
  EXPECT_TRUE(WaitForTransport(a, "Quic"));
  EXPECT_TRUE(WaitForTransport(b, "Quic"));
  EXPECT_TRUE(PingOnce(lab, NatLabNode::kHostA, address_b)) << a.Dump() << b.Dump();

  ASSERT_EQ(::kill(a.process->Pid(), SIGINT), 0);
  ASSERT_EQ(::kill(b.process->Pid(), SIGTERM), 0);
  for (RunClient* client : {&a, &b}) {
    EXPECT_EQ(client->process->Wait(30s), std::optional<int>(0)) << client->Dump();
    EXPECT_EQ(client->process->StandardOutput().find(p2p::node_lab::kSecret), std::string::npos);
    // The adapter itself persists, as the adapter library's adapters do, to
    // be opened again by the next run; its session is gone (no carrier: the
    // kernel reports that within a second), and of the routes only the
    // kernel's own for the adapter's address stay.
    EXPECT_TRUE(p2p::node_lab::EventuallyPrints(lab, client->host, {"ip", "-o", "link", "show", "dev", kAdapter},
                                                "NO-CARRIER"));
    const std::string links = lab.Exec(client->host, {"ip", "-o", "link", "show"});
    EXPECT_EQ(CountLines(links), 3u) << "lo, eth0 and the adapter only:\n" << links;
    const std::string routes = lab.Exec(client->host, {"ip", "-4", "route", "show", "table", "all", "dev", kAdapter});
    for (const std::string& route : Lines(routes)) {
      EXPECT_NE(route.find("proto kernel"), std::string::npos) << "a route left behind: " << route;
    }
    const std::string tables = lab.Exec(client->host, {"nft", "list", "tables"});
    EXPECT_EQ(tables, "") << tables;
  }
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace morvane::client::run_netns
