/*
 * Range-checks the options that the client and server sets share. Validate stops at the first bad
 * value by throwing an error that carries the option's name, so a normal return means that all of
 * these limits held. Both derived sets call it before their own checks.
 */
#include "quic/configuration/quic_endpoint_options.h"

#include <string>

#include "common/errors.h"
#include "quic/configuration/option_checks.h"

namespace morvane::quic {

void QuicEndpointOptions::Validate() const {
  using option_checks::RequireDurationPositive;
  using option_checks::RequireRange;
  RequireRange(ConnectionQueueCapacity, 16, 1048576, "ConnectionQueueCapacity");
  RequireRange(PacketReceiveQueueCapacity, 16, 1048576, "PacketReceiveQueueCapacity");
  RequireRange(StreamAcceptQueueCapacity, 1, 65536, "StreamAcceptQueueCapacity");
  RequireRange(DatagramQueueCapacity, 1, 1048576, "DatagramQueueCapacity");
  // 65527 is the 65535 limit of UDP's length field less its 8-byte header.
  RequireRange(MaxUdpPayloadSize, 1200, 65527, "MaxUdpPayloadSize");
  RequireRange(AdvertisedMaxDatagramPayloadSize, 0, 65527, "AdvertisedMaxDatagramPayloadSize");
  RequireRange(MaxBidirectionalStreams, 0, 1000000, "MaxBidirectionalStreams");
  RequireRange(MaxUnidirectionalStreams, 0, 1000000, "MaxUnidirectionalStreams");
  option_checks::RequireAtLeast(InitialConnectionWindow, 65536, "InitialConnectionWindow");
  option_checks::RequireAtLeast(InitialStreamWindow, 16384, "InitialStreamWindow");
  RequireRange(ConnectionIdLength, 8, 20, "ConnectionIdLength");
  RequireDurationPositive(HandshakeTimeout, "HandshakeTimeout");
  RequireDurationPositive(IdleTimeout, "IdleTimeout");
  RequireDurationPositive(SendStallTimeout, "SendStallTimeout");
  // Equality fails too: with an idle time-out of 120 s, 120 s is refused and 20 s passes.
  // IdleTimeout is already known to be positive here.
  if (KeepAliveInterval <= TimeSpan::zero() || KeepAliveInterval >= IdleTimeout) {
    throw ArgumentOutOfRangeError("Keep-alive must be positive and shorter than the idle timeout.",
                                  "KeepAliveInterval");
  }
  RequireDurationPositive(ShutdownTimeout, "ShutdownTimeout");
  if (!KeyProvider) option_checks::ThrowMissing("KeyProvider");
}

}  // namespace morvane::quic
