// Options shared by the shared UDP endpoint and every connection on it.
// A plain mutable object: the constructor fills the defaults, the owner
// sets what it needs, calls Validate and then leaves it unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/time_span.h"

namespace morvane::quic {

class IQuicKeyProvider;

class QuicEndpointOptions {
 public:
  virtual ~QuicEndpointOptions() = default;

  // Checks every option in declaration order and throws for the first one
  // that is out of its range: ArgumentOutOfRangeError or ArgumentError,
  // naming the option.
  virtual void Validate() const;

  std::int32_t ConnectionQueueCapacity = 1024;
  std::int32_t PacketReceiveQueueCapacity = 4096;
  std::int32_t StreamAcceptQueueCapacity = 256;
  std::int32_t DatagramQueueCapacity = 1024;
  std::int32_t MaxUdpPayloadSize = 1200;
  // The DATAGRAM payload limit this side advertises; 0 advertises the most a
  // packet can carry (MaxUdpPayloadSize - 64). A coordinator sets it lower
  // to make its clients' relayed datagrams smaller.
  std::int32_t AdvertisedMaxDatagramPayloadSize = 0;
  std::int32_t MaxBidirectionalStreams = 256;
  std::int32_t MaxUnidirectionalStreams = 64;
  std::int64_t InitialConnectionWindow = 16 * 1024 * 1024;
  std::int64_t InitialStreamWindow = 2 * 1024 * 1024;
  std::int32_t ConnectionIdLength = 12;
  TimeSpan HandshakeTimeout = std::chrono::seconds(10);
  TimeSpan IdleTimeout = std::chrono::seconds(120);
  TimeSpan SendStallTimeout = std::chrono::seconds(30);
  TimeSpan KeepAliveInterval = std::chrono::seconds(20);
  TimeSpan ShutdownTimeout = std::chrono::seconds(5);
  std::shared_ptr<IQuicKeyProvider> KeyProvider;

 protected:
  QuicEndpointOptions() = default;
  QuicEndpointOptions(const QuicEndpointOptions&) = default;
  QuicEndpointOptions& operator=(const QuicEndpointOptions&) = default;
};

}  // namespace morvane::quic
