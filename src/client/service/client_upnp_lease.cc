/*
 * Keeps port mappings on a router alive from one coroutine that has a light path and a full one.
 * RefreshAsync adds the known ports again and reads the public address; when it throws, or a
 * rebuild was requested, the gateway and end points are dropped and RecoverAsync searches afresh.
 * Both paths finish in ApplyMapping, which swaps the shared state under state_lock_ and raises the
 * event after releasing it. lifecycle_lock_ separately orders StartRenewal against DisposeAsync.
 * The lease must be held by a shared_ptr before renewal starts, and the mappings are deleted by
 * awaiting DisposeAsync, not by the destructor.
 */
#include "client/service/client_upnp_lease.h"

#include "client/service/error_text.h"
#include "runtime/cleanup.h"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace morvane::client {

namespace {

using runtime::CancellationSource;
using runtime::CancellationToken;
using Lease = ClientUpnpMapper::ClientUpnpLease;

// Has no state, so Network() can share one instance among leases. Except for
// GetExternalAddressAsync, which has to look into the reply, the methods are not coroutines
// themselves and just hand on the mapper's awaitable.
class NetworkOperations final : public UpnpLeaseOperations {
 public:
  asio::awaitable<std::vector<std::string>> DiscoverAsync(asio::ip::address local_address,
                                                          CancellationToken token) override {
    return ClientUpnpMapper::DiscoverAsync(local_address, std::move(token));
  }
  asio::awaitable<std::optional<Gateway>> LoadGatewayAsync(std::string location, CancellationToken token) override {
    return ClientUpnpMapper::LoadGatewayAsync(std::move(location), std::move(token));
  }
  asio::awaitable<std::optional<int>> AddAvailableMappingAsync(ServiceControl control,
                                                               asio::ip::address internal_client, int internal_port,
                                                               std::string protocol, std::int32_t lease_seconds,
                                                               CancellationToken token) override {
    return ClientUpnpMapper::AddAvailableMappingAsync(std::move(control), internal_client, internal_port,
                                                      std::move(protocol), lease_seconds, std::move(token));
  }
  asio::awaitable<void> AddMappingAsync(ServiceControl control, asio::ip::address internal_client, int internal_port,
                                        int external_port, std::string protocol, std::int32_t lease_seconds,
                                        CancellationToken token) override {
    return ClientUpnpMapper::AddMappingAsync(std::move(control), internal_client, internal_port, external_port,
                                             std::move(protocol), lease_seconds, std::move(token));
  }
  asio::awaitable<std::string> GetExternalAddressAsync(ServiceControl control, CancellationToken token) override {
    const pugi::xml_document reply =
        co_await ClientUpnpMapper::SoapAsync(std::move(control), "GetExternalIPAddress", {}, std::move(token));
    co_return ClientUpnpMapper::Value(reply, "NewExternalIPAddress");
  }
  asio::awaitable<void> DeleteMappingAsync(ServiceControl control, int external_port, std::string protocol,
                                           CancellationToken token) override {
    return ClientUpnpMapper::DeleteMappingAsync(std::move(control), external_port, std::move(protocol),
                                                std::move(token));
  }
};

// The timer lives in the coroutine frame and so lasts as long as the wait. Binding the token to
// the wait lets a stop end it early.
asio::awaitable<void> SteadyDelay(std::chrono::nanoseconds delay, CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(runtime::WithCancellation(std::move(token)));
}

// Each member is filled in separately, so a test can replace just the clock or the delay and keep
// the other defaults.
Lease::Environment Complete(Lease::Environment environment) {
  if (environment.operations == nullptr) environment.operations = UpnpLeaseOperations::Network();
  if (environment.clock == nullptr) environment.clock = &Clock::System();
  if (!environment.delay) environment.delay = &SteadyDelay;
  return environment;
}

// to_v4 throws for an address of the other family, so that case becomes an empty result.
std::optional<asio::ip::address_v4> V4(const asio::ip::address& address) {
  if (!address.is_v4()) return std::nullopt;
  return address.to_v4();
}

template <typename EndPoint>
std::string Format(const std::optional<EndPoint>& end_point) {
  if (!end_point) return ClientUpnpMapper::FormatEndPoint(std::nullopt, std::nullopt);
  return ClientUpnpMapper::FormatEndPoint(V4(end_point->address()), end_point->port());
}

}  // namespace

std::shared_ptr<UpnpLeaseOperations> UpnpLeaseOperations::Network() {
  static const std::shared_ptr<UpnpLeaseOperations> operations = std::make_shared<NetworkOperations>();
  return operations;
}

Lease::ClientUpnpLease(ServiceControl control, asio::ip::address_v4 external_address, asio::ip::address local_address,
                       int local_port, std::optional<int> udp_port, std::optional<int> tcp_port,
                       std::int32_t lease_seconds, Environment environment)
    : local_address_(local_address),
      local_port_(local_port),
      lease_seconds_(lease_seconds),
      environment_(Complete(std::move(environment))) {
  // No lock is needed while no other thread can hold the object. MappingChanged is not raised for
  // these first end points; they are read through the accessors. A port that was not mapped leaves
  // its end point empty.
  state_.control = std::move(control);
  if (udp_port) state_.udp.emplace(external_address, static_cast<std::uint16_t>(*udp_port));
  if (tcp_port) state_.tcp.emplace(external_address, static_cast<std::uint16_t>(*tcp_port));
}

// With state_ left empty, NextWait gives 15 s and the first RefreshAsync throws, which sends the
// loop into RecoverAsync.
Lease::ClientUpnpLease(asio::ip::address local_address, int local_port, std::int32_t lease_seconds,
                       Environment environment)
    : local_address_(local_address),
      local_port_(local_port),
      lease_seconds_(lease_seconds),
      environment_(Complete(std::move(environment))) {}

Lease::~ClientUpnpLease() = default;

std::optional<asio::ip::udp::endpoint> Lease::UdpEndPoint() const {
  std::lock_guard lock(state_lock_);
  return state_.udp;
}

std::optional<asio::ip::tcp::endpoint> Lease::TcpEndPoint() const {
  std::lock_guard lock(state_lock_);
  return state_.tcp;
}

std::optional<ClientUpnpMapper::ServiceControl> Lease::GatewayControl() const {
  std::lock_guard lock(state_lock_);
  return state_.control;
}

// Copies all three members under one lock, so they belong to the same mapping. Callers then work
// on the copy, and no lock is held across a co_await.
Lease::State Lease::Snapshot() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

// Leaves the end points in place; ClearMappingCandidates drops those. Without a control, NextWait
// shortens to the search interval and RefreshAsync refuses to run.
void Lease::ForgetGateway() {
  std::lock_guard lock(state_lock_);
  state_.control.reset();
}

// Only raises a flag for the loop and does not cut its current wait short: with a 3600 s lease the
// rebuild can start up to 1800 s later.
void Lease::RequestRebuild(std::string_view reason) {
  const std::int64_t now = environment_.clock->TickCount64();
  std::int64_t last = last_rebuild_request_.load(std::memory_order_acquire);
  // kNever is tested first because subtracting INT64_MIN from the clock value would overflow.
  // After a request accepted at 1000000 ms, one at 1299999 is dropped and one at 1300000 passes.
  if (last != kNever && now - last < kRebuildIntervalMilliseconds) return;
  // Two callers at once: only the one that stores its time is accepted.
  if (!last_rebuild_request_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  rebuild_requested_.store(1, std::memory_order_release);
  ClientUpnpMapper::Log("检测到 UPnP 公网候选可能不可达：" + std::string(reason) + "；将在本轮巡检中强制重新映射。");
}

std::chrono::seconds Lease::NextWait() const {
  if (!GatewayControl()) return kSearchInterval;
  // Half the lease leaves time to recover before the router drops the mapping: 3600 gives 1800 s,
  // while 200 gives 100 and is raised to 120 s.
  return std::max(std::chrono::seconds(lease_seconds_ / 2), kMinimumRenewInterval);
}

void Lease::StartRenewal(const asio::any_io_executor& executor, CancellationToken token) {
  // Shares the lock with DisposeAsync: either disposal came first and this throws, or disposal
  // finds the source and the completion object set here.
  std::lock_guard lock(lifecycle_lock_);
  if (disposed_) throw ObjectDisposedError("ClientUpnpLease");
  if (renewal_source_ != nullptr) throw InvalidOperationError("The renewal of this lease has started already.");
  // The linked source fires with the caller's token as well as with the Cancel in DisposeAsync, so
  // the loop has a single token to watch.
  renewal_source_ = std::make_unique<CancellationSource>(CancellationSource::CreateLinked(token));
  renewal_done_ = std::make_shared<runtime::OneShot<void>>();
  // The handler holds the completion object itself rather than the lease, and it also runs when
  // the loop ends with an exception, so a waiting DisposeAsync is released either way.
  asio::co_spawn(executor, RenewLoopAsync(renewal_source_->Token()),
                 [done = renewal_done_](std::exception_ptr) { done->TrySetResult(); });
}

asio::awaitable<void> Lease::RenewLoopAsync(CancellationToken token) {
  // The loop owns a reference, so the lease outlives it.
  std::shared_ptr<ClientUpnpLease> self = shared_from_this();
  while (!token.IsCancellationRequested()) {
    try {
      co_await environment_.delay(NextWait(), token);
    } catch (const OperationCanceledError&) {
      // A cancellation that is not our own stop just ends the wait early, and the cycle runs at
      // once.
      if (token.IsCancellationRequested()) co_return;
    }
    // co_await is not allowed inside a catch handler, so the exception is stored and the recovery
    // runs after the handler.
    std::exception_ptr failure;
    try {
      // Reads and clears the flag in one step, so a request that arrives during the rebuild stays
      // set for the next cycle.
      if (rebuild_requested_.exchange(0, std::memory_order_acq_rel) != 0) {
        ForgetGateway();
        // Listeners are told that the end points are gone before the search starts, so they do not
        // keep using old ones meanwhile.
        ClearMappingCandidates();
        co_await RecoverAsync(token);
      } else {
        co_await RefreshAsync(token);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure == nullptr) continue;
    // Only our own stop ends the loop; a time-out or any other failure of the
    // gateway leads to rediscovery.
    if (token.IsCancellationRequested() && IsCancellation(failure)) co_return;
    // A failed rebuild from the branch above also arrives here, so it gets a second attempt
    // without a wait in between.
    ClientUpnpMapper::Log("UPnP 映射检查或续租失败：" + ClientUpnpMapper::MessageOf(failure) +
                          "；正在重新发现路由器并创建映射。");
    ForgetGateway();
    ClearMappingCandidates();
    std::exception_ptr recovery_failure;
    try {
      co_await RecoverAsync(token);
    } catch (...) {
      recovery_failure = std::current_exception();
    }
    if (recovery_failure == nullptr) continue;
    if (token.IsCancellationRequested() && IsCancellation(recovery_failure)) co_return;
    // The control is still empty at this point, so the next attempt follows after 15 s.
    ClientUpnpMapper::Log("UPnP 映射重建失败：" + ClientUpnpMapper::MessageOf(recovery_failure) + "；稍后自动重试。");
  }
}

asio::awaitable<void> Lease::RefreshAsync(CancellationToken token) {
  const State current = Snapshot();
  // The exception is the way into recovery for a lease that has no gateway yet or lost it in a
  // failed cycle.
  if (!current.control) throw InvalidOperationError("需要重新发现 UPnP 路由器。");
  UpnpLeaseOperations& operations = *environment_.operations;
  std::optional<int> udp_port;
  std::optional<int> tcp_port;
  if (current.udp) {
    udp_port = current.udp->port();
    // Renewing means adding the same external port again, so the end points stay as they are
    // unless the public address has changed.
    co_await operations.AddMappingAsync(*current.control, local_address_, local_port_, *udp_port, "UDP", lease_seconds_,
                                        token);
  }
  if (current.tcp) {
    tcp_port = current.tcp->port();
    co_await operations.AddMappingAsync(*current.control, local_address_, local_port_, *tcp_port, "TCP", lease_seconds_,
                                        token);
  }
  const std::string text = co_await operations.GetExternalAddressAsync(*current.control, token);
  asio::error_code ec;
  // The error_code overload keeps malformed text from throwing here, so it ends in the same
  // exception as an unusable address.
  const asio::ip::address external = asio::ip::make_address(text, ec);
  if (ec || !IsUsableExternalAddress(external)) {
    throw InvalidOperationError("UPnP 路由器没有返回有效公网 IPv4 地址。");
  }
  ApplyMapping(*current.control, external, udp_port, tcp_port);
  ClientUpnpMapper::Log("UPnP VPN 映射与公网地址检查完成，租约已续期。");
}

// Tries the devices in the order of discovery and stops at the first that maps at least one
// protocol. The external ports may differ from the earlier ones, as the gateway is asked for
// available ports and not for the old numbers.
asio::awaitable<void> Lease::RecoverAsync(CancellationToken token) {
  UpnpLeaseOperations& operations = *environment_.operations;
  const std::vector<std::string> locations = co_await operations.DiscoverAsync(local_address_, token);
  for (const std::string& location : locations) {
    std::exception_ptr failure;
    try {
      std::optional<Gateway> gateway = co_await operations.LoadGatewayAsync(location, token);
      if (!gateway) continue;
      const std::optional<int> udp = co_await operations.AddAvailableMappingAsync(
          gateway->Control, local_address_, local_port_, "UDP", lease_seconds_, token);
      const std::optional<int> tcp = co_await operations.AddAvailableMappingAsync(
          gateway->Control, local_address_, local_port_, "TCP", lease_seconds_, token);
      // One protocol is enough; the missing one is stored as an empty end point, and RefreshAsync
      // skips it until the next recovery.
      if (!udp && !tcp) continue;
      // This throws when the gateway's external address is unusable, and the catch below then
      // moves on to the next device.
      ApplyMapping(gateway->Control, gateway->ExternalAddress, udp, tcp);
      ClientUpnpMapper::Log("UPnP 映射已自动重建：路由器=" + gateway->Name + "，UDP=" + Format(UdpEndPoint()) +
                            "，TCP=" + Format(TcpEndPoint()) + "。");
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // A failing device makes way for the next one; our own stop does not.
    if (token.IsCancellationRequested() && IsCancellation(failure)) std::rethrow_exception(failure);
  }
  // Reached both when discovery found nothing and when no device gave a mapping, so the loop
  // treats the two alike.
  throw InvalidOperationError("没有发现可重新创建端口映射的 UPnP IGD 路由器。");
}

void Lease::ApplyMapping(const ServiceControl& control, const asio::ip::address& external_address,
                         std::optional<int> udp_port, std::optional<int> tcp_port) {
  // Checked before anything is stored, so a refused address leaves the previous state untouched.
  if (!IsUsableExternalAddress(external_address)) {
    throw InvalidOperationError("UPnP returned an unusable external IPv4 address.");
  }
  std::optional<asio::ip::udp::endpoint> udp;
  std::optional<asio::ip::tcp::endpoint> tcp;
  if (udp_port) udp.emplace(external_address, static_cast<std::uint16_t>(*udp_port));
  if (tcp_port) tcp.emplace(external_address, static_cast<std::uint16_t>(*tcp_port));
  bool changed = false;
  {
    std::lock_guard lock(state_lock_);
    // Address and port both count: moving UDP from port 40000 to 40001 is a change, while a plain
    // renewal is not. The control is replaced in either case.
    changed = state_.udp != udp || state_.tcp != tcp;
    state_.control = control;
    state_.udp = udp;
    state_.tcp = tcp;
  }
  // Raised outside the lock because a handler may call UdpEndPoint(), which takes the same
  // non-recursive mutex.
  if (changed) MappingChanged.Invoke(udp, tcp);
}

void Lease::ClearMappingCandidates() {
  bool had_any = false;
  {
    std::lock_guard lock(state_lock_);
    had_any = state_.udp.has_value() || state_.tcp.has_value();
    state_.udp.reset();
    state_.tcp.reset();
  }
  // Skipped when there was nothing to clear, so repeated failed cycles do not send the same empty
  // event again.
  if (had_any) MappingChanged.Invoke(std::nullopt, std::nullopt);
}

asio::awaitable<void> Lease::DisposeAsync() {
  std::shared_ptr<runtime::OneShot<void>> renewal_done;
  CancellationSource* renewal_source = nullptr;
  {
    std::lock_guard lock(lifecycle_lock_);
    // A second caller returns at once, without waiting for the first disposal to finish.
    if (disposed_) co_return;
    disposed_ = true;
    // Both are picked up under the lock but used after it is released, as a mutex must not be held
    // across a co_await. The raw pointer stays valid because renewal_source_ is not reset
    // afterwards.
    renewal_done = renewal_done_;
    renewal_source = renewal_source_.get();
  }
  // Cancel runs the source's callbacks before it returns.
  if (renewal_source != nullptr) renewal_source->Cancel();
  // Once the loop has ended nothing replaces the state any more, so the snapshot below names the
  // mappings to delete.
  if (renewal_done != nullptr) co_await renewal_done->WaitAsync();

  const State current = Snapshot();
  // After a failed recovery there is neither a gateway nor an end point, and the network part is
  // skipped.
  if (current.control && (current.udp || current.tcp)) {
    // budget stops the deletes when 3 s are over; finished stops the timer when the deletes are
    // done sooner. Both are shared because the detached timer coroutine may outlive this one.
    auto budget = std::make_shared<CancellationSource>();
    auto finished = std::make_shared<CancellationSource>();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](DelayFunction delay, std::shared_ptr<CancellationSource> budget,
           std::shared_ptr<CancellationSource> finished) -> asio::awaitable<void> {
          co_await runtime::DisposeQuietlyAsync([&]() -> asio::awaitable<void> {
            co_await delay(kDeleteBudget, finished->Token());
            budget->Cancel();
          });
        }(environment_.delay, budget, finished),
        asio::detached);
    UpnpLeaseOperations& operations = *environment_.operations;
    // Each delete on its own: a failed UDP delete does not keep TCP's.
    if (current.udp) {
      // Both deletes use the same budget, so 2.5 s spent on UDP leaves 0.5 s for TCP.
      co_await runtime::DisposeQuietlyAsync(
          [&] { return operations.DeleteMappingAsync(*current.control, current.udp->port(), "UDP", budget->Token()); });
    }
    if (current.tcp) {
      co_await runtime::DisposeQuietlyAsync(
          [&] { return operations.DeleteMappingAsync(*current.control, current.tcp->port(), "TCP", budget->Token()); });
    }
    finished->Cancel();
  }
  // Comes last, when the loop that used this source's token has ended.
  if (renewal_source != nullptr) renewal_source->Dispose();
}

bool Lease::IsUsableExternalAddress(const asio::ip::address& address) noexcept {
  if (!address.is_v4()) return false;
  const asio::ip::address_v4 v4 = address.to_v4();
  if (v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast() || v4.is_loopback()) return false;
  const int first = v4.to_bytes()[0];
  // Rules out first byte 0 and everything from 224 up, the multicast and reserved ranges: 203
  // passes, 224 does not. Loopback lies inside the accepted range, so it needs its own test above.
  return first >= 1 && first <= 223;
}

}  // namespace morvane::client
