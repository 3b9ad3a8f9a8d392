/*
 * Keeps the client and its management server in step over signed HTTP requests. One loop reports
 * this client's state and saves the policy the server answers with; a second looks for a forced
 * update, verifies the download and hands it to a detached script. Both build requests through
 * CreateRequest and send them through SendAsync, which ties each one to the caller's token and to
 * disposal. A saved policy takes effect elsewhere, and MarkPolicyApplied brings the applied
 * revision back for the next report. Errors within one pass are logged so that the loop goes on,
 * while cancellation of the run token is let through and ends both loops.
 */
#include "client/service/client_management_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "client/config/client_config_store.h"
#include "client/config/client_log.h"
#include "client/config/client_management_json.h"
#include "client/config/client_network_policy.h"
#include "client/config/client_runtime_info.h"
#include "client/config/secure_file.h"
#include "client/devices/lan_interface_collector.h"
#include "client/devices/veth_support.h"
#include "client/service/client_update_package.h"
#include "common/bytes.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/secret_bytes.h"
#include "common/text.h"
#include "policy/policy_json.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

// Each path starts with the slash that base_url_ has had removed, so joining the two leaves
// exactly one.
constexpr char kSyncPath[] = "/api/vpn/network-policy/sync";
constexpr char kUpdatePath[] = "/api/vpn/client-update";
constexpr char kReportPath[] = "/api/vpn/traversal-report";
constexpr char kJsonContentType[] = "application/json";
// This build sends TunAvailable true in every report without probing.
constexpr bool kTunAvailable = true;
// 32 random bytes become 64 hex characters in the token file, well within the 4096 that is passed
// when it is read back.
constexpr std::size_t kPolicyTokenBytes = 32;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Reads the system clock directly and not timers_, so a substituted timer source changes the
// loops' waits but not the time given to the signer.
std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Sha256UpperHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw CryptographicError("SHA-256 failed.");
  }
  // Only the `length` bytes that were written are converted, 32 for SHA-256, which gives 64
  // characters; the rest of the buffer is uninitialised.
  return ToUpperAscii(ToHex(ByteSpan(digest, length)));
}

// Exception texts may carry what a server sent.
std::string Describe(const std::exception& error) { return EscapeControlCharacters(error.what()); }

// The downloaded package, open until both the request thread and the
// installer have let go of it.
struct PackageFile {
  // -1 means not opened. The object exists before open is called, so a failed open leaves a value
  // that the destructor must skip.
  int fd = -1;
  std::filesystem::path path;
  bool write_failed = false;
  ~PackageFile() {
    if (fd >= 0) ::close(fd);
  }
};

// 16 random bytes give 32 hex digits. The caller's mkdir refuses a name that exists, so a clash
// ends in an error and never in a reused folder.
std::string NewWorkFolderName() {
  std::uint8_t id[16];
  FillRandom(MutableByteSpan(id, sizeof id));
  return "morvane-update-" + ToHex(ByteSpan(id, sizeof id));
}

}  // namespace

// Members are initialised in the order the header declares them. The later ones read config_,
// client_id_ and options_ rather than the parameters, which have been moved from by then, so
// moving those declarations further down would make the others read members that are not yet
// constructed.
ClientManagementAgent::ClientManagementAgent(ClientConfig config, std::string client_id, Options options)
    : config_(std::move(config)),
      client_id_(std::move(client_id)),
      options_(std::move(options)),
      paths_(options_.paths.value_or(ClientPaths::Default())),
      timers_(options_.timers != nullptr ? *options_.timers : runtime::TimerSource::System()),
      platform_(!IsNullOrWhiteSpace(config_.Platform.value_or("")) ? *config_.Platform
                                                                   : std::string(ClientRuntimeInfo::Platform())),
      base_url_(TrimTrailingSlashes(config_.ManagementUrl.value_or(""))),
      http_(options_.http),
      signer_(config_.SharedSecret, client_id_),
      reports_(options_.executor.value_or(runtime::ThreadPool::Instance().Executor())) {
  // Filling the gaps here lets the other methods call these hooks without testing them.
  // stop_service gets no default and is tested where it is called.
  if (!options_.veth_probe) options_.veth_probe = [] { return VethSupport::ProbeAsync(); };
  if (!options_.collect_interfaces) options_.collect_interfaces = [] { return LanInterfaceCollector::Collect(); };
  if (!options_.log) {
    // Captures a copy of the folder rather than `this`, so the sink does not depend on the agent's
    // lifetime.
    options_.log = [data = paths_.data_directory](std::string_view line) { ClientLog::Write(data, line); };
  }
  if (options_.temp_directory.empty()) options_.temp_directory = std::filesystem::temp_directory_path();
  if (options_.service_control.empty()) options_.service_control = paths_.executable_directory / "sc";
  if (options_.process_id == 0) options_.process_id = static_cast<long>(::getpid());
  if (!options_.start_script) options_.start_script = &ClientUpdaterScript::StartDetached;
}

ClientManagementAgent::~ClientManagementAgent() {
  // Normally DisposeAsync has run; otherwise report uploads must not
  // outlive the object they use.
  dispose_source_.Cancel();
  // On a pool thread, where a blocking wait is refused, the uploads end by
  // themselves once cancelled.
  if (!runtime::ThreadPool::IsPoolThread()) reports_.Wait(kReportDisposeWait);
}

void ClientManagementAgent::Log(std::string_view message) const { options_.log(message); }

// Returns a copy made under the lock; a reference could be read while another thread replaces the
// string.
std::string ClientManagementAgent::ApplyError() const {
  std::lock_guard lock(errors_lock_);
  return apply_error_;
}

std::string ClientManagementAgent::SyncError() const {
  std::lock_guard lock(errors_lock_);
  return sync_error_;
}

void ClientManagementAgent::SetApplyError(std::string error) {
  std::lock_guard lock(errors_lock_);
  apply_error_ = std::move(error);
}

void ClientManagementAgent::SetSyncError(std::string error) {
  std::lock_guard lock(errors_lock_);
  sync_error_ = std::move(error);
}

// Revision and cleared error are stored before the semaphore is released, so the sync this wakes
// already reports both. The semaphore holds one permit at most, so several calls during one sync
// lead to a single early wake.
void ClientManagementAgent::MarkPolicyApplied(std::int64_t revision) {
  applied_revision_.exchange(revision);
  SetApplyError("");
  // False when already signalled: one early wake is all the loop needs.
  wake_.TryRelease();
}

std::string ClientManagementAgent::Address(std::string_view path_and_query) const {
  return base_url_ + std::string(path_and_query);
}

// The signer sees the method, the whole URL and the time. Whatever the signature has to cover must
// therefore be in the URL before this call; headers and body added later are outside it.
HttpRequest ClientManagementAgent::CreateRequest(std::string_view method, std::string_view url) const {
  return signer_.CreateRequest(method, url, UnixSeconds());
}

// The disposed check catches requests begun after disposal, and the linked source catches those
// already under way. Callers see the same cancellation error for both tokens and must look at
// their own token to tell which one fired.
asio::awaitable<HttpResponse> ClientManagementAgent::SendAsync(HttpRequest request, runtime::CancellationToken token) {
  if (disposed_.load()) throw ObjectDisposedError("ClientManagementAgent");
  runtime::CancellationSource linked = runtime::CancellationSource::CreateLinked(token, dispose_source_.Token());
  co_return co_await http_.SendAsync(std::move(request), linked.Token());
}

asio::awaitable<void> ClientManagementAgent::RunAsync(runtime::CancellationToken token) {
  // Without a server address there is nothing to run, so this returns normally instead of waiting
  // for the token.
  if (IsNullOrWhiteSpace(config_.ManagementUrl.value_or(""))) co_return;
  runtime::TaskGroup loops(co_await asio::this_coro::executor);
  loops.Spawn(UpdateLoopAsync(token));
  asio::awaitable<void> policy = PolicyLoopAsync(token);
  // The policy loop has no normal exit, it ends by throwing. The final step then waits for the
  // update loop, which the same token ends, so neither loop still uses the agent once RunAsync has
  // finished.
  co_await runtime::FinallyAsync(std::move(policy), [&loops] { return loops.WaitAsync(); });
}

asio::awaitable<void> ClientManagementAgent::PolicyLoopAsync(runtime::CancellationToken token) {
  for (;;) {
    token.ThrowIfCancellationRequested();
    co_await SyncPolicyAsync(token);
    // The 5 s start after the sync has ended: a sync that takes 3 s puts 8 s between two starts. A
    // wake that arrives during the sync stays in the semaphore and makes this wait return at once.
    runtime::CancellationSource wait = timers_.CreateTimeout({token}, kPolicyInterval);
    try {
      co_await wake_.WaitAsync(wait.Token());
    } catch (const OperationCanceledError&) {
      // Running out of the 5 s and cancellation of the run token raise the same error. If the
      // token has not fired, it was the timeout, which is the ordinary way to the next sync.
      if (token.IsCancellationRequested()) throw;
    }
  }
}

asio::awaitable<void> ClientManagementAgent::SyncPolicyAsync(runtime::CancellationToken token) {
  try {
    co_await SyncPolicyCoreAsync(token);
  } catch (const OperationCanceledError&) {
    if (token.IsCancellationRequested()) throw;
    // Disposal: the agent is going away; nothing to record.
  } catch (const std::exception& error) {
    // Escaped first and cut second, because escaping can lengthen the text and the limit of 1000
    // units is meant for what is stored and reported.
    const std::string message = CutText(Describe(error), kMaxSyncErrorLength);
    SetSyncError(message);
    Log("网络配置同步失败：" + message);
  }
}

// An existing file always wins, so the token stays the same across syncs and restarts. The folder
// is protected before the secret is written into it.
std::string ClientManagementAgent::ReadOrCreatePolicyToken() {
  const std::filesystem::path file = paths_.data_directory / kPolicyTokenFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    ClientConfigStore::ProtectDirectory(paths_);
    Bytes random(kPolicyTokenBytes);
    FillRandom(random);
    std::string token = ToUpperAscii(ToHex(random));
    SecureZero(random);
    try {
      SecureFile::CreateNew(file, token);
    } catch (const IoError&) {
      // Created meanwhile by another sync: that one is the token.
      if (!std::filesystem::exists(file, ec)) throw;
    }
  }
  // Read back from disk even when it was just created, so two syncs that race to create the file
  // end up with the same token.
  return SecureFile::ReadAll(file, 4096);
}

// Works on the config as it is on disk now. config_ is fixed at construction and would miss a
// policy saved by an earlier sync.
asio::awaitable<void> ClientManagementAgent::SyncPolicyCoreAsync(runtime::CancellationToken token) {
  // 1. Only over https.
  try {
    // Any other scheme, or an address that Normalize rejects, ends the sync quietly: no probe, no
    // token file and no recorded error.
    if (!ManagementRequestSigner::Normalize(base_url_).url.starts_with("https://")) co_return;
  } catch (const ArgumentError&) {
    co_return;
  }
  // 2-4.
  ClientConfig loaded = ClientConfigStore::Load(paths_.ConfigFile());
  const auto [veth_available, veth_error] = co_await options_.veth_probe();
  const std::string policy_token = ReadOrCreatePolicyToken();

  // 5. The report.
  policy::PolicyReport report;
  // Without a result the field stays unset, which is distinct from an empty list of interfaces.
  if (auto interfaces = options_.collect_interfaces()) {
    std::vector<std::optional<policy::LanInterfaceReport>> list(interfaces->begin(), interfaces->end());
    report.NetworkInterfaces = std::move(list);
  }
  report.ClientId = client_id_;
  report.Version = kClientVersion;
  report.Platform = platform_;
  report.SupportedModes = std::vector<std::optional<std::string>>{std::string("tun"), std::string("proxy")};
  report.TunAvailable = kTunAvailable;
  report.VethAvailable = veth_available;
  report.VethError = veth_error;
  report.AppliedRevision = applied_revision_.load();
  const std::string apply_error = ApplyError();
  // Both errors share one field and the apply error takes precedence. The sync error is one left
  // by an earlier sync, since it is cleared only after a reply has been parsed.
  report.ApplyError = !apply_error.empty() ? apply_error : SyncError();
  report.Reported = ClientNetworkPolicy::FromConfig(loaded);

  // 6. The signed request; the body is exactly the bytes hashed.
  std::string body = policy::PolicyJson::Serialize(report);
  // The hash goes into the query because the signer never sees the body; by way of the URL the
  // signature reaches the body too.
  HttpRequest request = CreateRequest("POST", Address(std::string(kSyncPath) + "?sha256=" + Sha256UpperHex(body)));
  request.headers.emplace_back("X-P2P-Policy-Token", policy_token);
  request.headers.emplace_back("Content-Type", kJsonContentType);
  request.body = std::move(body);

  // 7. Within 15 s of its own.
  runtime::CancellationSource limit = timers_.CreateTimeout({token}, kSyncTimeout);
  HttpResponse response;
  try {
    response = co_await SendAsync(std::move(request), limit.Token());
  } catch (const OperationCanceledError&) {
    // Only the expiry of the 15 s limit becomes a TimeoutError. Left as a cancellation,
    // SyncPolicyAsync would take it for disposal and record nothing.
    if (token.IsCancellationRequested() || disposed_.load() || !limit.IsCancellationRequested()) throw;
    throw TimeoutError("The policy sync did not complete within " + std::to_string(kSyncTimeout.count()) + " s.");
  }

  // 8.
  if (response.status == 404) co_return;
  // A 404 has already returned above and leaves any earlier sync error in place; other statuses
  // outside 200 to 299 become the new sync error.
  if (!IsSuccess(response.status)) throw HttpError::ForStatus(response);

  // 9.
  std::optional<policy::PolicyEntry> entry = policy::PolicyJson::Deserialize<policy::PolicyEntry>(response.body);
  // The exchange itself worked, so the old error goes now. If a step below rejects the policy,
  // SyncPolicyAsync sets a new one afterwards.
  SetSyncError("");

  // 10. Nothing new.
  if (!entry || !entry->Desired) co_return;
  const std::int64_t revision = entry->Revision;
  // With revision 7 stored, an answer of 6 is ignored, 7 goes on only if its content differs, and
  // 8 goes on without a comparison.
  if (revision < loaded.NetworkPolicyRevision) co_return;
  if (revision == loaded.NetworkPolicyRevision) {
    const std::string current = ClientNetworkPolicy::Fingerprint(loaded);
    if (policy::PolicyJson::Serialize(*entry->Desired) == current) co_return;
    // Compared as it would be stored (blank destinations filled in), so a
    // policy that only differs in that form is not written again and again.
    try {
      // Tried on a copy, so that an Apply that throws halfway cannot leave `loaded` partly
      // changed.
      ClientConfig candidate = loaded;
      ClientNetworkPolicy::Apply(candidate, *entry->Desired, revision);
      if (ClientNetworkPolicy::Fingerprint(candidate) == current) co_return;
    } catch (const std::exception&) {
      // Invalid: step 12 raises the same error.
    }
  }

  // 11. Modes this machine cannot run.
  const std::string mode = entry->Desired->NetworkMode.value_or("");
  if (mode == "tun" && !kTunAvailable) {
    throw InvalidOperationError("服务端要求 TUN，但本机没有 TUN 设备，保留现有配置。");
  }
  // Thrown before `loaded` is touched, so the stored config stays in force. The verdict comes from
  // the probe made at the start of this same sync.
  if (mode == "veth" && !veth_available) throw InvalidOperationError("本机无法使用 veth：" + veth_error);

  // 12-13.
  ClientNetworkPolicy::Apply(loaded, *entry->Desired, revision);
  // If saving throws, the earlier apply error is kept. Once saved, that error belonged to the
  // replaced policy and is dropped, while applied_revision_ stays as it is until MarkPolicyApplied
  // is called.
  ClientConfigStore::Save(loaded, paths_);
  SetApplyError("");
  Log("收到网络配置版本 " + std::to_string(revision) + "，正在切换。");
}

std::optional<ClientTraversalReport> ClientManagementAgent::MakeReport(std::string_view client_id,
                                                                       const p2p::P2PTraversalEvent& traversal_event,
                                                                       std::chrono::system_clock::time_point now) {
  using Kind = p2p::P2PTraversalEventKind;
  const Kind kind = traversal_event.Kind;
  if (kind != Kind::QuicDirectSucceeded && kind != Kind::TcpDirectSucceeded && kind != Kind::DirectDisconnected &&
      kind != Kind::AttemptsExhausted) {
    return std::nullopt;
  }
  ClientTraversalReport report;
  report.ClientId = std::string(client_id);
  report.PeerId = traversal_event.PeerId;
  report.Kind = std::string(p2p::P2PTraversalEventKindName(kind));
  report.Transport = std::string(p2p::P2PTransportKindName(traversal_event.Transport));
  // False for a lost direct connection and for exhausted attempts, the other two kinds that get
  // this far.
  report.Succeeded = kind == Kind::QuicDirectSucceeded || kind == Kind::TcpDirectSucceeded;
  report.AttemptNumber = traversal_event.AttemptNumber;
  report.Detail = traversal_event.Detail.value_or("");
  report.Timestamp = DateTimeOffset::FromTimePoint(now, 0);
  return report;
}

void ClientManagementAgent::Report(const p2p::P2PTraversalEvent& traversal_event) {
  if (IsNullOrWhiteSpace(config_.ManagementUrl.value_or("")) || disposed_.load()) return;
  std::optional<ClientTraversalReport> report =
      MakeReport(client_id_, traversal_event, std::chrono::system_clock::now());
  if (!report) return;
  // Serialised before the upload starts, so the coroutine owns its body and does not need
  // traversal_event, which the caller may destroy once Report has returned.
  reports_.Spawn(UploadReportAsync(ClientManagementJson::Serialize(*report)));
}

// A single attempt: a failure costs this report and leaves a log line. Nothing is thrown on, as no
// caller awaits the result, and disposal before or during the send ends it silently.
asio::awaitable<void> ClientManagementAgent::UploadReportAsync(std::string body) {
  try {
    HttpRequest request = CreateRequest("POST", Address(kReportPath));
    request.headers.emplace_back("Content-Type", kJsonContentType);
    request.body = std::move(body);
    HttpResponse response = co_await SendAsync(std::move(request), runtime::CancellationToken::None());
    if (!IsSuccess(response.status)) Log("打洞结果上报失败：HTTP " + std::to_string(response.status));
  } catch (const OperationCanceledError&) {
    // Disposal cancelled the upload.
  } catch (const ObjectDisposedError&) {
  } catch (const std::exception& error) {
    Log("打洞结果上报异常：" + Describe(error));
  }
}

asio::awaitable<void> ClientManagementAgent::DisposeAsync() {
  // The first call does the work; a later one returns at once without waiting for the uploads. The
  // flag is set before the cancel, so Report and SendAsync already refuse new work by then.
  if (disposed_.exchange(true)) co_return;
  dispose_source_.Cancel();
  co_await reports_.WaitAsync(kReportDisposeWait);
}

// ---- self-update ----

asio::awaitable<void> ClientManagementAgent::UpdateLoopAsync(runtime::CancellationToken token) {
  // A periodic timer: ticks every 15 minutes from the start whatever a check
  // takes; a tick that came due during a check fires once, at once, and
  // ticks missed beyond it are not made up.
  const std::int64_t period = Clock::ToTicks(kUpdateInterval);
  std::int64_t due = timers_.Now() + period;
  for (;;) {
    co_await TryCheckForUpdateAsync(token);
    std::int64_t now = timers_.Now();
    // In minutes from the start, a check that ends at 2 waits 13 more for the tick at 15. One that
    // ends at 40 skips the wait, moves `due` from 15 past 30 to 45, and checks again at once.
    if (due > now) {
      co_await timers_.DelayAsync(Clock::FromTicks(due - now), token);
      // Takes the planned time instead of reading the clock again, so after a normal wait `due`
      // moves on by exactly one period.
      now = due;
    }
    // An overdue tick skips the delay and the cancellation check within it, so the token is looked
    // at here.
    token.ThrowIfCancellationRequested();
    while (due <= now) due += period;
  }
}

asio::awaitable<void> ClientManagementAgent::TryCheckForUpdateAsync(runtime::CancellationToken token) {
  try {
    co_await CheckForUpdateAsync(token);
  } catch (const OperationCanceledError&) {
    if (token.IsCancellationRequested()) throw;
  } catch (const std::exception& error) {
    Log("客户端自动更新检查异常：" + Describe(error));
  }
}

std::string ClientManagementAgent::EscapeDataString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte of 0x80 or more held in a signed char would make c >> 4 a negative
  // index. The UTF-8 bytes C3 A9 become "%C3%A9" and a space becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

asio::awaitable<void> ClientManagementAgent::CheckForUpdateAsync(runtime::CancellationToken token) {
  const std::string url = Address(std::string(kUpdatePath) + "?platform=" + EscapeDataString(platform_) +
                                  "&version=" + EscapeDataString(kClientVersion));
  HttpResponse response = co_await SendAsync(CreateRequest("GET", url), token);
  if (!IsSuccess(response.status)) {
    Log("客户端更新检查失败：HTTP " + std::to_string(response.status));
    co_return;
  }
  std::optional<ClientUpdateManifest> manifest = ClientManagementJson::Deserialize<ClientUpdateManifest>(response.body);
  // The server is asked even when EnableAutoUpdate is off; the setting only stops the client from
  // acting on the answer.
  if (!manifest || !manifest->Available || !manifest->ForceUpdate || !config_.EnableAutoUpdate) co_return;
  // Comes before the platform and version are compared, so those decisions rest on values covered
  // by the signature.
  if (!ValidateManifest(*manifest)) throw InvalidDataError("服务端更新清单签名无效。");
  // A package for another platform would not run here.
  if (manifest->Platform.value_or("") != platform_) {
    throw InvalidDataError("服务端更新清单的平台 " + EscapeControlCharacters(manifest->Platform.value_or("")) +
                           " 与本机平台 " + platform_ + " 不符。");
  }
  // The running version needs no update (and would update itself on every start).
  if (manifest->Version.value_or("") == kClientVersion) co_return;
  // The exchange lets one check through for the life of the agent, so overlapping or later checks
  // cannot start a second download or a second script.
  if (update_started_.exchange(1) != 0) co_return;
  Log("发现强制更新 " + platform_ + " " + kClientVersion + " -> " +
      EscapeControlCharacters(manifest->Version.value_or("")) + "，开始下载。");
  // The manifest is passed by reference into a coroutine. It stays valid because it lives in this
  // frame, which is suspended here until the download ends.
  co_await DownloadAndInstallAsync(*manifest, token);
}

// The text must match the signed one byte for byte: five values joined by newlines with none at
// the end, and the flag spelled "True" or "False". For example
// "linux\n1.3.0\nTrue\n<hash>\n1048576". Missing fields count as empty. DownloadUrl is not part of
// it; the package is bound to the signature through Sha256 and Size.
std::string ClientManagementAgent::ManifestSigningText(const ClientUpdateManifest& manifest) {
  std::string text = manifest.Platform.value_or("");
  text += '\n';
  text += manifest.Version.value_or("");
  text += '\n';
  text += manifest.ForceUpdate ? "True" : "False";
  text += '\n';
  text += manifest.Sha256.value_or("");
  text += '\n';
  text += std::to_string(manifest.Size);
  return text;
}

bool ClientManagementAgent::ValidateManifest(const ClientUpdateManifest& manifest) const {
  try {
    Bytes expected = ManagementRequestSigner::HmacSha256(config_.SharedSecret, ManifestSigningText(manifest));
    Bytes actual;
    // A missing signature or one that is not hex is simply invalid, not an error.
    if (!manifest.Signature || !TryParseHex(*manifest.Signature, actual)) return false;
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // tell how much of a signature matched.
    const bool equal = ConstantTimeEquals(expected, actual);
    SecureZero(expected);
    return equal;
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<void> ClientManagementAgent::DownloadAndInstallAsync(const ClientUpdateManifest& manifest,
                                                                     runtime::CancellationToken token) {
  // 1. A fresh folder only this account can enter.
  const std::filesystem::path work = options_.temp_directory / NewWorkFolderName();
  if (::mkdir(work.c_str(), 0700) != 0) {
    throw IoError("Cannot create the update folder '" + work.string() + "': " + std::strerror(errno));
  }

  // 2-3. The package, streamed into a new file and cut off past the signed size.
  auto package = std::make_shared<PackageFile>();
  package->path = work / "package.zip";
  package->fd = ::open(package->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (package->fd < 0) throw IoError("Cannot create '" + package->path.string() + "': " + std::strerror(errno));
  HttpRequest request = CreateRequest("GET", manifest.DownloadUrl.value_or(""));
  // A negative size is raised to 0 first; cast directly, -1 would become the largest size_t and
  // lift the limit altogether.
  request.max_response_bytes = static_cast<std::size_t>(std::max<std::int64_t>(manifest.Size, 0));
  request.body_sink = [package](std::string_view data) {
    while (!data.empty()) {
      // write may take less than it was given. If 4096 of 16384 bytes are written, the loop goes
      // on with the remaining 12288; an interrupted call is repeated.
      const ssize_t n = ::write(package->fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  HttpResponse response = co_await SendAsync(std::move(request), token);
  if (!IsSuccess(response.status)) throw HttpError::ForStatus(response);
  struct stat package_stat {};
  // Catches a body that is too short, which the response limit cannot. A negative manifest size
  // fails here too, since a file's size is never below 0.
  if (::fstat(package->fd, &package_stat) != 0 || package_stat.st_size != manifest.Size) {
    throw InvalidDataError("客户端更新包大小与清单不符。");
  }

  // 4. Hashed and unpacked from the one open file, never from a name that
  // could be swapped in between.
  const std::string hash = ClientUpdatePackage::Sha256Hex(package->fd);
  if (!EqualsIgnoreCase(hash, manifest.Sha256.value_or(""))) throw InvalidDataError("客户端更新包 SHA256 校验失败。");

  // 5-6.
  const std::filesystem::path payload = work / "payload";
  if (::mkdir(payload.c_str(), 0700) != 0) {
    throw IoError("Cannot create '" + payload.string() + "': " + std::strerror(errno));
  }
  ClientUpdatePackage::Extract(package->fd, payload);
  // The package must not bring its own client.json over the configured one. With the error code
  // passed in, a package without that file is no failure.
  std::error_code ec;
  std::filesystem::remove(payload / "client.json", ec);

  // 7-9.
  StartUpdater(payload, work);
  Log("强制更新已下载并校验，客户端即将重启。");
  // Comes last, when the script is already running; once the service stops, this process could no
  // longer start it.
  if (options_.stop_service) options_.stop_service();
}

// Everything the script needs is written into its text, from the process id to the folders, so
// starting it takes only its path.
void ClientManagementAgent::StartUpdater(const std::filesystem::path& payload, const std::filesystem::path& work) {
  const ClientUpdaterScript::Paths paths{payload, paths_.executable_directory, work};
#ifdef _WIN32
  const std::filesystem::path script = work / "update.cmd";
  SecureFile::CreateNew(script, ClientUpdaterScript::WindowsScript(options_.process_id, paths));
#else
  const std::filesystem::path script = work / "update.sh";
  SecureFile::CreateNew(script, ClientUpdaterScript::LinuxScript(options_.process_id, paths, options_.service_control,
                                                                 options_.updater_waits));
#endif
  options_.start_script(script);
}

std::string ClientManagementAgent::CutText(std::string_view text, std::size_t max_length) {
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = DecodeUtf8(text, next);
    // Characters above U+FFFF take two UTF-16 units. With a limit of 3, "ab" followed by U+1F600
    // is cut to "ab", because 2 + 2 exceeds 3.
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    if (length + units > max_length) break;
    length += units;
    // `pos` counts bytes while `length` counts units, and it advances only once a character has
    // fitted, so the cut never falls inside a UTF-8 sequence.
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace morvane::client
