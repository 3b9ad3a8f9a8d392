// A group member that exists only on the test coordinator, for hostile-peer
// runs against real nodes. The test offers it to a registered member with
// whatever virtual address it likes, then speaks to that member through the
// coordinator's reliable relay with frames it writes itself, in the wire
// format the nodes speak (the data frames of p2p_frame_codec.h carrying
// tunnel packets or the fragments of p2p_tun_fragment.h).
//
//   ScriptedMember hostile(coordinator, "lab", "hostile-1");
//   hostile.OfferTo("node-a", PacketForge::Address("10.77.0.50"));
//   hostile.SendPacket("node-a", forged_ipv4_packet);     // unreliable data frame
//   hostile.SendReliable("node-a", 2, payload);            // sequence 1 never comes
//   hostile.SendAsTunnel("node-a", packet, 7);             // fragments above 1,200 bytes
//   hostile.SendPacket("node-a", ScriptedMember::Fragment(header, bytes));
//   hostile.LeaveFrom("node-a");                          // PeerGone
//
// Nothing it sends is held to what a member may send: that is its purpose.
// A send that meets a full outbound queue of its target waits for room
// (1 ms steps, at most SendPatience), so a flood is paced by the coordinator
// rather than thinned by it. What the target sends back to the member (its
// acknowledgements, replies, punch requests) is dropped by the coordinator,
// as for any peer it does not know.
//
// Threads: any; each call is independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/tunneling/p2p_tun_fragment.h"
#include "testing/coordinator/test_coordinator.h"

namespace morvane::test {

class ScriptedMember {
 public:
  static constexpr std::chrono::seconds SendPatience{10};

  // `public_end_point` is what its offers name as its UDP end point (where
  // the target will try to punch to; nothing answers there).
  ScriptedMember(std::shared_ptr<TestCoordinator> coordinator, std::string session_id, std::string peer_id,
                 p2p::IpEndPoint public_end_point);

  std::uint64_t Id() const noexcept { return id_; }
  const std::string& PeerId() const noexcept { return peer_id_; }

  // Offers this member to the registered member `target` with
  // `virtual_address` (first octet most significant) and a pair token of
  // its own. False when `target` is not registered or stays behind.
  bool OfferTo(const std::string& target, std::uint32_t virtual_address);
  // Tells `target` that this member is gone.
  bool LeaveFrom(const std::string& target);

  // A whole frame, as given, relayed to `target` from this member.
  bool SendFrame(const std::string& target, ByteSpan frame);
  // `payload` in an unreliable data frame (a tunnel packet or fragment).
  bool SendPacket(const std::string& target, ByteSpan payload);
  // `payload` in a reliable data frame with this sequence number.
  bool SendReliable(const std::string& target, std::uint64_t sequence, ByteSpan payload);

  // `packet` (at most 65,535 bytes) as a tunnel sends it: whole up to 1,200
  // bytes, above that as fragments with this packet id, each in an
  // unreliable data frame.
  bool SendAsTunnel(const std::string& target, ByteSpan packet, std::uint32_t packet_id);

  // The fragment message a tunnel sends: `header` (FragmentLength is set
  // to the length of `bytes`), then `bytes`.
  static Bytes Fragment(p2p::P2PTunFragmentHeader header, ByteSpan bytes);

 private:
  bool Send(const std::string& target, p2p::P2PControlMessage message);
  Bytes DataFrame(const std::string& target, bool reliable, std::uint64_t sequence, ByteSpan payload) const;

  const std::shared_ptr<TestCoordinator> coordinator_;
  const std::string session_id_;
  const std::string peer_id_;
  const std::uint64_t id_;
  const std::uint64_t session_hash_;
  const p2p::IpEndPoint public_end_point_;
};

}  // namespace morvane::test
