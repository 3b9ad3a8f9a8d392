/*
 * Pins down how a NetworkPolicy is validated, matched against addresses, compared and turned into
 * JSON and back. The helpers build a policy that passes; the rule tests change it and read off the
 * message of the first rule broken, with an empty string for a pass. Validate both throws and
 * fills in blank route destinations, so it needs a policy it may change. Match is also called on a
 * policy that was not validated and has to cope with an entry Validate would refuse. The JSON
 * tests rest on the difference between an absent member, which keeps its default, and an explicit
 * null.
 */
#include "policy/network_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "json/json_schema.h"

namespace morvane::policy {
namespace {

using Clients = std::vector<std::optional<std::string>>;

// Leaving out the clients opens the network to all of them through "*". Passing {} is not the
// same: it gives an empty list, which lets nobody in.
GatewayNetwork Gateway(std::string subnet, std::string interface_name = "eth1", Clients allowed = {"*"}) {
  GatewayNetwork g;
  g.Subnet = std::move(subnet);
  g.Interface = std::move(interface_name);
  g.AllowedClients = std::move(allowed);
  return g;
}

// An empty destination stands for the route's own subnet, which Validate fills in.
RemoteRoute Route(std::string subnet, std::string destination = "", std::string gateway = "10.8.0.9") {
  RemoteRoute r;
  r.Subnet = std::move(subnet);
  r.DestinationSubnet = std::move(destination);
  r.GatewayVirtualIp = std::move(gateway);
  return r;
}

// A policy that passes every rule, with one gateway network and one route.
NetworkPolicy ValidPolicy() {
  NetworkPolicy p;
  // A new policy starts in "local" mode with both lists present but empty, so they can be used
  // through -> at once, while the mode has to be set before Allows can say yes.
  p.GatewayMode = "nat";
  p.GatewayNetworks->push_back(Gateway("192.168.1.0/24"));
  p.RemoteSubnetRoutes->push_back(Route("10.50.0.0/24"));
  return p;
}

// The reference is not const because Validate may write destinations into the policy. An exception
// of an unrelated type passes through and fails the test, so it is not mistaken for a pass.
std::string ValidationMessage(NetworkPolicy& p) {
  try {
    p.Validate();
  } catch (const InvalidDataError& e) {  // ValidationError is an invalid-data error
    return e.what();
  }
  return "";
}

Ipv4Address Ip(const char* text) {
  Ipv4Address a;
  EXPECT_TRUE(Ipv4Address::TryParse(text, a)) << text;
  return a;
}

TEST(NetworkPolicyTest, DefaultAndValidPoliciesPass) {
  NetworkPolicy fresh;
  EXPECT_EQ(ValidationMessage(fresh), "");
  NetworkPolicy valid = ValidPolicy();
  EXPECT_EQ(ValidationMessage(valid), "");
  NetworkPolicy proxy_nat = ValidPolicy();
  proxy_nat.NetworkMode = "proxy";
  EXPECT_EQ(ValidationMessage(proxy_nat), "");
}

struct RuleCase {
  const char* name;
  std::function<void(NetworkPolicy&)> change;
  const char* message;  // "" when the policy passes
};

TEST(NetworkPolicyTest, EveryRuleHasItsMessage) {
  // The texts are spelled out here, so a changed wording in the policy fails this test. Validate
  // stops at the first broken rule, so a row with two faults shows which rule is checked first.
  const char* const kMode = "网卡模式只能为 tun、veth 或 proxy（程序网关）。";
  const char* const kGatewayMode = "网关模式无效。";
  const char* const kProxyRoute = "无 TUN 模式不支持静态路由网关，请选择 NAT 或仅本机。";
  const char* const kCounts = "网关网段最多 32 条，远端路由最多 64 条。";
  const char* const kCidr = "网关网段必须为规范 IPv4 CIDR。";
  const char* const kDuplicate = "网关网段重复。";
  const char* const kInterface = "网卡名称无效。";
  const char* const kAllowList = "白名单无效；空列表表示拒绝所有客户端。";
  const char* const kAllowEntry = "白名单只允许 VPN IPv4 地址或 *。";
  const char* const kWildcard = "* 不能与指定客户端同时填写。";
  const char* const kRoute = "远端访问网段无效或重复。";
  const char* const kTarget = "远端真实网段、掩码或网关 VPN IP 无效。";
  // Both helpers return a reference into the list's first entry, which holds only until the list
  // grows or is cleared. A row that also adds an entry sets its field first.
  auto gw = [](NetworkPolicy& p) -> GatewayNetwork& { return *(*p.GatewayNetworks)[0]; };
  auto rt = [](NetworkPolicy& p) -> RemoteRoute& { return *(*p.RemoteSubnetRoutes)[0]; };

  const RuleCase cases[] = {
      {"mode upper case", [](NetworkPolicy& p) { p.NetworkMode = "TUN"; }, kMode},
      {"mode null", [](NetworkPolicy& p) { p.NetworkMode.reset(); }, kMode},
      {"mode veth", [](NetworkPolicy& p) { p.NetworkMode = "veth"; }, ""},
      {"gateway mode", [](NetworkPolicy& p) { p.GatewayMode = "Nat"; }, kGatewayMode},
      {"gateway mode null", [](NetworkPolicy& p) { p.GatewayMode.reset(); }, kGatewayMode},
      {"mode checked before gateway mode",
       [](NetworkPolicy& p) {
         p.NetworkMode = "x";
         p.GatewayMode = "y";
       },
       kMode},
      {"proxy with route",
       [](NetworkPolicy& p) {
         p.NetworkMode = "proxy";
         p.GatewayMode = "route";
       },
       kProxyRoute},
      {"33 gateway networks",
       [](NetworkPolicy& p) {
         // The list is emptied first because ValidPolicy already holds one network. The subnets
         // differ in the third octet, so the duplicate rule plays no part and the count alone, 33
         // against a limit of 32, decides.
         p.GatewayNetworks->clear();
         for (int i = 0; i < 33; ++i) p.GatewayNetworks->push_back(Gateway("10.0." + std::to_string(i) + ".0/24"));
       },
       kCounts},
      {"32 gateway networks",
       [](NetworkPolicy& p) {
         p.GatewayNetworks->clear();
         for (int i = 0; i < 32; ++i) p.GatewayNetworks->push_back(Gateway("10.0." + std::to_string(i) + ".0/24"));
       },
       ""},
      {"65 routes",
       [](NetworkPolicy& p) {
         p.RemoteSubnetRoutes->clear();
         for (int i = 0; i < 65; ++i) p.RemoteSubnetRoutes->push_back(Route("10.1." + std::to_string(i) + ".0/24"));
       },
       kCounts},
      {"null gateway array", [](NetworkPolicy& p) { p.GatewayNetworks.reset(); }, kCounts},
      {"null route array", [](NetworkPolicy& p) { p.RemoteSubnetRoutes.reset(); }, kCounts},
      {"null gateway entry", [](NetworkPolicy& p) { p.GatewayNetworks->push_back(std::nullopt); }, kCidr},
      {"null subnet", [&](NetworkPolicy& p) { gw(p).Subnet.reset(); }, kCidr},
      {"prefix 33", [&](NetworkPolicy& p) { gw(p).Subnet = "192.168.1.0/33"; }, kCidr},
      {"no prefix", [&](NetworkPolicy& p) { gw(p).Subnet = "192.168.1.0"; }, kCidr},
      {"signed prefix", [&](NetworkPolicy& p) { gw(p).Subnet = "192.168.1.0/+24"; }, kCidr},
      {"ipv6 subnet", [&](NetworkPolicy& p) { gw(p).Subnet = "fe80::/64"; }, kCidr},
      {"disabled entry is checked too",
       [&](NetworkPolicy& p) {
         gw(p).Enabled = false;
         gw(p).Subnet = "bad";
       },
       kCidr},
      {"host bits and /0 pass",
       [](NetworkPolicy& p) {
         p.GatewayNetworks->push_back(Gateway("192.168.1.5/24"));
         p.GatewayNetworks->push_back(Gateway("0.0.0.0/0"));
       },
       ""},
      {"same text twice", [](NetworkPolicy& p) { p.GatewayNetworks->push_back(Gateway("192.168.1.0/24", "eth2")); },
       kDuplicate},
      {"one network in two texts", [](NetworkPolicy& p) { p.GatewayNetworks->push_back(Gateway("192.168.1.1/24")); },
       ""},
      {"gateway subnet equal to a route subnet",
       [](NetworkPolicy& p) { p.GatewayNetworks->push_back(Gateway("10.50.0.0/24")); }, ""},
      {"tab in interface", [&](NetworkPolicy& p) { gw(p).Interface = "eth\t1"; }, kInterface},
      {"C1 control in interface", [&](NetworkPolicy& p) { gw(p).Interface = "eth\xC2\x9F"; }, kInterface},
      {"null interface", [&](NetworkPolicy& p) { gw(p).Interface.reset(); }, kInterface},
      {"129-unit interface", [&](NetworkPolicy& p) { gw(p).Interface = std::string(129, 'e'); }, kInterface},
      {"128-unit interface", [&](NetworkPolicy& p) { gw(p).Interface = std::string(128, 'e'); }, ""},
      {"128 Chinese characters",
       [&](NetworkPolicy& p) {
         std::string name;
         // Each of these characters takes 3 bytes in UTF-8, 384 in all, so a limit of 128 counted
         // in bytes would refuse this name.
         for (int i = 0; i < 128; ++i) name += "网";
         gw(p).Interface = name;
       },
       ""},
      {"empty interface", [&](NetworkPolicy& p) { gw(p).Interface = ""; }, ""},
      {"null allow list", [&](NetworkPolicy& p) { gw(p).AllowedClients.reset(); }, kAllowList},
      {"129 allowed clients",
       [&](NetworkPolicy& p) {
         // Clearing drops the "*", which may not stand beside addresses. The last octet runs from
         // 1 to 129, so each entry is a valid address and only the count is wrong.
         gw(p).AllowedClients->clear();
         for (int i = 0; i < 129; ++i) gw(p).AllowedClients->push_back("10.8.0." + std::to_string(i + 1));
       },
       kAllowList},
      {"128 allowed clients",
       [&](NetworkPolicy& p) {
         gw(p).AllowedClients->clear();
         for (int i = 0; i < 128; ++i) gw(p).AllowedClients->push_back("10.8.0." + std::to_string(i + 1));
       },
       ""},
      {"empty allow list", [&](NetworkPolicy& p) { gw(p).AllowedClients->clear(); }, ""},
      {"0.0.0.0 allowed", [&](NetworkPolicy& p) { gw(p).AllowedClients = Clients{"0.0.0.0"}; }, kAllowEntry},
      {"name allowed", [&](NetworkPolicy& p) { gw(p).AllowedClients = Clients{"node-1"}; }, kAllowEntry},
      {"null allowed entry", [&](NetworkPolicy& p) { gw(p).AllowedClients = Clients{std::nullopt}; }, kAllowEntry},
      {"octal allowed entry", [&](NetworkPolicy& p) { gw(p).AllowedClients = Clients{"10.8.0.02"}; }, ""},
      {"star and address",
       [&](NetworkPolicy& p) {
         gw(p).AllowedClients = Clients{"*", "10.8.0.2"};
       },
       kWildcard},
      {"star twice",
       [&](NetworkPolicy& p) {
         gw(p).AllowedClients = Clients{"*", "*"};
       },
       kWildcard},
      {"entry by entry: first network's interface before second's subnet",
       [&](NetworkPolicy& p) {
         // The first network has a bad interface and the second a bad subnet. Getting the
         // interface message shows that an entry is checked in full before the next; a pass over
         // all the subnets first would give kCidr.
         gw(p).Interface = "a\nb";
         p.GatewayNetworks->push_back(Gateway("bad"));
       },
       kInterface},
      {"null route entry", [](NetworkPolicy& p) { p.RemoteSubnetRoutes->push_back(std::nullopt); }, kRoute},
      {"null route subnet", [&](NetworkPolicy& p) { rt(p).Subnet.reset(); }, kRoute},
      {"bad route subnet", [&](NetworkPolicy& p) { rt(p).Subnet = "10.50.0.0/33"; }, kRoute},
      {"duplicate route subnet", [](NetworkPolicy& p) { p.RemoteSubnetRoutes->push_back(Route("10.50.0.0/24")); },
       kRoute},
      {"disabled route checked",
       [&](NetworkPolicy& p) {
         rt(p).Enabled = false;
         rt(p).Subnet = "x/1";
       },
       kRoute},
      {"gateway rules before routes",
       [&](NetworkPolicy& p) {
         rt(p).Subnet = "bad";
         gw(p).Subnet = "bad";
       },
       kCidr},
      {"destination prefix differs", [&](NetworkPolicy& p) { rt(p).DestinationSubnet = "172.16.0.0/16"; }, kTarget},
      {"destination same prefix", [&](NetworkPolicy& p) { rt(p).DestinationSubnet = "172.16.5.0/24"; }, ""},
      {"destination not CIDR", [&](NetworkPolicy& p) { rt(p).DestinationSubnet = "172.16.5.0"; }, kTarget},
      {"null gateway ip", [&](NetworkPolicy& p) { rt(p).GatewayVirtualIp.reset(); }, kTarget},
      {"gateway ip 0.0.0.0", [&](NetworkPolicy& p) { rt(p).GatewayVirtualIp = "0.0.0.0"; }, kTarget},
      {"gateway ip v6", [&](NetworkPolicy& p) { rt(p).GatewayVirtualIp = "fe80::1"; }, kTarget},
  };
  for (const RuleCase& c : cases) {
    NetworkPolicy p = ValidPolicy();
    c.change(p);
    EXPECT_EQ(ValidationMessage(p), c.message) << c.name;
  }
}

TEST(NetworkPolicyTest, ValidationErrorIsAnInvalidDataError) {
  NetworkPolicy p;
  p.NetworkMode = "x";
  // ValidationMessage catches the base class and would not notice if another invalid-data error
  // were thrown, so the exact type is checked here.
  EXPECT_THROW(p.Validate(), ValidationError);
}

TEST(NetworkPolicyTest, BlankDestinationIsFilledEvenOnDisabledRoutes) {
  NetworkPolicy p;
  p.RemoteSubnetRoutes->push_back(Route("10.50.0.0/24", ""));
  // Blank covers an empty string, white space alone and null; each of the three is replaced by the
  // route's own Subnet. The fourth route names a destination of the same prefix length and must
  // keep it.
  RemoteRoute disabled = Route("10.60.0.0/24", " \t");
  disabled.Enabled = false;
  p.RemoteSubnetRoutes->push_back(disabled);
  RemoteRoute null_destination = Route("10.70.0.0/24");
  null_destination.DestinationSubnet.reset();
  p.RemoteSubnetRoutes->push_back(null_destination);
  p.RemoteSubnetRoutes->push_back(Route("10.80.0.0/24", "172.16.0.0/24"));
  p.Validate();
  EXPECT_EQ((*p.RemoteSubnetRoutes)[0]->DestinationSubnet, "10.50.0.0/24");
  EXPECT_EQ((*p.RemoteSubnetRoutes)[1]->DestinationSubnet, "10.60.0.0/24");
  EXPECT_EQ((*p.RemoteSubnetRoutes)[2]->DestinationSubnet, "10.70.0.0/24");
  EXPECT_EQ((*p.RemoteSubnetRoutes)[3]->DestinationSubnet, "172.16.0.0/24");
}

TEST(NetworkPolicyTest, CidrRule) {
  // address and prefix are compared only for texts that parse. In "10.1/16" the last part fills
  // the remaining 24 bits, which gives 10.0.0.1. The prefix is plain decimal digits: "008" is 8,
  // while a sign, a space or a number too large is refused.
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t address;
    int prefix;
  } cases[] = {
      {"0.0.0.0/0", true, 0, 0},
      {"192.168.1.5/24", true, 0xC0A80105, 24},  // host bits kept as written
      {"10.0.0.0/32", true, 0x0A000000, 32},
      {"10.1/16", true, 0x0A000001, 16},
      {"10.0.0.0/008", true, 0x0A000000, 8},
      {"192.168.1.0/33", false, 0, 0},
      {"192.168.1.0", false, 0, 0},
      {"192.168.1.0/+24", false, 0, 0},
      {"192.168.1.0/-0", false, 0, 0},
      {"192.168.1.0/ 24", false, 0, 0},
      {"192.168.1.0/24 ", false, 0, 0},
      {" 192.168.1.0/24", false, 0, 0},
      {"192.168.1.0/", false, 0, 0},
      {"/24", false, 0, 0},
      {"10.0.0.0/8/8", false, 0, 0},
      {"fe80::/64", false, 0, 0},
      {"192.168.1.0/99999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    Ipv4Network n;
    ASSERT_EQ(NetworkPolicy::TryParseCidr(c.text, n), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n.Address.Value(), c.address) << c.text;
    EXPECT_EQ(n.PrefixLength, c.prefix) << c.text;
  }
}

TEST(NetworkPolicyTest, MatchTakesTheLongestEnabledPrefix) {
  NetworkPolicy p;
  p.GatewayMode = "nat";
  p.GatewayNetworks->push_back(Gateway("10.0.0.0/8", "wide"));
  p.GatewayNetworks->push_back(Gateway("10.1.0.0/16", "narrow"));
  GatewayNetwork disabled = Gateway("10.1.2.0/24", "disabled");
  disabled.Enabled = false;
  p.GatewayNetworks->push_back(disabled);
  // Validate would refuse this text, but Match is called without it and has to pass over an entry
  // that does not parse.
  p.GatewayNetworks->push_back(Gateway("not a cidr", "broken"));
  ASSERT_NE(p.Match(Ip("10.1.2.3")), nullptr);
  EXPECT_EQ(p.Match(Ip("10.1.2.3"))->Interface, "narrow");
  EXPECT_EQ(p.Match(Ip("10.2.0.1"))->Interface, "wide");
  EXPECT_EQ(p.Match(Ip("11.0.0.1")), nullptr);

  NetworkPolicy ties;
  ties.GatewayNetworks->push_back(Gateway("10.0.0.0/16", "first"));
  ties.GatewayNetworks->push_back(Gateway("10.0.0.5/16", "second"));
  EXPECT_EQ(ties.Match(Ip("10.0.9.9"))->Interface, "first");

  NetworkPolicy all;
  // A prefix of 0 needs a mask of all zeros. Shifting a 32-bit value by 32 is undefined in C++, so
  // /0 is an edge of its own for code that builds masks by shifting.
  all.GatewayNetworks->push_back(Gateway("0.0.0.0/0", "default"));
  EXPECT_EQ(all.Match(Ip("8.8.8.8"))->Interface, "default");
}

TEST(NetworkPolicyTest, AllowsFollowsModeAndAllowList) {
  NetworkPolicy p;
  p.GatewayMode = "nat";
  p.GatewayNetworks->push_back(Gateway("192.168.1.0/24", "eth1", {"10.8.0.2", "10.8.0.03"}));
  p.GatewayNetworks->push_back(Gateway("192.168.2.0/24", "eth2", {"*"}));
  p.GatewayNetworks->push_back(Gateway("192.168.3.0/24", "eth3", {}));
  EXPECT_TRUE(p.Allows(Ip("10.8.0.2"), Ip("192.168.1.7")));
  EXPECT_FALSE(p.Allows(Ip("10.8.0.3"), Ip("192.168.1.7")));  // "10.8.0.03" never matches
  EXPECT_TRUE(p.Allows(Ip("10.8.0.3"), Ip("192.168.2.7")));
  EXPECT_FALSE(p.Allows(Ip("10.8.0.2"), Ip("192.168.3.7")));  // empty list: nobody
  EXPECT_FALSE(p.Allows(Ip("10.8.0.2"), Ip("192.168.4.7")));  // no network
  p.GatewayMode = "route";
  EXPECT_TRUE(p.Allows(Ip("10.8.0.2"), Ip("192.168.1.7")));
  // "local" refuses each client whatever the lists say, even one that "*" admitted under "nat".
  p.GatewayMode = "local";
  EXPECT_FALSE(p.Allows(Ip("10.8.0.2"), Ip("192.168.1.7")));
  EXPECT_FALSE(p.Allows(Ip("10.8.0.3"), Ip("192.168.2.7")));
}

TEST(NetworkPolicyTest, TopologyIgnoresAllowListsOnly) {
  NetworkPolicy a = ValidPolicy();
  a.GatewayNetworks->push_back(Gateway("192.168.2.0/24", "eth2"));
  NetworkPolicy b = a;
  EXPECT_TRUE(a.HasSameTopology(b));
  (*b.GatewayNetworks)[0]->AllowedClients = Clients{"10.8.0.2"};
  EXPECT_TRUE(a.HasSameTopology(b));

  std::vector<std::function<void(NetworkPolicy&)>> changes = {
      [](NetworkPolicy& p) { p.NetworkMode = "proxy"; },
      [](NetworkPolicy& p) { p.GatewayMode = "route"; },
      [](NetworkPolicy& p) { (*p.GatewayNetworks)[0]->Enabled = false; },
      [](NetworkPolicy& p) { (*p.GatewayNetworks)[0]->Interface = "eth9"; },
      [](NetworkPolicy& p) { (*p.GatewayNetworks)[0]->Subnet = "192.168.1.1/24"; },
      [](NetworkPolicy& p) { std::swap((*p.GatewayNetworks)[0], (*p.GatewayNetworks)[1]); },
      [](NetworkPolicy& p) { p.GatewayNetworks->pop_back(); },
      [](NetworkPolicy& p) { (*p.RemoteSubnetRoutes)[0]->Enabled = false; },
      [](NetworkPolicy& p) { (*p.RemoteSubnetRoutes)[0]->DestinationSubnet = "10.60.0.0/24"; },
      [](NetworkPolicy& p) { (*p.RemoteSubnetRoutes)[0]->GatewayVirtualIp = "10.8.0.10"; },
      [](NetworkPolicy& p) { (*p.RemoteSubnetRoutes)[0]->Subnet = "10.51.0.0/24"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    NetworkPolicy c = a;
    changes[i](c);
    // Asked both ways round because the lists can differ in length: after pop_back the shorter one
    // is once the argument and once the object, and it must not pass for equal because its entries
    // match the start of the longer.
    EXPECT_FALSE(a.HasSameTopology(c)) << "change " << i;
    EXPECT_FALSE(c.HasSameTopology(a)) << "change " << i;
  }
}

TEST(NetworkPolicyTest, CompactJsonForm) {
  NetworkPolicy p;
  EXPECT_EQ(json::Serialize(p, json::JsonStyle::kCompact),
            R"({"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[],"remoteSubnetRoutes":[]})");
  p.GatewayNetworks->push_back(Gateway("192.168.1.0/24", "以太网"));
  p.RemoteSubnetRoutes->push_back(Route("10.50.0.0/24"));
  EXPECT_EQ(json::Serialize(p, json::JsonStyle::kCompact),
            R"({"networkMode":"tun","gatewayMode":"local","gatewayNetworks":[{"enabled":true,)"
            R"("interface":"\u4EE5\u592A\u7F51","subnet":"192.168.1.0/24","allowedClients":["*"]}],)"
            R"("remoteSubnetRoutes":[{"enabled":true,"subnet":"10.50.0.0/24","destinationSubnet":"",)"
            R"("gatewayVirtualIp":"10.8.0.9"}]})");
}

TEST(NetworkPolicyTest, ReadingKeepsDefaultsAndNulls) {
  // Member names are matched without regard to case, as "GatewayMode" and "SUBNET" show. The null
  // in the array stays as an entry of its own, and the null list replaces the default empty one.
  auto p = json::Deserialize<NetworkPolicy>(
      R"({"GatewayMode":"nat","gatewayNetworks":[{"SUBNET":"192.168.1.0/24"},null],"remoteSubnetRoutes":null})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->NetworkMode, "tun");
  EXPECT_EQ(p->GatewayMode, "nat");
  ASSERT_EQ(p->GatewayNetworks->size(), 2u);
  EXPECT_EQ((*p->GatewayNetworks)[0]->AllowedClients, (Clients{"*"}));  // absent list keeps the default
  EXPECT_FALSE((*p->GatewayNetworks)[1].has_value());
  EXPECT_FALSE(p->RemoteSubnetRoutes.has_value());
  // Both nulls break a rule, and the lists are checked before their entries. Only when emplace has
  // put an empty list in place does the null entry get its turn.
  EXPECT_EQ(ValidationMessage(*p), "网关网段最多 32 条，远端路由最多 64 条。");  // the null route list
  p->RemoteSubnetRoutes.emplace();
  EXPECT_EQ(ValidationMessage(*p), "网关网段必须为规范 IPv4 CIDR。");  // the null entry
}

}  // namespace
}  // namespace morvane::policy
