// File operations for the client's own files: whole-file reads, atomic
// replacement under an exclusive lock, and atomic creation that never
// replaces. Files are created readable and writable by their owner only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::client {

class SecureFile {
 public:
  // The whole file, which must be a regular file (never a device, a pipe
  // or a folder, which could block or never end) of at most `max_bytes`.
  // Raises FileNotFoundError when it does not exist, AccessDeniedError when
  // it may not be read, IoError "The file '…' is not a regular file.",
  // InvalidDataError "The file '…' is larger than N bytes.", IoError
  // otherwise.
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;
  static std::string ReadAll(const std::filesystem::path& path, std::size_t max_bytes = kDefaultMaxBytes);

  // Replaces `path` with `contents` so that a reader sees the old or the
  // new file, never a mixture. Under an exclusive lock on `path` + ".lock"
  // for the whole replacement, a leftover `path` + ".tmp" is removed, the
  // temporary file is created afresh (owner-only, never an existing file:
  // one someone else planted would keep its owner, one linked to `path`
  // would be the live file), the bytes are flushed to the disk and the
  // temporary file is renamed over `path`. A second writer at the same
  // moment fails with IoError and changes nothing.
  static void ReplaceAtomically(const std::filesystem::path& path, std::string_view contents);

  // Creates `path` holding `contents` in one step: a crash never leaves it
  // empty or partly written. Raises IoError when the file already exists.
  static void CreateNew(const std::filesystem::path& path, std::string_view contents);

  // The name of the temporary file ReplaceAtomically writes, and of the
  // file it locks.
  static std::filesystem::path TemporaryPath(const std::filesystem::path& path);
  static std::filesystem::path LockPath(const std::filesystem::path& path);
};

}  // namespace morvane::client
