/*
 * Checks the client configuration from its rules to its file on disk. The first tests work in
 * memory on Validate, the CIDR parser and the two ways of reading gateway networks, one in
 * ClientConfigStore and one in ClientNetworkPolicy. The ClientConfigFileTest cases then write,
 * load and save a file in a temporary directory, covering its exact text, refused documents,
 * locking, atomic replacement and leftover temporary files. ProtectDirectoryTest builds on that
 * fixture and needs root, because it hands files to another user and checks the owner afterwards.
 */
#include "client/config/client_config_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "client/config/client_log.h"
#include "client/config/client_network_policy.h"
#include "client/config/secure_file.h"
#include "common/errors.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The starting point for most tests: three fields are set and the rest keep their defaults. The
// secret has exactly 12 characters, the shortest length accepted, so dropping one breaks the rule.
ClientConfig ValidConfig() {
  ClientConfig c;
  c.Server = "coord.example.net:49000";
  c.Group = "team-a";
  c.SharedSecret = "0123456789ab";
  return c;
}

ClientGatewayNetwork Network(std::string subnet, bool enabled = true, std::string interface_name = "eth1") {
  ClientGatewayNetwork n;
  n.Subnet = std::move(subnet);
  n.Enabled = enabled;
  n.Interface = std::move(interface_name);
  return n;
}

ClientSubnetRoute Route(std::string subnet, bool enabled = true) {
  ClientSubnetRoute r;
  r.Subnet = std::move(subnet);
  r.Enabled = enabled;
  r.GatewayVirtualIp = "10.8.0.9";
  return r;
}

// Turns the outcome into text, "" for a pass, so one comparison covers both. An exception of a
// type not derived from InvalidDataError is not caught and fails the test.
std::string ValidationMessage(const ClientConfig& c) {
  try {
    ClientConfigStore::Validate(c);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "";
}

// Binary mode keeps a byte-order mark or "\r\n" exactly as given; trunc removes earlier contents,
// so a test can call this repeatedly on one path.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const fs::path& path) { return SecureFile::ReadAll(path); }

// n counts units, not bytes: Repeat("组", 128) is 384 bytes of UTF-8.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct RuleCase {
  const char* name;
  std::function<void(ClientConfig&)> change;
  std::string message;  // "" when the configuration passes
};

// The rows follow the order in which Validate checks, and only the first broken rule is reported.
// Rows that break two rules at once, such as "policy before server", pin that order; moving a
// check in Validate can change which message users see.
TEST(ClientConfigStoreTest, EveryRuleHasItsMessageAtItsBoundaries) {
  const std::string kServer = "必须配置服务器地址。";
  // Length is counted in UTF-16 units, not bytes: 128 times 组 passes with 384 bytes, while 65
  // emoji take two units each, 130 in all, and fail.
  const std::string kGroup = "分组名称不能为空且不能超过 128 个字符。";
  // Twelve 密 pass and eleven fail, although eleven already take 33 bytes. The English placeholder
  // is matched in any letter case but only at the start, so "xreplace-with-real" passes; the
  // Chinese one is also found in the middle of the text.
  const std::string kSecret = "共享密钥无效，请在 client.json 中填入服务端生成的真实共享密钥。";
  const std::string kPort = "本地端口必须是 0 到 65535；0 表示自动选择。";
  const std::string kLease = "UPnP 租期必须是 300 到 86400 秒。";
  const std::string kFanout = "公网端口猜测范围必须是 0 到 128。";
  const std::string kTraversal = "直连模式只能是 on-demand 或 eager。";
  const std::string kIdle = "直连空闲释放时间必须是 1 到 10080 分钟。";
  const std::string kLanInterface = "Gateway LAN interface name is too long.";
  const std::string kNoNetwork = "Gateway mode requires at least one enabled gateway network.";
  const std::string kAdapter = "虚拟网卡名称无效。";
  // A blank or null URL passes, since the setting is optional. The scheme is matched in any letter
  // case, and port 99999 fails because it exceeds 65535.
  const std::string kUrl = "ManagementUrl 必须是 http 或 https 绝对地址。";
  const std::string kPlatform = "客户端平台标识无效。";

  const RuleCase cases[] = {
      {"valid", [](ClientConfig&) {}, ""},
      // Step 1: the policy rules, over the lists.
      {"network mode", [](ClientConfig& c) { c.NetworkMode = "TUN"; },
       "网卡模式只能为 tun、veth 或 proxy（程序网关）。"},
      {"proxy with route",
       [](ClientConfig& c) {
         c.NetworkMode = "proxy";
         c.GatewayMode = "route";
         c.GatewayNetworks.push_back(Network("192.168.1.0/24"));
       },
       "无 TUN 模式不支持静态路由网关，请选择 NAT 或仅本机。"},
      {"disabled network with bad interface",
       [](ClientConfig& c) { c.GatewayNetworks.push_back(Network("192.168.1.0/24", false, "a\tb")); },
       "网卡名称无效。"},
      {"null allow list",
       [](ClientConfig& c) {
         // Null differs from empty: as the message says, an empty list is a valid way to refuse
         // every client.
         ClientGatewayNetwork n = Network("192.168.1.0/24");
         n.AllowedClients.reset();
         c.GatewayNetworks.push_back(n);
       },
       "白名单无效；空列表表示拒绝所有客户端。"},
      {"disabled route with bad subnet", [](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("x", false)); },
       "远端访问网段无效或重复。"},
      {"policy before server",
       [](ClientConfig& c) {
         c.GatewayMode = "bad";
         c.Server = "";
       },
       "网关模式无效。"},
      // Step 2.
      {"empty server", [](ClientConfig& c) { c.Server = ""; }, kServer},
      {"blank server", [](ClientConfig& c) { c.Server = " \t\xE3\x80\x80"; }, kServer},
      {"null server", [](ClientConfig& c) { c.Server.reset(); }, kServer},
      // Step 3.
      {"empty group", [](ClientConfig& c) { c.Group = " "; }, kGroup},
      {"null group", [](ClientConfig& c) { c.Group.reset(); }, kGroup},
      {"129 group", [](ClientConfig& c) { c.Group = std::string(129, 'g'); }, kGroup},
      {"128 group", [](ClientConfig& c) { c.Group = std::string(128, 'g'); }, ""},
      {"128 Chinese group", [](ClientConfig& c) { c.Group = Repeat("组", 128); }, ""},
      {"65 emoji group (130 units)", [](ClientConfig& c) { c.Group = Repeat("\xF0\x9F\x98\x80", 65); }, kGroup},
      // Step 4.
      {"11 secret", [](ClientConfig& c) { c.SharedSecret = "0123456789a"; }, kSecret},
      {"12 secret", [](ClientConfig& c) { c.SharedSecret = "0123456789ab"; }, ""},
      {"12 Chinese secret", [](ClientConfig& c) { c.SharedSecret = Repeat("密", 12); }, ""},
      {"11 Chinese secret", [](ClientConfig& c) { c.SharedSecret = Repeat("密", 11); }, kSecret},
      {"placeholder marker", [](ClientConfig& c) { c.SharedSecret = "replace-with-real-secret"; }, kSecret},
      {"placeholder marker in capitals", [](ClientConfig& c) { c.SharedSecret = "REPLACE-WITH-real-secret"; }, kSecret},
      {"mixed case marker", [](ClientConfig& c) { c.SharedSecret = "Replace-With-something"; }, kSecret},
      {"underscore marker passes", [](ClientConfig& c) { c.SharedSecret = "replace_with-real-secret"; }, ""},
      {"marker later passes", [](ClientConfig& c) { c.SharedSecret = "xreplace-with-real"; }, ""},
      {"Chinese placeholder", [](ClientConfig& c) { c.SharedSecret = "abc请替换为真实密钥123"; }, kSecret},
      // Step 5.
      {"port -1", [](ClientConfig& c) { c.LocalPort = -1; }, kPort},
      {"port 65536", [](ClientConfig& c) { c.LocalPort = 65536; }, kPort},
      {"port 65535", [](ClientConfig& c) { c.LocalPort = 65535; }, ""},
      // Step 6.
      {"lease 299", [](ClientConfig& c) { c.UpnpLeaseSeconds = 299; }, kLease},
      {"lease 300", [](ClientConfig& c) { c.UpnpLeaseSeconds = 300; }, ""},
      {"lease 86400", [](ClientConfig& c) { c.UpnpLeaseSeconds = 86400; }, ""},
      {"lease 86401", [](ClientConfig& c) { c.UpnpLeaseSeconds = 86401; }, kLease},
      // Step 7.
      {"udp fanout 129", [](ClientConfig& c) { c.UdpPortFanout = 129; }, kFanout},
      {"tcp fanout 129", [](ClientConfig& c) { c.TcpPortFanout = 129; }, kFanout},
      {"tcp fanout -1", [](ClientConfig& c) { c.TcpPortFanout = -1; }, kFanout},
      {"fanouts 0 and 128",
       [](ClientConfig& c) {
         c.UdpPortFanout = 0;
         c.TcpPortFanout = 128;
       },
       ""},
      // Step 8.
      {"Eager", [](ClientConfig& c) { c.TraversalMode = "Eager"; }, kTraversal},
      {"null traversal", [](ClientConfig& c) { c.TraversalMode.reset(); }, kTraversal},
      {"eager", [](ClientConfig& c) { c.TraversalMode = "eager"; }, ""},
      // Step 9.
      {"idle 0", [](ClientConfig& c) { c.DirectIdleMinutes = 0; }, kIdle},
      {"idle 10080", [](ClientConfig& c) { c.DirectIdleMinutes = 10080; }, ""},
      {"idle 10081", [](ClientConfig& c) { c.DirectIdleMinutes = 10081; }, kIdle},
      // Step 10.
      {"enabled /0 route", [](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("10.1.0.0/0")); },
       "Invalid remote IPv4 subnet: 10.1.0.0/0"},
      {"disabled /0 route", [](ClientConfig& c) { c.RemoteSubnetRoutes.push_back(Route("10.1.0.0/0", false)); }, ""},
      // Step 11.
      {"129 legacy interface", [](ClientConfig& c) { c.GatewayLanInterface = std::string(129, 'i'); }, kLanInterface},
      {"128 legacy interface", [](ClientConfig& c) { c.GatewayLanInterface = std::string(128, 'i'); }, ""},
      // Step 12.
      {"nat without networks", [](ClientConfig& c) { c.GatewayMode = "nat"; }, kNoNetwork},
      {"route with only disabled networks",
       [](ClientConfig& c) {
         // The list has an entry, but a disabled one does not count towards the required network.
         c.GatewayMode = "route";
         c.GatewayNetworks.push_back(Network("192.168.1.0/24", false));
       },
       kNoNetwork},
      {"nat with legacy network",
       [](ClientConfig& c) {
         // With an empty list the legacy subnet stands in as one enabled network.
         c.GatewayMode = "nat";
         c.GatewayLanSubnet = "192.168.1.0/24";
       },
       ""},
      // Step 13.
      {"enabled /0 network",
       [](ClientConfig& c) {
         // The policy step accepts /0, so this row shows that step 13 catches it.
         c.GatewayMode = "nat";
         c.GatewayNetworks.push_back(Network("192.168.0.0/0"));
       },
       "Invalid gateway IPv4 subnet: 192.168.0.0/0"},
      {"legacy network behind disabled entries",
       [](ClientConfig& c) {
         // The disabled entry makes the policy step look at the list and skip the legacy subnet.
         // The list has nothing enabled, so GetGatewayNetworks falls back to the legacy value, and
         // step 13 reports it trimmed. Without that entry, as in the next row, the policy rule
         // fails first.
         c.GatewayMode = "nat";
         c.GatewayNetworks.push_back(Network("192.168.1.0/24", false));
         c.GatewayLanSubnet = " 10.0.0.0 ";
       },
       "Invalid gateway IPv4 subnet: 10.0.0.0"},
      {"legacy network alone meets the policy rules", [](ClientConfig& c) { c.GatewayLanSubnet = "10.0.0.0"; },
       "网关网段必须为规范 IPv4 CIDR。"},
      // Step 14.
      {"blank adapter", [](ClientConfig& c) { c.AdapterName = " "; }, kAdapter},
      {"null adapter", [](ClientConfig& c) { c.AdapterName.reset(); }, kAdapter},
      {"65 adapter", [](ClientConfig& c) { c.AdapterName = std::string(65, 'a'); }, kAdapter},
      {"64 adapter", [](ClientConfig& c) { c.AdapterName = std::string(64, 'a'); }, ""},
      // Step 15.
      {"ftp url", [](ClientConfig& c) { c.ManagementUrl = "ftp://mgmt.example"; }, kUrl},
      {"relative url", [](ClientConfig& c) { c.ManagementUrl = "/api"; }, kUrl},
      {"no host", [](ClientConfig& c) { c.ManagementUrl = "https://"; }, kUrl},
      {"bad port", [](ClientConfig& c) { c.ManagementUrl = "https://mgmt.example:99999/"; }, kUrl},
      {"space in host", [](ClientConfig& c) { c.ManagementUrl = "https://mg mt.example/"; }, kUrl},
      {"capital scheme", [](ClientConfig& c) { c.ManagementUrl = "HTTPS://mgmt.example/api"; }, ""},
      {"http with port and path", [](ClientConfig& c) { c.ManagementUrl = "http://10.0.0.1:8080/m?x=1"; }, ""},
      {"ipv6 host", [](ClientConfig& c) { c.ManagementUrl = "https://[fd00::1]:8443/"; }, ""},
      {"blank url", [](ClientConfig& c) { c.ManagementUrl = "  "; }, ""},
      {"null url", [](ClientConfig& c) { c.ManagementUrl.reset(); }, ""},
      // Step 16.
      {"Win-x64", [](ClientConfig& c) { c.Platform = "Win-x64"; }, kPlatform},
      {"linux-arm64", [](ClientConfig& c) { c.Platform = "linux-arm64"; }, ""},
      {"win-x86", [](ClientConfig& c) { c.Platform = "win-x86"; }, ""},
      {"url before platform",
       [](ClientConfig& c) {
         c.ManagementUrl = "ftp://x";
         c.Platform = "x";
       },
       kUrl},
  };
  for (const RuleCase& rule : cases) {
    ClientConfig c = ValidConfig();
    rule.change(c);
    // Taken after the change, so the comparison below catches any edit Validate makes to a field
    // that Serialize writes.
    ClientConfig before = c;
    EXPECT_EQ(ValidationMessage(c), rule.message) << rule.name;
    EXPECT_EQ(json::Serialize(c, json::JsonStyle::kCompact), json::Serialize(before, json::JsonStyle::kCompact))
        << "Validate changed the configuration: " << rule.name;
  }
}

// The rule table has no valid enabled route, so only this test shows that Validate leaves the
// destination of one empty.
TEST(ClientConfigStoreTest, ValidateDoesNotFillRouteDestinations) {
  ClientConfig c = ValidConfig();
  c.RemoteSubnetRoutes.push_back(Route("10.50.0.0/24"));
  ClientConfigStore::Validate(c);
  EXPECT_EQ(c.RemoteSubnetRoutes[0].DestinationSubnet, "");
}

TEST(ClientConfigStoreTest, LenientCidrParser) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::uint32_t network;
    int prefix;
  } cases[] = {
      {" 10.0.0.9/8 ", true, 0x0A000000, 8},
      {"192.168.1.77/24", true, 0xC0A80100, 24},
      {"10.0.0.1/32", true, 0x0A000001, 32},
      {"10.0.0.0/1", true, 0, 1},
      {"10.0.0.0/+8", true, 0x0A000000, 8},
      {"10.0.0.0/ 8 ", true, 0x0A000000, 8},
      {"10.0.0.0/08", true, 0x0A000000, 8},
      {"10.0.0.0/0", false, 0, 0},
      {"10.0.0.0/-8", false, 0, 0},
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.0", false, 0, 0},
      {"fe80::/64", false, 0, 0},
      {"10.0.0.0/8/8", false, 0, 0},
      {"10.0.0.0 /8", false, 0, 0},
      {"10.0.0.0/", false, 0, 0},
      {"10.0.0.0/99999999999", false, 0, 0},
      {"", false, 0, 0},
      {std::nullopt, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from values no row expects, so an output left unwritten is noticed on success and on
    // failure.
    Ipv4Address network(0x01020304);
    int prefix = 99;
    ASSERT_EQ(ClientConfigStore::TryParseIpv4Cidr(c.text, network, prefix), c.ok) << c.text.value_or("(null)");
    if (!c.ok) {
      EXPECT_EQ(network.Value(), 0u);
      EXPECT_EQ(prefix, 0);
      continue;
    }
    EXPECT_EQ(network.Value(), c.network) << *c.text;
    EXPECT_EQ(prefix, c.prefix) << *c.text;
  }
}

// Follows one configuration through three states: no list, where the legacy pair is used; a list
// with nothing enabled, where it still is; and a list with an enabled entry, which replaces it.
// FromConfig is compared at the last two, because it decides by whether the list is empty instead.
TEST(ClientConfigStoreTest, GatewayNetworksAndLegacyFallback) {
  ClientConfig c = ValidConfig();
  c.GatewayLanInterface = " lan0 ";
  c.GatewayLanSubnet = " 192.168.9.0/24 ";
  auto legacy = ClientConfigStore::GetGatewayNetworks(c);
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].Interface, "lan0");
  EXPECT_EQ(legacy[0].Subnet, "192.168.9.0/24");
  EXPECT_EQ(legacy[0].AllowedClients, (std::vector<std::optional<std::string>>{"*"}));

  c.GatewayNetworks.push_back(Network("192.168.1.0/24", false));
  EXPECT_EQ(ClientConfigStore::GetGatewayNetworks(c).size(), 1u);  // still the legacy one

  // FromConfig sees the list as soon as it has an entry, enabled or not.
  policy::NetworkPolicy p = ClientNetworkPolicy::FromConfig(c);
  ASSERT_EQ(p.GatewayNetworks->size(), 1u);
  EXPECT_FALSE((*p.GatewayNetworks)[0]->Enabled);
  EXPECT_EQ((*p.GatewayNetworks)[0]->Subnet, "192.168.1.0/24");

  ClientGatewayNetwork on = Network(" 10.1.0.0/16 ", true, " eth2 ");
  on.AllowedClients = std::vector<std::optional<std::string>>{"10.8.0.2"};
  c.GatewayNetworks.push_back(on);
  auto effective = ClientConfigStore::GetGatewayNetworks(c);
  // The disabled entry and the legacy pair both drop out, leaving the new entry with its blanks
  // trimmed.
  ASSERT_EQ(effective.size(), 1u);
  EXPECT_EQ(effective[0].Interface, "eth2");
  EXPECT_EQ(effective[0].Subnet, "10.1.0.0/16");
  EXPECT_EQ(effective[0].AllowedClients, on.AllowedClients);

  // The policy copies the list as written (untrimmed) and the routes too.
  c.RemoteSubnetRoutes.push_back(Route("10.50.0.0/24", false));
  c.NetworkMode = "proxy";
  c.GatewayMode = "nat";
  policy::NetworkPolicy q = ClientNetworkPolicy::FromConfig(c);
  EXPECT_EQ(q.NetworkMode, "proxy");
  EXPECT_EQ(q.GatewayMode, "nat");
  ASSERT_EQ(q.GatewayNetworks->size(), 2u);
  EXPECT_EQ((*q.GatewayNetworks)[1]->Subnet, " 10.1.0.0/16 ");
  ASSERT_EQ(q.RemoteSubnetRoutes->size(), 1u);
  EXPECT_FALSE((*q.RemoteSubnetRoutes)[0]->Enabled);
  EXPECT_EQ((*q.RemoteSubnetRoutes)[0]->GatewayVirtualIp, "10.8.0.9");
}

// Gives each test its own directory tree. Only the executable directory is created, so tests can
// check whether a call creates the data directory.
class ClientConfigFileTest : public ::testing::Test {
 protected:
  ClientConfigFileTest() {
    paths_.executable_directory = tmp_ / "exe";
    paths_.data_directory = tmp_ / "data";
    paths_.legacy_directory = tmp_ / "Vesk" / "MorvaneClient";
    fs::create_directories(paths_.executable_directory);
  }
  fs::path File() const { return paths_.ConfigFile(); }
  ClientConfig Load() { return ClientConfigStore::Load(File()); }
  // Overwrites the configuration file, then returns the text of whatever standard exception Load
  // throws. A successful load gives "(no error)", which matches none of the expected fragments.
  std::string LoadError(std::string_view contents) {
    WriteFile(File(), contents);
    try {
      Load();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  test::TempDirectory tmp_;
  ClientPaths paths_;
};

// These three keys are enough for a file to load; the rest take their defaults.
constexpr char kMinimal[] = R"({"server":"coord.example.net","group":"team-a","sharedSecret":"0123456789ab"})";

// Fixes the file format byte by byte: key order, two-space indent, "\r\n" line ends and no line
// end after the last brace. Adding a serialized field to ClientConfig means updating this text.
TEST_F(ClientConfigFileTest, SaveWritesTheIndentedForm) {
  ClientConfig c = ValidConfig();
  c.NetworkMode = "proxy";
  c.NetworkPolicyRevision = 7;
  c.SharedSecret = "Ab+/cdefGHIJ0123=";
  // nat needs the enabled network added below, otherwise Save would refuse the configuration.
  c.GatewayMode = "nat";
  // A null platform is valid and is written as null, not left out.
  c.Platform.reset();
  ClientGatewayNetwork n = Network("192.168.1.0/24", true, "以太网 2");
  n.AllowedClients = std::vector<std::optional<std::string>>{"10.8.0.2", "10.8.0.3"};
  c.GatewayNetworks.push_back(n);
  ClientConfigStore::Save(c, paths_);
  EXPECT_EQ(ReadFile(File()),
            "{\r\n"
            "  \"networkMode\": \"proxy\",\r\n"
            "  \"networkPolicyRevision\": 7,\r\n"
            "  \"server\": \"coord.example.net:49000\",\r\n"
            "  \"group\": \"team-a\",\r\n"
            "  \"sharedSecret\": \"Ab\\u002B/cdefGHIJ0123=\",\r\n"
            "  \"adapterName\": \"Morvane\",\r\n"
            "  \"managementUrl\": \"\",\r\n"
            "  \"platform\": null,\r\n"
            "  \"enableAutoUpdate\": true,\r\n"
            "  \"localPort\": 0,\r\n"
            "  \"enableUpnp\": true,\r\n"
            "  \"upnpLeaseSeconds\": 3600,\r\n"
            "  \"udpPortFanout\": 16,\r\n"
            "  \"tcpPortFanout\": 16,\r\n"
            "  \"traversalMode\": \"on-demand\",\r\n"
            "  \"directIdleMinutes\": 60,\r\n"
            "  \"gatewayMode\": \"nat\",\r\n"
            "  \"gatewayLanInterface\": \"\",\r\n"
            "  \"gatewayLanSubnet\": \"\",\r\n"
            "  \"gatewayNetworks\": [\r\n"
            "    {\r\n"
            "      \"allowedClients\": [\r\n"
            "        \"10.8.0.2\",\r\n"
            "        \"10.8.0.3\"\r\n"
            "      ],\r\n"
            "      \"enabled\": true,\r\n"
            "      \"interface\": \"\\u4EE5\\u592A\\u7F51 2\",\r\n"
            "      \"subnet\": \"192.168.1.0/24\"\r\n"
            "    }\r\n"
            "  ],\r\n"
            "  \"remoteSubnetRoutes\": []\r\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The file holds the shared secret, so no one but its owner gets access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(File())));
  // Read back, the file gives the same configuration.
  EXPECT_EQ(json::Serialize(Load(), json::JsonStyle::kIndented), ReadFile(File()));
}

TEST_F(ClientConfigFileTest, LegacyRoomIsWrittenOnlyWhenSet) {
  ClientConfig c = ValidConfig();
  c.LegacyRoom = "old";
  EXPECT_THAT(json::Serialize(c, json::JsonStyle::kCompact),
              HasSubstr(R"("group":"team-a","room":"old","sharedSecret")"));
  c.LegacyRoom.reset();
  EXPECT_THAT(json::Serialize(c, json::JsonStyle::kCompact), Not(HasSubstr("room")));
}

TEST_F(ClientConfigFileTest, LoadReadsKeysInAnyCaseAndKeepsDefaults) {
  WriteFile(File(),
            "\xEF\xBB\xBF"
            R"({"SERVER":"coord","Group":"team-a","sharedsecret":"0123456789ab","LocalPort":4500,)"
            R"("extra":{"nested":[1,2]},"gatewayNetworks":[{"SUBNET":"192.168.1.0/24"}],"gatewayMode":"nat"})");
  ClientConfig c = Load();
  EXPECT_EQ(c.Server, "coord");
  EXPECT_EQ(c.LocalPort, 4500);
  EXPECT_EQ(c.AdapterName, "Morvane");
  EXPECT_EQ(c.UpnpLeaseSeconds, 3600);
  ASSERT_EQ(c.GatewayNetworks.size(), 1u);
  // A missing allowedClients means everyone, whereas an explicit null list is refused by Validate.
  EXPECT_EQ(c.GatewayNetworks[0].AllowedClients, (std::vector<std::optional<std::string>>{"*"}));
  EXPECT_TRUE(c.GatewayNetworks[0].Enabled);

  // Unknown keys vanish at the next save; no byte-order mark is written.
  ClientConfigStore::Save(c, paths_);
  std::string saved = ReadFile(File());
  EXPECT_THAT(saved, StartsWith("{\r\n"));
  EXPECT_THAT(saved, Not(HasSubstr("extra")));
}

TEST_F(ClientConfigFileTest, ByteOrderMarkReadsLikeWithout) {
  WriteFile(File(), kMinimal);
  std::string plain = json::Serialize(Load(), json::JsonStyle::kCompact);
  WriteFile(File(), std::string("\xEF\xBB\xBF") + kMinimal);
  EXPECT_EQ(json::Serialize(Load(), json::JsonStyle::kCompact), plain);
}

// Load moves room into a blank or null group and clears LegacyRoom, also when the group wins, so a
// save after loading no longer writes the old key.
TEST_F(ClientConfigFileTest, RoomBecomesTheGroupOnlyWhenTheGroupIsBlank) {
  WriteFile(File(), R"({"server":"s","room":" team-b ","sharedSecret":"0123456789ab"})");
  ClientConfig c = Load();
  EXPECT_EQ(c.Group, " team-b ");  // as written
  EXPECT_FALSE(c.LegacyRoom.has_value());
  ClientConfigStore::Save(c, paths_);
  EXPECT_THAT(ReadFile(File()), Not(HasSubstr("room")));

  WriteFile(File(), R"({"server":"s","group":"team-a","ROOM":"team-b","sharedSecret":"0123456789ab"})");
  c = Load();
  EXPECT_EQ(c.Group, "team-a");
  EXPECT_FALSE(c.LegacyRoom.has_value());

  WriteFile(File(), R"({"server":"s","group":null,"room":"team-c","sharedSecret":"0123456789ab"})");
  EXPECT_EQ(Load().Group, "team-c");
}

// The rows come in three layers: text that does not parse, values of the wrong type, reported with
// their JSON path, and documents that can be read but fail Validate. Null shows the difference:
// sharedSecret cannot hold it, so reading fails, while server can, and its validation message
// appears.
TEST_F(ClientConfigFileTest, BadDocumentsAreRefusedWithClearMessages) {
  struct Case {
    std::string contents;
    // A fragment of the message. Numbers must be written as integers and fit the field: 1.0 is
    // refused although it is whole, and 4294967296, which is 2^32, does not fit in 32 bits.
    std::string message;
  } cases[] = {
      {"null", "客户端配置内容为空。"},
      {"\xEF\xBB\xBFnull", "客户端配置内容为空。"},
      {"", "Invalid JSON: "},
      {"{", "Invalid JSON: "},
      {R"({"server":"s",})", "Invalid JSON: "},
      {"[]", "Invalid JSON value at $: expected an object, found an array."},
      {R"({"sharedSecret":null})", "Invalid JSON value at $.sharedSecret: expected a string, found null."},
      {R"({"gatewayLanInterface":null})", "$.gatewayLanInterface: expected a string, found null."},
      {R"({"gatewayNetworks":null})", "$.gatewayNetworks: expected an array, found null."},
      {R"({"remoteSubnetRoutes":null})", "$.remoteSubnetRoutes: expected an array, found null."},
      {R"({"gatewayNetworks":[null]})", "$.gatewayNetworks[0]: expected an object, found null."},
      {R"({"remoteSubnetRoutes":[{"enabled":true},null]})", "$.remoteSubnetRoutes[1]: expected an object"},
      {R"({"localPort":"4500"})", "$.localPort: expected an integer"},
      {R"({"localPort":1.0})", "$.localPort: expected an integer"},
      {R"({"localPort":4294967296})", "$.localPort: expected an integer"},
      {R"({"enableUpnp":"true"})", "$.enableUpnp: expected true or false"},
      {R"({"enableUpnp":null})", "$.enableUpnp: expected true or false, found null."},
      {R"({"networkPolicyRevision":1e3})", "$.networkPolicyRevision"},
      {R"({"gatewayNetworks":[{"allowedClients":"*"}]})", "$.gatewayNetworks[0].allowedClients: expected an array"},
      {R"({"server":"s","group":"g","sharedSecret":"0123456789ab","gatewayNetworks":[{"subnet":"10.0.0.0/8","interface":null}]})",
       "网卡名称无效。"},
      {R"({"server":"s","group":"g","sharedSecret":"0123456789ab","gatewayNetworks":[{"subnet":"10.0.0.0/8","allowedClients":["*",null]}]})",
       "白名单只允许 VPN IPv4 地址或 *。"},
      {R"({"server":null,"group":"g","sharedSecret":"0123456789ab"})", "必须配置服务器地址。"},
  };
  for (const Case& c : cases) EXPECT_THAT(LoadError(c.contents), HasSubstr(c.message)) << c.contents;
}

TEST_F(ClientConfigFileTest, MissingFileIsFileNotFound) {
  EXPECT_THROW(Load(), FileNotFoundError);
  EXPECT_THAT(LoadError("x"), HasSubstr("Invalid JSON"));
}

TEST_F(ClientConfigFileTest, InvalidSaveWritesNothing) {
  WriteFile(File(), kMinimal);
  const std::string before = ReadFile(File());
  ClientConfig c = Load();
  // "Proxy" fails because modes are matched in exact case.
  c.NetworkMode = "Proxy";
  EXPECT_THROW(ClientConfigStore::Save(c, paths_), ValidationError);
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(File())));
  EXPECT_FALSE(fs::exists(paths_.data_directory));  // failed before anything was touched
}

TEST_F(ClientConfigFileTest, SaveCreatesTheFolderAndReplacesALeftoverTemporaryFile) {
  ClientPaths fresh = paths_;
  fresh.executable_directory = tmp_ / "new" / "exe";
  fs::create_directories(fresh.executable_directory);
  // Much longer than the configuration and given mode 0644 below, so a save that reused the file
  // without truncating it would leave trailing 'x' bytes or the wrong mode.
  WriteFile(SecureFile::TemporaryPath(fresh.ConfigFile()), std::string(100000, 'x'));
  ::chmod(SecureFile::TemporaryPath(fresh.ConfigFile()).c_str(), 0644);
  ClientConfigStore::Save(ValidConfig(), fresh);
  EXPECT_EQ(json::Serialize(ClientConfigStore::Load(fresh.ConfigFile()), json::JsonStyle::kIndented),
            ReadFile(fresh.ConfigFile()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A second writer must fail at once instead of waiting or working without the lock; two writers
// sharing one temporary name would mix their bytes.
TEST_F(ClientConfigFileTest, ConcurrentWriterFailsAndChangesNothing) {
  WriteFile(File(), kMinimal);
  const std::string before = ReadFile(File());
  // Another writer holds the lock and is writing its temporary file.
  const fs::path tmp = SecureFile::TemporaryPath(File());
  int fd = ::open(SecureFile::LockPath(File()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock held by this same process still
  // conflicts with the descriptor that Save opens for itself.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  WriteFile(tmp, "partial");
  try {
    ClientConfigStore::Save(ValidConfig(), paths_);
    ADD_FAILURE() << "Save succeeded while another writer held the file";
  } catch (const IoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("being used by another process"));
  }
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(ReadFile(tmp), "partial");  // the other writer's bytes are untouched
  ::close(fd);
  // Closing the descriptor released the lock. The "partial" file is still there and must not stop
  // this save.
  ClientConfigStore::Save(ValidConfig(), paths_);  // free again
  EXPECT_NE(ReadFile(File()), before);
}

// The writer alternates between a file with no networks and one with 32, so a reader may see 0 or
// 32 entries; any other count or a parse error means that it caught a file half written.
TEST_F(ClientConfigFileTest, ReadersNeverSeeAPartialFile) {
  ClientConfig small = ValidConfig();
  ClientConfig large = ValidConfig();
  for (int i = 0; i < 32; ++i) {
    // Long names widen the size gap between the two files, which makes a partial read easier to
    // catch.
    large.GatewayNetworks.push_back(Network("10." + std::to_string(i) + ".0.0/16", false, std::string(100, 'n')));
  }
  // The file must exist before the reader starts, or its first Load would throw.
  ClientConfigStore::Save(small, paths_);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      try {
        ClientConfig c = Load();  // throws on a torn file
        EXPECT_TRUE(c.GatewayNetworks.empty() || c.GatewayNetworks.size() == 32);
        reads.fetch_add(1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
      }
    }
  });
  for (int i = 0; i < 200; ++i) ClientConfigStore::Save(i % 2 ? small : large, paths_);
  stop = true;
  reader.join();
  // Guards against passing when the reader never completed a load.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(ClientConfigFileTest, AConfigurationThatIsNotARegularFileOrTooLargeIsRefused) {
  const auto error = [&] {
    try {
      Load();
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("(no I/O error)");
  };
  // A size check would not stop this one: /dev/zero reports size 0 but never ends, so reading
  // through the link would go on without end.
  fs::create_symlink("/dev/zero", File());
  EXPECT_THAT(error(), HasSubstr("is not a regular file"));
  fs::remove(File());
  // Opening a FIFO for reading normally blocks until a writer appears; a load that did so would
  // hang here.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_THAT(error(), HasSubstr("is not a regular file"));  // and does not wait for a writer
  fs::remove(File());
  // Valid JSON past the size limit.
  std::string large = std::string(kMinimal).insert(1, "\"pad\":\"" + std::string(5 << 20, 'x') + "\",");
  // The padding is 5 << 20 = 5242880 bytes under an unknown key, which a load would skip, so size
  // is the only reason to refuse. The error is InvalidDataError, not the IoError of the cases
  // above.
  WriteFile(File(), large);
  try {
    Load();
    ADD_FAILURE() << "a 5 MB configuration was read";
  } catch (const InvalidDataError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is larger than"));
  }
}

TEST_F(ClientConfigFileTest, ALeftoverTemporaryFileIsNeverWrittenThrough) {
  // A temporary file that is another name of the live file: writing
  // through it would change (or, on failure, truncate) the live file in
  // place.
  WriteFile(File(), kMinimal);
  const fs::path witness = tmp_ / "witness";
  fs::create_hard_link(File(), SecureFile::TemporaryPath(File()));
  // A third name for the same inode. It keeps the old contents reachable after Save puts a new
  // file under the live name, and would show any write made in place.
  fs::create_hard_link(File(), witness);
  ClientConfigStore::Save(ValidConfig(), paths_);
  EXPECT_EQ(ReadFile(witness), kMinimal);
  EXPECT_NE(ReadFile(File()), kMinimal);
  EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(File())));

  // A lock file that is something else is replaced by a plain one.
  fs::remove(SecureFile::LockPath(File()));
  // Opening this path for writing with truncation would follow the link and empty the witness;
  // Save has to replace the link itself.
  fs::create_symlink(witness, SecureFile::LockPath(File()));
  ClientConfigStore::Save(ValidConfig(), paths_);
  EXPECT_FALSE(fs::is_symlink(SecureFile::LockPath(File())));
  EXPECT_EQ(ReadFile(witness), kMinimal);
}

class ProtectDirectoryTest : public ClientConfigFileTest {
 protected:
  // chown to another user needs root, and a skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the data directory to root needs root";
  }
};

TEST_F(ProtectDirectoryTest, CreatesTheDirectoryForRootOnly) {
  ClientConfigStore::ProtectDirectory(paths_);
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check. The 07777
  // mask also covers the setuid, setgid and sticky bits.
  ASSERT_EQ(::lstat(paths_.data_directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// Id 65534 serves as any user but root. The directory is empty, and in that state its owner and
// mode are corrected instead of refused.
TEST_F(ProtectDirectoryTest, TakesOverADirectorySomeoneElseCreated) {
  fs::create_directories(paths_.data_directory);
  ASSERT_EQ(::chmod(paths_.data_directory.c_str(), 0777), 0);
  ASSERT_EQ(::chown(paths_.data_directory.c_str(), 65534, 65534), 0);
  ClientConfigStore::ProtectDirectory(paths_);
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.data_directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(ProtectDirectoryTest, ALeftoverTemporaryFileOfAnotherUserDoesNotKeepItsOwner) {
  WriteFile(File(), kMinimal);
  const fs::path tmp = SecureFile::TemporaryPath(File());
  WriteFile(tmp, "");
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  // Renaming keeps a file's owner, so a save that wrote into this file and renamed it would leave
  // the live configuration with user 65534.
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  ClientConfigStore::Save(ValidConfig(), paths_);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Correcting the directory's owner is not enough when a file inside belongs to someone else: the
// call refuses and names the file, so that its contents are not taken as this machine's own.
TEST_F(ProtectDirectoryTest, FilesAnotherUserLeftInsideAreNotTrusted) {
  fs::create_directories(paths_.data_directory);
  WriteFile(paths_.data_directory / "device-id.txt", "node-planted0123456789abcdef");
  ASSERT_EQ(::chown((paths_.data_directory / "device-id.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(paths_.data_directory.c_str(), 65534, 65534), 0);
  try {
    ClientConfigStore::ProtectDirectory(paths_);
    ADD_FAILURE() << "a planted file was taken over";
  } catch (const IoError& e) {
    EXPECT_THAT(e.what(), HasSubstr("device-id.txt"));
  }
  // Once it is gone, the folder is taken over.
  fs::remove(paths_.data_directory / "device-id.txt");
  ClientConfigStore::ProtectDirectory(paths_);
}

TEST_F(ProtectDirectoryTest, RefusesSomethingThatIsNotAFolder) {
  fs::create_directories(tmp_ / "elsewhere");
  // The target is a real directory, so a check that followed the link would accept it.
  fs::create_directory_symlink(tmp_ / "elsewhere", paths_.data_directory);
  EXPECT_THROW(ClientConfigStore::ProtectDirectory(paths_), IoError);
  // Nor is the refusal logged through the link.
  ClientLog::Write(paths_.data_directory, "refused");
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  WriteFile(tmp_ / "file", "x");
  ClientPaths file_paths = paths_;
  file_paths.data_directory = tmp_ / "file";
  EXPECT_THROW(ClientConfigStore::ProtectDirectory(file_paths), IoError);
}

// device-id.txt exists only in the old place and is copied, client.log exists in both and the
// current one stays, and runtime-status.json is not among the files carried over.
TEST_F(ProtectDirectoryTest, CopiesLegacyFilesOnceAndNeverOverwrites) {
  fs::create_directories(paths_.legacy_directory);
  WriteFile(paths_.legacy_directory / "device-id.txt", "node-legacy0123456789abcdef");
  WriteFile(paths_.legacy_directory / "client.log", "old log\r\n");
  WriteFile(paths_.legacy_directory / "runtime-status.json", "{}");
  fs::create_directories(paths_.data_directory);
  WriteFile(paths_.data_directory / "client.log", "current log\r\n");

  ClientConfigStore::ProtectDirectory(paths_);
  EXPECT_EQ(ReadFile(paths_.data_directory / "device-id.txt"), "node-legacy0123456789abcdef");
  EXPECT_EQ(ReadFile(paths_.data_directory / "client.log"), "current log\r\n");
  EXPECT_FALSE(fs::exists(paths_.data_directory / "runtime-status.json"));  // only the two files
  EXPECT_TRUE(fs::exists(paths_.legacy_directory / "device-id.txt"));       // left in place
  struct stat st {};
  ASSERT_EQ(::stat((paths_.data_directory / "device-id.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Changes the source after the first copy, so a second call that copied again would show.
  WriteFile(paths_.legacy_directory / "device-id.txt", "node-changed0123456789abcdef");
  ClientConfigStore::ProtectDirectory(paths_);
  EXPECT_EQ(ReadFile(paths_.data_directory / "device-id.txt"), "node-legacy0123456789abcdef");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(paths_.data_directory)) {
    (void)e;
    ++entries;
  }
  // client.log and device-id.txt; the iterator also lists hidden files, so a temporary name with a
  // leading dot would count.
  EXPECT_EQ(entries, 2u);  // no temporary files left behind
}

}  // namespace
}  // namespace morvane::client
