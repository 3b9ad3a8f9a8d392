// The folders the client keeps its files in.
#pragma once

#include <filesystem>

namespace morvane::client {

struct ClientPaths {
  // The folder of the running executable; "client.json" lies here.
  std::filesystem::path executable_directory;
  // The machine-wide data folder ("device-id.txt", "client.log", ...).
  std::filesystem::path data_directory;
  // The data folder of older versions, read once for a legacy copy.
  std::filesystem::path legacy_directory;

  std::filesystem::path ConfigFile() const { return executable_directory / "client.json"; }

  // This machine's folders, resolved once on first use.
  static const ClientPaths& Default();
};

}  // namespace morvane::client
