/*
 * Thin wrappers over setsockopt and the descriptor limit, differing in how they fail: by
 * exception, by a false result, or silently.
 */
#include "platform/socket_options.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace morvane::platform {
namespace {

void SetFlag(int socket, int option, const char* what) {
  const int on = 1;
  // errno goes into the exception, with the option's name as its text.
  if (::setsockopt(socket, SOL_SOCKET, option, &on, sizeof(on)) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

}  // namespace

void DisableExclusiveAddressUse(int /*socket*/) {}

void EnableAddressReuse(int socket) { SetFlag(socket, SO_REUSEADDR, "SO_REUSEADDR"); }

bool TryEnableSharedUnicastPort(int socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
}

void SetAbortiveClose(int socket) noexcept {
  // The pair is l_onoff = 1 and l_linger = 0.
  const struct linger linger { 1, 0 };
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
}

long RaiseOpenFileLimit() noexcept {
  static std::once_flag raised;
  // An unprivileged process may raise its soft limit as far as the hard one.
  std::call_once(raised, [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  struct rlimit limit {};
  // A failed query answers 1024, and an unlimited one 1048576, so callers get a finite number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

}  // namespace morvane::platform
