// Pieces shared by the NAT lab tests of morvane-p2p-node: the tools started
// inside the lab's namespaces, a node process whose JSON lines are read as
// they come, and nft byte counters on the routers that show which way the
// traffic went.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/child_process.h"
#include "testing/nat_lab.h"

namespace morvane::p2p::node_lab {

using namespace std::chrono_literals;

inline constexpr char kSecret[] = "node lab secret";
inline constexpr char kCoordinator[] = "198.51.100.1:49000";
// Generous: a loaded CI machine under sanitizers starts these tools slowly.
inline constexpr auto kLineLimit = std::chrono::seconds(60);

inline std::filesystem::path ToolPath(const char* name) {
  return platform::PlatformPaths::ExecutableDirectory() / name;
}

inline std::string Ip() {
  const auto ip = platform::FindExecutable("ip");
  return ip ? ip->string() : std::string("/usr/sbin/ip");
}

// A tool started inside one of the lab's namespaces.
inline std::unique_ptr<test::ChildProcess> StartIn(const test::NatLab& lab, test::NatLabNode node, const char* tool,
                                                   const std::vector<std::string>& arguments) {
  std::vector<std::string> full = {"netns", "exec", lab.NamespaceOf(node), ToolPath(tool).string()};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return std::make_unique<test::ChildProcess>(Ip(), full);
}

// The test coordinator on the lab's wan (with `extra` arguments), once it
// reports that it listens; nothing (with a test failure) when it does not.
inline std::unique_ptr<test::ChildProcess> StartCoordinator(const test::NatLab& lab,
                                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--listen", kCoordinator, "--secret", kSecret, "--network", "10.77.0.0/24"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto coordinator = StartIn(lab, test::NatLabNode::kWan, "morvane-test-coordinator", arguments);
  if (!coordinator->ReadLine(kLineLimit).has_value()) {
    ADD_FAILURE() << "the coordinator did not start: " << coordinator->StandardError();
    return nullptr;
  }
  return coordinator;
}

// One node process and every JSON line it has printed so far.
struct LabNode {
  std::unique_ptr<test::ChildProcess> process;
  std::vector<nlohmann::json> lines;
  std::size_t used = 0;  // lines before this one were matched already
  std::string virtual_address;

  // The index of the first line from `used` on whose "event" is `event` and
  // that `match` accepts, reading more as needed; lines before it stay for
  // later calls.
  template <typename P>
  std::optional<std::size_t> FindIndex(const std::string& event, P match) {
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    for (std::size_t i = used;; ++i) {
      while (i >= lines.size()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return std::nullopt;
        const std::optional<std::string> line = process->ReadLine(left);
        if (!line) return std::nullopt;
        nlohmann::json value = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
        EXPECT_FALSE(value.is_discarded()) << "not one JSON object: " << *line;
        lines.push_back(std::move(value));
      }
      const nlohmann::json& value = lines[i];
      if (value.is_object() && value.value("event", "") == event && match(value)) return i;
    }
  }
  template <typename P>
  std::optional<nlohmann::json> Find(const std::string& event, P match) {
    const auto at = FindIndex(event, match);
    if (!at) return std::nullopt;
    return lines[*at];
  }
  // As Find, and `used` moves past the line found: for what must come in
  // order (a "connected" after a "reconnecting").
  template <typename P>
  std::optional<nlohmann::json> Next(const std::string& event, P match) {
    const auto at = FindIndex(event, match);
    if (!at) return std::nullopt;
    used = *at + 1;
    return lines[*at];
  }
  std::optional<nlohmann::json> Next(const std::string& event) {
    return Next(event, [](const nlohmann::json&) { return true; });
  }
  std::optional<nlohmann::json> Find(const std::string& event) {
    return Find(event, [](const nlohmann::json&) { return true; });
  }
  std::optional<nlohmann::json> PeerOffer(const std::string& peer_id) {
    return Find("peer", [&](const nlohmann::json& line) { return line["peer"].value("peerId", "") == peer_id; });
  }
  // The first "traversal" line of `kind` (from `used` on).
  std::optional<nlohmann::json> Traversal(const std::string& kind) {
    return Find("traversal", [&](const nlohmann::json& line) { return line.value("kind", "") == kind; });
  }
  // Whether any line read so far is a "traversal" line of `kind`.
  bool SawTraversal(const std::string& kind) const {
    for (const nlohmann::json& line : lines) {
      if (line.is_object() && line.value("event", "") == "traversal" && line.value("kind", "") == kind) return true;
    }
    return false;
  }
  // Asks for a snapshot (SIGUSR1) and returns the next one printed.
  std::optional<nlohmann::json> Snapshot() {
    used = lines.size();
    if (::kill(process->Pid(), SIGUSR1) != 0) {
      ADD_FAILURE() << "could not signal the node";
      return std::nullopt;
    }
    return Find("snapshot");
  }
  // Every line read so far and the standard error, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const nlohmann::json& line : lines) out += line.dump() + "\n";
    return out + process->StandardError();
  }
  // Waits for "connected" and keeps the virtual address it names.
  bool WaitConnected() {
    const auto connected = Find("connected");
    if (!connected) {
      ADD_FAILURE() << "no \"connected\" line: " << process->StandardError();
      return false;
    }
    virtual_address = (*connected)["virtualAddress"].get<std::string>();
    return true;
  }
};

// A node behind `where`; `extra` are further options of the tool.
inline LabNode StartNode(const test::NatLab& lab, test::NatLabNode where, const std::string& peer_id,
                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--coordinator", kCoordinator, "--secret", kSecret, "--session",
                                        "lab",           "--peer-id",  peer_id,    "--tun", "mvp0"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  LabNode node;
  node.process = StartIn(lab, where, "morvane-p2p-node", arguments);
  return node;
}

// Accepts a "traversal" line of this kind.
inline auto Kind(std::string kind) {
  return [kind = std::move(kind)](const nlohmann::json& line) { return line.value("kind", "") == kind; };
}

// Accepts the "traversal" line of a published direct path, QUIC or TCP (an
// attempt races the two; either may win).
inline bool DirectSucceeded(const nlohmann::json& line) {
  const std::string kind = line.value("kind", "");
  return kind == "QuicDirectSucceeded" || kind == "TcpDirectSucceeded";
}

// What the lab tests need beside root and the lab: the two tools and ping.
inline void RequireLabTools() {
  ASSERT_TRUE(std::filesystem::exists(ToolPath("morvane-p2p-node")));
  ASSERT_TRUE(std::filesystem::exists(ToolPath("morvane-test-coordinator")));
  ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
}

// Runs `command` in `where` until its output holds `text` or the line
// limit passes (then a test failure).
inline bool EventuallyPrints(const test::NatLab& lab, test::NatLabNode where, const std::vector<std::string>& command,
                             const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
  std::string out;
  while (std::chrono::steady_clock::now() < deadline) {
    out = lab.Exec(where, command);
    if (out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no \"" << text << "\" in:\n" << out;
  return false;
}

// Both nodes registered (from their marks on), each with its virtual
// address, an offer of the other and a host route to it on its device.
inline void ExpectPairedAndRouted(const test::NatLab& lab, LabNode& a, test::NatLabNode a_at, LabNode& b,
                                  test::NatLabNode b_at) {
  ASSERT_TRUE(a.WaitConnected()) << a.Dump();
  ASSERT_TRUE(b.WaitConnected()) << b.Dump();
  ASSERT_TRUE(a.PeerOffer("node-b").has_value()) << a.Dump();
  ASSERT_TRUE(b.PeerOffer("node-a").has_value()) << b.Dump();
  ASSERT_TRUE(EventuallyPrints(lab, a_at, {"ip", "-4", "route", "show", "dev", "mvp0"}, b.virtual_address + " "));
  ASSERT_TRUE(EventuallyPrints(lab, b_at, {"ip", "-4", "route", "show", "dev", "mvp0"}, a.virtual_address + " "));
}

// The coordinator, and node-a behind host A and node-b behind host B with
// `node_extra` options, paired and routed.
struct NodePair {
  std::unique_ptr<test::ChildProcess> coordinator;
  LabNode a;
  LabNode b;
};
inline void StartPair(const test::NatLab& lab, NodePair& pair, const std::vector<std::string>& node_extra = {}) {
  pair.coordinator = StartCoordinator(lab);
  ASSERT_NE(pair.coordinator, nullptr);
  pair.a = StartNode(lab, test::NatLabNode::kHostA, "node-a", node_extra);
  pair.b = StartNode(lab, test::NatLabNode::kHostB, "node-b", node_extra);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPairedAndRouted(lab, pair.a, test::NatLabNode::kHostA, pair.b, test::NatLabNode::kHostB));
}

// Pings `address` from `where` `count` times; how many answers came.
inline int PingAnswers(const test::NatLab& lab, test::NatLabNode where, const std::string& address, int count) {
  std::string out;
  try {
    out = lab.Exec(where, {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "5", address});
  } catch (const std::exception& error) {
    out = error.what();  // no answer at all: ping exits with 1
  }
  const std::size_t at = out.find(" received");
  if (at == std::string::npos || at == 0) return 0;
  std::size_t start = out.rfind(' ', at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return std::stoi(out.substr(start, at - start));
}

// A named nft counter on a router that counts what its LAN sends out of
// the wan side matching `match` (nft words, e.g. {"ip", "daddr",
// "198.51.100.1"}).
class RouterCounter {
 public:
  RouterCounter(const test::NatLab& lab, test::NatLabNode router, std::string name, std::vector<std::string> match)
      : lab_(lab), router_(router), name_(std::move(name)) {
    lab_.Exec(router_, {"nft", "add", "counter", "inet", "fw", name_});
    std::vector<std::string> rule = {"nft", "add", "rule", "inet", "fw", "forw", "oifname", "wan"};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.insert(rule.end(), {"counter", "name", name_});
    lab_.Exec(router_, rule);
  }
  std::uint64_t Bytes() const {
    const nlohmann::json listing =
        nlohmann::json::parse(lab_.Exec(router_, {"nft", "-j", "list", "counter", "inet", "fw", name_}));
    for (const nlohmann::json& item : listing.at("nftables")) {
      if (item.contains("counter")) return item["counter"].at("bytes").get<std::uint64_t>();
    }
    throw std::runtime_error("nft listed no counter " + name_);
  }

 private:
  const test::NatLab& lab_;
  const test::NatLabNode router_;
  const std::string name_;
};

// Drops what a router's LAN sends out of the wan side matching `match`.
inline void DropOnRouter(const test::NatLab& lab, test::NatLabNode router, const std::vector<std::string>& match) {
  std::vector<std::string> rule = {"nft", "add", "rule", "inet", "fw", "forw", "oifname", "wan"};
  rule.insert(rule.end(), match.begin(), match.end());
  rule.push_back("drop");
  lab.Exec(router, rule);
}

}  // namespace morvane::p2p::node_lab
