// Two morvane-p2p-node processes behind the NAT lab's routers and the test
// coordinator on the wan: both register, get their virtual addresses on
// their TUN devices and a route to each other, answer ping over the relay,
// report their peers on SIGUSR1 and stop cleanly on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/child_process.h"
#include "testing/nat_lab.h"

namespace morvane::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::NatLab;
using test::NatLabNode;

constexpr char kSecret[] = "node lab secret";
constexpr char kCoordinator[] = "198.51.100.1:49000";
constexpr auto kLineLimit = 60s;

fs::path ToolPath(const char* name) { return platform::PlatformPaths::ExecutableDirectory() / name; }

std::string Ip() {
  const auto ip = platform::FindExecutable("ip");
  return ip ? ip->string() : std::string("/usr/sbin/ip");
}

// A tool started inside one of the lab's namespaces.
std::unique_ptr<ChildProcess> StartIn(const NatLab& lab, NatLabNode node, const char* tool,
                                      std::vector<std::string> arguments) {
  std::vector<std::string> full = {"netns", "exec", lab.NamespaceOf(node), ToolPath(tool).string()};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(Ip(), full);
}

// One node process and every JSON line it has printed so far.
struct LabNode {
  std::unique_ptr<ChildProcess> process;
  std::vector<nlohmann::json> lines;
  std::size_t used = 0;  // lines before this one were matched already
  std::string virtual_address;

  // The first line from `used` on whose "event" is `event` and that `match`
  // accepts, reading more as needed; lines before it stay for later calls.
  template <typename P>
  std::optional<nlohmann::json> Find(const std::string& event, P match) {
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    for (std::size_t i = 0;; ++i) {
      while (i >= lines.size()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return std::nullopt;
        const std::optional<std::string> line = process->ReadLine(left);
        if (!line) return std::nullopt;
        nlohmann::json value = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
        EXPECT_FALSE(value.is_discarded()) << "not one JSON object: " << *line;
        lines.push_back(std::move(value));
      }
      if (i < used) continue;
      const nlohmann::json& value = lines[i];
      if (value.is_object() && value.value("event", "") == event && match(value)) return value;
    }
  }
  std::optional<nlohmann::json> Find(const std::string& event) {
    return Find(event, [](const nlohmann::json&) { return true; });
  }
  std::optional<nlohmann::json> PeerOffer(const std::string& peer_id) {
    return Find("peer", [&](const nlohmann::json& line) { return line["peer"].value("peerId", "") == peer_id; });
  }
};

LabNode StartNode(const NatLab& lab, NatLabNode where, const std::string& peer_id) {
  LabNode node;
  node.process = StartIn(lab, where, "morvane-p2p-node",
                         {"--coordinator", kCoordinator, "--secret", kSecret, "--session", "lab", "--peer-id", peer_id,
                          "--tun", "mvp0"});
  return node;
}

class MorvaneP2PNodeLabTest : public ::testing::Test {};

TEST_F(MorvaneP2PNodeLabTest, TwoNodesBehindNatsPingEachOtherOverTheRelay) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_TRUE(fs::exists(ToolPath("morvane-p2p-node")));
  ASSERT_TRUE(fs::exists(ToolPath("morvane-test-coordinator")));
  ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
  NatLab lab;
  auto coordinator = StartIn(lab, NatLabNode::kWan, "morvane-test-coordinator",
                             {"--listen", kCoordinator, "--secret", kSecret, "--network", "10.77.0.0/24"});
  ASSERT_TRUE(coordinator->ReadLine(kLineLimit).has_value()) << coordinator->StandardError();

  LabNode a = StartNode(lab, NatLabNode::kHostA, "node-a");
  LabNode b = StartNode(lab, NatLabNode::kHostB, "node-b");
  for (LabNode* node : {&a, &b}) {
    const auto connected = node->Find("connected");
    ASSERT_TRUE(connected.has_value()) << node->process->StandardError();
    node->virtual_address = (*connected)["virtualAddress"].get<std::string>();
    EXPECT_EQ((*connected)["prefixLength"].get<int>(), 24);
  }
  EXPECT_NE(a.virtual_address, b.virtual_address);
  const auto offer_at_a = a.PeerOffer("node-b");
  ASSERT_TRUE(offer_at_a.has_value()) << a.process->StandardError();
  EXPECT_EQ((*offer_at_a)["peer"]["virtualAddress"], b.virtual_address);
  ASSERT_TRUE(b.PeerOffer("node-a").has_value()) << b.process->StandardError();

  // The device carries the assigned address and a host route to the peer.
  const auto has = [&](NatLabNode where, const std::vector<std::string>& command, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      out = lab.Exec(where, command);
      if (out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in:\n" << out;
    return false;
  };
  ASSERT_TRUE(has(NatLabNode::kHostA, {"ip", "-4", "address", "show", "dev", "mvp0"}, a.virtual_address + "/24"));
  ASSERT_TRUE(has(NatLabNode::kHostA, {"ip", "-4", "route", "show", "dev", "mvp0"}, b.virtual_address + " "));

  // Both ways over the relay (the only path in this build of the lab).
  EXPECT_NO_THROW(lab.Exec(NatLabNode::kHostA, {"ping", "-c", "3", "-i", "0.2", "-W", "5", b.virtual_address}));
  EXPECT_NO_THROW(lab.Exec(NatLabNode::kHostB, {"ping", "-c", "3", "-i", "0.2", "-W", "5", a.virtual_address}));

  ASSERT_EQ(::kill(a.process->Pid(), SIGUSR1), 0);
  const auto snapshot = a.Find("snapshot");
  ASSERT_TRUE(snapshot.has_value()) << a.process->StandardError();
  ASSERT_EQ((*snapshot)["peers"].size(), 1u);
  EXPECT_EQ((*snapshot)["peers"][0]["peerId"], "node-b");
  EXPECT_EQ((*snapshot)["peers"][0]["virtualAddress"], b.virtual_address);

  for (LabNode* node : {&a, &b}) {
    EXPECT_EQ(node->process->Stop(), 0) << node->process->StandardError();
    EXPECT_EQ(node->process->StandardOutput().find(kSecret), std::string::npos);
  }
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace
}  // namespace morvane::p2p
