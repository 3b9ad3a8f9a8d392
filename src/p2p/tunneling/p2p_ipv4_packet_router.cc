/*
 * Holds the routes in two published tables, which the writers replace and TryResolve searches. A
 * writer checks its arguments, takes the lock of its table, builds a new vector from the current
 * one and publishes it; a published vector is not modified. The order inside each vector carries
 * the lookup: host routes sorted by address allow a binary search, and subnet routes sorted by
 * falling prefix length make the first match the most specific one. Removals that find nothing
 * publish nothing.
 */
#include "p2p/tunneling/p2p_ipv4_packet_router.h"

#include <algorithm>
#include <sstream>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/ipv4_packet.h"

namespace morvane::p2p {
namespace {

constexpr const char* kOutOfRange = "Specified argument was out of the range of valid values.";

// Takes the number with the first octet in the top byte: 0x0A000001 prints as 10.0.0.1.
std::string FormatAddress(std::uint32_t address) { return asio::ip::address_v4(address).to_string(); }

}  // namespace

std::string P2PIpv4PacketRouter::SubnetRoute::ToString() const {
  std::ostringstream os;
  os << "SubnetRoute { Network = " << FormatAddress(Network) << ", Mask = " << FormatAddress(Mask)
     << ", PrefixLength = " << PrefixLength << ", PeerId = " << PeerId << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const P2PIpv4PacketRouter::SubnetRoute& route) {
  return os << route.ToString();
}

P2PIpv4PacketRouter::P2PIpv4PacketRouter()
    : host_routes_(std::make_unique<const HostTable>()), subnet_routes_(std::make_unique<const SubnetTable>()) {}

void P2PIpv4PacketRouter::SetRoute(const asio::ip::address& address, std::uint64_t peer_id) {
  if (peer_id == 0) throw ArgumentOutOfRangeError(kOutOfRange, "peerId");
  if (!address.is_v4()) throw ArgumentError("必须提供 IPv4 地址。", "address");
  const std::uint32_t key = address.to_v4().to_uint();

  // Held from reading the current table to publishing its successor; two writers starting from the
  // same table would otherwise lose one of the changes.
  std::lock_guard lock(host_lock_);
  const HostTable* current = &host_routes_.Current();
  auto it = std::lower_bound(current->begin(), current->end(), key,
                             [](const HostRoute& r, std::uint32_t a) { return r.Address < a; });
  if (it != current->end() && it->Address == key) {
    // The tick sets every route again each time; an unchanged route costs no copy.
    if (it->PeerId == peer_id) return;
    // A reader may be searching the current table, so the peer is changed in a copy. The address
    // stays the same, and with it the sort order.
    auto next = std::make_unique<HostTable>(*current);
    (*next)[static_cast<std::size_t>(it - current->begin())].PeerId = peer_id;
    host_routes_.Publish(std::move(next));
    return;
  }
  auto next = std::make_unique<HostTable>();
  next->reserve(current->size() + 1);
  next->insert(next->end(), current->begin(), it);
  next->push_back({key, peer_id});
  next->insert(next->end(), it, current->end());
  host_routes_.Publish(std::move(next));
}

bool P2PIpv4PacketRouter::RemoveRoute(const asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const std::uint32_t key = address.to_v4().to_uint();

  std::lock_guard lock(host_lock_);
  const HostTable* current = &host_routes_.Current();
  auto it = std::lower_bound(current->begin(), current->end(), key,
                             [](const HostRoute& r, std::uint32_t a) { return r.Address < a; });
  if (it == current->end() || it->Address != key) return false;
  auto next = std::make_unique<HostTable>();
  // The key was found, so the table has at least one entry and the subtraction cannot wrap.
  next->reserve(current->size() - 1);
  next->insert(next->end(), current->begin(), it);
  next->insert(next->end(), it + 1, current->end());
  host_routes_.Publish(std::move(next));
  return true;
}

void P2PIpv4PacketRouter::SetSubnetRoute(const asio::ip::address& network, std::int32_t prefix_length,
                                         std::uint64_t peer_id) {
  if (peer_id == 0) throw ArgumentOutOfRangeError(kOutOfRange, "peerId");
  // Length 0 is refused, so a catch-all route cannot be set here.
  if (prefix_length < 1 || prefix_length > 32) throw ArgumentOutOfRangeError(kOutOfRange, "prefixLength");
  if (!network.is_v4()) throw ArgumentError("An IPv4 network is required.", "network");
  const std::uint32_t mask = Ipv4PrefixMask(prefix_length);
  const SubnetRoute route{network.to_v4().to_uint() & mask, mask, prefix_length, peer_id};

  std::lock_guard lock(lock_);
  const SubnetTable* current = &subnet_routes_.Current();
  auto next = std::make_unique<SubnetTable>();
  next->reserve(current->size() + 1);
  for (const SubnetRoute& r : *current) {
    if (r.Network != route.Network || r.PrefixLength != route.PrefixLength) next->push_back(r);
  }
  next->push_back(route);
  std::stable_sort(next->begin(), next->end(),
                   [](const SubnetRoute& a, const SubnetRoute& b) { return a.PrefixLength > b.PrefixLength; });
  subnet_routes_.Publish(std::move(next));
}

bool P2PIpv4PacketRouter::RemoveSubnetRoute(const asio::ip::address& network, std::int32_t prefix_length) {
  if (!network.is_v4() || prefix_length < 1 || prefix_length > 32) return false;
  const std::uint32_t mask = Ipv4PrefixMask(prefix_length);
  const std::uint32_t key = network.to_v4().to_uint() & mask;

  std::lock_guard lock(lock_);
  const SubnetTable* current = &subnet_routes_.Current();
  auto next = std::make_unique<SubnetTable>();
  next->reserve(current->size());
  for (const SubnetRoute& r : *current) {
    if (r.Network != key || r.PrefixLength != prefix_length) next->push_back(r);
  }
  // Equal sizes mean that the loop skipped no entry, so the route did not exist and the current
  // table stays.
  if (next->size() == current->size()) return false;
  subnet_routes_.Publish(std::move(next));
  return true;
}

bool P2PIpv4PacketRouter::TryResolve(ByteSpan packet, std::uint64_t& peer_id) const noexcept {
  peer_id = 0;
  // Must come before the destination is read: a shorter packet may not contain that field, and
  // another IP version has a different header layout.
  if (packet.size() < kIpv4MinimumHeaderLength || IpVersion(packet) != 4) return false;
  const std::uint32_t destination = Ipv4Destination(packet);
  {
    const auto hosts = host_routes_.Read();
    auto it = std::lower_bound(hosts->begin(), hosts->end(), destination,
                               [](const HostRoute& r, std::uint32_t a) { return r.Address < a; });
    if (it != hosts->end() && it->Address == destination) {
      peer_id = it->PeerId;
      return true;
    }
  }
  const auto subnets = subnet_routes_.Read();
  for (const SubnetRoute& r : *subnets) {
    if ((destination & r.Mask) == r.Network) {
      peer_id = r.PeerId;
      return true;
    }
  }
  return false;
}

}  // namespace morvane::p2p
