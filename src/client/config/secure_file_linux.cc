#include "client/config/secure_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/errors.h"

namespace morvane::client {

namespace {

std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

[[noreturn]] void ThrowIo(const std::string& what, const std::filesystem::path& path, int error) {
  if (error == EACCES || error == EPERM) throw AccessDeniedError("Access to the path " + Quote(path) + " is denied.");
  throw IoError(what + " " + Quote(path) + ": " + std::strerror(error) + ".");
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now and reports a failure (a delayed write error shows here).
  int Close() noexcept {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Could not write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SyncDirectory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename itself has happened; durability is best effort here
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path SecureFile::TemporaryPath(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::filesystem::path SecureFile::LockPath(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock += ".lock";
  return lock;
}

std::string SecureFile::ReadAll(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a pipe cannot hang; a regular file reads
  // the same either way.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int error = errno;
    if (error == ENOENT) throw FileNotFoundError("Could not find file " + Quote(path) + ".");
    ThrowIo("Could not open", path, error);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowIo("Could not read", path, errno);
  if (!S_ISREG(st.st_mode)) throw IoError("The file " + Quote(path) + " is not a regular file.");
  const auto too_large = [&] {
    return InvalidDataError("The file " + Quote(path) + " is larger than " + std::to_string(max_bytes) + " bytes.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Could not read", path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Opens `path` for writing as a file this process has just created: never
// one that was there before, whoever made it.
int CreateFresh(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowIo("Could not remove", path, errno);
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) ThrowIo("Could not create", path, errno);
  return raw;
}

// A regular file with one name, owned by this process's user.
bool IsOwnPlainFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

[[noreturn]] void ThrowBusy(const std::filesystem::path& path) {
  throw IoError("The process cannot access the file " + Quote(path) + " because it is being used by another process.");
}

// Opens and locks the lock file of a replacement. A lock file that is not
// this user's own plain file is replaced first: its lock would be shared
// with whatever it is, or be in a stranger's hands.
int LockExclusively(const std::filesystem::path& lock_path) {
  for (int attempt = 0;; ++attempt) {
    int raw = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (raw < 0) {
      int error = errno;
      // A symbolic link (ELOOP) or something else that cannot be a lock.
      if (attempt == 0 && (error == ELOOP || error == ENXIO || error == EISDIR)) {
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) ThrowIo("Could not remove", lock_path, errno);
        continue;
      }
      ThrowIo("Could not open", lock_path, error);
    }
    struct stat st {};
    if (::fstat(raw, &st) != 0) {
      int error = errno;
      ::close(raw);
      ThrowIo("Could not open", lock_path, error);
    }
    if (!IsOwnPlainFile(st)) {
      ::close(raw);
      if (attempt != 0) ThrowIo("Could not lock", lock_path, EPERM);
      if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) ThrowIo("Could not remove", lock_path, errno);
      continue;
    }
    if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      ::close(raw);
      if (error == EWOULDBLOCK) ThrowBusy(lock_path);
      ThrowIo("Could not lock", lock_path, error);
    }
    return raw;
  }
}

}  // namespace

void SecureFile::ReplaceAtomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path tmp = TemporaryPath(path);
  Fd lock(LockExclusively(LockPath(path)));
  // Under the lock no other writer is between creating its temporary file
  // and renaming it: whatever is there now is a leftover.
  Fd fd(CreateFresh(tmp));
  try {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowIo("Could not write", tmp, errno);
    if (!IsOwnPlainFile(st)) ThrowIo("Could not write", tmp, EPERM);
    WriteAll(fd.get(), contents, tmp);
    if (::fsync(fd.get()) != 0) ThrowIo("Could not write", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowIo("Could not replace", path, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  SyncDirectory(path);
  fd.Close();
}

void SecureFile::CreateNew(const std::filesystem::path& path, std::string_view contents) {
  std::string pattern = path.string() + ".XXXXXX";
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);  // 0600
  if (raw < 0) ThrowIo("Could not create", path, errno);
  const std::filesystem::path tmp = pattern;
  try {
    Fd fd(raw);
    WriteAll(fd.get(), contents, tmp);
    if (::fsync(fd.get()) != 0) ThrowIo("Could not write", tmp, errno);
    if (fd.Close() != 0) ThrowIo("Could not write", tmp, errno);
    // Move into place only if the name is still free.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      if (error == EINVAL || error == ENOSYS) {
        // No atomic no-replace rename on this file system: a hard link
        // refuses an existing name just the same.
        if (::link(tmp.c_str(), path.c_str()) != 0)
          error = errno;
        else
          error = 0;
        ::unlink(tmp.c_str());
      }
      if (error == EEXIST) throw IoError("The file " + Quote(path) + " already exists.");
      if (error != 0) ThrowIo("Could not create", path, error);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  SyncDirectory(path);
}

}  // namespace morvane::client
