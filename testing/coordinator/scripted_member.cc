/*
 * Builds control messages in the name of a peer that has no connection and puts them straight into
 * a real member's outbound queue. Data takes one path: a payload, cut into fragments if large, is
 * encoded as a data frame, wrapped in a relay message and handed to Send, which retries while the
 * target's queue is full. The object holds only constants derived at construction, so calls share
 * no changing state. Send sleeps on the calling thread.
 */
#include "testing/coordinator/scripted_member.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "common/secret_bytes.h"
#include "p2p/protocol/p2p_control_message.h"
#include "p2p/protocol/p2p_frame_codec.h"

namespace morvane::test {

using p2p::P2PControlMessage;
using p2p::P2PControlType;
using p2p::P2PFrameCodec;

// The hashes are taken from the members, not from the parameters, which are moved from by then.
// Members initialise in declaration order, so the two id strings must stay declared before their
// hashes.
ScriptedMember::ScriptedMember(std::shared_ptr<TestCoordinator> coordinator, std::string session_id,
                               std::string peer_id, p2p::IpEndPoint public_end_point)
    : coordinator_(std::move(coordinator)),
      session_id_(std::move(session_id)),
      peer_id_(std::move(peer_id)),
      id_(P2PFrameCodec::HashIdentifier(peer_id_)),
      session_hash_(P2PFrameCodec::HashIdentifier(session_id_)),
      public_end_point_(public_end_point) {}

bool ScriptedMember::OfferTo(const std::string& target, std::uint32_t virtual_address) {
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = id_;
  offer.PeerId = peer_id_;
  offer.PublicEndPoint = public_end_point_;
  // Each offer carries a new random token, which is not entered among the coordinator's pair
  // tokens.
  offer.Token = p2p::P2PToken(SecretBytes::Random(p2p::P2PToken::kSize).span());
  offer.VirtualAddress = virtual_address;
  return Send(target, std::move(offer));
}

bool ScriptedMember::LeaveFrom(const std::string& target) {
  P2PControlMessage gone;
  gone.Type = P2PControlType::PeerGone;
  gone.SourcePeerId = id_;
  return Send(target, std::move(gone));
}

bool ScriptedMember::SendFrame(const std::string& target, ByteSpan frame) {
  P2PControlMessage relay;
  relay.Type = P2PControlType::RelayReliable;
  relay.SourcePeerId = id_;
  relay.TargetPeerId = P2PFrameCodec::HashIdentifier(target);
  relay.Payload.assign(frame.begin(), frame.end());
  return Send(target, std::move(relay));
}

bool ScriptedMember::SendPacket(const std::string& target, ByteSpan payload) {
  // Unreliable frames all carry sequence 0.
  const Bytes frame = DataFrame(target, /*reliable=*/false, 0, payload);
  return SendFrame(target, frame);
}

bool ScriptedMember::SendReliable(const std::string& target, std::uint64_t sequence, ByteSpan payload) {
  const Bytes frame = DataFrame(target, /*reliable=*/true, sequence, payload);
  return SendFrame(target, frame);
}

// With pieces of 1,200 bytes, a packet of 3,000 becomes fragments at 0, 1,200 and 2,400 of 1,200,
// 1,200 and 600 bytes. When one cannot be sent the rest are skipped, though the earlier ones are
// already queued.
bool ScriptedMember::SendAsTunnel(const std::string& target, ByteSpan packet, std::uint32_t packet_id) {
  constexpr std::size_t kPiece = p2p::P2PTunFragmentHeader::kMaximumFragmentLength;
  if (packet.size() <= kPiece) return SendPacket(target, packet);
  p2p::P2PTunFragmentHeader header;
  header.PacketId = packet_id;
  // The field has 16 bits, hence the limit of 65,535 bytes on the packet.
  header.TotalLength = static_cast<std::uint16_t>(packet.size());
  header.FragmentCount = static_cast<std::uint16_t>(p2p::P2PTunFragmentHeader::CountFor(header.TotalLength));
  for (std::uint16_t i = 0; i < header.FragmentCount; ++i) {
    header.FragmentIndex = i;
    const std::size_t at = std::size_t{i} * kPiece;
    if (!SendPacket(target, Fragment(header, packet.subspan(at, std::min(kPiece, packet.size() - at))))) return false;
  }
  return true;
}

Bytes ScriptedMember::Fragment(p2p::P2PTunFragmentHeader header, ByteSpan bytes) {
  // `header` is a copy, so the caller's own stays as it was. The other fields go out as given,
  // even when they contradict the bytes.
  header.FragmentLength = static_cast<std::uint16_t>(bytes.size());
  Bytes message(p2p::P2PTunFragmentHeader::kSize + bytes.size());
  header.WriteTo(message);
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(message.data() + p2p::P2PTunFragmentHeader::kSize, bytes.data(), bytes.size());
  return message;
}

bool ScriptedMember::Send(const std::string& target, P2PControlMessage message) {
  // SendToMember refuses both an unknown target and a full queue; only the
  // second passes with time.
  if (coordinator_->SendToMember(session_id_, target, message)) return true;
  // Membership is checked once, before the wait. A target that leaves later looks like a full
  // queue until the deadline, and the result is then false too.
  bool registered = false;
  for (const CoordinatorMember& member : coordinator_->Members()) {
    registered = registered || (member.SessionId == session_id_ && member.PeerId == target);
  }
  if (!registered) return false;
  const auto deadline = std::chrono::steady_clock::now() + SendPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The message is passed as a copy each time, so it is still whole for the next attempt.
    if (coordinator_->SendToMember(session_id_, target, message)) return true;
  }
  return false;
}

Bytes ScriptedMember::DataFrame(const std::string& target, bool reliable, std::uint64_t sequence,
                                ByteSpan payload) const {
  p2p::P2POwnedBuffer frame = P2PFrameCodec::Encode(
      p2p::P2PFrameType::Data, reliable ? p2p::P2PDeliveryMode::Reliable : p2p::P2PDeliveryMode::Unreliable,
      p2p::P2PTrafficClass::Normal, session_hash_, id_, P2PFrameCodec::HashIdentifier(target), sequence, 0, payload);
  // The bytes are copied out because this view ends with `frame`.
  const MutableByteSpan bytes = frame.Memory();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace morvane::test
