// Direct paths between two morvane-p2p-node processes in the NAT lab: the
// first ping crosses the relay and starts an attempt, the nodes report the
// direct path on their "traversal" lines and in their snapshots, and nft
// byte counters on a router show the later pings leaving on the direct flow
// instead of towards the coordinator.
//
// Tunnel packets are unreliable frames, and for those the session ranks
// the coordinator's datagram relay above a direct TCP link. Where the TCP
// link is to carry the pings, the coordinator offers a DATAGRAM limit too
// small for them, so that the relay left to compete is its stream link.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p {
namespace {

namespace fs = std::filesystem;
using namespace node_lab;
using test::NatLab;
using test::NatLabNode;
using test::NatLabOptions;

// Large enough that a relayed ping shows in the counters beside the
// coordinator session's own small packets.
constexpr int kPingBytes = 1000;
constexpr int kPings = 10;
const std::vector<std::string> kNoDatagramRelay = {"--datagram-limit", "64"};
const std::string kCoordinatorAddress = NatLab::kCoordinator.to_string();

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class MorvaneP2PNodeDirectLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_SKIP_WITHOUT_NAT_LAB();
    ASSERT_TRUE(fs::exists(ToolPath("morvane-p2p-node")));
    ASSERT_TRUE(fs::exists(ToolPath("morvane-test-coordinator")));
    ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
  }

  // The lab, the coordinator and two nodes registered, offered to each
  // other and routed to each other.
  void Start(const NatLabOptions& options, NatLabNode a_at, NatLabNode b_at,
             const std::vector<std::string>& coordinator_arguments = {}) {
    lab_ = std::make_unique<NatLab>(options);
    a_at_ = a_at;
    b_at_ = b_at;
    coordinator_ = StartCoordinator(*lab_, coordinator_arguments);
    ASSERT_NE(coordinator_, nullptr);
    a_ = StartNode(*lab_, a_at, "node-a");
    b_ = StartNode(*lab_, b_at, "node-b");
    ASSERT_TRUE(a_.WaitConnected());
    ASSERT_TRUE(b_.WaitConnected());
    ASSERT_TRUE(a_.PeerOffer("node-b").has_value()) << a_.process->StandardError();
    ASSERT_TRUE(b_.PeerOffer("node-a").has_value()) << b_.process->StandardError();
    ASSERT_TRUE(EventuallyPrints(*lab_, a_at, {"ip", "-4", "route", "show", "dev", "mvp0"}, b_.virtual_address + " "));
    ASSERT_TRUE(EventuallyPrints(*lab_, b_at, {"ip", "-4", "route", "show", "dev", "mvp0"}, a_.virtual_address + " "));
  }

  void TearDown() override {
    for (LabNode* node : {&a_, &b_}) {
      if (node->process) {
        EXPECT_EQ(node->process->Stop(), 0) << node->process->StandardError();
      }
    }
    if (coordinator_) {
      EXPECT_EQ(coordinator_->Stop(), 0) << coordinator_->StandardError();
    }
  }

  // `count` pings of kPingBytes from node A to node B's virtual address.
  void PingFromA(int count) {
    EXPECT_NO_THROW(lab_->Exec(a_at_, {"ping", "-c", std::to_string(count), "-s", std::to_string(kPingBytes), "-i",
                                       "0.2", "-W", "5", b_.virtual_address}));
  }

  // Waits for a "traversal" line of `kind` on both nodes and returns them.
  std::vector<nlohmann::json> BothReport(const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (LabNode* node : {&a_, &b_}) {
      const auto line = node->Traversal(kind);
      if (!line) {
        ADD_FAILURE() << "no " << kind << " line:\n"
                      << node->process->StandardOutput() << node->process->StandardError();
        return {};
      }
      found.push_back(*line);
    }
    return found;
  }

  // Both nodes report `kind` on `transport` against the other site's
  // router, and node A's snapshot shows the peer direct on `transport`.
  void ExpectDirectBetweenSites(const std::string& kind, const std::string& transport) {
    const std::vector<nlohmann::json> succeeded = BothReport(kind);
    ASSERT_EQ(succeeded.size(), 2u);
    const std::string other_router[] = {NatLab::kRouterBPublic.to_string(), NatLab::kRouterAPublic.to_string()};
    for (std::size_t i = 0; i < succeeded.size(); ++i) {
      EXPECT_EQ(succeeded[i]["transport"], transport) << succeeded[i];
      EXPECT_TRUE(StartsWith(succeeded[i].value("remoteEndPoint", ""), other_router[i] + ":")) << succeeded[i];
    }
    const nlohmann::json peer = PeerAtA();
    EXPECT_EQ(peer["directConnected"], true) << peer;
    EXPECT_EQ(peer["directTransport"], transport) << peer;
  }

  // Node A's only peer in a fresh snapshot.
  nlohmann::json PeerAtA() {
    const auto snapshot = a_.Snapshot();
    if (!snapshot || (*snapshot)["peers"].size() != 1) {
      ADD_FAILURE() << "no snapshot with one peer: " << a_.process->StandardError();
      return nlohmann::json::object();
    }
    return (*snapshot)["peers"][0];
  }

  // The pings once a direct path is up: at least their payload leaves on
  // the `direct` flow and less than half of it towards the coordinator.
  void ExpectPingsGoDirect(const RouterCounter& relay, const RouterCounter* direct) {
    const std::uint64_t relay_before = relay.Bytes();
    const std::uint64_t direct_before = direct ? direct->Bytes() : 0;
    PingFromA(kPings);
    const std::uint64_t relayed = relay.Bytes() - relay_before;
    EXPECT_LT(relayed, static_cast<std::uint64_t>(kPings * kPingBytes / 2)) << "the pings went over the relay";
    if (direct) {
      EXPECT_GE(direct->Bytes() - direct_before, static_cast<std::uint64_t>(kPings * kPingBytes));
    }
  }

  // Both routers drop `protocol` from their LAN to the other router.
  void BlockBetweenRouters(const std::string& protocol) {
    DropOnRouter(*lab_, NatLabNode::kRouterA,
                 {"ip", "daddr", NatLab::kRouterBPublic.to_string(), "meta", "l4proto", protocol});
    DropOnRouter(*lab_, NatLabNode::kRouterB,
                 {"ip", "daddr", NatLab::kRouterAPublic.to_string(), "meta", "l4proto", protocol});
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<test::ChildProcess> coordinator_;
  LabNode a_;
  LabNode b_;
  NatLabNode a_at_ = NatLabNode::kHostA;
  NatLabNode b_at_ = NatLabNode::kHostB;
};

TEST_F(MorvaneP2PNodeDirectLabTest, PingsMoveFromTheRelayToDirectQuicThroughPortPreservingNats) {
  ASSERT_NO_FATAL_FAILURE(Start({}, NatLabNode::kHostA, NatLabNode::kHostB));
  // TCP gets no way through here, so the attempt ends on QUIC alone.
  BlockBetweenRouters("tcp");
  RouterCounter relay(*lab_, NatLabNode::kRouterA, "relay", {"ip", "daddr", kCoordinatorAddress});
  RouterCounter direct(*lab_, NatLabNode::kRouterA, "direct",
                       {"ip", "daddr", NatLab::kRouterBPublic.to_string(), "meta", "l4proto", "udp"});

  // At once: over the relay (nothing has tried a direct path before this
  // traffic asks for one).
  PingFromA(1);
  EXPECT_GE(relay.Bytes(), static_cast<std::uint64_t>(kPingBytes));

  ASSERT_NO_FATAL_FAILURE(ExpectDirectBetweenSites("QuicDirectSucceeded", "Quic"));

  ExpectPingsGoDirect(relay, &direct);
}

// Nothing blocked between the NATs: the TCP path's simultaneous open
// usually wins the race, and the UDP side goes on to finish, so both nodes
// end with a direct QUIC path (beside any direct TCP link), and the pings
// cross that path rather than the coordinator's datagram relay, which ranks
// above direct TCP for the tunnel's packets.
TEST_F(MorvaneP2PNodeDirectLabTest, WithBothPathsOpenBothNodesEndOnDirectQuicAndThePingsCrossIt) {
  ASSERT_NO_FATAL_FAILURE(Start({}, NatLabNode::kHostA, NatLabNode::kHostB));
  RouterCounter relay(*lab_, NatLabNode::kRouterA, "relay", {"ip", "daddr", kCoordinatorAddress});
  RouterCounter direct(*lab_, NatLabNode::kRouterA, "direct",
                       {"ip", "daddr", NatLab::kRouterBPublic.to_string(), "meta", "l4proto", "udp"});

  PingFromA(1);
  ASSERT_NO_FATAL_FAILURE(ExpectDirectBetweenSites("QuicDirectSucceeded", "Quic"));
  ExpectPingsGoDirect(relay, &direct);
  // Still on QUIC after the pings, on both sides, and no QUIC link was
  // closed on the way (a TCP link may be: a QUIC success ends the TCP side).
  for (LabNode* node : {&a_, &b_}) {
    const auto snapshot = node->Snapshot();
    ASSERT_TRUE(snapshot.has_value() && (*snapshot)["peers"].size() == 1) << node->process->StandardError();
    EXPECT_EQ((*snapshot)["peers"][0]["directTransport"], "Quic") << *snapshot;
    for (const nlohmann::json& line : node->lines) {
      const bool quic_closed =
          line.is_object() && line.value("kind", "") == "DirectDisconnected" && line.value("transport", "") == "Quic";
      EXPECT_FALSE(quic_closed) << line;
    }
  }
}

// The QUIC path finds no way through (its punch packets are dropped on both
// routers), so the TCP path's simultaneous open carries the traffic.
TEST_F(MorvaneP2PNodeDirectLabTest, PingsGoOverDirectTcpWhenUdpCannotPass) {
  ASSERT_NO_FATAL_FAILURE(Start({}, NatLabNode::kHostA, NatLabNode::kHostB, kNoDatagramRelay));
  BlockBetweenRouters("udp");
  RouterCounter relay(*lab_, NatLabNode::kRouterA, "relay", {"ip", "daddr", kCoordinatorAddress});
  RouterCounter direct(*lab_, NatLabNode::kRouterA, "direct",
                       {"ip", "daddr", NatLab::kRouterBPublic.to_string(), "meta", "l4proto", "tcp"});

  // Starts the attempt (over the relay's stream link, which can be slower
  // than the TCP path is to come up).
  PingFromA(1);
  ASSERT_EQ(BothReport("UdpAttemptStarted").size(), 2u);
  ASSERT_NO_FATAL_FAILURE(ExpectDirectBetweenSites("TcpDirectSucceeded", "TcpDirect"));

  ExpectPingsGoDirect(relay, &direct);
  for (LabNode* node : {&a_, &b_}) EXPECT_FALSE(node->SawTraversal("QuicDirectSucceeded"));
}

// Two hosts behind one NAT: the public candidates would need the router to
// hairpin, which it does not, so whichever path wins it wins on the peer's
// LAN address, and the pings never leave the LAN.
TEST_F(MorvaneP2PNodeDirectLabTest, HostsOnOneLanTakeThePrivateCandidate) {
  ASSERT_NO_FATAL_FAILURE(Start({.SecondHostOnSiteB = true}, NatLabNode::kHostB, NatLabNode::kHostC, kNoDatagramRelay));
  RouterCounter relay(*lab_, NatLabNode::kRouterB, "relay", {"ip", "daddr", kCoordinatorAddress});

  // Starts the attempt; on a LAN the path may be up before this ping leaves.
  PingFromA(1);
  const std::vector<std::pair<LabNode*, std::string>> sides = {{&a_, NatLab::kHostC.to_string()},
                                                               {&b_, NatLab::kHostB.to_string()}};
  for (const auto& [node, peer_lan_address] : sides) {
    SCOPED_TRACE(peer_lan_address);
    const auto succeeded = node->Find("traversal", [](const nlohmann::json& line) {
      const std::string kind = line.value("kind", "");
      return kind == "QuicDirectSucceeded" || kind == "TcpDirectSucceeded";
    });
    ASSERT_TRUE(succeeded.has_value()) << node->process->StandardOutput() << node->process->StandardError();
    EXPECT_TRUE(StartsWith(succeeded->value("remoteEndPoint", ""), peer_lan_address + ":")) << *succeeded;
  }
  const nlohmann::json peer = PeerAtA();
  EXPECT_EQ(peer["directConnected"], true) << peer;
  EXPECT_TRUE(StartsWith(peer.value("directRemoteEndPoint", ""), NatLab::kHostC.to_string() + ":")) << peer;

  ExpectPingsGoDirect(relay, nullptr);
}

}  // namespace
}  // namespace morvane::p2p
