// Finds, reads, validates and atomically rewrites "client.json"; owns the
// data directory and its protection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/config/client_config.h"
#include "client/config/client_gateway_network.h"
#include "client/config/client_paths.h"
#include "common/ipv4.h"

namespace morvane::client {

class ClientConfigStore {
 public:
  static constexpr std::size_t kMaxGroupLength = 128;
  static constexpr std::size_t kMinSharedSecretLength = 12;
  static constexpr std::size_t kMaxGatewayLanInterfaceLength = 128;
  static constexpr std::size_t kMaxAdapterNameLength = 64;

  // The folder of the running executable.
  static std::filesystem::path ExecutableDirectory();
  // The machine-wide data directory (not created here).
  static std::filesystem::path DataDirectory();

  // Reads "client.json" (`path`, or the one beside the executable),
  // takes a legacy "room" over as the group and validates the result.
  // Raises FileNotFoundError/IoError for the file, InvalidDataError for
  // malformed or wrongly typed JSON, "客户端配置内容为空。" for a document
  // that is null and the rule's message for an invalid configuration.
  static ClientConfig Load(const std::optional<std::filesystem::path>& path = std::nullopt);

  // Validates `config` and atomically replaces the configuration file
  // (beside the executable, or that of `paths`); writes nothing when the
  // configuration is invalid. Protects the data directory on the way.
  static void Save(const ClientConfig& config);
  static void Save(const ClientConfig& config, const ClientPaths& paths);

  // Raises ValidationError with the message of the first rule that fails.
  static void Validate(const ClientConfig& config);

  // The lenient IPv4 CIDR parser: trimmed text, split at the first "/",
  // a standard IPv4 address, a decimal prefix of 1 to 32 (white space and
  // a sign allowed around it); host bits are cleared.
  static bool TryParseIpv4Cidr(const std::optional<std::string>& text, Ipv4Address& network, int& prefix_length);

  // The enabled gateway networks (trimmed), or the legacy single network
  // when none is enabled and the legacy subnet is set.
  static std::vector<ClientGatewayNetwork> GetGatewayNetworks(const ClientConfig& config);

  // Creates the data directory, restricts it to administrators (root-owned,
  // mode 0700) and copies "device-id.txt" and "client.log" from the legacy
  // folder when the data directory lacks them.
  static void ProtectDirectory();
  static void ProtectDirectory(const ClientPaths& paths);
};

}  // namespace morvane::client
