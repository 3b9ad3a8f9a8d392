/*
 * Checks how a network policy is taken from a client configuration, applied to it and reduced to a
 * fingerprint. Applying validates the policy, fills blank route destinations, replaces the policy
 * settings and stores the given revision, or throws and leaves the configuration as it was. The
 * fingerprint is JSON text of the policy part alone, so tests compare it directly with a
 * serialized policy. Whole configurations are compared through their serialized file text, which
 * catches changes to settings a test does not name.
 */
#include "client/config/client_network_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/config/client_config_store.h"
#include "common/errors.h"
#include "json/json_schema.h"
#include "policy/policy_json.h"

namespace morvane::client::client_network_policy_test {
namespace {

using Texts = std::vector<std::optional<std::string>>;

// Sets just enough for the configuration to pass validation. Everything else keeps its default,
// and each test adds the network settings it needs.
ClientConfig ValidConfig() {
  ClientConfig c;
  c.Server = "coord.example.net:49000";
  c.Group = "team-a";
  c.SharedSecret = "0123456789ab";
  return c;
}

ClientGatewayNetwork Network(std::string subnet, bool enabled = true, Texts allowed = {"*"}) {
  ClientGatewayNetwork n;
  n.Subnet = std::move(subnet);
  n.Enabled = enabled;
  n.Interface = "eth1";
  n.AllowedClients = std::move(allowed);
  return n;
}

// An empty destination stands for the subnet itself, and applying a policy writes it out.
ClientSubnetRoute Route(std::string subnet, std::string destination = "", bool enabled = true) {
  ClientSubnetRoute r;
  r.Subnet = std::move(subnet);
  r.DestinationSubnet = std::move(destination);
  r.Enabled = enabled;
  r.GatewayVirtualIp = "10.8.0.9";
  return r;
}

// The whole configuration as its file would hold it.
std::string FileText(const ClientConfig& c) { return json::Serialize(c, json::JsonStyle::kIndented); }

// Empty lists appear as [] and are not left out, so a configuration without networks still has a
// complete fingerprint.
TEST(ClientNetworkPolicyTest, FingerprintOfTheDefaultConfiguration) {
  EXPECT_EQ(ClientNetworkPolicy::Fingerprint(ClientConfig()),
            R"({"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]})");
}

TEST(ClientNetworkPolicyTest, ApplyingTheConfigurationsOwnPolicyMovesTheLegacyNetworkIntoTheList) {
  ClientConfig c = ValidConfig();
  c.GatewayMode = "nat";
  // The blanks around both legacy values must be gone once they reach the network list.
  c.GatewayLanInterface = " eth1 ";
  c.GatewayLanSubnet = " 192.168.1.0/24 ";
  // The routes cover an empty destination, an explicit one that must survive, and one holding only
  // a blank, which counts as empty.
  c.RemoteSubnetRoutes = {Route("10.50.0.0/24"), Route("10.60.0.0/16", "172.16.0.0/16", false),
                          Route("10.70.0.0/24", " ", false)};
  c.NetworkPolicyRevision = 3;
  // Shows that the starting configuration is valid as it stands, blanks included, so the move
  // below works on accepted input.
  ClientConfigStore::Validate(c);

  // The policy is built from the configuration before that same configuration is overwritten.
  // Revision 4 comes from the argument and replaces the stored 3.
  ClientNetworkPolicy::Apply(c, ClientNetworkPolicy::FromConfig(c), 4);

  // The legacy fields must be cleared, or the next conversion could add the same network again.
  EXPECT_EQ(c.GatewayLanInterface, "");
  EXPECT_EQ(c.GatewayLanSubnet, "");
  ASSERT_EQ(c.GatewayNetworks.size(), 1u);
  EXPECT_TRUE(c.GatewayNetworks[0].Enabled);
  EXPECT_EQ(c.GatewayNetworks[0].Interface, "eth1");
  EXPECT_EQ(c.GatewayNetworks[0].Subnet, "192.168.1.0/24");
  EXPECT_EQ(c.GatewayNetworks[0].AllowedClients, (Texts{"*"}));
  ASSERT_EQ(c.RemoteSubnetRoutes.size(), 3u);
  EXPECT_EQ(c.RemoteSubnetRoutes[0].DestinationSubnet, "10.50.0.0/24");
  EXPECT_EQ(c.RemoteSubnetRoutes[1].DestinationSubnet, "172.16.0.0/16");
  EXPECT_EQ(c.RemoteSubnetRoutes[2].DestinationSubnet, "10.70.0.0/24");  // filled on a disabled route too
  EXPECT_FALSE(c.RemoteSubnetRoutes[1].Enabled);
  EXPECT_EQ(c.GatewayMode, "nat");
  EXPECT_EQ(c.NetworkPolicyRevision, 4);
  EXPECT_EQ(c.Server, "coord.example.net:49000");  // settings outside the policy stay
  EXPECT_NO_THROW(ClientConfigStore::Validate(c));

  // Applying again is a fixed point.
  std::string once = FileText(c);
  // The legacy fields are now empty and the destinations filled, so a second pass has nothing left
  // to move or complete.
  ClientNetworkPolicy::Apply(c, ClientNetworkPolicy::FromConfig(c), 4);
  EXPECT_EQ(FileText(c), once);
}

TEST(ClientNetworkPolicyTest, AppliedPolicyReadsBackAsTheValidatedPolicy) {
  policy::NetworkPolicy p;
  p.NetworkMode = "proxy";
  p.GatewayMode = "nat";
  policy::GatewayNetwork first;
  first.Interface = "以太网";
  // The address has host bits set, so the expected fingerprint below is taken from a validated
  // copy of the policy and not from the text given here.
  first.Subnet = "192.168.1.5/24";
  first.AllowedClients = Texts{"10.8.0.2", "10.8.0.3"};
  policy::GatewayNetwork second;
  second.Enabled = false;
  second.Interface = "eth2";
  second.Subnet = "192.168.2.0/24";
  second.AllowedClients = Texts{};
  p.GatewayNetworks->push_back(first);
  p.GatewayNetworks->push_back(second);
  policy::RemoteRoute route;
  route.Subnet = "10.50.0.0/24";
  route.GatewayVirtualIp = "10.8.0.9";
  p.RemoteSubnetRoutes->push_back(route);
  // Taken before the call, to show later that validation inside Apply works on its own copy.
  const std::string given = policy::PolicyJson::Serialize(p);

  ClientConfig c = ValidConfig();
  // A legacy subnet left in the configuration must not join the two networks of the incoming
  // policy, which replaces the old settings as a whole.
  c.GatewayLanSubnet = "10.1.0.0/16";
  ClientNetworkPolicy::Apply(c, p, 42);

  policy::NetworkPolicy validated = p;
  validated.Validate();
  EXPECT_EQ(policy::PolicyJson::Serialize(p), given);  // the caller's policy is not changed
  // Reading the policy back out of the configuration must give the same JSON as validating it
  // directly, so a fingerprint can be compared with a policy received elsewhere.
  EXPECT_EQ(ClientNetworkPolicy::Fingerprint(c), policy::PolicyJson::Serialize(validated));
  EXPECT_EQ(c.NetworkMode, "proxy");
  EXPECT_EQ(c.NetworkPolicyRevision, 42);
  ASSERT_EQ(c.GatewayNetworks.size(), 2u);
  // An empty allow list stays empty and is not widened to the "*" wildcard.
  EXPECT_EQ(c.GatewayNetworks[1].AllowedClients, Texts{});
  EXPECT_EQ(c.RemoteSubnetRoutes[0].DestinationSubnet, "10.50.0.0/24");
}

TEST(ClientNetworkPolicyTest, InvalidPolicyChangesNothing) {
  // Each case breaks one rule in a policy that is otherwise the same. The name identifies the case
  // when an expectation fails.
  struct Case {
    const char* name;
    std::function<void(policy::NetworkPolicy&)> change;
  };
  const Case cases[] = {
      {"network mode", [](policy::NetworkPolicy& p) { p.NetworkMode = "TUN"; }},
      {"null gateway mode", [](policy::NetworkPolicy& p) { p.GatewayMode.reset(); }},
      {"proxy with route",
       [](policy::NetworkPolicy& p) {
         p.NetworkMode = "proxy";
         p.GatewayMode = "route";
       }},
      {"null route list", [](policy::NetworkPolicy& p) { p.RemoteSubnetRoutes.reset(); }},
      {"null network", [](policy::NetworkPolicy& p) { p.GatewayNetworks->push_back(std::nullopt); }},
      {"wildcard with others",
       [](policy::NetworkPolicy& p) { (*p.GatewayNetworks)[0]->AllowedClients->push_back("10.8.0.2"); }},
      // The first route's blank destination is filled before the second fails.
      {"second route",
       [](policy::NetworkPolicy& p) {
         policy::RemoteRoute bad;
         bad.Subnet = "10.60.0.0/24";
         // The prefix lengths differ, /24 against /16, and this mapping is refused, whereas a /16
         // onto a /16 is accepted in the earlier test.
         bad.DestinationSubnet = "172.16.0.0/16";
         bad.GatewayVirtualIp = "10.8.0.9";
         p.RemoteSubnetRoutes->push_back(bad);
       }},
  };
  for (const Case& c : cases) {
    ClientConfig config = ValidConfig();
    config.GatewayMode = "nat";
    config.GatewayLanInterface = "eth1";
    config.GatewayLanSubnet = "192.168.1.0/24";
    config.RemoteSubnetRoutes = {Route("10.40.0.0/24")};
    config.NetworkPolicyRevision = 5;
    // The configuration holds legacy fields and a route with a blank destination, so even a
    // partial conversion would alter this text.
    const std::string before = FileText(config);

    policy::NetworkPolicy p;
    p.GatewayMode = "nat";
    policy::GatewayNetwork g;
    g.Subnet = "192.168.9.0/24";
    p.GatewayNetworks->push_back(g);
    // Its destination is left blank so that validation has something to fill before a later route
    // is rejected.
    policy::RemoteRoute r;
    r.Subnet = "10.50.0.0/24";
    r.GatewayVirtualIp = "10.8.0.9";
    p.RemoteSubnetRoutes->push_back(r);
    c.change(p);

    EXPECT_THROW(ClientNetworkPolicy::Apply(config, p, 6), ValidationError) << c.name;
    // Catching the error is not enough: the configuration must still be whole, including its
    // revision 5.
    EXPECT_EQ(FileText(config), before) << c.name;
  }
}

TEST(ClientNetworkPolicyTest, FingerprintFollowsAllowListsAndOrderButNotTheRevision) {
  ClientConfig c = ValidConfig();
  c.GatewayMode = "nat";
  // The second network starts disabled so that enabling it counts as a change below.
  c.GatewayNetworks = {Network("192.168.1.0/24", true, {"10.8.0.2"}), Network("192.168.2.0/24", false)};
  c.RemoteSubnetRoutes = {Route("10.50.0.0/24")};
  const std::string base = ClientNetworkPolicy::Fingerprint(c);

  // The revision is left out of the fingerprint, so the same policy under another revision number
  // still compares equal.
  ClientConfig other_revision = c;
  other_revision.NetworkPolicyRevision = 99;
  EXPECT_EQ(ClientNetworkPolicy::Fingerprint(other_revision), base);
  ClientConfig other_settings = c;
  other_settings.Server = "elsewhere:1";
  other_settings.LocalPort = 40000;
  EXPECT_EQ(ClientNetworkPolicy::Fingerprint(other_settings), base);

  // Each entry alters one policy detail. Writing out a destination equal to the route's own subnet
  // also counts, because the fingerprint takes the configuration as it is and does not fill blanks
  // first.
  const std::function<void(ClientConfig&)> changes[] = {
      [](ClientConfig& x) { x.GatewayNetworks[0].AllowedClients = Texts{"10.8.0.3"}; },
      [](ClientConfig& x) { x.GatewayNetworks[0].AllowedClients->push_back("10.8.0.3"); },
      [](ClientConfig& x) { std::swap(x.GatewayNetworks[0], x.GatewayNetworks[1]); },
      [](ClientConfig& x) { x.GatewayNetworks[1].Enabled = true; },
      [](ClientConfig& x) { x.RemoteSubnetRoutes[0].DestinationSubnet = "10.50.0.0/24"; },
      [](ClientConfig& x) { x.NetworkMode = "proxy"; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // Starts from a fresh copy each time, so that no change can hide behind an earlier one.
    ClientConfig changed = c;
    changes[i](changed);
    EXPECT_NE(ClientNetworkPolicy::Fingerprint(changed), base) << "change " << i;
  }
}

}  // namespace
}  // namespace morvane::client::client_network_policy_test
