// The virtual network adapter of the "tun" network mode.
//
// It finds or creates the client's own adapter through the adapter library
// (platform/wintun_library.h), recognising it only by the fixed adapter GUID,
// keeps the configured interface name on it, starts one packet session and
// has the interface configured with netsh: address and MTU, the inbound
// firewall rule, a neighbour entry per peer and a route per remote subnet.
// Then it reads IPv4 packets from the session's receive ring and writes
// packets to its send ring. The adapter persists: disposal ends the session
// and closes the adapter but never deletes it, and the next run opens the
// same adapter again.
//
// Threads: one reader (the tunnel's read pump) and any number of writers run
// concurrently with each other and with the worker's upkeep calls
// (ReconfigureAsync and the two synchronisations), which the worker makes one
// at a time; only they touch the peer-address and route sets, so those take
// no lock. Disposal may come while a read or write is in progress: it
// cancels a read that waits for packets and ends the session only after
// every read and write in progress has left the library (an in-flight gate),
// so the library never sees a session that is being ended.
//
// Owned by shared_ptr (made by CreateAsync).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "common/bytes.h"
#include "platform/adapter_interfaces.h"
#include "platform/process_runner.h"
#include "platform/read_wait_object.h"
#include "platform/wintun_library.h"
#include "runtime/cancellation.h"
#include "runtime/in_flight_gate.h"

namespace morvane::client {

// What the device runs on. The defaults are the real system; tests replace
// parts of it.
struct WintunDeviceEnvironment {
  // Not owned; must outlive every device made with this environment.
  platform::IWintunLibraryLoader* library_loader = &platform::IWintunLibraryLoader::System();
  std::filesystem::path library_path = platform::DefaultWintunLibraryPath();
  const platform::IAdapterInterfaceList* interfaces = &platform::IAdapterInterfaceList::System();
  platform::ProcessRunner* process_runner = &platform::ProcessRunner::System();
  // netsh is started by full path: never through the search order, so the
  // working folder cannot decide what runs as the service.
  std::filesystem::path netsh_path = DefaultNetshPath();
  std::chrono::milliseconds netsh_time_limit{15000};
  // Every pause of the device (name waits, read-back retries, a full send
  // ring); tests step it instead of sleeping.
  std::function<asio::awaitable<void>(std::chrono::nanoseconds, runtime::CancellationToken)> delay;

  WintunDeviceEnvironment();
  // The netsh program beside the executable.
  static std::filesystem::path DefaultNetshPath();
};

class WintunDevice : public std::enable_shared_from_this<WintunDevice> {
 public:
  // The fixed adapter GUID by which the client knows its own adapter.
  static const platform::Guid kAdapterGuid;
  static constexpr std::string_view kTunnelType = "Morvane";
  static constexpr std::uint32_t kRingCapacity = 8 * 1024 * 1024;
  static constexpr std::string_view kFirewallRuleName = "Morvane 虚拟网络入站";
  static constexpr std::string_view kIpv4OnlyMessage = "本示例当前只配置 IPv4 TUN 地址。";

  // Loads the library and checks that it exports every entry point the
  // device uses; unloads it again in every case. LibraryNotFoundError, or
  // EntryPointNotFoundError "wintun.dll 缺少导出函数 <name>。".
  static void ValidateNativeLibrary(const WintunDeviceEnvironment& environment = {});

  // Opens or creates the adapter, starts the session and configures the
  // interface. Argument checks first (ArgumentError "name" or "address",
  // ArgumentOutOfRangeError "prefixLength" 1..32 or "mtu" 576..65535); a
  // failure after the session started ends it and closes the adapter.
  static asio::awaitable<std::shared_ptr<WintunDevice>> CreateAsync(std::string name,
                                                                    std::optional<asio::ip::address> address,
                                                                    int prefix_length, int mtu,
                                                                    runtime::CancellationToken token,
                                                                    WintunDeviceEnvironment environment);
  // On the real system. (Not a default argument: g++ 12 destroys a
  // coroutine's defaulted class argument twice.)
  static asio::awaitable<std::shared_ptr<WintunDevice>> CreateAsync(std::string name,
                                                                    std::optional<asio::ip::address> address,
                                                                    int prefix_length, int mtu,
                                                                    runtime::CancellationToken token) {
    return CreateAsync(std::move(name), address, prefix_length, mtu, std::move(token), WintunDeviceEnvironment());
  }

  ~WintunDevice();
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  // The interface name in use (differs from the requested one when renaming
  // failed).
  const std::string& InterfaceName() const noexcept { return interface_name_; }
  asio::ip::address_v4 Address() const;

  // One packet copied to the start of `buffer`; its length. InvalidDataError
  // "Wintun 包 N 字节超过接收缓冲区。" when it does not fit (the packet is
  // dropped, the next read returns the next one).
  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token);
  // The next packet if the receive ring holds one now, without waiting: its
  // full length (more than buffer.size() when it did not fit: the packet is
  // dropped and the buffer left as it was), or 0 when the ring is empty, the
  // receive failed (ReadAsync then reports it) or the device is disposed.
  // The tunnel empties the ring this way after each wake-up, so the packets
  // of one wake-up leave as one batch (on Windows the ring is memory shared
  // with the driver: no system call per packet). Same single reader as
  // ReadAsync.
  int TryRead(MutableByteSpan buffer) noexcept;
  // Queues one packet of 1 to 65535 bytes; a full ring is retried every 1 ms.
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token);
  // Holds the packet to join it with the segments of its flow that follow,
  // where the library can (the Linux stand-in's offloading session); false
  // when it is not held and WriteAsync must take it. Held packets go by
  // FlushWrites or the next WriteAsync.
  bool TryWriteLater(ByteSpan packet) noexcept;
  // Writes what TryWriteLater held: false when some of it was lost.
  bool FlushWrites() noexcept;

  // Interface upkeep (one call at a time).
  asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                         runtime::CancellationToken token);
  asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                      runtime::CancellationToken token);
  asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs, runtime::CancellationToken token);

  // Idempotent; raises nothing; never deletes the adapter. Removes the
  // routes and neighbour entries this device installed (failures ignored)
  // before it ends the session.
  asio::awaitable<void> DisposeAsync();

  // --- Interface configuration through netsh ---
  // Runs netsh once; completes when it exited with 0. InvalidOperationError
  // "无法启动 netsh.exe。" when it cannot start, TimeoutError after the time
  // limit (the process tree is killed), OperationCanceledError when `token`
  // fires, InvalidOperationError "配置 Wintun 接口失败（netsh=N）：..." for a
  // non-zero exit.
  static asio::awaitable<void> RunNetshAsync(const WintunDeviceEnvironment& environment,
                                             std::vector<std::string> arguments, runtime::CancellationToken token);
  // The interface's only IPv4 address, its MTU and the firewall rule, with a
  // read-back of the address (20 tries, 250 ms apart).
  static asio::awaitable<void> ConfigureInterfaceAsync(const WintunDeviceEnvironment& environment,
                                                       std::string interface_name, asio::ip::address_v4 address,
                                                       int prefix_length, int mtu, runtime::CancellationToken token);
  static asio::awaitable<void> ConfigureVpnFirewallAsync(const WintunDeviceEnvironment& environment,
                                                         asio::ip::address_v4 address, int prefix_length,
                                                         runtime::CancellationToken token);
  static std::vector<asio::ip::address_v4> GetInterfaceIpv4Addresses(const WintunDeviceEnvironment& environment,
                                                                     std::string_view interface_name);
  // "10.1.2.0/24" for 10.1.2.3 and 24. ArgumentOutOfRangeError
  // "prefixLength" outside 0..32.
  static std::string GetNetworkCidr(asio::ip::address_v4 address, int prefix_length);
  // "255.255.255.0" for 24; "0.0.0.0" for 0. ArgumentOutOfRangeError
  // "prefixLength" outside 0..32.
  static std::string PrefixToMask(int prefix_length);

  // What the device installed (for tests and diagnostics).
  const std::set<std::string>& PeerAddresses() const noexcept { return peer_addresses_; }
  const std::set<std::string>& Routes() const noexcept { return routes_; }

 private:
  WintunDevice(WintunDeviceEnvironment environment, std::unique_ptr<platform::IWintunLibrary> library,
               platform::WintunAdapterHandle adapter, platform::WintunSessionHandle session,
               platform::WintunEventHandle read_event, std::string interface_name, asio::ip::address_v4 address,
               int mtu);

  static bool HasExpectedGuid(platform::IWintunLibrary& library, platform::WintunAdapterHandle adapter);
  static std::optional<std::string> FindInterfaceName(const WintunDeviceEnvironment& environment,
                                                      const platform::Guid& guid);
  static std::optional<platform::AdapterInterface> FindInterfaceByName(const WintunDeviceEnvironment& environment,
                                                                       std::string_view name);
  static bool IsMorvaneInterface(const platform::AdapterInterface& nic);
  static asio::awaitable<std::string> WaitForInterfaceNameAsync(const WintunDeviceEnvironment& environment,
                                                                const platform::Guid& guid, std::string fallback,
                                                                runtime::CancellationToken token);
  static asio::awaitable<void> MoveLegacyInterfaceAsideAsync(const WintunDeviceEnvironment& environment,
                                                             std::string interface_name,
                                                             runtime::CancellationToken token);
  // Before a session-less step: frees `name` from a foreign interface of ours
  // (a holder whose identifier is not our GUID and that looks like a
  // Morvane/Wintun adapter).
  static asio::awaitable<void> FreeNameFromLegacyHolderAsync(const WintunDeviceEnvironment& environment,
                                                             const std::string& name, runtime::CancellationToken token);
  asio::awaitable<void> WaitForPacketAsync(runtime::CancellationToken token);
  // Takes the next packet off the receive ring, copying it to `buffer` when
  // it fits, and gives the ring its space back: true with the packet's full
  // length in `size`; false with the library's error when there is none.
  bool TakeReceivedPacket(MutableByteSpan buffer, std::uint32_t& size, std::uint32_t& error);
  // Disposal's share of the interface upkeep: what the two sets hold goes.
  asio::awaitable<void> RemoveInstalledEntriesAsync();
  void ThrowIfDisposed() const;
  // A pass of the in-flight gate; ObjectDisposedError once disposal began.
  runtime::InFlightGate::Pass EnterOrThrow();

  const WintunDeviceEnvironment environment_;
  const std::unique_ptr<platform::IWintunLibrary> library_;
  // Read-wait object: watches the session's event without owning it.
  std::optional<platform::ReadWaitObject> read_wait_;
  std::set<std::string> peer_addresses_;
  std::set<std::string> routes_;
  const std::string interface_name_;
  std::atomic<std::uint32_t> address_;  // host byte order
  platform::WintunAdapterHandle adapter_;
  platform::WintunSessionHandle session_;
  std::atomic<std::int32_t> disposed_{0};
  const int mtu_;

  runtime::InFlightGate gate_;
  runtime::CancellationSource disposing_;
};

}  // namespace morvane::client
