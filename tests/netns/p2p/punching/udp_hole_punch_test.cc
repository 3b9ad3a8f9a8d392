// UDP hole punching through the NAT lab: two punchers on shared UDP
// endpoints in hosts behind different NAT routers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "common/secret_bytes.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/nat_lab.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane::p2p::udp_hole_punch_test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::NatKind;
using test::NatLab;
using test::NatLabNode;

// Runs two hole punchers against each other inside a NAT lab and compares the remote endpoint each
// one reports with the one its peer's router should expose. Each test builds a lab with the NAT
// kinds it needs, passes it to the shared helper with a port fanout and a punch timeout, and
// checks both halves of the outcome. The lab must outlive the helper call, since both endpoints
// live in its namespaces.
constexpr auto kTestLimit = 60s;
constexpr std::uint64_t kIdA = 0xA;
constexpr std::uint64_t kIdB = 0xB;

// An empty side means that punch ended without finding a path, which some tests expect.
struct Outcome {
  std::optional<P2PPunchResult> at_a;
  std::optional<P2PPunchResult> at_b;
};

// Host A (port 40001) and host B (port 40002) punch at once, each told the
// other's router address and its host's own port, as a coordinator that
// sees port-preserving NATs would tell them.
Outcome PunchBothWays(const NatLab& lab, int fanout, TimeSpan timeout) {
  Bytes secret(32);
  FillRandom(secret);
  // Both endpoints share one key provider, and both candidates below carry the same token.
  auto keys = std::make_shared<quic::PreSharedKeyProvider>(secret);
  Bytes token(32);
  FillRandom(token);
  const udp::endpoint a_at(NatLab::kHostA, 40001);
  const udp::endpoint b_at(NatLab::kHostB, 40002);
  auto endpoint_a = test::MakeEndpointInNamespace(lab.NamespaceOf(NatLabNode::kHostA), a_at, keys);
  auto endpoint_b = test::MakeEndpointInNamespace(lab.NamespaceOf(NatLabNode::kHostB), b_at, keys);
  P2PHolePunchOptions options;
  options.Timeout = timeout;
  options.PublicPortFanout = fanout;
  auto puncher_a = P2PHolePuncher::Create(endpoint_a, kIdA, options);
  auto puncher_b = P2PHolePuncher::Create(endpoint_b, kIdB, options);
  // Both punches are started before either is waited for, so that they overlap; each candidate
  // names the other side's id and addresses.
  auto a = test::StartWithFreshErrors(
      puncher_a->PunchAsync(P2PPunchCandidate{kIdB, {NatLab::kRouterBPublic, b_at.port()}, b_at, P2PToken(token)}));
  auto b = test::StartWithFreshErrors(
      puncher_b->PunchAsync(P2PPunchCandidate{kIdA, {NatLab::kRouterAPublic, a_at.port()}, a_at, P2PToken(token)}));
  Outcome outcome;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // result. After a missed limit, get() still blocks until the punch ends.
  EXPECT_EQ(a.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(b.wait_for(kTestLimit), std::future_status::ready);
  outcome.at_a = a.get();
  outcome.at_b = b.get();
  // The punchers go first, as they were created on the endpoints disposed after them.
  runtime::RunSync(puncher_a->DisposeAsync(), kTestLimit);
  runtime::RunSync(puncher_b->DisposeAsync(), kTestLimit);
  runtime::RunSync(endpoint_a->DisposeAsync(), kTestLimit);
  runtime::RunSync(endpoint_b->DisposeAsync(), kTestLimit);
  return outcome;
}

class UdpHolePunchThroughNatTest : public ::testing::Test {
 protected:
  void SetUp() override { MORVANE_SKIP_WITHOUT_NAT_LAB(); }
};

TEST_F(UdpHolePunchThroughNatTest, PortPreservingNatsAreFoundAtTheirPublicPorts) {
  NatLab lab;
  const Outcome outcome = PunchBothWays(lab, 8, 10s);
  ASSERT_TRUE(outcome.at_a);
  ASSERT_TRUE(outcome.at_b);
  EXPECT_EQ(outcome.at_a->RemoteEndPoint, udp::endpoint(NatLab::kRouterBPublic, 40002));
  EXPECT_EQ(outcome.at_b->RemoteEndPoint, udp::endpoint(NatLab::kRouterAPublic, 40001));
}

TEST_F(UdpHolePunchThroughNatTest, SymmetricNatsGiveNoneWithinTheTimeLimit) {
  NatLab lab({.SiteA = NatKind::kSymmetric, .SiteB = NatKind::kSymmetric});
  const Outcome outcome = PunchBothWays(lab, 8, 2s);
  EXPECT_FALSE(outcome.at_a);
  EXPECT_FALSE(outcome.at_b);
}

TEST_F(UdpHolePunchThroughNatTest, AShiftedPortIsFoundWithAFanoutAndMissedWithout) {
  // Site B's peer flows leave three ports above what a coordinator sees.
  const test::NatLabOptions shifted = {.SiteB = NatKind::kPortShift, .PortShift = 3};
  {
    NatLab lab(shifted);
    const Outcome outcome = PunchBothWays(lab, 8, 10s);
    ASSERT_TRUE(outcome.at_a);
    ASSERT_TRUE(outcome.at_b);
    // B's port 40002 shifted by 3 gives 40005, within reach of a fanout of 8 from the advertised
    // 40002.
    EXPECT_EQ(outcome.at_a->RemoteEndPoint, udp::endpoint(NatLab::kRouterBPublic, 40005));
    EXPECT_EQ(outcome.at_b->RemoteEndPoint, udp::endpoint(NatLab::kRouterAPublic, 40001));
  }
  // The scope above has already destroyed the first lab, so this run starts with new routers. With
  // no fanout, the shift of 3 leaves B's real port unfound.
  NatLab lab(shifted);
  const Outcome outcome = PunchBothWays(lab, 0, 2s);
  EXPECT_FALSE(outcome.at_a);
  EXPECT_FALSE(outcome.at_b);
}

}  // namespace
}  // namespace morvane::p2p::udp_hole_punch_test
