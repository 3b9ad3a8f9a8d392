// The option set of the peer-to-peer layer. A new instance holds the
// defaults (with fresh random SessionId and PeerId); the owner fills it, and
// the node, the session and each signalling client call Validate in their
// constructors. One instance is shared by all of them for a generation.
//
// Threads: the options are read without locks by many tasks. Only the two
// advertised end points change after start-up (the worker rewrites them
// when its port mapping changes); they sit behind getters and setters that
// publish each value as a whole, so a reader on another thread sees the old
// or the new end point, never a mix. Every other field must be set before
// the instance is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipv4.h"
#include "common/snapshot_cell.h"
#include "common/time_span.h"
#include "p2p/protocol/ip_end_point.h"

namespace morvane::p2p {

class P2PConnectionOptions {
 public:
  // Asked before a direct candidate is used: (the peer's virtual address,
  // the candidate) gives true to allow it. A filter that throws counts as
  // a deny for its callers.
  using CandidateFilter = std::function<bool(Ipv4Address, const IpEndPoint&)>;

  // Limits of the texts and the frame sizes.
  static constexpr std::size_t kMaxIdentifierBytes = 1024;
  static constexpr std::size_t kMaxClientInfoBytes = 64;
  static constexpr std::int32_t kFrameHeaderSize = 56;

  P2PConnectionOptions();

  // Runs the checks in a fixed order and throws the first failure:
  // ArgumentError "必须提供会话标识。" / "必须提供对端标识。" for a blank
  // SessionId / PeerId, otherwise ArgumentOutOfRangeError naming the option.
  void Validate() const;

  // None passes; otherwise a port of 0, an unspecified (0.0.0.0, ::),
  // loopback (IPv4-mapped loopback included) or IPv6 multicast address
  // throws ArgumentOutOfRangeError naming `option_name`.
  static void ValidateAdvertisedEndPoint(const std::optional<IpEndPoint>& end_point, const char* option_name);

  // A new random GUID as 32 lower-case hexadecimal digits.
  static std::string NewIdentifier();

  std::optional<IpEndPoint> AdvertisedUdpEndPoint() const { return advertised_udp_.Get(); }
  void SetAdvertisedUdpEndPoint(std::optional<IpEndPoint> value) { advertised_udp_.Set(value); }
  std::optional<IpEndPoint> AdvertisedTcpEndPoint() const { return advertised_tcp_.Get(); }
  void SetAdvertisedTcpEndPoint(std::optional<IpEndPoint> value) { advertised_tcp_.Set(value); }

  std::string SessionId;
  std::string PeerId;
  std::string ClientVersion;
  std::string ClientPlatform;
  CandidateFilter DirectCandidateFilter;
  std::int32_t MaximumPayloadSize = 65536;
  std::int32_t MaximumFrameSize = 131072;
  std::int32_t MaxInFlightPackets = 2048;
  std::int32_t ReceiveWindowPackets = 2048;
  std::int32_t ReceiveQueueCapacity = 4096;
  std::int32_t MaximumRetries = 12;
  std::int32_t MaxLinksPerPeer = 6;
  // The signalling client's peer table holds at most this many peers; an
  // offer for a new one beyond it is refused.
  std::int32_t MaximumPeers = 16384;
  std::int32_t MaximumHolePunchRounds = 5;
  std::int32_t UdpPublicPortFanout = 8;
  std::int32_t TcpPublicPortFanout = 8;
  bool UdpHolePunchingEnabled = true;
  bool TcpHolePunchingEnabled = true;
  bool EagerTraversal = false;
  TimeSpan RetransmitTimeout = std::chrono::milliseconds(300);
  TimeSpan MaximumRetransmitTimeout = std::chrono::seconds(3);
  TimeSpan KeepAliveInterval = std::chrono::seconds(15);
  TimeSpan LinkIdleTimeout = std::chrono::seconds(45);
  TimeSpan SendStallTimeout = std::chrono::seconds(10);
  TimeSpan DirectLinkIdleTimeout = std::chrono::hours(1);
  TimeSpan UdpPunchTimeout = std::chrono::seconds(10);
  TimeSpan TcpPunchTimeout = std::chrono::seconds(6);
  TimeSpan HolePunchRetryInterval = std::chrono::seconds(5);
  TimeSpan ShutdownTimeout = std::chrono::seconds(5);

 private:
  // An end point that is replaced as a whole while others read it. Copying
  // the options copies the value current at that moment.
  class PublishedEndPoint {
   public:
    PublishedEndPoint() : cell_(std::make_unique<const std::optional<IpEndPoint>>()) {}
    PublishedEndPoint(const PublishedEndPoint& other)
        : cell_(std::make_unique<const std::optional<IpEndPoint>>(other.Get())) {}
    PublishedEndPoint& operator=(const PublishedEndPoint& other) {
      if (this != &other) Set(other.Get());
      return *this;
    }
    std::optional<IpEndPoint> Get() const { return *cell_.Read(); }
    void Set(std::optional<IpEndPoint> value) {
      cell_.Publish(std::make_unique<const std::optional<IpEndPoint>>(std::move(value)));
    }

   private:
    SnapshotCell<std::optional<IpEndPoint>> cell_;
  };

  PublishedEndPoint advertised_udp_;
  PublishedEndPoint advertised_tcp_;
};

}  // namespace morvane::p2p
