#include "client/service/program.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "client/config/client_config_store.h"
#include "client/config/client_log.h"
#include "client/config/persistent_device_identity.h"
#include "common/errors.h"
#include "common/text.h"

namespace morvane::client {

namespace {

constexpr char kUsage[] = "用法：MorvaneClient.exe [install|uninstall|run|id|check|upnp-test]";
constexpr char kFailed[] = "操作失败：";
constexpr char kEntryException[] = "程序入口异常：";
constexpr char kModeSaved[] = "网卡模式已保存：";

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

[[noreturn]] void NotAvailable(const std::string& what) {
  throw InvalidOperationError(what + " is not available in this version yet.");
}

int Run(std::span<const std::string> args, const ProgramEnvironment& env) {
  if (args.empty()) NotAvailable("Starting as a Windows service");
  const std::string command = ToLowerAscii(args[0]);
  if (command == "id") {
    *env.out << PersistentDeviceIdentity::GetOrCreate(env.paths, *env.machine) << std::endl;
  } else if (command == "check") {
    Program::CheckConfig(env);
  } else if (command == "network-mode" && args.size() == 2) {
    Program::SetNetworkMode(args[1], env);
  } else if (command == "run" || command == "install" || command == "uninstall" || command == "upnp-test") {
    NotAvailable("The command \"" + command + "\"");
  } else {
    *env.out << kUsage << std::endl;
    return Program::kExitUsage;
  }
  return Program::kExitSuccess;
}

}  // namespace

ProgramEnvironment ProgramEnvironment::Default() {
  return ProgramEnvironment{&std::cout, &std::cerr, ClientPaths::Default(), &platform::MachineInfo::System()};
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
  std::string message;
  std::string full_text;
  try {
    return Run(args, env);
  } catch (const std::exception& e) {
    message = e.what();
    full_text = TypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    message = "Unknown error.";
    full_text = message;
  }
  *env.err << kFailed << message << std::endl;
  // The message may carry text from the configuration or the network.
  ClientLog::Write(env.paths.data_directory, kEntryException + EscapeControlCharacters(full_text));
  return kExitError;
}

void Program::SetNetworkMode(const std::string& mode, const ProgramEnvironment& env) {
  ClientConfig config = ClientConfigStore::Load(env.paths.ConfigFile());
  config.NetworkMode = mode;
  if (mode == "proxy" && config.GatewayMode == "route") config.GatewayMode = "nat";
  ClientConfigStore::Save(config, env.paths);
  *env.out << kModeSaved << mode << std::endl;
}

void Program::CheckConfig(const ProgramEnvironment& env) {
  ClientConfig config = ClientConfigStore::Load(env.paths.ConfigFile());
  *env.out << "配置有效：服务器=" << config.Server.value_or("") << "，分组=" << config.Group.value_or("")
           << "，网卡=" << config.AdapterName.value_or("") << std::endl;
}

}  // namespace morvane::client
