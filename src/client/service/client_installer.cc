/*
 * Installs and removes the client as an automatically started service, driving the sc and netsh
 * tools as child processes. Both entry points demand root first and share the steps that stop the
 * old service and drop its firewall rules. Installing then copies the program, adds new rules, and
 * registers and starts the service; uninstalling leaves the files, configuration and identity in
 * place. Paths, tools, timers and the output stream come from one environment object. A failing
 * exit code stops the work only for the sc calls that ask for it and for netsh commands that add
 * something.
 */
#include "client/service/client_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <regex>
#include <system_error>

#include "client/config/client_config_store.h"
#include "client/config/persistent_device_identity.h"
#include "common/errors.h"
#include "platform/platform_paths.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

namespace fs = std::filesystem;

namespace {

constexpr char kDisplayName[] = "Morvane 客户端";
constexpr char kDescription[] = "Morvane 虚拟网卡客户端；自动打洞并在失败时通过服务器中继。";

// Compares whole elements, not parts of them. The size test must come first, since std::equal
// reads as many characters from word as item has. The casts matter because std::tolower is
// undefined for negative char values.
bool ContainsIgnoringCase(const std::vector<std::string>& list, std::string_view word) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return item.size() == word.size() && std::equal(item.begin(), item.end(), word.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// The same folder? On Windows the names are compared ignoring case; here a
// name differing in case is another folder, so the folders themselves are
// compared once both exist.
bool SameFolder(const fs::path& a, const fs::path& b) {
  // Compares the folders' identity on disk, so two paths that reach one folder through a symbolic
  // link count as the same. If a folder does not exist yet, as with the target of a first
  // installation, the normalized paths are compared instead.
  std::error_code error;
  if (fs::equivalent(a, b, error) && !error) return true;
  const fs::path left = fs::weakly_canonical(fs::absolute(a), error).lexically_normal();
  const fs::path right = fs::weakly_canonical(fs::absolute(b), error).lexically_normal();
  // A trailing slash would make "/opt/x/" and "/opt/x" differ as text. The root path "/" keeps its
  // only character.
  auto trimmed = [](fs::path p) {
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return trimmed(left) == trimmed(right);
}

}  // namespace

// Recovers the full error code from the text sc prints. Code 1060 arrives as exit status 36, as
// 1060 & 0xFF is 36; with "FAILED 1060:" in the output the function returns 1060. Without a
// matching line it returns the plain status.
int ScExitCode(const platform::ProcessResult& result) {
  if (result.exit_code == 0) return 0;
  // A Linux exit status holds 8 bits; sc states the whole code in its
  // "[SC] <call> FAILED <code>:" line.
  static const std::regex failed(R"(\[SC\] \S+ FAILED (\d{1,10}):)");
  std::smatch match;
  if (std::regex_search(result.standard_output, match, failed)) {
    // The pattern admits at most ten digits, which fit in a long long, so the conversion cannot
    // overflow. The range of int is checked afterwards.
    const long long code = std::stoll(match[1].str());
    // The low eight bits must agree with the real exit status; otherwise the line belongs to
    // something else and is ignored.
    if (code > 0 && code <= std::numeric_limits<int>::max() && (code & 0xFF) == (result.exit_code & 0xFF)) {
      return static_cast<int>(code);
    }
  }
  return result.exit_code;
}

InstallerEnvironment InstallerEnvironment::Default() {
  InstallerEnvironment environment;
  environment.paths = ClientPaths::Default();
  environment.machine = &platform::MachineInfo::System();
  environment.install_directory = platform::PlatformPaths::ProgramDirectory();
  // The sc and netsh tools are taken from the folder of the running executable, not from the
  // install directory, which may not exist yet.
  const fs::path tools = platform::PlatformPaths::ExecutableDirectory();
  environment.sc_path = tools / "sc";
  environment.netsh_path = tools / "netsh";
  environment.is_administrator = &ClientInstaller::IsAdministrator;
  environment.has_other_client_process = &ClientInstaller::HasOtherClientProcess;
  return environment;
}

// The environment's runner, timers, output stream and machine are used without null checks, so
// they must be set and outlive the installer. The two check functions may be left empty; the
// built-in ones then take over.
ClientInstaller::ClientInstaller(InstallerEnvironment environment) : environment_(std::move(environment)) {}

int ClientInstaller::Install() {
  EnsureAdministrator();
  std::ostream& out = *environment_.out;
  out << "Morvane 客户端安装程序" << std::endl;
  const fs::path config_path = environment_.paths.executable_directory / "client.json";
  std::error_code error;
  // The error_code overload returns false when the path cannot be examined, so that case is
  // reported as a missing file too.
  if (!fs::exists(config_path, error)) {
    throw FileNotFoundError("安装目录缺少 client.json，请把配置文件复制到客户端 EXE 同一目录。");
  }
  // Configuration and identity are obtained before the old service is touched. If either throws,
  // an existing installation goes on as it was.
  const ClientConfig config = ClientConfigStore::Load(config_path);
  const std::string identity = PersistentDeviceIdentity::GetOrCreate(environment_.paths, *environment_.machine);
  // Must come before the copy: Linux refuses to write to an executable that is still running.
  StopAndDeleteExistingService();
  CopyApplication(environment_.paths.executable_directory, environment_.install_directory);
  const fs::path executable = environment_.install_directory / kExecutableName;
  ConfigureFirewall(executable);
  // Quoted, so that a path with a space can never be read as a shorter
  // program path followed by arguments.
  const std::string bin_path = "\"" + executable.string() + "\"";
  // The sc syntax takes "binPath=" and its value as separate arguments, so the pairs must not be
  // joined.
  RunSc(true, {"create", kServiceName, "binPath=", bin_path, "start=", "auto", "DisplayName=", kDisplayName});
  RunSc(true, {"description", kServiceName, kDescription});
  // The failure count resets after 86400 seconds, one day. The restart delays are in milliseconds:
  // 5, 15 and then 30 seconds.
  RunSc(true, {"failure", kServiceName, "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/30000"});
  // Makes the recovery actions apply also when the service stops by itself with an error, not just
  // when it crashes.
  RunSc(true, {"failureflag", kServiceName, "1"});
  RunSc(true, {"start", kServiceName});
  out << "安装完成。固定客户端 ID：" << identity << std::endl;
  out << "服务器：" << config.Server.value_or("") << "，分组：" << config.Group.value_or("") << std::endl;
  out << "客户端配置：" << (environment_.install_directory / "client.json").string() << std::endl;
  out << "固定 ID 和日志目录：" << environment_.paths.data_directory.string() << std::endl;
  return 0;
}

int ClientInstaller::Uninstall() {
  EnsureAdministrator();
  StopAndDeleteExistingService();
  RemoveFirewallRules();
  *environment_.out << "服务已删除；客户端 ID 和配置已保留，重装后仍会申请原虚拟 IP。" << std::endl;
  return 0;
}

void ClientInstaller::EnsureAdministrator() {
  const bool administrator = environment_.is_administrator ? environment_.is_administrator() : IsAdministrator();
  if (!administrator) throw AccessDeniedError("请双击安装脚本自动以管理员权限运行。");
}

// Stops the service under its current and its legacy name, waits until no other client process is
// left, then deletes both registrations. The sc calls tolerate failure because either service may
// not exist. On a timeout it throws before deleting, so the registrations remain.
void ClientInstaller::StopAndDeleteExistingService() {
  RunSc(false, {"stop", kServiceName});
  RunSc(false, {"stop", kLegacyServiceName});
  runtime::TimerSource& timers = *environment_.timers;
  const std::int64_t deadline = timers.Now() + Clock::ToTicks(environment_.stop_wait);
  auto other = [this] {
    return environment_.has_other_client_process ? environment_.has_other_client_process() : HasOtherClientProcess();
  };
  while (other() && timers.Now() < deadline) {
    runtime::RunSync(timers.DelayAsync(environment_.stop_poll));
  }
  // Asks once more after the loop, so a process that ended during the last wait does not count as
  // a timeout.
  if (other()) throw TimeoutError("旧 VPN 客户端服务未能在 30 秒内停止，请稍后重试安装。");
  RunSc(false, {"delete", kServiceName});
  RunSc(false, {"delete", kLegacyServiceName});
}

// Copies the regular files directly inside the source; subfolders are skipped. When the program
// already runs from the target there is nothing to do, and copying a file onto itself would fail.
void ClientInstaller::CopyApplication(const fs::path& source, const fs::path& target) {
  if (SameFolder(source, target)) return;
  fs::create_directories(target);
  // The service runs what lies here as root: it belongs to the installing
  // administrator, and nobody else may change it (also when it was there
  // before, owned by someone else).
  auto protect = [](const fs::path& path) {
    // The effective user is root here, because Install checks that before it calls this method.
    if (::chown(path.c_str(), ::geteuid(), ::getegid()) != 0) {
      throw AccessDeniedError("无法设置安装目录的所有者：" + path.string());
    }
    fs::permissions(path, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  };
  protect(target);
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const fs::path destination = target / entry.path().filename();
    fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing);
    protect(destination);
  }
  // The configuration holds the shared secret: owner only, wherever it came from.
  const fs::path config = target / "client.json";
  std::error_code error;
  // Replaces the whole mode with read and write for the owner, unlike protect, which just takes
  // write bits away.
  if (fs::exists(config, error)) fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
}

// Drops the old rules first, so a repeated installation does not pile up duplicates or keep a rule
// for an earlier program path.
void ClientInstaller::ConfigureFirewall(const fs::path& executable_path) {
  RemoveFirewallRules();
  const std::string program = "program=" + executable_path.string();
  RunNetsh({"advfirewall", "firewall", "add", "rule", kUdpRule, "dir=in", "action=allow", program, "protocol=UDP",
            "profile=any"});
  RunNetsh({"advfirewall", "firewall", "add", "rule", kTcpRule, "dir=in", "action=allow", program, "protocol=TCP",
            "profile=any"});
}

void ClientInstaller::RemoveFirewallRules() {
  RunNetsh({"advfirewall", "firewall", "delete", "rule", kUdpRule});
  RunNetsh({"advfirewall", "firewall", "delete", "rule", kTcpRule});
}

// A tool that cannot be run always throws, but a nonzero exit code counts only if one argument is
// "add". Deletes may therefore fail quietly, as they do when no rule exists yet.
void ClientInstaller::RunNetsh(std::vector<std::string> arguments) {
  platform::ProcessStartInfo start;
  start.program = environment_.netsh_path;
  start.arguments = std::move(arguments);
  platform::ProcessResult result;
  try {
    // Passed without std::move because the arguments are read again after the run.
    result = environment_.process_runner->Run(start);
  } catch (const std::exception&) {
    throw InvalidOperationError("无法启动 netsh.exe。");
  }
  if (result.exit_code != 0 && ContainsIgnoringCase(start.arguments, "add")) {
    throw InvalidOperationError("创建 Windows 防火墙规则失败，退出码 " + std::to_string(result.exit_code) + "。");
  }
}

// The flag covers exit codes only; failing to run sc throws either way. The arguments must not be
// empty, since the error message names the first one.
void ClientInstaller::RunSc(bool throw_on_failure, std::vector<std::string> arguments) {
  platform::ProcessStartInfo start;
  start.program = environment_.sc_path;
  start.arguments = std::move(arguments);
  platform::ProcessResult result;
  try {
    result = environment_.process_runner->Run(start);
  } catch (const std::exception&) {
    throw InvalidOperationError("无法启动 sc.exe。");
  }
  // Its output is the installer's.
  *environment_.out << result.standard_output << result.standard_error << std::flush;
  const int exit_code = ScExitCode(result);
  if (exit_code != 0 && throw_on_failure) {
    throw InvalidOperationError("sc.exe " + start.arguments.front() + " 执行失败，退出码 " + std::to_string(exit_code) +
                                "。");
  }
}

bool ClientInstaller::HasOtherClientProcess() { return !OtherClientProcessIds().empty(); }

std::vector<int> ClientInstaller::OtherClientProcessIds() {
  std::vector<int> ids;
  const pid_t self = ::getpid();
  std::error_code error;
  // With the error_code overload, a /proc that cannot be opened gives an empty loop and so an
  // empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long id = std::stol(name);
    // Leaves out the calling process, so an installer running under the client's own name does not
    // wait for itself.
    if (id == self) continue;
    // A process may end between the listing and this read; the open or the read then fails and it
    // is skipped. Linux cuts this name to 15 characters, so kExecutableName must not be longer or
    // it would never match.
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && command == kExecutableName) ids.push_back(static_cast<int>(id));
  }
  return ids;
}

bool ClientInstaller::IsAdministrator() { return ::geteuid() == 0; }

}  // namespace morvane::client
