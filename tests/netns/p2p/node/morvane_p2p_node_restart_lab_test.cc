// The coordinator restarts under two nodes behind port-preserving NATs that
// have a direct path: the nodes hear it go (its close frame, long before
// their idle time-out), register with the coordinator started again on the
// same address, get its offers (new pair tokens, which the punch needs), and
// carry their traffic over the relay and then over a new direct path again.
#include <gtest/gtest.h>

#include <string>

#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p::node_lab {
namespace {

using test::NatLab;
using test::NatLabNode;
TEST(MorvaneP2PNodeRestartLabTest, NodesFollowARestartedCoordinatorAndFindTheDirectPathAgain) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(RequireLabTools());
  NatLab lab;
  NodePair pair;
  ASSERT_NO_FATAL_FAILURE(StartPair(lab, pair));
  auto& coordinator = pair.coordinator;
  LabNode& a = pair.a;
  LabNode& b = pair.b;

  // Traffic asks for the direct path; both sides report it.
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 3), 0);
  for (LabNode* node : {&a, &b}) {
    ASSERT_TRUE(node->Next("traversal", DirectSucceeded).has_value()) << node->Dump();
  }

  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
  coordinator = StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);
  for (LabNode* node : {&a, &b}) {
    ASSERT_TRUE(node->Next("reconnecting").has_value()) << node->Dump();
  }
  // From here on only what followed the reconnect counts: a registration
  // with the new coordinator and its offer of the other node.
  ASSERT_NO_FATAL_FAILURE(ExpectPairedAndRouted(lab, a, NatLabNode::kHostA, b, NatLabNode::kHostB));
  EXPECT_NE(coordinator->StandardOutput().find("Type = PeerOffer"), std::string::npos);

  // The relay carries traffic at once, and the traffic finds a new direct
  // path, which only punches and pairing hellos with the new tokens can
  // open (QUIC or TCP, whichever wins the race this time).
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 3), 0);
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostB, a.virtual_address, 3), 0);
  for (LabNode* node : {&a, &b}) {
    ASSERT_TRUE(node->Find("traversal", DirectSucceeded).has_value()) << node->Dump();
  }
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 3), 0);
  const auto snapshot = a.Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << a.Dump();
  ASSERT_EQ((*snapshot)["peers"].size(), 1u);
  EXPECT_EQ((*snapshot)["peers"][0]["peerId"], "node-b");
  EXPECT_TRUE((*snapshot)["peers"][0]["directConnected"].get<bool>());

  for (LabNode* node : {&a, &b}) EXPECT_EQ(node->process->Stop(), 0) << node->Dump();
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace
}  // namespace morvane::p2p::node_lab
