// Two nodes behind symmetric NATs (a random public port for every flow, on
// both sites, so no guessed port can meet the peer's): every direct attempt
// fails, the node retries at the configured pace and gives up after the
// configured rounds with the exhaustion event, and the relay carries the
// traffic throughout.
#include <gtest/gtest.h>

#include <string>

#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p::node_lab {
namespace {

using test::NatLab;
using test::NatLabNode;
constexpr int kRounds = 3;
constexpr int kRetryMs = 1000;

TEST(MorvaneP2PNodeSymmetricLabTest, DirectAttemptsEndExhaustedWhileTheRelayCarriesTheTraffic) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_NO_FATAL_FAILURE(RequireLabTools());
  NatLab lab({.SiteA = test::NatKind::kSymmetric, .SiteB = test::NatKind::kSymmetric});
  const std::vector<std::string> pace = {"--punch-rounds",         std::to_string(kRounds), "--punch-retry-ms",
                                         std::to_string(kRetryMs), "--punch-timeout-ms",    "2000"};
  NodePair pair;
  ASSERT_NO_FATAL_FAILURE(StartPair(lab, pair, pace));
  auto& coordinator = pair.coordinator;
  LabNode& a = pair.a;
  LabNode& b = pair.b;

  // The first ping asks for a direct path; the relay answers meanwhile.
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 3), 0);
  for (LabNode* node : {&a, &b}) {
    SCOPED_TRACE(node == &a ? "node-a" : "node-b");
    for (int round = 1; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto retry = node->Next("traversal", Kind("RetryScheduled"));
      ASSERT_TRUE(retry.has_value()) << node->Dump();
      EXPECT_EQ((*retry)["attempt"].get<int>(), round);
      EXPECT_EQ((*retry)["retryDelayMs"].get<int>(), kRetryMs);
      EXPECT_NE((*retry)["detail"].get<std::string>().find(std::to_string(round) + "/" + std::to_string(kRounds)),
                std::string::npos)
          << retry->dump();
    }
    const auto exhausted = node->Next("traversal", Kind("AttemptsExhausted"));
    ASSERT_TRUE(exhausted.has_value()) << node->Dump();
    EXPECT_EQ((*exhausted)["attempt"].get<int>(), kRounds);
    EXPECT_NE((*exhausted)["detail"].get<std::string>().find(" " + std::to_string(kRounds) + " "), std::string::npos)
        << exhausted->dump();
  }

  // Still relayed, both ways, and no direct path was ever reported.
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostA, b.virtual_address, 3), 0);
  EXPECT_GT(PingAnswers(lab, NatLabNode::kHostB, a.virtual_address, 3), 0);
  const auto snapshot = a.Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << a.Dump();
  ASSERT_EQ((*snapshot)["peers"].size(), 1u);
  EXPECT_FALSE((*snapshot)["peers"][0]["directConnected"].get<bool>());
  for (LabNode* node : {&a, &b}) {
    for (const nlohmann::json& line : node->lines) EXPECT_FALSE(DirectSucceeded(line)) << line.dump();
  }

  for (LabNode* node : {&a, &b}) EXPECT_EQ(node->process->Stop(), 0) << node->Dump();
  EXPECT_EQ(coordinator->Stop(), 0) << coordinator->StandardError();
}

}  // namespace
}  // namespace morvane::p2p::node_lab
