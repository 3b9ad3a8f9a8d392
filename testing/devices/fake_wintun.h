// An in-memory adapter library and the system around it, for tests of the
// virtual adapter device: its interfaces (foreign ones and the library's
// adapters), its packet sessions with receive and send rings, and the netsh
// commands that rename interfaces and set their addresses.
//
//   FakeWintun wintun;
//   wintun.AddInterface({.name = "Morvane", .id = "{...}", .description = "Wintun Userspace Tunnel"});
//   WintunDeviceEnvironment env = wintun.Environment();   // loader, interface list, runner, instant delays
//   auto device = RunSync(WintunDevice::CreateAsync("Morvane", address, 24, 1200, {}, env));
//   wintun.PushReceived(packet);                             // the system sends a packet
//
// One object plays the library (each Load hands out a forwarder to it), the
// interface list and, through Runner(), netsh. Thread-safe. Every entry point
// is logged by its export name (Calls()). Receive rings signal an eventfd,
// which the device waits on as it would on the session's read event.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/devices/wintun_device.h"
#include "common/bytes.h"
#include "platform/adapter_interfaces.h"
#include "platform/wintun_library.h"
#include "testing/recording_process_runner.h"

namespace morvane::test {

class FakeWintun final : public platform::IWintunLibrary,
                         public platform::IWintunLibraryLoader,
                         public platform::IAdapterInterfaceList {
 public:
  struct Interface {
    std::string name;
    std::string id;  // a GUID in braces for adapters, else any text
    std::string description;
    std::vector<asio::ip::address_v4> ipv4_addresses;
    std::uint64_t luid = 0;  // 0: assigned by AddInterface
    // Set for adapters of the library; their LUID converts to this GUID.
    std::optional<platform::Guid> adapter_guid;
    bool disabled = false;
  };

  FakeWintun();
  ~FakeWintun() override;

  // An environment that uses this fake for everything, with instant delays
  // (each recorded in Delays()).
  client::WintunDeviceEnvironment Environment();
  RecordingProcessRunner& Runner() { return runner_; }

  void AddInterface(Interface nic);
  std::optional<Interface> FindInterface(std::string_view name) const;
  std::vector<Interface> Interfaces() const;

  // --- scripting ---
  std::atomic<bool> library_missing{false};
  std::string missing_export;                  // set before use
  std::atomic<std::uint32_t> create_error{0};  // CreateAdapter fails with it
  std::atomic<std::uint32_t> start_session_error{0};
  std::atomic<bool> read_event_missing{false};
  std::atomic<std::uint32_t> receive_error{0};  // the next receive on an empty ring fails with it
  std::atomic<int> send_ring_full{0};           // this many allocations answer 111
  std::atomic<std::uint32_t> allocate_error{0};
  std::atomic<bool> rename_fails{false};  // netsh newname= exits 1
  // Addresses the system keeps on an interface whatever netsh says.
  std::map<std::string, std::vector<asio::ip::address_v4>> sticky_addresses;
  // The adapter's interface keeps a name of the system's choosing on creation.
  std::string created_interface_name;

  // Queues a packet on every open session's receive ring.
  void PushReceived(ByteSpan packet);
  std::vector<Bytes> Sent() const;
  std::vector<std::string> Calls() const;
  int OpenAdapters() const;
  int OpenSessions() const;
  int Loads() const { return loads_.load(); }
  std::vector<std::chrono::nanoseconds> Delays() const;
  // True when an entry point saw a session that had been ended.
  bool SessionMisused() const { return misused_.load(); }

  // IWintunLibraryLoader
  std::unique_ptr<platform::IWintunLibrary> Load(const std::filesystem::path& path) override;
  // IAdapterInterfaceList
  std::vector<platform::AdapterInterface> List() const override;
  // IWintunLibrary
  bool HasExport(std::string_view name) const override;
  std::optional<std::string> AdapterNameProblem(std::string_view name) const override;
  platform::WintunAdapterHandle OpenAdapter(std::string_view name, std::uint32_t& last_error) override;
  platform::WintunAdapterHandle CreateAdapter(std::string_view name, std::string_view tunnel_type,
                                              const platform::Guid& guid, std::uint32_t& last_error) override;
  void GetAdapterLuid(platform::WintunAdapterHandle adapter, std::uint64_t& luid, std::uint32_t& last_error) override;
  void CloseAdapter(platform::WintunAdapterHandle adapter, std::uint32_t& last_error) override;
  platform::WintunSessionHandle StartSession(platform::WintunAdapterHandle adapter, std::uint32_t capacity,
                                             std::uint32_t& last_error) override;
  void EndSession(platform::WintunSessionHandle session, std::uint32_t& last_error) override;
  platform::WintunEventHandle GetReadWaitEvent(platform::WintunSessionHandle session,
                                               std::uint32_t& last_error) override;
  std::uint8_t* ReceivePacket(platform::WintunSessionHandle session, std::uint32_t& size,
                              std::uint32_t& last_error) override;
  void ReleaseReceivePacket(platform::WintunSessionHandle session, const std::uint8_t* packet,
                            std::uint32_t& last_error) override;
  std::uint8_t* AllocateSendPacket(platform::WintunSessionHandle session, std::uint32_t size,
                                   std::uint32_t& last_error) override;
  void SendPacket(platform::WintunSessionHandle session, const std::uint8_t* packet,
                  std::uint32_t& last_error) override;
  std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, platform::Guid& guid) override;

 private:
  struct Adapter {
    std::uint64_t luid;
  };
  struct Session;

  platform::ProcessResult ApplyNetsh(const platform::ProcessStartInfo& start);
  Interface* FindLocked(std::string_view name);
  void Log(std::string_view call);
  Session* Live(platform::WintunSessionHandle session);

  mutable std::mutex mutex_;
  std::vector<Interface> interfaces_;
  std::uint64_t next_luid_ = 100;
  std::set<Adapter*> adapters_;
  std::set<Session*> sessions_;
  std::vector<Bytes> sent_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::nanoseconds> delays_;
  std::atomic<int> loads_{0};
  std::atomic<bool> misused_{false};
  RecordingProcessRunner runner_;
};

}  // namespace morvane::test
