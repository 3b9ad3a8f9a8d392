// The client's UPnP port mappings for one local address and port: the
// gateway's control service and the external UDP and TCP end points it
// forwards. The renewal loop renews the mappings before their lease runs
// out, checks the gateway's external address each time, rebuilds the
// mappings after any failure or when asked to, and reports each change of
// the end points through MappingChanged; DisposeAsync deletes them.
//
//   auto lease = std::make_shared<ClientUpnpLease>(local_address, port, 3600);
//   lease->MappingChanged.Subscribe([](auto udp, auto tcp) { ... });
//   lease->StartRenewal(executor, generation_token);
//   ...
//   co_await lease->DisposeAsync();
//
// Threads: the renewal loop is one coroutine, and MappingChanged handlers run
// on it one after another. The end points and the gateway control are
// replaced whole under a small lock, so any thread may read them at any time.
// RequestRebuild may be called from any thread. DisposeAsync waits for the
// loop to end before it deletes, so a delete never races a recovery.
//
// Time: the waits between cycles and the 3 s budget of the deletes at
// disposal go through the Environment's clock and delay, so tests step
// virtual time. The network work goes through its operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "client/service/client_upnp_mapper.h"
#include "common/clock.h"
#include "runtime/cancellation.h"
#include "runtime/event_list.h"
#include "runtime/one_shot.h"

namespace morvane::client {

// What a lease asks of the network. Network() is ClientUpnpMapper itself.
class UpnpLeaseOperations {
 public:
  using ServiceControl = ClientUpnpMapper::ServiceControl;
  using Gateway = ClientUpnpMapper::Gateway;

  virtual ~UpnpLeaseOperations() = default;

  virtual asio::awaitable<std::vector<std::string>> DiscoverAsync(asio::ip::address local_address,
                                                                  runtime::CancellationToken token) = 0;
  virtual asio::awaitable<std::optional<Gateway>> LoadGatewayAsync(std::string location,
                                                                   runtime::CancellationToken token) = 0;
  virtual asio::awaitable<std::optional<int>> AddAvailableMappingAsync(ServiceControl control,
                                                                       asio::ip::address internal_client,
                                                                       int internal_port, std::string protocol,
                                                                       std::int32_t lease_seconds,
                                                                       runtime::CancellationToken token) = 0;
  virtual asio::awaitable<void> AddMappingAsync(ServiceControl control, asio::ip::address internal_client,
                                                int internal_port, int external_port, std::string protocol,
                                                std::int32_t lease_seconds, runtime::CancellationToken token) = 0;
  // "NewExternalIPAddress" of the GetExternalIPAddress answer, as text.
  virtual asio::awaitable<std::string> GetExternalAddressAsync(ServiceControl control,
                                                               runtime::CancellationToken token) = 0;
  virtual asio::awaitable<void> DeleteMappingAsync(ServiceControl control, int external_port, std::string protocol,
                                                   runtime::CancellationToken token) = 0;

  static std::shared_ptr<UpnpLeaseOperations> Network();
};

// Where a lease takes its time and its network from.
struct UpnpLeaseEnvironment {
  using DelayFunction = std::function<asio::awaitable<void>(std::chrono::nanoseconds, runtime::CancellationToken)>;

  std::shared_ptr<UpnpLeaseOperations> operations;  // default: the network
  const Clock* clock = nullptr;                     // default: the system clock
  DelayFunction delay;                              // default: a steady timer
};

class ClientUpnpMapper::ClientUpnpLease : public std::enable_shared_from_this<ClientUpnpLease> {
 public:
  using Environment = UpnpLeaseEnvironment;
  using DelayFunction = UpnpLeaseEnvironment::DelayFunction;

  static constexpr std::chrono::seconds kSearchInterval{15};
  static constexpr std::chrono::seconds kMinimumRenewInterval{120};
  static constexpr std::int64_t kRebuildIntervalMilliseconds = 300000;
  static constexpr std::chrono::seconds kDeleteBudget{3};

  // A lease that holds mappings made already.
  ClientUpnpLease(ServiceControl control, asio::ip::address_v4 external_address, asio::ip::address local_address,
                  int local_port, std::optional<int> udp_port, std::optional<int> tcp_port, std::int32_t lease_seconds,
                  Environment environment = {});
  // A lease that has no gateway yet; its renewal loop looks for one.
  ClientUpnpLease(asio::ip::address local_address, int local_port, std::int32_t lease_seconds,
                  Environment environment = {});
  ClientUpnpLease(const ClientUpnpLease&) = delete;
  ClientUpnpLease& operator=(const ClientUpnpLease&) = delete;
  ~ClientUpnpLease();

  // (UDP end point or none, TCP end point or none), raised on the renewal
  // loop whenever either changes.
  runtime::Event<std::optional<asio::ip::udp::endpoint>, std::optional<asio::ip::tcp::endpoint>> MappingChanged;

  std::optional<asio::ip::udp::endpoint> UdpEndPoint() const;
  std::optional<asio::ip::tcp::endpoint> TcpEndPoint() const;
  std::optional<ServiceControl> GatewayControl() const;

  // Asks for a rediscovery at the next renewal cycle; accepted at most once
  // per 5 minutes.
  void RequestRebuild(std::string_view reason);

  // Starts the renewal loop on `executor`; it runs until `token` fires or
  // the lease is disposed. Called once.
  void StartRenewal(const asio::any_io_executor& executor, runtime::CancellationToken token);

  // Stops renewing and deletes the mappings, UDP then TCP, within 3 s.
  // A second call does nothing.
  asio::awaitable<void> DisposeAsync();

  static bool IsUsableExternalAddress(const asio::ip::address& address) noexcept;

  // The wait before the next cycle: 15 s without a gateway, else half the
  // lease but at least 120 s.
  std::chrono::seconds NextWait() const;

 private:
  struct State {
    std::optional<ServiceControl> control;
    std::optional<asio::ip::udp::endpoint> udp;
    std::optional<asio::ip::tcp::endpoint> tcp;
  };

  State Snapshot() const;
  void ForgetGateway();

  asio::awaitable<void> RenewLoopAsync(runtime::CancellationToken token);
  asio::awaitable<void> RefreshAsync(runtime::CancellationToken token);
  asio::awaitable<void> RecoverAsync(runtime::CancellationToken token);
  void ApplyMapping(const ServiceControl& control, const asio::ip::address& external_address,
                    std::optional<int> udp_port, std::optional<int> tcp_port);
  void ClearMappingCandidates();

  const asio::ip::address local_address_;
  const int local_port_;
  const std::int32_t lease_seconds_;
  Environment environment_;

  mutable std::mutex state_lock_;
  State state_;

  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int32_t> rebuild_requested_{0};
  std::atomic<std::int64_t> last_rebuild_request_{kNever};

  std::mutex lifecycle_lock_;  // guards the three below
  std::unique_ptr<runtime::CancellationSource> renewal_source_;
  std::shared_ptr<runtime::OneShot<void>> renewal_done_;
  bool disposed_ = false;
};

}  // namespace morvane::client
