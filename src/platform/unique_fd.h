// A POSIX descriptor closed when its owner goes away, and the SystemError
// raised for a failed system call. Shared by the Linux sources of this folder.
#pragma once

#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "common/errors.h"

namespace morvane::platform {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// SystemError with `error` as its code and "what: <errno text>" as its text.
[[noreturn]] inline void ThrowErrno(int error, const std::string& what) {
  throw SystemError(error, what + ": " + std::generic_category().message(error));
}

}  // namespace morvane::platform
