/*
 * Opens or creates one persistent Wintun adapter, runs a packet session on it and moves packets
 * between the session's rings and the caller's buffers. CreateAsync settles the adapter and its
 * name first, then starts the session, configures the interface and only then builds the device.
 * Reads and writes each hold a pass of the in-flight gate while they use the session. DisposeAsync
 * relies on that: it cancels waiting calls, closes the gate, and then ends the session before
 * closing the adapter.
 */
#include "client/devices/wintun_device.h"

#include <cstring>

#include "common/errors.h"
#include "common/text.h"
#include "platform/platform_paths.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

using platform::AdapterInterface;
using platform::Guid;
using platform::IWintunLibrary;

// Thirty tries with a 200 ms pause after each: about six seconds before WaitForInterfaceNameAsync
// settles for its fallback.
constexpr int kNameWaitAttempts = 30;
constexpr auto kNameWaitInterval = std::chrono::milliseconds(200);
constexpr auto kPacketWaitLimit = std::chrono::milliseconds(250);
constexpr auto kSendRingRetry = std::chrono::milliseconds(1);
// The IPv4 total length field has 16 bits, so no IPv4 packet is longer.
constexpr std::size_t kMaxPacketSize = 65535;

// Every export the device calls, in the order they are checked. The LUID
// query is checked as well: without it the client's own adapter would look
// foreign and a second one would be created.
constexpr std::string_view kExports[] = {
    "WintunOpenAdapter",        "WintunCreateAdapter",    "WintunCloseAdapter",  "WintunStartSession",
    "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket", "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket", "WintunSendPacket",       "WintunGetAdapterLuid"};

[[noreturn]] void ThrowNative(std::uint32_t last_error, const std::string& message) {
  throw SystemError(static_cast<int>(last_error), message);
}

}  // namespace

// Adapters already on a system are recognised by this value: with another one they would look
// foreign and a second adapter would be created. The text must parse, since the result is
// dereferenced unchecked during static initialisation.
const Guid WintunDevice::kAdapterGuid = *Guid::TryParse("6d9f2c3a-4b1e-4f7a-9c2d-3e8b5a1f0c47");

WintunDeviceEnvironment::WintunDeviceEnvironment()
    : delay([](std::chrono::nanoseconds duration, runtime::CancellationToken token) {
        return runtime::Delay(duration, std::move(token));
      }) {}

std::filesystem::path WintunDeviceEnvironment::DefaultNetshPath() {
  return platform::PlatformPaths::ExecutableDirectory() / "netsh";
}

void WintunDevice::ValidateNativeLibrary(const WintunDeviceEnvironment& environment) {
  std::unique_ptr<IWintunLibrary> library = environment.library_loader->Load(environment.library_path);
  for (std::string_view name : kExports) {
    if (!library->HasExport(name)) {
      throw platform::EntryPointNotFoundError("wintun.dll 缺少导出函数 " + std::string(name) + "。");
    }
  }
}

// An exception or a failed conversion counts as a mismatch, so CreateAsync closes an adapter it
// cannot identify instead of using it.
bool WintunDevice::HasExpectedGuid(IWintunLibrary& library, platform::WintunAdapterHandle adapter) {
  try {
    std::uint64_t luid = 0;
    std::uint32_t error = 0;
    library.GetAdapterLuid(adapter, luid, error);
    Guid guid;
    if (library.ConvertInterfaceLuidToGuid(luid, guid) != 0) return false;
    return guid == kAdapterGuid;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> WintunDevice::FindInterfaceName(const WintunDeviceEnvironment& environment,
                                                           const Guid& guid) {
  for (const AdapterInterface& nic : environment.interfaces->List()) {
    // Interfaces whose identifier is not a GUID are passed over.
    std::optional<Guid> id = Guid::TryParse(nic.id);
    if (id && *id == guid) return nic.name;
  }
  return std::nullopt;
}

std::optional<AdapterInterface> WintunDevice::FindInterfaceByName(const WintunDeviceEnvironment& environment,
                                                                  std::string_view name) {
  for (AdapterInterface& nic : environment.interfaces->List()) {
    if (EqualsIgnoreCase(nic.name, name)) return std::move(nic);
  }
  return std::nullopt;
}

bool WintunDevice::IsMorvaneInterface(const AdapterInterface& nic) {
  // The description is lowered first, so the words searched for must be in lower case.
  std::string description = ToLowerAscii(nic.description);
  return description.find("morvane") != std::string::npos || description.find("wintun") != std::string::npos;
}

asio::awaitable<std::string> WintunDevice::WaitForInterfaceNameAsync(const WintunDeviceEnvironment& environment,
                                                                     const Guid& guid, std::string fallback,
                                                                     runtime::CancellationToken token) {
  for (int attempt = 0; attempt < kNameWaitAttempts; ++attempt) {
    std::optional<std::string> name = FindInterfaceName(environment, guid);
    // An interface can be listed before it has a usable name, so a blank name counts as not ready
    // and is tried again.
    if (name && !IsNullOrWhiteSpace(*name)) co_return *name;
    co_await environment.delay(kNameWaitInterval, token);
  }
  co_return fallback;
}

asio::awaitable<void> WintunDevice::MoveLegacyInterfaceAsideAsync(const WintunDeviceEnvironment& environment,
                                                                  std::string interface_name,
                                                                  runtime::CancellationToken token) {
  // Eight random hex digits keep the new name apart from those given to adapters moved aside
  // earlier.
  std::string new_name = "Morvane 旧设备 " + Guid::NewRandom().ToHex().substr(0, 8);
  co_await runtime::DisposeQuietlyAsync([&] {
    return RunNetshAsync(
        environment,
        platform::ArgumentList("interface", "set", "interface", "name=" + interface_name, "admin=disabled"), token);
  });
  // Unlike the disabling above, this rename is awaited directly: if it fails, the name is still
  // taken and the error goes to the caller.
  co_await RunNetshAsync(
      environment,
      platform::ArgumentList("interface", "set", "interface", "name=" + interface_name, "newname=" + new_name), token);
}

asio::awaitable<void> WintunDevice::FreeNameFromLegacyHolderAsync(const WintunDeviceEnvironment& environment,
                                                                  const std::string& name,
                                                                  runtime::CancellationToken token) {
  std::optional<AdapterInterface> holder = FindInterfaceByName(environment, name);
  if (!holder) co_return;
  std::optional<Guid> id = Guid::TryParse(holder->id);
  // A holder is renamed only if it is not the current adapter and its description matches. Any
  // other holder keeps the name, and the caller's create or rename then has to cope with the
  // conflict.
  if ((!id || *id != kAdapterGuid) && IsMorvaneInterface(*holder)) {
    co_await MoveLegacyInterfaceAsideAsync(environment, holder->name, token);
  }
}

asio::awaitable<std::shared_ptr<WintunDevice>> WintunDevice::CreateAsync(std::string name,
                                                                         std::optional<asio::ip::address> address,
                                                                         int prefix_length, int mtu,
                                                                         runtime::CancellationToken token,
                                                                         WintunDeviceEnvironment environment) {
  // As this is a coroutine, the argument errors are raised when the result is awaited, not at the
  // call. They come before the library is loaded, so a bad argument changes nothing on the system.
  if (IsNullOrWhiteSpace(name)) throw ArgumentError("Value cannot be null or white space.", "name");
  if (!address) throw ArgumentError("Value cannot be null.", "address");
  if (!address->is_v4()) throw ArgumentError(std::string(kIpv4OnlyMessage), "address");
  if (prefix_length < 1 || prefix_length > 32) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "prefixLength");
  }
  if (mtu < 576 || mtu > 65535) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "mtu");
  }
  const asio::ip::address_v4 ipv4 = address->to_v4();

  std::unique_ptr<IWintunLibrary> library = environment.library_loader->Load(environment.library_path);
  if (std::optional<std::string> problem = library->AdapterNameProblem(name)) throw ArgumentError(*problem, "name");
  IWintunLibrary& lib = *library;
  std::uint32_t error = 0;

  // The adapter may carry a name other than the configured one, for instance after a refused
  // rename, so it is looked up by GUID first and opened under its present name.
  std::string open_name = FindInterfaceName(environment, kAdapterGuid).value_or(name);
  platform::WintunAdapterHandle adapter = lib.OpenAdapter(open_name, error);
  if (adapter != nullptr && !HasExpectedGuid(lib, adapter)) {
    // Another program's adapter of that name is never used.
    lib.CloseAdapter(adapter, error);
    adapter = nullptr;
  }
  // Until the session runs, a failure (a refused rename, cancellation) closes
  // the adapter again; it stays on the system for the next attempt.
  struct AdapterCloser {
    // Holds the address of the handle variable, not a copy, so it sees each later change: null
    // after a foreign adapter was closed, the new handle after creation, and null again once the
    // device owns it. It is declared after library and so runs before a library still held here is
    // unloaded.
    IWintunLibrary& lib;
    platform::WintunAdapterHandle* adapter;
    ~AdapterCloser() {
      std::uint32_t ignored = 0;
      if (*adapter != nullptr) lib.CloseAdapter(*adapter, ignored);
    }
  } closer{lib, &adapter};

  if (adapter == nullptr) {
    co_await FreeNameFromLegacyHolderAsync(environment, name, token);
    adapter = lib.CreateAdapter(name, kTunnelType, kAdapterGuid, error);
    if (adapter == nullptr) ThrowNative(error, "创建 Wintun 适配器失败");
  }

  // The interface list may show a new adapter late. If it does not show up in time, the requested
  // name is assumed, and no rename is tried.
  std::string interface_name = co_await WaitForInterfaceNameAsync(environment, kAdapterGuid, name, token);
  if (!EqualsIgnoreCase(interface_name, name)) {
    co_await FreeNameFromLegacyHolderAsync(environment, name, token);
    // The device works under the name the adapter has.
    co_await runtime::DisposeQuietlyAsync([&]() -> asio::awaitable<void> {
      co_await RunNetshAsync(
          environment,
          platform::ArgumentList("interface", "set", "interface", "name=" + interface_name, "newname=" + name), token);
      // Reads the name back instead of assuming the rename took effect. If netsh fails, this line
      // is not reached and interface_name keeps the old name, which is the one to configure.
      interface_name = co_await WaitForInterfaceNameAsync(environment, kAdapterGuid, name, token);
    });
  }

  platform::WintunSessionHandle session = lib.StartSession(adapter, kRingCapacity, error);
  if (session == nullptr) ThrowNative(error, "启动 Wintun 收发会话失败");

  try {
    platform::WintunEventHandle read_event = lib.GetReadWaitEvent(session, error);
    if (read_event == 0) ThrowNative(error, "获取 Wintun 可读事件失败");
    // Runs before the device exists, so a caller never gets a device whose interface is still
    // unconfigured.
    co_await ConfigureInterfaceAsync(environment, interface_name, ipv4, prefix_length, mtu, token);
    std::shared_ptr<WintunDevice> device(new WintunDevice(std::move(environment), std::move(library), adapter, session,
                                                          read_event, interface_name, ipv4, mtu));
    adapter = nullptr;  // now the device's
    co_return device;
  } catch (...) {
    // The session goes before its adapter: it is ended here, and the closer runs only as the
    // exception leaves the function.
    lib.EndSession(session, error);
    throw;  // the closer closes the adapter
  }
}

WintunDevice::WintunDevice(WintunDeviceEnvironment environment, std::unique_ptr<IWintunLibrary> library,
                           platform::WintunAdapterHandle adapter, platform::WintunSessionHandle session,
                           platform::WintunEventHandle read_event, std::string interface_name,
                           asio::ip::address_v4 address, int mtu)
    : environment_(std::move(environment)),
      library_(std::move(library)),
      interface_name_(std::move(interface_name)),
      address_(address.to_uint()),
      adapter_(adapter),
      session_(session),
      mtu_(mtu) {
  read_wait_.emplace(static_cast<int>(read_event));
}

// Ends no session and closes no adapter; DisposeAsync does both, so await it before dropping the
// last reference.
WintunDevice::~WintunDevice() = default;

asio::ip::address_v4 WintunDevice::Address() const { return asio::ip::address_v4(address_.load()); }

void WintunDevice::ThrowIfDisposed() const {
  if (disposed_.load() != 0) throw ObjectDisposedError("WintunDevice");
}

asio::awaitable<void> WintunDevice::WaitForPacketAsync(runtime::CancellationToken token) {
  // Either outcome (signalled or 250 ms) ends the wait, so a missed signal
  // costs at most a quarter of a second.
  co_await read_wait_->WaitAsync(kPacketWaitLimit, token);
}

runtime::InFlightGate::Pass WintunDevice::EnterOrThrow() {
  ThrowIfDisposed();
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  // Disposal may close the gate between the check above and TryEnter, so an empty pass is reported
  // as disposal too.
  if (!pass) throw ObjectDisposedError("WintunDevice");
  return pass;
}

bool WintunDevice::TakeReceivedPacket(MutableByteSpan buffer, std::uint32_t& size, std::uint32_t& error) {
  std::uint8_t* packet = library_->ReceivePacket(session_, size, error);
  if (packet == nullptr) return false;
  // A packet that does not fit is not copied but is still released below, since it would otherwise
  // keep its ring space. The caller learns of it from size being larger than the buffer.
  if (size <= buffer.size()) std::memcpy(buffer.data(), packet, size);
  // A separate variable, so that the release does not overwrite the caller's error.
  std::uint32_t ignored = 0;
  library_->ReleaseReceivePacket(session_, packet, ignored);
  return true;
}

int WintunDevice::TryRead(MutableByteSpan buffer) noexcept {
  if (disposed_.load() != 0) return 0;
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return 0;
  std::uint32_t size = 0;
  std::uint32_t error = 0;
  try {
    if (!TakeReceivedPacket(buffer, size, error)) return 0;
  } catch (...) {
    return 0;  // ReadAsync meets the same failure and reports it
  }
  return static_cast<int>(size);
}

asio::awaitable<int> WintunDevice::ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  // The pass is kept while the coroutine waits, which makes disposal wait for this read to finish.
  runtime::InFlightGate::Pass pass = EnterOrThrow();
  // Made only when the ring is empty, so a busy reader allocates nothing.
  std::optional<runtime::CancellationSource> linked;
  for (;;) {
    token.ThrowIfCancellationRequested();
    // Checked directly because the linked token exists only once the ring was found empty; a
    // reader that always finds packets would otherwise not notice disposal.
    if (disposing_.IsCancellationRequested()) throw OperationCanceledError();
    std::uint32_t size = 0;
    std::uint32_t error = 0;
    if (TakeReceivedPacket(buffer, size, error)) {
      // The packet has already left the ring here: a 2000-byte packet read into 1500 bytes raises
      // this error once, and the next read goes on with the following packet.
      if (size > buffer.size()) throw InvalidDataError("Wintun 包 " + std::to_string(size) + " 字节超过接收缓冲区。");
      co_return static_cast<int>(size);
    }
    // This one code means that the ring is empty; any other is a real failure and ends the read.
    if (error != platform::kErrorNoMoreItems) ThrowNative(error, "从 Wintun 收包环读取失败。");
    if (!linked) linked.emplace(runtime::CancellationSource::CreateLinked(token, disposing_.Token()));
    co_await WaitForPacketAsync(linked->Token());
  }
}

asio::awaitable<void> WintunDevice::WriteAsync(ByteSpan packet, runtime::CancellationToken token) {
  // Comes before the size check, so a disposed device reports disposal even for an invalid packet.
  ThrowIfDisposed();
  if (packet.empty() || packet.size() > kMaxPacketSize) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "packet");
  }
  runtime::InFlightGate::Pass pass = EnterOrThrow();
  std::optional<runtime::CancellationSource> linked;
  for (;;) {
    token.ThrowIfCancellationRequested();
    if (disposing_.IsCancellationRequested()) throw OperationCanceledError();
    std::uint32_t error = 0;
    // Nothing suspends between reserving the space and sending it, so cancellation cannot leave a
    // reserved slot unfilled in the ring.
    std::uint8_t* space = library_->AllocateSendPacket(session_, static_cast<std::uint32_t>(packet.size()), error);
    if (space != nullptr) {
      std::memcpy(space, packet.data(), packet.size());
      library_->SendPacket(session_, space, error);
      co_return;
    }
    // Overflow means that the send ring is full for now, which is worth a retry; other errors are
    // passed on.
    if (error != platform::kErrorBufferOverflow) ThrowNative(error, "向 Wintun 发包环分配空间失败。");
    if (!linked) linked.emplace(runtime::CancellationSource::CreateLinked(token, disposing_.Token()));
    // The linked token ends this pause on the caller's cancellation or on disposal, so a ring that
    // stays full cannot hold up DisposeAsync.
    co_await environment_.delay(kSendRingRetry, linked->Token());
  }
}

// Applies the same size limits as WriteAsync but answers false instead of throwing. The pass lasts
// until the return, so the session cannot end during the library call.
bool WintunDevice::TryWriteLater(ByteSpan packet) noexcept {
  if (disposed_.load() != 0 || packet.empty() || packet.size() > kMaxPacketSize) return false;
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return false;
  return library_->SendPacketLater(session_, packet);
}

bool WintunDevice::FlushWrites() noexcept {
  if (disposed_.load() != 0) return false;
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return false;
  return library_->FlushSendPackets(session_);
}

asio::awaitable<void> WintunDevice::DisposeAsync() {
  // The first call does the work; a later one returns at once, without waiting for the first to
  // finish.
  if (disposed_.exchange(1) != 0) co_return;
  // Keeps the device alive across the waits below, even if the last outside owner lets go
  // meanwhile.
  auto self = shared_from_this();
  // Must come before the gate is closed: a read waiting on an empty ring holds its pass until it
  // is cancelled, and CloseAsync waits for that pass.
  runtime::DisposeQuietly([&] { disposing_.Cancel(); });
  co_await gate_.CloseAsync();
  co_await RemoveInstalledEntriesAsync();
  // The wait object watches an event that belongs to the session, so it is dropped before the
  // session ends.
  read_wait_.reset();  // the event stays with the session
  std::uint32_t ignored = 0;
  library_->EndSession(session_, ignored);
  library_->CloseAdapter(adapter_, ignored);
}

}  // namespace morvane::client
