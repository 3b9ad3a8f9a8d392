// File operations for the client's own files: whole-file reads, atomic
// replacement under an exclusive lock, and atomic creation that never
// replaces. Files are created readable and writable by their owner only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::client {

class SecureFile {
 public:
  // The whole file. Raises FileNotFoundError when it does not exist,
  // AccessDeniedError when it may not be read, IoError otherwise.
  static std::string ReadAll(const std::filesystem::path& path);

  // Replaces `path` with `contents` so that a reader sees the old or the
  // new file, never a mixture: the bytes go to `path` + ".tmp" (owner-only,
  // held under an exclusive lock for the whole replacement), are flushed
  // to the disk and the temporary file is renamed over `path`. A second
  // writer at the same moment fails with IoError and changes nothing.
  static void ReplaceAtomically(const std::filesystem::path& path, std::string_view contents);

  // Creates `path` holding `contents` in one step: a crash never leaves it
  // empty or partly written. Raises IoError when the file already exists.
  static void CreateNew(const std::filesystem::path& path, std::string_view contents);

  // The name of the temporary file ReplaceAtomically writes.
  static std::filesystem::path TemporaryPath(const std::filesystem::path& path);
};

}  // namespace morvane::client
