// The client identity: "node-" and 32 lower-case hexadecimal digits,
// derived once from the machine and then kept in "device-id.txt".
#pragma once

#include <string>

#include "client/config/client_paths.h"
#include "platform/machine_info.h"

namespace morvane::client {

class PersistentDeviceIdentity {
 public:
  static constexpr char kFileName[] = "device-id.txt";

  // Protects the data directory, then returns the identity from its file,
  // creating the file from the machine's identity when it is missing.
  // Raises InvalidDataError "持久客户端 ID 文件已损坏。" when the file holds
  // no valid identity (it is never rewritten), IoError when another process
  // created the file at the same moment.
  static std::string GetOrCreate();
  static std::string GetOrCreate(const ClientPaths& paths, const platform::MachineInfo& machine);

  // The identity this machine's facts give: SHA-256 of "machine id|computer
  // name|hardware addresses" (the addresses of its physical Ethernet and
  // wireless interfaces as upper-case hexadecimal, sorted, joined by "|").
  static std::string Derive(const platform::MachineInfo& machine);
};

}  // namespace morvane::client
