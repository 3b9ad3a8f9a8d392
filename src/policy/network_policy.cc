/*
 * Decides whether a policy is acceptable and whether a source address may reach a destination
 * through it. Validate checks the modes, then the list sizes, then each entry, and throws at the
 * first failure; it also fills blank route destinations, so it belongs before any use of them.
 * Match picks one gateway network by longest prefix, and Allows applies that network's allow list
 * alone. Both also accept a policy that was not validated, skipping entries that are null or do
 * not parse.
 */
#include "policy/network_policy.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "common/errors.h"
#include "common/text.h"

namespace morvane::policy {

namespace {

constexpr char kBadNetworkMode[] = "网卡模式只能为 tun、veth 或 proxy（程序网关）。";
constexpr char kBadGatewayMode[] = "网关模式无效。";
constexpr char kProxyWithRoute[] = "无 TUN 模式不支持静态路由网关，请选择 NAT 或仅本机。";
constexpr char kTooManyEntries[] = "网关网段最多 32 条，远端路由最多 64 条。";
constexpr char kBadGatewaySubnet[] = "网关网段必须为规范 IPv4 CIDR。";
constexpr char kDuplicateGatewaySubnet[] = "网关网段重复。";
constexpr char kBadInterface[] = "网卡名称无效。";
constexpr char kBadAllowList[] = "白名单无效；空列表表示拒绝所有客户端。";
constexpr char kBadAllowEntry[] = "白名单只允许 VPN IPv4 地址或 *。";
constexpr char kWildcardWithOthers[] = "* 不能与指定客户端同时填写。";
constexpr char kBadRouteSubnet[] = "远端访问网段无效或重复。";
constexpr char kBadRouteTarget[] = "远端真实网段、掩码或网关 VPN IP 无效。";

// Never returns, and the checks rely on it: the code after a failed test dereferences optionals
// without asking again.
[[noreturn]] void Fail(const char* message) { throw ValidationError(message); }

// A null value matches nothing, and letter case counts: "TUN" is refused.
bool IsOneOf(const std::optional<std::string>& value, std::initializer_list<std::string_view> allowed) {
  if (!value) return false;
  return std::find(allowed.begin(), allowed.end(), std::string_view(*value)) != allowed.end();
}

bool IsUsableVirtualAddress(const std::optional<std::string>& text) {
  Ipv4Address address;
  return text && Ipv4Address::TryParse(*text, address) && !address.IsAny();
}

void ValidateGatewayNetwork(const std::optional<GatewayNetwork>& entry, std::set<std::string>& seen_subnets) {
  Ipv4Network network;
  if (!entry || !entry->Subnet || !NetworkPolicy::TryParseCidr(*entry->Subnet, network)) Fail(kBadGatewaySubnet);
  if (!seen_subnets.insert(*entry->Subnet).second) Fail(kDuplicateGatewaySubnet);
  // The length is counted in UTF-16 units, so a character outside the basic plane counts as two.
  // An empty name passes.
  if (!entry->Interface || Utf16Length(*entry->Interface) > NetworkPolicy::kMaxInterfaceNameLength ||
      ContainsControlCharacter(*entry->Interface)) {
    Fail(kBadInterface);
  }
  const auto& allowed = entry->AllowedClients;
  if (!allowed || allowed->size() > NetworkPolicy::kMaxAllowedClients) Fail(kBadAllowList);
  bool wildcard = false;
  for (const std::optional<std::string>& client : *allowed) {
    if (client && *client == "*") {
      wildcard = true;
    } else if (!IsUsableVirtualAddress(client)) {
      Fail(kBadAllowEntry);
    }
  }
  // The size test also refuses a list of two "*" entries.
  if (wildcard && allowed->size() != 1) Fail(kWildcardWithOthers);
}

void ValidateRemoteRoute(std::optional<RemoteRoute>& entry, std::set<std::string>& seen_subnets) {
  Ipv4Network subnet;
  // The insert stands last, so only a subnet that parsed is recorded as seen.
  if (!entry || !entry->Subnet || !NetworkPolicy::TryParseCidr(*entry->Subnet, subnet) ||
      !seen_subnets.insert(*entry->Subnet).second) {
    Fail(kBadRouteSubnet);
  }
  // A blank destination means the remote subnet is reached under its own addresses. The entry is
  // changed in place, hence the non-const parameter.
  if (!entry->DestinationSubnet || IsNullOrWhiteSpace(*entry->DestinationSubnet)) {
    entry->DestinationSubnet = entry->Subnet;
  }
  Ipv4Network destination;
  if (!NetworkPolicy::TryParseCidr(*entry->DestinationSubnet, destination) ||
      destination.PrefixLength != subnet.PrefixLength || !IsUsableVirtualAddress(entry->GatewayVirtualIp)) {
    Fail(kBadRouteTarget);
  }
}

}  // namespace

bool NetworkPolicy::TryParseCidr(std::string_view text, Ipv4Network& out) noexcept {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) return false;
  int length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
    // Tested after each digit, so a long number cannot overflow: "999" stops at 99. Leading zeros
    // pass, and "024" gives 24.
    if (length > 32) return false;
  }
  Ipv4Address address;
  if (!Ipv4Address::TryParse(text.substr(0, slash), address)) return false;
  // Written only on success; a failed parse leaves `out` as it was.
  out = Ipv4Network{address, length};
  return true;
}

void NetworkPolicy::Validate() {
  if (!IsOneOf(NetworkMode, {"tun", "veth", "proxy"})) Fail(kBadNetworkMode);
  if (!IsOneOf(GatewayMode, {"local", "nat", "route"})) Fail(kBadGatewayMode);
  // Safe to dereference, as the two tests above refuse null modes.
  if (*NetworkMode == "proxy" && *GatewayMode == "route") Fail(kProxyWithRoute);
  if (!GatewayNetworks || GatewayNetworks->size() > kMaxGatewayNetworks || !RemoteSubnetRoutes ||
      RemoteSubnetRoutes->size() > kMaxRemoteRoutes) {
    Fail(kTooManyEntries);
  }
  // Gateways and routes have separate sets, so one subnet may appear in both lists.
  std::set<std::string> gateway_subnets;
  for (const auto& entry : *GatewayNetworks) ValidateGatewayNetwork(entry, gateway_subnets);
  std::set<std::string> route_subnets;
  for (auto& entry : *RemoteSubnetRoutes) ValidateRemoteRoute(entry, route_subnets);
}

const GatewayNetwork* NetworkPolicy::Match(Ipv4Address destination) const {
  if (!GatewayNetworks) return nullptr;
  const GatewayNetwork* best = nullptr;
  int best_length = -1;
  for (const auto& entry : *GatewayNetworks) {
    if (!entry || !entry->Enabled || !entry->Subnet) continue;
    Ipv4Network network;
    if (!TryParseCidr(*entry->Subnet, network) || !network.Contains(destination)) continue;
    // Strictly longer only: the first of equal prefix lengths wins.
    if (network.PrefixLength > best_length) {
      best = &*entry;
      best_length = network.PrefixLength;
    }
  }
  return best;
}

bool NetworkPolicy::Allows(Ipv4Address source, Ipv4Address destination) const {
  if (GatewayMode == "local") return false;
  const GatewayNetwork* network = Match(destination);
  // Only the best match counts: when a narrower network refuses the source, a wider one that would
  // admit it is not tried.
  if (network == nullptr || !network->AllowedClients) return false;
  const auto& allowed = *network->AllowedClients;
  if (std::find(allowed.begin(), allowed.end(), std::optional<std::string>("*")) != allowed.end()) return true;
  return std::find(allowed.begin(), allowed.end(), std::optional<std::string>(source.ToString())) != allowed.end();
}

namespace {

// Compares by position, so the same entries in another order differ. A null list equals only a
// null list, not an empty one, and the same holds for null entries.
template <class T, class Key>
bool SameSequence(const std::optional<std::vector<std::optional<T>>>& a,
                  const std::optional<std::vector<std::optional<T>>>& b, Key key) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.has_value() != y.has_value()) return false;
    if (x && key(*x) != key(*y)) return false;
  }
  return true;
}

}  // namespace

bool NetworkPolicy::HasSameTopology(const NetworkPolicy& other) const {
  if (NetworkMode != other.NetworkMode || GatewayMode != other.GatewayMode) return false;
  // std::tie builds tuples of references, so nothing is copied; the lambdas take their argument by
  // reference to keep those valid.
  auto gateway_key = [](const GatewayNetwork& g) { return std::tie(g.Interface, g.Subnet, g.Enabled); };
  auto route_key = [](const RemoteRoute& r) {
    return std::tie(r.Subnet, r.DestinationSubnet, r.GatewayVirtualIp, r.Enabled);
  };
  return SameSequence(GatewayNetworks, other.GatewayNetworks, gateway_key) &&
         SameSequence(RemoteSubnetRoutes, other.RemoteSubnetRoutes, route_key);
}

const json::JsonSchema<NetworkPolicy>& NetworkPolicy::JsonFields() {
  static const json::JsonSchema<NetworkPolicy> schema{
      json::JsonField("networkMode", &NetworkPolicy::NetworkMode),
      json::JsonField("gatewayMode", &NetworkPolicy::GatewayMode),
      json::JsonField("gatewayNetworks", &NetworkPolicy::GatewayNetworks),
      json::JsonField("remoteSubnetRoutes", &NetworkPolicy::RemoteSubnetRoutes),
  };
  return schema;
}

}  // namespace morvane::policy
