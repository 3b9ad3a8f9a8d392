// UPnP port mapping at the LAN's Internet gateway device: SSDP discovery on
// one local interface, the device description and its WAN connection
// service, the SOAP actions AddPortMapping, DeletePortMapping and
// GetExternalIPAddress, the choice of an external port, and TryCreateAsync,
// which discovers, maps and hands back a lease in one go.
//
// Everything is best effort: callers log a failure and carry on. The class
// keeps no state besides the process-wide HTTP client (3 s to connect, 6 s per
// request, no proxy, no redirects, bodies up to 1 MiB), so its operations may
// run concurrently. Each discovery uses its own socket, opened in the network
// namespace of the calling thread.
//
// Device answers are read with pugixml, which never loads a DTD nor expands
// an entity beyond the five predefined ones, and whose input is capped by
// the HTTP client's body limit.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <pugixml.hpp>

#include "client/service/http_client.h"
#include "common/errors.h"
#include "runtime/cancellation.h"

namespace morvane::client {

// A SOAP fault from a device. The UPnP error code travels in the error, so
// callers act on it without searching the device's own text.
class UpnpError : public InvalidOperationError {
 public:
  UpnpError(const std::string& message, std::optional<int> code) : InvalidOperationError(message), code_(code) {}
  // The device's errorCode when it is a decimal number.
  std::optional<int> Code() const noexcept { return code_; }

 private:
  std::optional<int> code_;
};

class ClientUpnpMapper {
 public:
  class ClientUpnpLease;

  struct ServiceControl {
    std::string ControlUri;   // absolute URL of the service's control point
    std::string ServiceType;  // the service type URN as the description gives it
    bool operator==(const ServiceControl&) const = default;
  };

  struct Gateway {
    ServiceControl Control;
    asio::ip::address_v4 ExternalAddress;
    std::string Name;  // friendly name, else the host of the description URL
    bool operator==(const Gateway&) const = default;
  };

  static constexpr char kMulticastAddress[] = "239.255.255.250";
  static constexpr std::uint16_t kSsdpPort = 1900;
  static constexpr int kMulticastTtl = 4;
  static constexpr int kListenMilliseconds = 3000;
  static constexpr const char* kSearchTargets[] = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "upnp:rootdevice",
  };
  static constexpr char kDescription[] = "Morvane";
  static constexpr int kConflict = 718;  // ConflictInMappingEntry
  static constexpr int kOnlyPermanentLeases = 725;
  static constexpr int kNoSuchEntry = 714;
  static constexpr int kRandomPortDraws = 12;
  static constexpr int kRandomPortFirst = 20000;
  static constexpr int kRandomPortEnd = 65000;  // exclusive

  using Arguments = std::vector<std::pair<std::string, std::string>>;

  // The M-SEARCH request for one search target, byte for byte.
  static std::string SearchRequest(std::string_view search_target);

  // Sends the searches from `local_address` and gathers description URLs
  // for 3 s: without duplicates (ignoring letter case), in order of arrival.
  // A local IPv6 address cannot reach the IPv4 targets and fails.
  static asio::awaitable<std::vector<std::string>> DiscoverAsync(asio::ip::address local_address,
                                                                 runtime::CancellationToken token);

  // The first IPv4 default gateway of an interface that is up and holds
  // `local_address`.
  static std::optional<asio::ip::address_v4> FindGateway(const asio::ip::address& local_address);

  // Loads the description at `location` and checks its WAN connection
  // service. Nothing is fetched unless the location is an http(s) URL on a
  // private or link-local IP literal.
  static asio::awaitable<std::optional<Gateway>> LoadGatewayAsync(std::string location,
                                                                  runtime::CancellationToken token);

  // The service a description offers, with its control URL resolved and on
  // the description's host; nothing when there is none.
  static std::optional<ServiceControl> ChooseService(const pugi::xml_node& description, const std::string& location);

  // The SOAP request document for one action, byte for byte.
  static std::string SoapEnvelope(const ServiceControl& control, std::string_view action, const Arguments& arguments);

  static asio::awaitable<pugi::xml_document> SoapAsync(ServiceControl control, std::string action, Arguments arguments,
                                                       runtime::CancellationToken token);

  static asio::awaitable<void> AddMappingAsync(ServiceControl control, asio::ip::address internal_client,
                                               int internal_port, int external_port, std::string protocol,
                                               std::int32_t lease_seconds, runtime::CancellationToken token);

  static asio::awaitable<void> DeleteMappingAsync(ServiceControl control, int external_port, std::string protocol,
                                                  runtime::CancellationToken token);

  // The internal port, then 12 random draws in 20000..64999 (a draw equal to
  // the internal port is skipped but counts). Produced lazily.
  class PortSequence;
  static PortSequence CandidatePorts(int internal_port);
  // The same with the draws taken from `draw` (tests).
  static PortSequence CandidatePorts(int internal_port, std::function<int()> draw);

  static asio::awaitable<std::optional<int>> AddAvailableMappingAsync(ServiceControl control,
                                                                      asio::ip::address internal_client,
                                                                      int internal_port, std::string protocol,
                                                                      std::int32_t lease_seconds,
                                                                      runtime::CancellationToken token);

  static asio::awaitable<std::shared_ptr<ClientUpnpLease>> TryCreateAsync(asio::ip::address local_address,
                                                                          int local_port, std::int32_t lease_seconds,
                                                                          runtime::CancellationToken token);

  // True when `error` is a device's fault with this UPnP error code.
  static bool IsError(const std::exception& error, int code) noexcept;
  static bool IsError(const std::exception_ptr& error, int code) noexcept;
  static bool IsConflict(const std::exception& error) noexcept { return IsError(error, kConflict); }
  // what() of the error, for log lines.
  static std::string MessageOf(const std::exception_ptr& error);

  static std::string ChildValue(const pugi::xml_node& element, std::string_view local_name);
  static std::string Value(const pugi::xml_node& node, std::string_view local_name);

  static bool IsPrivateOrLinkLocal(const asio::ip::address& address) noexcept;

  // The client log and, when the process runs on a terminal, the console.
  // Text from outside has its control characters escaped.
  static void Log(std::string_view message);
  // Where Log sends its lines instead, until reset with nullptr (tests).
  using LogSink = std::function<void(std::string_view)>;
  static void SetLogSink(LogSink sink);

  // The process-wide HTTP client every description load and SOAP call uses.
  static const HttpClient& Http();

  // "address:port", or "不可用" without a port.
  static std::string FormatEndPoint(const std::optional<asio::ip::address_v4>& address, std::optional<int> port);
};

class ClientUpnpMapper::PortSequence {
 public:
  class Iterator {
   public:
    using value_type = int;
    using difference_type = std::ptrdiff_t;
    int operator*() const noexcept { return current_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return sequence_ == nullptr; }

   private:
    friend class PortSequence;
    explicit Iterator(PortSequence* sequence);
    PortSequence* sequence_;
    int current_ = 0;
    int draws_ = -1;  // -1: the internal port itself
  };

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  friend class ClientUpnpMapper;
  PortSequence(int internal_port, std::function<int()> draw) : internal_port_(internal_port), draw_(std::move(draw)) {}
  int internal_port_;
  std::function<int()> draw_;
};

}  // namespace morvane::client
