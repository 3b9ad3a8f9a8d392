// Two namespaces over a veth pair, one morvane-tunnel-peer in each: IP
// traffic between the two virtual addresses crosses our tunnel over a TCP
// link and a QUIC datagram link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/child_process.h"
#include "testing/netns.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::NetworkNamespace;

constexpr char kUnderlayA[] = "10.200.0.1";
constexpr char kUnderlayB[] = "10.200.0.2";
constexpr char kVirtualA[] = "10.77.0.1";
constexpr char kVirtualB[] = "10.77.0.2";
constexpr char kTun[] = "mvtun0";
constexpr int kPort = 47000;
constexpr char kSecret[] = "tunnel secret";
// Generous: sanitizer builds on a loaded machine start slowly.
constexpr auto kLineLimit = 60s;

fs::path Tool() { return platform::PlatformPaths::ExecutableDirectory() / "morvane-tunnel-peer"; }

std::uint64_t ReadCounter(const NetworkNamespace& ns, const std::string& name) {
  return std::stoull(ns.Exec({"cat", "/sys/class/net/" + std::string(kTun) + "/statistics/" + name}));
}

// One tool under `ip netns exec` (which becomes the tool: same process).
class Peer {
 public:
  Peer(const NetworkNamespace& ns, std::vector<std::string> arguments) {
    std::vector<std::string> command = {"netns", "exec", ns.Name(), Tool().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<ChildProcess>(*platform::FindExecutable("ip"), command);
  }

  // The next report whose "event" is `event`; other reports are kept in
  // Seen(). Nothing when the output ends or `limit` passes.
  std::optional<json> WaitFor(const std::string& event, std::chrono::nanoseconds limit = kLineLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) return std::nullopt;
      std::optional<std::string> line = process_->ReadLine(left);
      if (!line) return std::nullopt;
      json report = json::parse(*line, nullptr, /*allow_exceptions=*/false);
      if (report.is_discarded()) {
        ADD_FAILURE() << "not a JSON line: " << *line;
        continue;
      }
      seen_.push_back(report);
      if (report.value("event", "") == event) return report;
    }
  }

  // Waits until a TCP link and a datagram link are attached.
  bool WaitForBothLinks() {
    std::set<std::string> kinds;
    for (const json& report : seen_) {
      if (report.value("event", "") == "link-added") kinds.insert(report.value("kind", ""));
    }
    while (kinds.size() < 2) {
      std::optional<json> added = WaitFor("link-added");
      if (!added) return false;
      kinds.insert(added->value("kind", ""));
    }
    return true;
  }

  json Counters() {
    ::kill(process_->Pid(), SIGUSR1);
    std::optional<json> counters = WaitFor("counters");
    if (!counters) {
      ADD_FAILURE() << "no counters; stderr: " << process_->StandardError();
      return json::object();
    }
    return *counters;
  }

  const std::vector<json>& Seen() const { return seen_; }
  ChildProcess& Process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<json> seen_;
};

class TunnelPeerNetnsTest : public test::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(Tool())) << Tool();
    for (const char* program : {"ping", "iperf3", "nft", "sysctl", "ss"}) {
      if (!platform::FindExecutable(program)) GTEST_SKIP() << program << " is not installed";
    }
    a_ = &AddNamespace();
    b_ = &AddNamespace();
    test::VethPair veth = AddVethPair(a_, b_);
    for (auto [ns, dev, address] : {std::tuple{a_, veth.first, kUnderlayA}, std::tuple{b_, veth.second, kUnderlayB}}) {
      ns->Exec({"ip", "link", "set", "dev", dev, "mtu", "1500", "up"});
      ns->Exec({"ip", "addr", "add", std::string(address) + "/24", "dev", dev});
      // Without timestamps the MSS a connected socket reports is exactly the
      // one negotiated in the SYNs.
      ns->Exec({"sysctl", "-q", "-w", "net.ipv4.tcp_timestamps=0"});
    }
  }

  // The command line of the listener in B or of the connector in A.
  static std::vector<std::string> Arguments(bool listener, const std::string& secret, const std::string& links) {
    const std::string underlay_b = std::string(kUnderlayB) + ":" + std::to_string(kPort);
    return {"--tun",
            kTun,
            "--address",
            std::string(listener ? kVirtualB : kVirtualA) + "/24",
            "--remote-address",
            listener ? kVirtualA : kVirtualB,
            "--session",
            "netns tunnel",
            "--peer-id",
            listener ? "peer-b" : "peer-a",
            "--remote-peer-id",
            listener ? "peer-a" : "peer-b",
            "--secret",
            secret,
            "--links",
            links,
            listener ? "--listen" : "--connect",
            underlay_b};
  }

  // Starts the listener in B, then the connector in A.
  void StartTools(const std::string& links, const std::string& a_secret = kSecret) {
    b_peer_ = std::make_unique<Peer>(*b_, Arguments(true, kSecret, links));
    ASSERT_TRUE(b_peer_->WaitFor("ready")) << b_peer_->Process().StandardError();
    a_peer_ = std::make_unique<Peer>(*a_, Arguments(false, a_secret, links));
    ASSERT_TRUE(a_peer_->WaitFor("ready")) << a_peer_->Process().StandardError();
  }

  // Starts both tools and waits until both have their two links.
  void StartPeers() {
    ASSERT_NO_FATAL_FAILURE(StartTools("tcp,quic"));
    ASSERT_TRUE(a_peer_->WaitForBothLinks()) << a_peer_->Process().StandardError();
    ASSERT_TRUE(b_peer_->WaitForBothLinks()) << b_peer_->Process().StandardError();
  }

  // Runs ping in A; true when every request was answered.
  bool Ping(const std::string& target, int count, int size = 56) {
    try {
      a_->Exec({"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "5", "-s", std::to_string(size),
                "-M", "dont", target});
      return true;
    } catch (const std::exception& error) {
      last_ping_error_ = error.what();
      return false;
    }
  }

  // Causes of drops that no healthy run has.
  static std::int64_t FaultDrops(const json& counters) {
    std::int64_t sum = 0;
    for (const char* reason : {"SendFailed", "InvalidMessage", "FragmentConflict", "FragmentRefused",
                               "InvalidReassembly", "Filtered", "DeliveryFailed", "AssemblyMapFull"}) {
      sum += counters["reasons"].value(reason, std::int64_t{-1000});
    }
    return sum;
  }

  // Stops both tools and checks they exit cleanly.
  void StopPeers() {
    for (Peer* peer : {a_peer_.get(), b_peer_.get()}) {
      ::kill(peer->Process().Pid(), SIGINT);
      std::optional<int> code = peer->Process().Wait(60s);
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, 0) << peer->Process().StandardError();
    }
  }

  NetworkNamespace* a_ = nullptr;
  NetworkNamespace* b_ = nullptr;
  // Declared after the namespaces' owner (the base), so the tools stop first.
  std::unique_ptr<Peer> a_peer_;
  std::unique_ptr<Peer> b_peer_;
  std::string last_ping_error_;
};

TEST_F(TunnelPeerNetnsTest, PingCrossesTheTunnelWholeAndInFragments) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  // A request to the tunnel's own address is answered by the tunnel: with
  // B's kernel ignoring echo requests, the answers can only come from it,
  // and B's device receives nothing.
  b_->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
  const std::uint64_t b_received_before = ReadCounter(*b_, "rx_packets");
  EXPECT_TRUE(Ping(kVirtualB, 5)) << last_ping_error_;
  EXPECT_EQ(ReadCounter(*b_, "rx_packets"), b_received_before);

  // 1428-byte packets are cut into fragments, reassembled and written to
  // B's device, whose kernel answers them (a reassembled request is not
  // answered by the tunnel).
  EXPECT_FALSE(Ping(kVirtualB, 2, 1400)) << "the kernel ignores requests, so nothing may answer";
  b_->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=0"});
  const std::uint64_t b_before_fragments = ReadCounter(*b_, "rx_packets");
  EXPECT_TRUE(Ping(kVirtualB, 5, 1400)) << last_ping_error_;
  EXPECT_GE(ReadCounter(*b_, "rx_packets") - b_before_fragments, 5u);
  // And the other way: A's kernel answers B's tunnel-crossing requests.
  EXPECT_NO_THROW(b_->Exec({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W", "5", "-s", "1400", kVirtualA}));

  for (Peer* peer : {a_peer_.get(), b_peer_.get()}) {
    json counters = peer->Counters();
    EXPECT_EQ(FaultDrops(counters), 0) << counters.dump();
    EXPECT_EQ(counters.value("links", -1), 2) << counters.dump();
  }
  StopPeers();
}

TEST_F(TunnelPeerNetnsTest, TcpIsClampedAndUdpCrosses) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ChildProcess server(*platform::FindExecutable("ip"),
                      {"netns", "exec", b_->Name(), "iperf3", "-s", "-B", kVirtualB, "--forceflush"});
  // iperf3 prints its banner once it listens.
  ASSERT_TRUE(server.ReadLine(kLineLimit)) << server.StandardError();

  // The tunnel clamps the MSS both SYNs carry to a 1200-byte MTU, so the
  // connection runs with 1160-byte segments (1460 on the bare 1500 MTU).
  json tcp = json::parse(a_->Exec({"iperf3", "-c", kVirtualB, "-t", "3", "-J"}));
  EXPECT_EQ(tcp["start"].value("tcp_mss_default", 0), 1160) << tcp["start"].dump();
  EXPECT_GT(tcp["end"]["sum_received"].value("bytes", 0.0), 0.0);

  // 1400-byte datagrams travel as two fragments each.
  json udp = json::parse(a_->Exec({"iperf3", "-c", kVirtualB, "-u", "-b", "20M", "-l", "1400", "-t", "3", "-J"}));
  const json& sum = udp["end"]["sum"];
  EXPECT_GT(sum.value("packets", 0), 0) << sum.dump();
  // Loose on purpose: a loaded machine loses datagrams anywhere on the way.
  EXPECT_LT(sum.value("lost_percent", 100.0), 50.0) << sum.dump();

  for (Peer* peer : {a_peer_.get(), b_peer_.get()}) {
    json counters = peer->Counters();
    EXPECT_EQ(FaultDrops(counters), 0) << counters.dump();
  }
  server.Stop();
  StopPeers();
}

TEST_F(TunnelPeerNetnsTest, TrafficMovesToTheTcpLinkWhenTheDatagramLinkDies) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_TRUE(Ping(kVirtualB, 2)) << last_ping_error_;

  // Every UDP packet of the datagram link is dropped in B from now on.
  const std::string port = std::to_string(kPort);
  b_->Exec({"nft", "add", "table", "inet", "mvt"});
  b_->Exec({"nft", "add", "chain", "inet", "mvt", "in", "{ type filter hook input priority 0 ; }"});
  b_->Exec({"nft", "add", "chain", "inet", "mvt", "out", "{ type filter hook output priority 0 ; }"});
  b_->Exec({"nft", "add", "rule", "inet", "mvt", "in", "udp", "dport", port, "counter", "drop"});
  b_->Exec({"nft", "add", "rule", "inet", "mvt", "out", "udp", "sport", port, "counter", "drop"});

  // The sessions' keep-alives still leave, so the link ends when its QUIC
  // connection hears nothing for its idle time-out (120 s); both sessions
  // retire it then, and the TCP link carries the echo requests and replies.
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) answered = Ping(kVirtualB, 1);
  ASSERT_TRUE(answered) << last_ping_error_;
  EXPECT_TRUE(Ping(kVirtualB, 5)) << last_ping_error_;

  const std::string rules = b_->Exec({"nft", "list", "table", "inet", "mvt"});
  EXPECT_THAT(rules, ::testing::Not(::testing::HasSubstr("packets 0 "))) << rules;
  for (Peer* peer : {a_peer_.get(), b_peer_.get()}) {
    json counters = peer->Counters();
    EXPECT_EQ(counters.value("links", -1), 1) << counters.dump();
    bool removed = false;
    for (const json& report : peer->Seen()) removed |= report.value("event", "") == "link-removed";
    EXPECT_TRUE(removed);
  }
  StopPeers();
}

TEST_F(TunnelPeerNetnsTest, RefusesAPeerWithAnotherSecret) {
  ASSERT_NO_FATAL_FAILURE(StartTools("tcp", "a wrong secret"));
  std::optional<json> failed = b_peer_->WaitFor("link-failed");
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->value("error", ""), ::testing::HasSubstr("hello"));
  EXPECT_EQ(b_peer_->Counters().value("links", -1), 0);
  for (const json& report : b_peer_->Seen()) EXPECT_NE(report.value("event", ""), "link-added") << report.dump();
  StopPeers();
}

}  // namespace
}  // namespace morvane
