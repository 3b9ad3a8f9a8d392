#include "client/config/secure_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string SecureFile::ReadAll(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    int error = errno;
    if (error == ENOENT) throw FileNotFoundError("Could not find file " + Quote(path) + ".");
    ThrowIo("Could not open", path, error);
  }
  Fd fd(raw);
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Could not read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void SecureFile::ReplaceAtomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path tmp = TemporaryPath(path);
  int raw = -1;
  for (int attempt = 0;; ++attempt) {
    // No O_TRUNC: the file may belong to a writer that holds the lock.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) ThrowIo("Could not open", tmp, errno);
    if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      ::close(raw);
      if (error == EWOULDBLOCK) {
        throw IoError("The process cannot access the file " + Quote(tmp) +
                      " because it is being used by another process.");
      }
      ThrowIo("Could not lock", tmp, error);
    }
    // The lock is only worth something if the name still leads to the
    // locked file: a writer that just finished has renamed it away.
    struct stat opened {};
    struct stat named {};
    if (::fstat(raw, &opened) == 0 && ::lstat(tmp.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      break;
    }
    ::close(raw);
    if (attempt == 2) {
      throw IoError("The process cannot access the file " + Quote(tmp) +
                    " because it is being used by another process.");
    }
  }
  Fd fd(raw);
  if (::fchmod(fd.get(), 0600) != 0) ThrowIo("Could not protect", tmp, errno);
  if (::ftruncate(fd.get(), 0) != 0) ThrowIo("Could not write", tmp, errno);
  WriteAll(fd.get(), contents, tmp);
  if (::fsync(fd.get()) != 0) ThrowIo("Could not write", tmp, errno);
  // Renamed while the lock is held, so no other writer can be between its
  // own truncation and rename.
  if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowIo("Could not replace", path, errno);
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
        if (::link(tmp.c_str(), path.c_str()) != 0) error = errno;
        else error = 0;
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
