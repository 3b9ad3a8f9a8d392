/*
 * Carries the adapter library's calls over to persistent TUN interfaces. An adapter handle holds
 * just an interface index; StartSession turns it back into a name, attaches a device with offloads
 * and sets the link up. The session then owns that device and one receive buffer until EndSession.
 * Outgoing packets instead pass through a per-thread buffer, filled between AllocateSendPacket and
 * SendPacket. Exceptions from the device and link helpers are turned into error codes in the
 * methods that catch them.
 */
#include <fcntl.h>
#include <net/if.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/linux_link.h"
#include "platform/linux_tun_device.h"
#include "platform/platform_paths.h"
#include "platform/unique_fd.h"
#include "platform/wintun_library.h"

namespace morvane::platform {
namespace {

constexpr std::uint32_t kErrorInvalidName = 123;

// Keeps the index rather than the name, so an interface renamed after OpenAdapter is still found
// by StartSession. The caller owns it until CloseAdapter.
struct LinuxAdapter {
  std::uint32_t index;
};

struct LinuxSession {
  std::shared_ptr<LinuxTunDevice> device;
  // Reused by every ReceivePacket on the session, so a packet pointer holds only until the next
  // receive.
  std::vector<std::uint8_t> receive = std::vector<std::uint8_t>(LinuxTunDevice::kMaxPacketSize);
};

// Space handed out by AllocateSendPacket until the matching SendPacket on
// the same thread (the device fills and sends it without suspending).
struct PendingSend {
  std::array<std::uint8_t, LinuxTunDevice::kMaxPacketSize> space;
  // Set by AllocateSendPacket for SendPacket, which is given no length of its own.
  std::uint32_t size = 0;
};
// One per thread, not per session: concurrent senders need no lock, but a second allocation on the
// same thread overwrites the first, even for another session.
thread_local PendingSend pending_send;

// A SystemError passes its own code through; any other exception gives 87.
std::uint32_t CodeOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const SystemError*>(&error)) return static_cast<std::uint32_t>(system->Code());
  return kErrorInvalidParameter;
}

// The stand-in of the adapter library over /dev/net/tun (see wintun_library.h).
class LinuxWintunLibrary final : public IWintunLibrary {
 public:
  bool HasExport(std::string_view name) const override {
    static constexpr std::string_view kExports[] = {
        "WintunOpenAdapter",          "WintunCreateAdapter",      "WintunGetAdapterLuid",   "WintunCloseAdapter",
        "WintunStartSession",         "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket",
        "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket"};
    for (std::string_view e : kExports) {
      if (e == name) return true;
    }
    return false;
  }

  // An empty name passes here, so OpenAdapter and CreateAdapter test for it themselves.
  std::optional<std::string> AdapterNameProblem(std::string_view name) const override {
    // IFNAMSIZ is 16 and counts the closing zero. Bytes count, not characters: six Chinese
    // characters take 18 bytes in UTF-8 and are refused.
    if (name.size() >= IFNAMSIZ) return "网卡名称在 Linux 上最多 15 字节。";
    for (char c : name) {
      if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) {
        return "网卡名称在 Linux 上不能包含空格、'/' 或 ':'。";
      }
    }
    if (name == "." || name == "..") return "网卡名称在 Linux 上不能是 \".\" 或 \"..\"。";
    return std::nullopt;
  }

  WintunAdapterHandle OpenAdapter(std::string_view name, std::uint32_t& last_error) override {
    last_error = 0;
    if (name.empty() || AdapterNameProblem(name)) {
      last_error = kErrorInvalidName;
      return nullptr;
    }
    std::uint32_t index = LinkIndex(name);
    // An interface of another driver gets the same answer as a missing one, so a physical card is
    // not opened as an adapter.
    if (index == 0 || LinkDriver(name) != "tun") {
      last_error = kErrorFileNotFound;
      return nullptr;
    }
    return new LinuxAdapter{index};
  }

  WintunAdapterHandle CreateAdapter(std::string_view name, std::string_view tunnel_type, const Guid& guid,
                                    std::uint32_t& last_error) override {
    last_error = 0;
    try {
      // A name another interface holds: the adapter gets one of the system's
      // choosing, as Windows names a new adapter when the wanted name is taken.
      std::string wanted = (name.empty() || AdapterNameProblem(name) || LinkIndex(name) != 0) ? std::string("mvtun%d")
                                                                                              : std::string(name);
      // The kernel replaces the %d with a free number, so the steps below use device->Name() and
      // not `wanted`.
      std::shared_ptr<LinuxTunDevice> device = LinuxTunDevice::Open({.name = wanted, .persistent = true});
      std::uint32_t index = LinkIndex(device->Name());
      try {
        // The GUID must come last: ConvertInterfaceLuidToGuid reads the final 38 characters, 36 of
        // GUID and two braces.
        SetLinkAlias(index, std::string(tunnel_type) + " Tunnel {" + guid.ToString() + "}");
      } catch (...) {
        // Not half made: without its alias the adapter could never be found again.
        device->Close();
        // A TUN interface without persistence disappears with its last descriptor, so opening it
        // this way and closing it removes it.
        LinuxTunDevice::Open({.name = device->Name(), .persistent = false})->Close();
        throw;
      }
      // Gives up the descriptor only; the interface persists and StartSession attaches to it
      // again.
      device->Close();
      return new LinuxAdapter{index};
    } catch (const std::exception& error) {
      last_error = CodeOf(error);
      return nullptr;
    }
  }

  void GetAdapterLuid(WintunAdapterHandle adapter, std::uint64_t& luid, std::uint32_t& last_error) override {
    last_error = 0;
    luid = static_cast<LinuxAdapter*>(adapter)->index;
  }

  void CloseAdapter(WintunAdapterHandle adapter, std::uint32_t& last_error) override {
    last_error = 0;
    delete static_cast<LinuxAdapter*>(adapter);  // the interface itself persists
  }

  WintunSessionHandle StartSession(WintunAdapterHandle adapter, std::uint32_t, std::uint32_t& last_error) override {
    last_error = 0;
    try {
      // Looked up afresh, so an interface removed since the adapter was opened gives error 2.
      std::optional<std::string> name = LinkName(static_cast<LinuxAdapter*>(adapter)->index);
      if (!name) {
        last_error = kErrorFileNotFound;
        return nullptr;
      }
      // Held by unique_ptr until the link is up, so that a throw from Open or SetLinkUp frees the
      // session.
      auto session = std::make_unique<LinuxSession>();
      // Offloads: one read takes up to 64 KiB of a flow, which the device
      // cuts into the packets ReceivePacket hands out one at a time.
      session->device = LinuxTunDevice::Open({.name = *name, .persistent = true, .offload = true});
      SetLinkUp(*name, true);
      return session.release();
    } catch (const std::exception& error) {
      last_error = CodeOf(error);
      return nullptr;
    }
  }

  // The receive buffer goes too, so no packet pointer from ReceivePacket may be used afterwards.
  void EndSession(WintunSessionHandle session, std::uint32_t& last_error) override {
    last_error = 0;
    auto* s = static_cast<LinuxSession*>(session);
    s->device->Close();
    delete s;
  }

  WintunEventHandle GetReadWaitEvent(WintunSessionHandle session, std::uint32_t& last_error) override {
    last_error = 0;
    // The device keeps ownership of the descriptor; the caller may wait on it but must not close
    // it.
    return static_cast<LinuxSession*>(session)->device->Descriptor();
  }

  std::uint8_t* ReceivePacket(WintunSessionHandle session, std::uint32_t& size, std::uint32_t& last_error) override {
    auto* s = static_cast<LinuxSession*>(session);
    ssize_t n = s->device->TryReceive(s->receive);
    if (n > 0) {
      last_error = 0;
      size = static_cast<std::uint32_t>(n);
      return s->receive.data();
    }
    size = 0;
    // Nothing waiting becomes 259, a closed descriptor or one whose interface is gone becomes 38,
    // and other failures keep their errno made positive: -EIO gives 5.
    last_error = (n == 0 || n == -EAGAIN || n == -EWOULDBLOCK) ? kErrorNoMoreItems
                 : n == -EBADFD || n == -EBADF                 ? kErrorHandleEof
                                                               : static_cast<std::uint32_t>(-n);
    return nullptr;
  }

  void ReleaseReceivePacket(WintunSessionHandle, const std::uint8_t*, std::uint32_t& last_error) override {
    // Nothing to give back: the packet lies in the session's own buffer.
    last_error = 0;
  }

  std::uint8_t* AllocateSendPacket(WintunSessionHandle, std::uint32_t size, std::uint32_t& last_error) override {
    // The upper bound keeps the caller's write inside the fixed buffer.
    if (size == 0 || size > pending_send.space.size()) {
      last_error = kErrorInvalidParameter;
      return nullptr;
    }
    last_error = 0;
    pending_send.size = size;
    return pending_send.space.data();
  }

  // Must run on the thread that allocated the packet, since the length comes from that thread's
  // pending_send.
  void SendPacket(WintunSessionHandle session, const std::uint8_t* packet, std::uint32_t& last_error) override {
    last_error = 0;
    // As the real library, a packet the system does not take is dropped.
    LinuxTunDevice& device = *static_cast<LinuxSession*>(session)->device;
    (void)device.FlushWrites();
    (void)device.TrySend(ByteSpan(packet, pending_send.size));
  }

  bool SendPacketLater(WintunSessionHandle session, ByteSpan packet) noexcept override {
    return static_cast<LinuxSession*>(session)->device->TryWriteLater(packet);
  }

  bool FlushSendPackets(WintunSessionHandle session) noexcept override {
    return static_cast<LinuxSession*>(session)->device->FlushWrites();
  }

  std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid& guid) override {
    try {
      std::optional<std::string> alias = GetLinkAlias(static_cast<std::uint32_t>(luid));
      std::optional<Guid> parsed;
      if (alias) parsed = Guid::TryParseAtEnd(*alias);
      // A missing alias and one that does not end in a GUID both give 1168, and `guid` is left
      // untouched.
      if (!parsed) return kErrorNotFound;
      guid = *parsed;
      return 0;
    } catch (const std::exception& error) {
      return CodeOf(error);
    }
  }
};

class LinuxWintunLibraryLoader final : public IWintunLibraryLoader {
 public:
  std::unique_ptr<IWintunLibrary> Load(const std::filesystem::path& path) override {
    // Only tests that the device can be opened; Fd closes it on return, and each session opens its
    // own.
    Fd probe(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!probe.valid()) {
      throw LibraryNotFoundError("Unable to load library '" + path.string() +
                                 "': /dev/net/tun: " + std::generic_category().message(errno));
    }
    return std::make_unique<LinuxWintunLibrary>();
  }
};

}  // namespace

// Built on the first call and kept to the end of the program; callers do not own it.
IWintunLibraryLoader& IWintunLibraryLoader::System() {
  static LinuxWintunLibraryLoader loader;
  return loader;
}

std::filesystem::path DefaultWintunLibraryPath() { return PlatformPaths::ExecutableDirectory() / "wintun.dll"; }

}  // namespace morvane::platform
