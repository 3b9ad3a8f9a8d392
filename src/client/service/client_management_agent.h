// Keeps the client in touch with its management server, when "client.json"
// names one: the policy sync (report this client's state and LAN
// interfaces, store the policy the server wants), the forced self-update,
// and the traversal reports. Every request is signed with the group's
// shared secret (ManagementRequestSigner).
//
//   ClientManagementAgent agent(config, client_id);
//   co_await agent.RunAsync(run_token);        // beside the worker's loop
//   agent.MarkPolicyApplied(revision);        // from the worker's tick
//   co_await agent.DisposeAsync();
//
// RunAsync runs the policy loop (a sync, then a wait of at most 5 s that
// MarkPolicyApplied cuts short) and the update loop (a check at once and
// every 15 minutes) until its token fires; it then ends with
// OperationCanceledError once both loops have ended. A policy sync happens
// only when the address uses https; update checks and reports use it as
// configured. An update that has been staged fires the service's stop
// signal (Options::stop_service).
//
// Threads: the loops, the background report uploads and the worker's calls
// run concurrently. The applied revision and the update flag are atomics;
// the apply error and the sync error are replaced whole under a small lock.
// Report returns at once; its upload is tracked and cancelled by
// DisposeAsync, which also cancels every request still in flight.
//
// Time: the waits go through the options' timer source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/config/client_config.h"
#include "client/config/client_paths.h"
#include "client/config/client_traversal_report.h"
#include "client/config/client_update_manifest.h"
#include "client/service/client_updater_script.h"
#include "client/service/http_client.h"
#include "client/service/management_agent_link.h"
#include "client/service/management_request_signer.h"
#include "policy/lan_interface_report.h"
#include "runtime/async_semaphore.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::client {

// Where an agent takes its folders, time, probes and process control from.
// Every member has a working default for the real service.
struct ClientManagementAgentOptions {
  using VethProbe = std::function<asio::awaitable<std::pair<bool, std::string>>()>;
  using InterfaceCollector = std::function<std::optional<std::vector<policy::LanInterfaceReport>>()>;
  using LogSink = std::function<void(std::string_view)>;

  std::optional<ClientPaths> paths;        // default: ClientPaths::Default()
  runtime::TimerSource* timers = nullptr;  // default: the system's
  HttpClientOptions http = HttpClientOptions::Management();
  VethProbe veth_probe;                   // default: VethSupport::ProbeAsync
  InterfaceCollector collect_interfaces;  // default: LanInterfaceCollector::Collect
  LogSink log;                            // default: ClientLog into the data directory
  std::filesystem::path temp_directory;   // default: the system's temporary folder
  // Fires the service's stop signal once an update is staged; none in a
  // foreground run, where the update script ends the process.
  std::function<void()> stop_service;
  // The `sc` program the Linux update script drives; default: "sc" beside
  // the executable.
  std::filesystem::path service_control;
  ClientUpdaterScript::Waits updater_waits;
  long process_id = 0;                                             // default: this process
  std::function<void(const std::filesystem::path&)> start_script;  // default: StartDetached
  std::optional<asio::any_io_executor> executor;                   // report uploads; default: the pool
};

class ClientManagementAgent final : public ManagementAgentLink {
 public:
  using Options = ClientManagementAgentOptions;

  static constexpr char kClientVersion[] = "1.2.28";
  static constexpr char kPolicyTokenFileName[] = "network-policy-token";
  static constexpr std::chrono::seconds kPolicyInterval{5};
  static constexpr std::chrono::seconds kSyncTimeout{15};
  static constexpr std::chrono::minutes kUpdateInterval{15};
  // The sync error keeps this many UTF-16 code units at most, never half a
  // character.
  static constexpr std::size_t kMaxSyncErrorLength = 1000;
  static constexpr std::chrono::seconds kReportDisposeWait{5};

  ClientManagementAgent(ClientConfig config, std::string client_id, Options options = {});
  ClientManagementAgent(const ClientManagementAgent&) = delete;
  ClientManagementAgent& operator=(const ClientManagementAgent&) = delete;
  ~ClientManagementAgent() override;

  asio::awaitable<void> RunAsync(runtime::CancellationToken token) override;
  void MarkPolicyApplied(std::int64_t revision) override;
  void SetApplyError(std::string error) override;
  void Report(const p2p::P2PTraversalEvent& traversal_event) override;
  asio::awaitable<void> DisposeAsync() override;

  std::string ApplyError() const;
  std::string SyncError() const;
  std::int64_t AppliedRevision() const noexcept { return applied_revision_.load(); }
  const std::string& Platform() const noexcept { return platform_; }

  // One policy sync; errors other than the token's cancellation are logged
  // and kept as the sync error.
  asio::awaitable<void> SyncPolicyAsync(runtime::CancellationToken token);

  // One update check; errors other than the token's cancellation are logged.
  asio::awaitable<void> TryCheckForUpdateAsync(runtime::CancellationToken token);
  asio::awaitable<void> CheckForUpdateAsync(runtime::CancellationToken token);
  bool ValidateManifest(const ClientUpdateManifest& manifest) const;
  asio::awaitable<void> DownloadAndInstallAsync(const ClientUpdateManifest& manifest, runtime::CancellationToken token);
  // Writes the update script into `work` and starts it.
  void StartUpdater(const std::filesystem::path& payload, const std::filesystem::path& work);

  // The text signed by a manifest's signature.
  static std::string ManifestSigningText(const ClientUpdateManifest& manifest);
  // The first characters of `text` that fit in `max_length` UTF-16 code
  // units; a character is kept whole or not at all.
  static std::string CutText(std::string_view text, std::size_t max_length);
  // Percent-encodes every byte outside the URI unreserved set.
  static std::string EscapeDataString(std::string_view text);
  // The traversal report for `traversal_event`, or none for the kinds that
  // are not reported.
  static std::optional<ClientTraversalReport> MakeReport(std::string_view client_id,
                                                         const p2p::P2PTraversalEvent& traversal_event,
                                                         std::chrono::system_clock::time_point now);

 private:
  asio::awaitable<void> PolicyLoopAsync(runtime::CancellationToken token);
  asio::awaitable<void> UpdateLoopAsync(runtime::CancellationToken token);
  asio::awaitable<void> SyncPolicyCoreAsync(runtime::CancellationToken token);
  asio::awaitable<void> UploadReportAsync(std::string body);
  // Sends a signed request, cancelled by `token` or by disposal.
  asio::awaitable<HttpResponse> SendAsync(HttpRequest request, runtime::CancellationToken token);
  HttpRequest CreateRequest(std::string_view method, std::string_view url) const;
  std::string Address(std::string_view path_and_query) const;
  std::string ReadOrCreatePolicyToken();
  void Log(std::string_view message) const;
  void SetSyncError(std::string error);

  const ClientConfig config_;
  const std::string client_id_;
  Options options_;
  ClientPaths paths_;
  runtime::TimerSource& timers_;
  const std::string platform_;
  const std::string base_url_;  // ManagementUrl without its trailing "/"
  HttpClient http_;
  ManagementRequestSigner signer_;
  runtime::AsyncSemaphore wake_{0, 1};
  std::atomic<std::int64_t> applied_revision_{0};
  std::atomic<std::int32_t> update_started_{0};

  mutable std::mutex errors_lock_;  // guards the two below
  std::string apply_error_;
  std::string sync_error_;

  // Cancels every request in flight and every report upload at disposal.
  runtime::CancellationSource dispose_source_;
  runtime::TaskGroup reports_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::client
