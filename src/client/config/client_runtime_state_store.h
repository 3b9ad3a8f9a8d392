// "runtime-status.json" in the data directory: what an administrator or a
// monitoring tool reads to see whether the client is online, under which
// identity and address, and how each peer is reached. The program never
// reads it back.
//
// The store remembers the last event ("正在启动" at first) and the last error
// ("" until one happens) for the whole process, and every Publish and Error
// rewrites the whole file: the indented JSON form (two spaces, CR LF, keys in
// declaration order, the writer's conservative escaping) goes to a freshly
// created private temporary file that is then renamed over the old one, so
// a reader sees the previous or the new file, never a mixture.
//
// Threads: one process-wide lock (the status lock) guards the two texts and
// each file write; the identity lookup of Error and the building of a state
// run outside it. Write never raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/client_paths.h"
#include "common/date_time_offset.h"
#include "p2p/signaling/discovered_peer.h"
#include "platform/machine_info.h"

namespace morvane::client {

struct ClientPeerRuntimeState {
  std::string PeerId;
  std::string VirtualIp;
  bool DirectConnected = false;
  std::string Transport;
  std::string LocalEndPoint;
  std::string RemoteEndPoint;
  std::string PeerPublicEndPoint;

  friend bool operator==(const ClientPeerRuntimeState&, const ClientPeerRuntimeState&) = default;
};

struct ClientRuntimeState {
  bool Connected = false;
  std::string ClientId;
  std::string Server;
  std::string VirtualIp;
  std::int32_t PrefixLength = 0;
  std::string LocalEndPoint;
  std::vector<ClientPeerRuntimeState> Peers;
  std::string LastEvent;
  std::string LastError;
  DateTimeOffset UpdatedAt;

  friend bool operator==(const ClientRuntimeState&, const ClientRuntimeState&) = default;
};

class ClientRuntimeStateStore {
 public:
  static constexpr char kFileName[] = "runtime-status.json";
  static constexpr char kStartingEvent[] = "正在启动";
  static constexpr char kFailedEvent[] = "运行异常";

  // The last event becomes `message`; nothing is written.
  static void Event(std::string_view message);
  // Records the error (the event becomes "运行异常") and writes a
  // disconnected state. Raises only what the identity lookup raises (a
  // damaged identity file); the texts are recorded then, but nothing is
  // written.
  static void Error(std::string_view message);
  static void Error(std::string_view message, const ClientPaths& paths, const platform::MachineInfo& machine);
  // Writes the live state: the arguments, the peers and the stored texts.
  static void Publish(bool connected, std::string_view client_id, std::string_view server, std::string_view virtual_ip,
                      std::int32_t prefix_length, std::string_view local_end_point,
                      std::string_view relay_local_end_point, std::string_view relay_remote_end_point,
                      std::span<const p2p::DiscoveredPeer> peers);
  static void Publish(const std::filesystem::path& data_directory, bool connected, std::string_view client_id,
                      std::string_view server, std::string_view virtual_ip, std::int32_t prefix_length,
                      std::string_view local_end_point, std::string_view relay_local_end_point,
                      std::string_view relay_remote_end_point, std::span<const p2p::DiscoveredPeer> peers);
  // Replaces the file atomically; a failure leaves the old file and is
  // swallowed.
  static void Write(const ClientRuntimeState& state);
  static void Write(const std::filesystem::path& data_directory, const ClientRuntimeState& state) noexcept;

  // One peer as the file shows it.
  static ClientPeerRuntimeState PeerState(const p2p::DiscoveredPeer& peer, std::string_view local_end_point,
                                          std::string_view relay_local_end_point,
                                          std::string_view relay_remote_end_point);
  // The file's bytes for `state`.
  static std::string Serialize(const ClientRuntimeState& state);
  // The stored texts (event, error).
  static std::pair<std::string, std::string> Texts();
  // Back to the texts of a process that has just started (for tests).
  static void ResetTexts();
  // Now, in local time with its offset.
  static DateTimeOffset LocalNow();
};

}  // namespace morvane::client
