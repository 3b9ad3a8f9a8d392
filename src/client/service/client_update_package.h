// The update package on disk: its SHA-256 and its extraction.
//
// Extraction refuses, with "更新包包含越界路径。", any entry that could land
// outside the payload folder: an absolute name ("/x", "\x", "C:x"), a ".."
// segment (with "/" or "\" as the separator), and any entry that is not a
// plain file or folder (symbolic links, devices), so no later entry can
// be written through a link. Entries before the refused one stay. Files
// keep their owner execute bits; nothing is made set-id or writable by
// others.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::client {

class ClientUpdatePackage {
 public:
  // The SHA-256 of everything readable from `fd` (read from offset 0), as
  // 64 lower-case hexadecimal digits.
  static std::string Sha256Hex(int fd);

  // Extracts the ZIP archive open on `fd` (not taken over) into `payload`,
  // which must exist, in archive order. InvalidDataError for a damaged
  // archive or a refused entry, IoError when a file cannot be written.
  static void Extract(int fd, const std::filesystem::path& payload);
};

}  // namespace morvane::client
