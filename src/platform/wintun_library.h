// The virtual adapter library's entry points, as the adapter device uses
// them, behind one seam so that the same device code runs over every back
// end:
//   - on Windows, wintun.dll loaded by full path (not built here);
//   - on Linux, a stand-in over /dev/net/tun (LinuxTunDevice): an adapter is
//     a persistent TUN interface whose alias carries the tunnel type and the
//     adapter GUID ("Morvane Tunnel {GUID}"), the LUID is the interface
//     index, a session is the attached non-blocking descriptor, its read-wait
//     event is that descriptor, and the GUID conversion reads the alias;
//   - in tests, an in-memory fake (testing/fake_wintun_library.h).
//
// Every entry point reports the thread's last error of that very call
// through `last_error` (0 on success), which the device keeps for its error
// messages: 2 no such adapter, 259 no packet in the receive ring, 111 send
// ring full, 1168 no GUID for a LUID. Texts are UTF-8 here; the Windows back
// end converts them at the library boundary.
//
// Threads: one receiver, any number of concurrent senders and the
// adapter-level calls of one owner; a session must not be ended while a
// receive or send on it is in progress (the device's in-flight gate sees to
// that).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/errors.h"

namespace morvane::platform {

// The library itself is missing or cannot be loaded.
class LibraryNotFoundError : public Error {
 public:
  using Error::Error;
};

// The library lacks an export the device needs.
class EntryPointNotFoundError : public Error {
 public:
  using Error::Error;
};

// A 128-bit identifier in the Windows byte order of its text form.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces, either
  // letter case; nothing otherwise.
  static std::optional<Guid> TryParse(std::string_view text) noexcept;
  // The GUID in braces that ends `text` ("Morvane Tunnel {...}"), if any.
  static std::optional<Guid> TryParseAtEnd(std::string_view text) noexcept {
    if (text.size() < 38 || text.back() != '}') return std::nullopt;
    return TryParse(text.substr(text.size() - 38));
  }
  // A new random identifier (version 4).
  static Guid NewRandom();
  // Lower case, with dashes, without braces.
  std::string ToString() const;
  // 32 lower-case hexadecimal digits.
  std::string ToHex() const;

  friend bool operator==(const Guid&, const Guid&) = default;
};

using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;
// A pollable descriptor on Linux and in the fake; the event HANDLE on Windows.
using WintunEventHandle = std::intptr_t;

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

class IWintunLibrary {
 public:
  virtual ~IWintunLibrary() = default;

  // Whether the library exports `name` ("WintunOpenAdapter", ...).
  virtual bool HasExport(std::string_view name) const = 0;
  // Why `name` cannot name an adapter on this platform, or nothing when it
  // can (Linux: at most 15 bytes, no white space, '/' or ':').
  virtual std::optional<std::string> AdapterNameProblem(std::string_view name) const = 0;

  virtual WintunAdapterHandle OpenAdapter(std::string_view name, std::uint32_t& last_error) = 0;
  virtual WintunAdapterHandle CreateAdapter(std::string_view name, std::string_view tunnel_type, const Guid& guid,
                                            std::uint32_t& last_error) = 0;
  virtual void GetAdapterLuid(WintunAdapterHandle adapter, std::uint64_t& luid, std::uint32_t& last_error) = 0;
  virtual void CloseAdapter(WintunAdapterHandle adapter, std::uint32_t& last_error) = 0;
  virtual WintunSessionHandle StartSession(WintunAdapterHandle adapter, std::uint32_t capacity,
                                           std::uint32_t& last_error) = 0;
  virtual void EndSession(WintunSessionHandle session, std::uint32_t& last_error) = 0;
  virtual WintunEventHandle GetReadWaitEvent(WintunSessionHandle session, std::uint32_t& last_error) = 0;
  virtual std::uint8_t* ReceivePacket(WintunSessionHandle session, std::uint32_t& size, std::uint32_t& last_error) = 0;
  virtual void ReleaseReceivePacket(WintunSessionHandle session, const std::uint8_t* packet,
                                    std::uint32_t& last_error) = 0;
  virtual std::uint8_t* AllocateSendPacket(WintunSessionHandle session, std::uint32_t size,
                                           std::uint32_t& last_error) = 0;
  virtual void SendPacket(WintunSessionHandle session, const std::uint8_t* packet, std::uint32_t& last_error) = 0;

  // Not entry points of the library: the Linux stand-in's joined writes
  // (LinuxTunDevice::TryWriteLater and FlushWrites over the session's
  // offloading descriptor), which let a burst of one flow's segments reach
  // the system in one write. Elsewhere nothing is held and every packet goes
  // by SendPacket. SendPacket writes what is held first, so order is kept.
  virtual bool SendPacketLater(WintunSessionHandle /*session*/, ByteSpan /*packet*/) noexcept { return false; }
  // Writes what SendPacketLater held: false when the system refused it.
  virtual bool FlushSendPackets(WintunSessionHandle /*session*/) noexcept { return true; }

  // The system's LUID-to-GUID conversion: 0 and the GUID, or an error code.
  virtual std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid& guid) = 0;
};

// Loads the library from a full path. LibraryNotFoundError when it cannot.
class IWintunLibraryLoader {
 public:
  virtual ~IWintunLibraryLoader() = default;
  virtual std::unique_ptr<IWintunLibrary> Load(const std::filesystem::path& path) = 0;

  // The platform's library: on Linux the TUN stand-in, which "loads" when
  // /dev/net/tun can be opened (the path names the stand-in's own file and is
  // not read).
  static IWintunLibraryLoader& System();
};

// Where the client loads the library from: beside its executable, never
// through the library search order.
std::filesystem::path DefaultWintunLibraryPath();

}  // namespace morvane::platform
