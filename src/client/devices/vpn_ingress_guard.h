// Decides which packets from peers may enter this machine, and keeps the
// state that needs: the flows this side opened (so that their replies are
// let in) and the first fragments it admitted (so that the rest follow).
//
// Installed as the tunnel's translator (wrapping the subnet translator, so
// an outbound packet's flow is recorded with its translated addresses) and,
// through Allows, as the tunnel's inbound filter. Only flows towards the
// enabled remote routes (SetRoutes) are recorded: they are the only ones
// Allows consults, and so a peer cannot fill the table through the replies
// our own stack sends it. One lock covers both tables; parsing and the policy
// tests run outside it. Both tables are bounded and allocated once; a full
// table makes room by dropping its least recently recorded entry once that
// one has expired, so recording costs the same whether it is full or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/devices/recency_table.h"
#include "common/bytes.h"
#include "common/clock.h"
#include "common/ipv4.h"
#include "p2p/tunneling/ip2p_packet_translator.h"
#include "policy/network_policy.h"

namespace morvane::client {

class VpnIngressGuard final : public p2p::IP2PPacketTranslator {
 public:
  // Always oriented as the outbound packet that opened it.
  struct Flow {
    std::uint64_t Peer = 0;
    // Local-side and remote-side IPv4 addresses.
    std::uint32_t Source = 0;
    std::uint32_t Destination = 0;
    // 1, 6 or 17.
    std::uint8_t Protocol = 0;
    // TCP or UDP ports, or the ICMP echo identifier and sequence number.
    std::uint16_t SourcePort = 0;
    std::uint16_t DestinationPort = 0;

    friend bool operator==(const Flow&, const Flow&) = default;
  };

  // A later fragment's key, as in the inbound packet.
  struct Fragment {
    std::uint64_t Peer = 0;
    std::uint32_t Source = 0;
    std::uint32_t Destination = 0;
    std::uint16_t Id = 0;
    std::uint8_t Protocol = 0;

    friend bool operator==(const Fragment&, const Fragment&) = default;
  };

  static constexpr std::size_t kMaxFlows = 8192;
  static constexpr std::size_t kMaxFragments = 1024;
  // A flow admits replies while younger than this, a fragment record later fragments.
  static constexpr std::int64_t kFlowLifetimeMs = 300'000;
  static constexpr std::int64_t kFragmentLifetimeMs = 30'000;

  // `inner` is the subnet translator; `clock` gives the monotonic
  // millisecond tick count and must outlive the guard.
  explicit VpnIngressGuard(std::shared_ptr<p2p::IP2PPacketTranslator> inner, const Clock& clock = Clock::System());

  // The remote routes whose flows are recorded: the enabled ones of
  // `policy`. Call it whenever the policy changes; until the first call no
  // flow is recorded.
  void SetRoutes(const policy::NetworkPolicy& policy);

  // The inner translator's result, whose flow is recorded when its
  // destination lies in a remote route.
  ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) override;
  // The inner translator's result; records nothing.
  ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t source_peer_id, Bytes& copy) override;

  // Whether a packet from `peer_id` (virtual address `peer_address`, none
  // when unknown) may be written to the device of this client (virtual
  // address `local_address`) under `policy`. Its source must be the peer's
  // own address or lie in an enabled remote subnet routed through that peer
  // (IsPeerSource), whatever its destination, our own address included.
  bool Allows(ByteSpan packet, std::uint64_t peer_id, std::optional<Ipv4Address> peer_address,
              Ipv4Address local_address, const policy::NetworkPolicy& policy);

  // The source rule of Allows alone: `source` is `peer_address`, or lies in
  // an enabled remote subnet of `policy` whose gateway is `peer_address`.
  static bool IsPeerSource(std::uint32_t source, Ipv4Address peer_address, const policy::NetworkPolicy& policy);

  // A well-formed IPv4 header; gives its length.
  static bool Ipv4(ByteSpan packet, std::size_t& header_length) noexcept;
  // The flow of an outbound packet (reply false) or of a reply coming in
  // (reply true, swapped back into the outbound orientation).
  static bool TryFlow(ByteSpan packet, std::uint64_t peer_id, bool reply, Flow& flow) noexcept;

  // Hash-table slots both tables have examined so far: the work their
  // lookups and insertions did (for tests and diagnostics).
  std::uint64_t TableProbes();

 private:
  struct FlowHash {
    std::uint64_t seed;
    std::size_t operator()(const Flow& flow) const noexcept;
  };
  struct FragmentHash {
    std::uint64_t seed;
    std::size_t operator()(const Fragment& fragment) const noexcept;
  };

  // An enabled remote route: its gateway's virtual address and the subnet
  // behind it (the destination subnet, or the subnet when that is blank).
  struct Route {
    std::uint32_t Gateway = 0;
    std::uint32_t Network = 0;
    std::uint32_t Mask = 0;
  };
  static std::optional<Route> EnabledRoute(const std::optional<policy::RemoteRoute>& route);
  static bool IsBehindPeer(std::uint32_t source, Ipv4Address peer_address, const policy::NetworkPolicy& policy);

  const std::shared_ptr<p2p::IP2PPacketTranslator> inner_;
  const Clock& clock_;
  std::mutex lock_;
  std::vector<Route> routes_;
  RecencyTable<Flow, FlowHash> flows_;
  RecencyTable<Fragment, FragmentHash> fragments_;
};

}  // namespace morvane::client
