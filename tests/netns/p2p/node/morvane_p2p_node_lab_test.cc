// Two morvane-p2p-node processes behind the NAT lab's routers and the test
// coordinator on the wan: both register, get their virtual addresses on
// their TUN devices and a route to each other, answer ping over the relay,
// report their peers on SIGUSR1 and stop cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p {
namespace {

namespace fs = std::filesystem;
using namespace node_lab;
using test::NatLab;
using test::NatLabNode;

class MorvaneP2PNodeLabTest : public ::testing::Test {};

TEST_F(MorvaneP2PNodeLabTest, TwoNodesBehindNatsPingEachOtherOverTheRelay) {
  MORVANE_SKIP_WITHOUT_NAT_LAB();
  ASSERT_TRUE(fs::exists(ToolPath("morvane-p2p-node")));
  ASSERT_TRUE(fs::exists(ToolPath("morvane-test-coordinator")));
  ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
  NatLab lab;
  auto coordinator = StartCoordinator(lab);
  ASSERT_NE(coordinator, nullptr);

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
  ASSERT_TRUE(EventuallyPrints(lab, NatLabNode::kHostA, {"ip", "-4", "address", "show", "dev", "mvp0"},
                               a.virtual_address + "/24"));
  ASSERT_TRUE(
      EventuallyPrints(lab, NatLabNode::kHostA, {"ip", "-4", "route", "show", "dev", "mvp0"}, b.virtual_address + " "));

  // Both ways: over the relay at first, a direct path may take over meanwhile.
  EXPECT_NO_THROW(lab.Exec(NatLabNode::kHostA, {"ping", "-c", "3", "-i", "0.2", "-W", "5", b.virtual_address}));
  EXPECT_NO_THROW(lab.Exec(NatLabNode::kHostB, {"ping", "-c", "3", "-i", "0.2", "-W", "5", a.virtual_address}));

  const auto snapshot = a.Snapshot();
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
