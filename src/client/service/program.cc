/*
 * Turns one command line into one exit code. Main builds a ProgramEnvironment, then Run picks the
 * command from the first argument, or the service host when there is none. Commands take their
 * streams, folders and worker from that environment and report failure by throwing; the second
 * Main is the one place that turns such an exception into console text, a log entry and exit code
 * 1. The worker itself is only a function here, so the foreground run and the service start the
 * VPN the same way.
 */
#include "client/service/program.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include "client/config/client_config_store.h"
#include "client/config/client_log.h"
#include "client/config/persistent_device_identity.h"
#include "client/service/client_management_agent.h"
#include "client/service/error_text.h"
#include "client/service/vpn_client_worker.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/platform_paths.h"
#include "platform/signal_watch.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

namespace {

constexpr char kUsage[] = "用法：MorvaneClient.exe [install|uninstall|run|id|check|upnp-test]";
constexpr char kFailed[] = "操作失败：";
constexpr char kEntryException[] = "程序入口异常：";
constexpr char kModeSaved[] = "网卡模式已保存：";

constexpr char kNotAService[] = "请双击“安装客户端.cmd”，或使用 MorvaneClient.exe run 前台诊断。";

// The three shared fields overwrite whatever env.installer holds, so an installer command prints
// to the same stream and works on the same folders and machine as the other commands.
InstallerEnvironment InstallerFor(const ProgramEnvironment& env) {
  InstallerEnvironment installer = env.installer;
  installer.out = env.out;
  installer.paths = env.paths;
  installer.machine = env.machine;
  return installer;
}

// The VPN worker with the management agent. stop_service is what the agent
// fires once a self-update is staged; in a foreground run there is none, and
// the update script ends the process itself.
ClientWorkerRun RealWorker(std::function<void()> stop_service) {
  // A lambda coroutine reads its captures from the function object, not from its own frame, so the
  // returned function has to stay alive until the awaitable it produced has finished.
  return [stop_service](runtime::CancellationToken token) -> asio::awaitable<void> {
    VpnClientWorkerEnvironment worker_environment;
    worker_environment.create_agent = [stop_service](const ClientConfig& config, const std::string& client_id) {
      ClientManagementAgent::Options options;
      options.stop_service = stop_service;
      return std::make_shared<ClientManagementAgent>(config, client_id, std::move(options));
    };
    auto worker = VpnClientWorker::Create(std::move(worker_environment));
    co_await worker->RunAsync(std::move(token));
  };
}

int RunService(const ProgramEnvironment& env) {
  ServiceHostEnvironment host_environment = env.service_host;
  host_environment.data_directory = env.paths.data_directory;
  // The host exists before the worker starts (inside TryRun) and outlives it.
  WindowsServiceHost* running_host = nullptr;
  ClientWorkerRun run_worker = env.run_worker;
  // The worker needs the host's stop and the host needs the worker, so the callback captures the
  // pointer variable by reference and the variable is filled in once the host is built. A call
  // before that finds null and does nothing.
  if (env.service_worker) {
    run_worker = env.service_worker([&running_host] {
      if (running_host != nullptr) running_host->CancelStopSource();
    });
  }
  WindowsServiceHost host(*env.service_control, std::move(run_worker), std::move(host_environment));
  running_host = &host;
  if (!host.TryRun()) {
    *env.out << kNotAService << std::endl;
    return Program::kExitSuccess;
  }
  // 1 after a worker failure, so that the service manager's restart on
  // failure applies.
  return host.ExitCode();
}

int Run(std::span<const std::string> args, const ProgramEnvironment& env) {
  if (args.empty()) return RunService(env);
  // Only the command word is folded to lower case, so "RUN" works like "run"; a value after it is
  // passed on as written.
  const std::string command = ToLowerAscii(args[0]);
  if (command == "id") {
    *env.out << PersistentDeviceIdentity::GetOrCreate(env.paths, *env.machine) << std::endl;
  } else if (command == "check") {
    Program::CheckConfig(env);
  } else if (command == "network-mode" && args.size() == 2) {
    // Needs exactly one value after the command. With none, or with two, the condition fails and
    // the run ends in the usage text and exit code 2.
    Program::SetNetworkMode(args[1], env);
  } else if (command == "run") {
    return Program::RunInteractive(env);
  } else if (command == "install") {
    return ClientInstaller(InstallerFor(env)).Install();
  } else if (command == "uninstall") {
    return ClientInstaller(InstallerFor(env)).Uninstall();
  } else if (command == "upnp-test") {
    return Program::TestUpnp(env);
  } else {
    *env.out << kUsage << std::endl;
    return Program::kExitUsage;
  }
  return Program::kExitSuccess;
}

}  // namespace

ProgramEnvironment ProgramEnvironment::Default() {
  ProgramEnvironment env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.paths = ClientPaths::Default();
  env.machine = &platform::MachineInfo::System();
  env.run_worker = RealWorker(nullptr);
  // The factory is stored, not called: RunService calls it when it has a host stop to hand over,
  // whereas the foreground worker above gets an empty one.
  env.service_worker = RealWorker;
  env.service_control = &platform::ServiceControlManager::System();
  env.service_host.sc_path = platform::PlatformPaths::ExecutableDirectory() / "sc";
  env.installer = InstallerEnvironment::Default();
  env.upnp_test = UpnpTestSteps::Default();
  return env;
}

int Program::Main(std::span<const std::string> args) {
  ProgramEnvironment env;
  try {
    env = ProgramEnvironment::Default();
  } catch (const std::exception& e) {
    // Without its folders the program cannot even log.
    std::cerr << kFailed << e.what() << std::endl;
    return kExitError;
  }
  return Main(args, env);
}

int Program::Main(std::span<const std::string> args, const ProgramEnvironment& env) {
  std::exception_ptr error;
  try {
    return Run(args, env);
  } catch (...) {
    error = std::current_exception();
  }
  *env.err << kFailed << ErrorMessage(error) << std::endl;
  ClientLog::Write(env.paths.data_directory, kEntryException + ErrorFullText(error));
  return kExitError;
}

void Program::SetNetworkMode(const std::string& mode, const ProgramEnvironment& env) {
  ClientConfig config = ClientConfigStore::Load(env.paths.ConfigFile());
  config.NetworkMode = mode;
  // Example: a file with gateway mode "route" and the new mode "proxy" is saved as "proxy" with
  // "nat". Switching back to another mode later leaves "nat" in place, since the former value is
  // not kept.
  if (mode == "proxy" && config.GatewayMode == "route") config.GatewayMode = "nat";
  ClientConfigStore::Save(config, env.paths);
  *env.out << kModeSaved << mode << std::endl;
}

void Program::CheckConfig(const ProgramEnvironment& env) {
  ClientConfig config = ClientConfigStore::Load(env.paths.ConfigFile());
  *env.out << "配置有效：服务器=" << config.Server.value_or("") << "，分组=" << config.Group.value_or("")
           << "，网卡=" << config.AdapterName.value_or("") << std::endl;
}

int Program::RunInteractive(const ProgramEnvironment& env) {
  // Both variables are declared outside the inner block because the signal handler refers to them;
  // the watch is destroyed at the end of that block, before they are.
  runtime::CancellationSource stop;
  std::atomic<bool> interrupted{false};
  {
    // The first Ctrl+C (or SIGTERM) stops the worker; later ones do nothing more.
    platform::SignalWatch watch({SIGINT, SIGTERM}, [&](int) {
      // exchange returns the former value, so only the first signal sees false and cancels.
      if (!interrupted.exchange(true)) stop.Cancel();
    });
    *env.out << "正在以前台诊断模式运行；按 Ctrl+C 停止。" << std::endl;
    runtime::RunSync(env.run_worker(stop.Token()));
  }
  return kExitSuccess;
}

int Program::TestUpnp(const ProgramEnvironment& env) {
  // The empty first argument links no other token, so only the time limit, 15 seconds unless the
  // environment says otherwise, fires this one.
  runtime::CancellationSource limit = env.timers->CreateTimeout({}, env.upnp_test_limit);
  runtime::RunSync(
      ClientUpnpTestCommand::TestUpnpAsync(env.paths.ConfigFile(), *env.out, env.upnp_test, limit.Token()));
  return kExitSuccess;
}

}  // namespace morvane::client
