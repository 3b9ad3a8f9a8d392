/*
 * Gives a new option set its random identifiers and checks a filled one against fixed ranges and
 * against its own other options. Validate stops at the first failure, so a later check can build
 * on an earlier one, as the frame size does on the payload size. The advertised end points have
 * their own check, callable without an instance, because they can change after Validate has run
 * and their setters do not check.
 */
#include "p2p/protocol/p2p_connection_options.h"

#include <array>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "common/text.h"
#include "quic/configuration/option_checks.h"

namespace morvane::p2p {
namespace {

using quic::option_checks::RequireRange;
using quic::option_checks::ThrowOutOfRange;

// Both bounds are allowed values.
void RequireDurationRange(TimeSpan value, TimeSpan min, TimeSpan max, const char* name) {
  if (value < min || value > max) ThrowOutOfRange(name);
}

void RequirePositive(TimeSpan value, const char* name) {
  if (value <= TimeSpan::zero()) ThrowOutOfRange(name);
}

// Counts bytes, not characters, and does not look at the encoding: 21 characters of three bytes
// make 63 and pass a limit of 64, a 22nd makes 66 and fails.
void RequireUtf8Length(const std::string& text, std::size_t max, const char* name) {
  if (text.size() > max) ThrowOutOfRange(name);
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  // Catches ::ffff:127.0.0.1. The is_v4_mapped test must come first, since make_address_v4 throws
  // for an address that is not mapped.
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

bool IsUnspecified(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_unspecified();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_unspecified()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_unspecified();
}

}  // namespace

P2PConnectionOptions::P2PConnectionOptions() : SessionId(NewIdentifier()), PeerId(NewIdentifier()) {}

std::string P2PConnectionOptions::NewIdentifier() {
  std::array<std::uint8_t, 16> guid;
  FillRandom(guid);
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B, so the 13th hex digit is 4.
  guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);  // version 4
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return ToHex(guid);
}

void P2PConnectionOptions::ValidateAdvertisedEndPoint(const std::optional<IpEndPoint>& end_point,
                                                      const char* option_name) {
  if (!end_point) return;
  const asio::ip::address address = end_point->address();
  // The is_v6 test guards to_v6, which throws for an IPv4 address.
  if (end_point->port() == 0 || IsUnspecified(address) || IsLoopback(address) ||
      (address.is_v6() && address.to_v6().is_multicast())) {
    ThrowOutOfRange(option_name);
  }
}

void P2PConnectionOptions::Validate() const {
  using std::chrono::days;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (IsNullOrWhiteSpace(SessionId)) throw ArgumentError("必须提供会话标识。", "SessionId");
  if (IsNullOrWhiteSpace(PeerId)) throw ArgumentError("必须提供对端标识。", "PeerId");
  RequireUtf8Length(SessionId, kMaxIdentifierBytes, "SessionId");
  RequireUtf8Length(PeerId, kMaxIdentifierBytes, "PeerId");

  RequireRange(MaximumPayloadSize, 1, 16777216, "MaximumPayloadSize");
  // A frame must hold the header and a full payload: with the default 65536 the minimum is 65592.
  // The largest payload gives 16777272, still below the upper limit.
  RequireRange(MaximumFrameSize, std::int64_t{MaximumPayloadSize} + kFrameHeaderSize, 33554432, "MaximumFrameSize");
  RequireRange(MaxInFlightPackets, 1, 1048576, "MaxInFlightPackets");
  RequireRange(ReceiveWindowPackets, 1, 1048576, "ReceiveWindowPackets");
  RequireRange(ReceiveQueueCapacity, 1, 1048576, "ReceiveQueueCapacity");
  if (RetransmitTimeout < milliseconds(20)) ThrowOutOfRange("RetransmitTimeout");
  if (MaximumRetransmitTimeout < RetransmitTimeout) ThrowOutOfRange("MaximumRetransmitTimeout");
  RequireRange(MaximumRetries, 1, 1000, "MaximumRetries");
  // Strictly shorter than the idle timeout, 15 s against 45 s by default. This also forces
  // LinkIdleTimeout above zero, so it has no check of its own.
  if (KeepAliveInterval <= TimeSpan::zero() || KeepAliveInterval >= LinkIdleTimeout) {
    ThrowOutOfRange("KeepAliveInterval");
  }
  RequirePositive(SendStallTimeout, "SendStallTimeout");
  RequireRange(MaxLinksPerPeer, 1, 64, "MaxLinksPerPeer");

  // The getter returns a copy, so the check covers the value current at this call.
  ValidateAdvertisedEndPoint(AdvertisedUdpEndPoint(), "AdvertisedUdpEndPoint");
  ValidateAdvertisedEndPoint(AdvertisedTcpEndPoint(), "AdvertisedTcpEndPoint");

  RequireUtf8Length(ClientVersion, kMaxClientInfoBytes, "ClientVersion");
  RequireUtf8Length(ClientPlatform, kMaxClientInfoBytes, "ClientPlatform");
  RequireDurationRange(UdpPunchTimeout, milliseconds(100), seconds(120), "UdpPunchTimeout");
  RequireDurationRange(TcpPunchTimeout, milliseconds(200), seconds(120), "TcpPunchTimeout");
  RequireDurationRange(DirectLinkIdleTimeout, seconds(60), days(7), "DirectLinkIdleTimeout");
  RequireRange(MaximumHolePunchRounds, 1, 100, "MaximumHolePunchRounds");
  RequireRange(MaximumPeers, 1, 1 << 20, "MaximumPeers");
  RequireDurationRange(HolePunchRetryInterval, milliseconds(100), seconds(300), "HolePunchRetryInterval");
  // Unlike the counts above, a fanout may be 0.
  RequireRange(UdpPublicPortFanout, 0, 128, "UdpPublicPortFanout");
  RequireRange(TcpPublicPortFanout, 0, 128, "TcpPublicPortFanout");
  RequirePositive(ShutdownTimeout, "ShutdownTimeout");
}

}  // namespace morvane::p2p
