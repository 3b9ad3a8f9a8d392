/*
 * Builds snapshots of the client's condition and saves them as a JSON status file. Publish copies
 * the remembered texts, adds its arguments and converts the peers through PeerState; Error stores
 * its texts first, then looks up the identity and builds a snapshot of its own. Both stamp the
 * time last and end in Write, which serializes the snapshot and replaces the file. Event changes
 * only the remembered text, which reaches the file with the next Publish. Write takes the status
 * lock itself, so a caller must have released it before.
 */
#include "client/config/client_runtime_state_store.h"

#include <time.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "client/config/persistent_device_identity.h"
#include "client/config/secure_file.h"
#include "json/json_writer.h"
#include "p2p/protocol/p2p_transport_kind.h"
#include "runtime/cleanup.h"

namespace morvane::client {
namespace {

struct StoreTexts {
  std::mutex lock;  // the status lock: guards the texts below and every write
  std::string last_event = ClientRuntimeStateStore::kStartingEvent;
  std::string last_error;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
StoreTexts& StoreState() {
  static StoreTexts texts;
  return texts;
}

}  // namespace

void ClientRuntimeStateStore::Event(std::string_view message) {
  auto& texts = StoreState();
  std::lock_guard guard(texts.lock);
  // The last error stays as it is: after a failure, later snapshots from Publish still carry the
  // old error text beside the newer event.
  texts.last_event.assign(message);
}

void ClientRuntimeStateStore::Error(std::string_view message) {
  Error(message, ClientPaths::Default(), platform::MachineInfo::System());
}

void ClientRuntimeStateStore::Error(std::string_view message, const ClientPaths& paths,
                                    const platform::MachineInfo& machine) {
  {
    // The inner block releases the lock before the identity lookup and Write. Write locks the same
    // mutex, which is not recursive, so holding it across that call would hang the thread or
    // worse.
    auto& texts = StoreState();
    std::lock_guard guard(texts.lock);
    texts.last_event = kFailedEvent;
    texts.last_error.assign(message);
  }
  // Server, address, prefix length and peers keep their defaults, so the file written after an
  // error shows empty texts, prefix 0 and an empty peer list.
  ClientRuntimeState state;
  state.Connected = false;
  // This may throw. The texts are stored by then, so the next Publish still reports the failure.
  state.ClientId = PersistentDeviceIdentity::GetOrCreate(paths, machine);
  state.LastEvent = kFailedEvent;
  // Taken from the argument, not from the shared texts, which another thread may have changed
  // since the block above.
  state.LastError.assign(message);
  state.UpdatedAt = LocalNow();
  Write(paths.data_directory, state);
}

void ClientRuntimeStateStore::Publish(bool connected, std::string_view client_id, std::string_view server,
                                      std::string_view virtual_ip, std::int32_t prefix_length,
                                      std::string_view local_end_point, std::string_view relay_local_end_point,
                                      std::string_view relay_remote_end_point,
                                      std::span<const p2p::DiscoveredPeer> peers) {
  Publish(ClientPaths::Default().data_directory, connected, client_id, server, virtual_ip, prefix_length,
          local_end_point, relay_local_end_point, relay_remote_end_point, peers);
}

void ClientRuntimeStateStore::Publish(const std::filesystem::path& data_directory, bool connected,
                                      std::string_view client_id, std::string_view server, std::string_view virtual_ip,
                                      std::int32_t prefix_length, std::string_view local_end_point,
                                      std::string_view relay_local_end_point, std::string_view relay_remote_end_point,
                                      std::span<const p2p::DiscoveredPeer> peers) {
  ClientRuntimeState state;
  {
    // Both texts are copied under one lock, so the event and the error in a snapshot belong
    // together.
    auto& texts = StoreState();
    std::lock_guard guard(texts.lock);
    state.LastEvent = texts.last_event;
    state.LastError = texts.last_error;
  }
  state.Connected = connected;
  state.ClientId.assign(client_id);
  state.Server.assign(server);
  state.VirtualIp.assign(virtual_ip);
  state.PrefixLength = prefix_length;
  state.LocalEndPoint.assign(local_end_point);
  state.Peers.reserve(peers.size());
  for (const auto& peer : peers) {
    // The relay end points describe the client's own relay connection, so peers reached by relay
    // all show the same pair.
    state.Peers.push_back(PeerState(peer, local_end_point, relay_local_end_point, relay_remote_end_point));
  }
  state.UpdatedAt = LocalNow();
  Write(data_directory, state);
}

ClientPeerRuntimeState ClientRuntimeStateStore::PeerState(const p2p::DiscoveredPeer& peer,
                                                          std::string_view local_end_point,
                                                          std::string_view relay_local_end_point,
                                                          std::string_view relay_remote_end_point) {
  ClientPeerRuntimeState entry;
  entry.PeerId = peer.PeerId;
  entry.VirtualIp = peer.VirtualAddress.ToString();
  entry.DirectConnected = peer.DirectConnected;
  if (peer.DirectConnected) {
    entry.Transport = std::string(p2p::P2PTransportKindName(peer.DirectTransport));
    // Without a local end point of its own, a direct peer shows the client's general one.
    entry.LocalEndPoint =
        peer.DirectLocalEndPoint ? p2p::FormatEndPoint(*peer.DirectLocalEndPoint) : std::string(local_end_point);
    entry.RemoteEndPoint = p2p::FormatEndPoint(peer.DirectRemoteEndPoint);
  } else {
    entry.Transport = "Relay";
    entry.LocalEndPoint.assign(relay_local_end_point);
    entry.RemoteEndPoint.assign(relay_remote_end_point);
  }
  // Depends on the peer's direct transport even while it is relayed: with DirectConnected false
  // and TcpDirect, the entry says "Relay" but still shows the TCP public end point.
  entry.PeerPublicEndPoint = peer.DirectTransport == p2p::P2PTransportKind::TcpDirect
                                 ? p2p::FormatEndPoint(peer.TcpPublicEndPoint)
                                 : p2p::FormatEndPoint(peer.PublicEndPoint);
  return entry;
}

void ClientRuntimeStateStore::Write(const ClientRuntimeState& state) {
  Write(ClientPaths::Default().data_directory, state);
}

void ClientRuntimeStateStore::Write(const std::filesystem::path& data_directory,
                                    const ClientRuntimeState& state) noexcept {
  // The file keeps its previous content; the status file never stops the client.
  runtime::RunQuietly([&] {
    // Serialized before locking, so the lock covers only the folder and file work, yet inside the
    // quiet call: an exception leaving this noexcept method would end the process.
    const std::string bytes = Serialize(state);
    auto& texts = StoreState();
    std::lock_guard guard(texts.lock);
    // Does nothing when the folder exists; otherwise the temporary file would have nowhere to go.
    std::filesystem::create_directories(data_directory);
    // ReplaceAtomically fails at once when another writer holds its lock file. The status lock
    // makes this process's threads wait their turn instead, as such a failure would be swallowed
    // here and the update lost.
    SecureFile::ReplaceAtomically(data_directory / kFileName, bytes);
  });
}

// The keys are spelled out by hand, so a new state field reaches the file only when it is added
// here too. Without peers, "peers" is still written, as an empty array.
std::string ClientRuntimeStateStore::Serialize(const ClientRuntimeState& state) {
  json::JsonWriter writer(json::JsonStyle::kIndented);
  writer.BeginObject();
  writer.Key("connected");
  writer.Bool(state.Connected);
  writer.Key("clientId");
  writer.String(state.ClientId);
  writer.Key("server");
  writer.String(state.Server);
  writer.Key("virtualIp");
  writer.String(state.VirtualIp);
  writer.Key("prefixLength");
  writer.Int(state.PrefixLength);
  writer.Key("localEndPoint");
  writer.String(state.LocalEndPoint);
  writer.Key("peers");
  writer.BeginArray();
  for (const auto& peer : state.Peers) {
    writer.BeginObject();
    writer.Key("peerId");
    writer.String(peer.PeerId);
    writer.Key("virtualIp");
    writer.String(peer.VirtualIp);
    writer.Key("directConnected");
    writer.Bool(peer.DirectConnected);
    writer.Key("transport");
    writer.String(peer.Transport);
    writer.Key("localEndPoint");
    writer.String(peer.LocalEndPoint);
    writer.Key("remoteEndPoint");
    writer.String(peer.RemoteEndPoint);
    writer.Key("peerPublicEndPoint");
    writer.String(peer.PeerPublicEndPoint);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("lastEvent");
  writer.String(state.LastEvent);
  writer.Key("lastError");
  writer.String(state.LastError);
  writer.Key("updatedAt");
  writer.String(state.UpdatedAt.ToIsoString());
  writer.EndObject();
  return writer.Take();
}

std::pair<std::string, std::string> ClientRuntimeStateStore::Texts() {
  auto& texts = StoreState();
  std::lock_guard guard(texts.lock);
  // The pair is copied before the guard releases the lock.
  return {texts.last_event, texts.last_error};
}

void ClientRuntimeStateStore::ResetTexts() {
  auto& texts = StoreState();
  std::lock_guard guard(texts.lock);
  texts.last_event = kStartingEvent;
  texts.last_error.clear();
}

DateTimeOffset ClientRuntimeStateStore::LocalNow() {
  const auto now = std::chrono::system_clock::now();
  // Whole seconds are enough here, as this value only serves to find the offset; the result keeps
  // the full precision of `now`.
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  // Fills the caller's struct, where localtime would use a buffer shared between threads.
  localtime_r(&seconds, &local);
  // tm_gmtoff counts seconds east of UTC: 28800 gives 480 minutes, -12600 gives -210.
  return DateTimeOffset::FromTimePoint(now, static_cast<int>(local.tm_gmtoff / 60));
}

}  // namespace morvane::client
