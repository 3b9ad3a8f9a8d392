/*
 * Runs a service under systemd: StartDispatcher connects the notification socket, starts
 * service_main on a second thread and turns the calling thread into a loop that delivers queued
 * controls. The SIGTERM callback, RegisterHandler and SetStatus meet that loop in a Run on
 * StartDispatcher's stack, which a mutex and a condition variable guard. run_ points to it during
 * the call; while it is null, RegisterHandler answers false and SetStatus does nothing.
 */
#include "platform/service_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/signal_watch.h"
#include "platform/unique_fd.h"
#include "runtime/cleanup.h"

namespace morvane::platform {

namespace {

std::string ExtendTimeout(std::uint32_t wait_hint_milliseconds) {
  if (wait_hint_milliseconds == 0) return "";
  // Milliseconds become microseconds in 64 bits: 30000 gives 30000000, while a hint above 4294967
  // ms would overflow 32 bits.
  return "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(wait_hint_milliseconds) * 1000);
}

// A datagram socket connected to the notification socket, or -1 with errno.
int ConnectNotificationSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict bound leaves room for the terminating zero of a file path.
  if (path.size() >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the bytes in use, not the whole structure: in an abstract name each byte
  // counts, so trailing zeros would name another socket.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract namespace
  } else {
    ++length;  // the terminating zero
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // close may overwrite errno, which StartDispatcher returns to its caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::string SystemdNotification(const ServiceStatus& status) {
  switch (status.current_state) {
    case ServiceStatus::kStartPending:
      return "STATUS=Starting" + ExtendTimeout(status.wait_hint_milliseconds);
    case ServiceStatus::kRunning:
      return "READY=1\nSTATUS=Running";
    case ServiceStatus::kStopPending:
      return "STOPPING=1\nSTATUS=Stopping" + ExtendTimeout(status.wait_hint_milliseconds);
    case ServiceStatus::kStopped:
      if (status.win32_exit_code == 0) return "STATUS=Stopped";
      return "STATUS=Stopped (exit code " + std::to_string(status.win32_exit_code) + ")";
    default:
      return "STATUS=State " + std::to_string(status.current_state);
  }
}

struct SystemdServiceControlManager::Run {
  Fd socket;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint32_t> controls;
  std::function<void(std::uint32_t)> handler;
  bool stopped = false;
  bool main_returned = false;
};

SystemdServiceControlManager::SystemdServiceControlManager(std::function<std::string()> socket_path)
    : socket_path_(std::move(socket_path)) {}

int SystemdServiceControlManager::StartDispatcher(const std::string& /*service_name*/,
                                                  std::function<void()> service_main) {
  const std::string path = socket_path_ ? socket_path_() : std::string();
  if (path.empty()) return kNotStartedAsService;
  const int fd = ConnectNotificationSocket(path);
  if (fd < 0) return errno;

  Run run;
  run.socket = Fd(fd);
  // Set before the service's thread starts, so that service_main can register its handler and
  // report states from its first line.
  run_ = &run;
  {
    // systemd stops a unit (and every unit at shutdown) with SIGTERM.
    SignalWatch watch({SIGTERM}, [&run](int) {
      // This runs on the watch's thread, not inside a signal handler, so taking a mutex is
      // allowed.
      std::lock_guard lock(run.mutex);
      run.controls.push_back(ServiceStatus::kControlStop);
      run.changed.notify_all();
    });
    std::thread main_thread([&run, &service_main] {
      // The service's own code reports its failures; nothing may escape a thread.
      runtime::RunQuietly([&] { service_main(); });
      std::lock_guard lock(run.mutex);
      // Ends the loop even when the service returns without having reported stopped.
      run.main_returned = true;
      run.changed.notify_all();
    });
    std::unique_lock lock(run.mutex);
    for (;;) {
      // A control that comes before the handler is registered waits for it.
      run.changed.wait(lock,
                       [&run] { return run.stopped || run.main_returned || (!run.controls.empty() && run.handler); });
      // Stopping takes precedence over controls still queued, which are then dropped.
      if (run.stopped || run.main_returned) break;
      const std::uint32_t control = run.controls.front();
      run.controls.pop_front();
      // The handler is copied under the lock and called without it: it may itself call SetStatus
      // or RegisterHandler, which take the same non-recursive mutex.
      std::function<void(std::uint32_t)> handler = run.handler;
      lock.unlock();
      handler(control);
      lock.lock();
    }
    lock.unlock();
    // A stopped report ends the loop but not the thread, which still uses run and service_main.
    // The watch, declared earlier, goes after the join and before run itself.
    main_thread.join();
  }
  run_ = nullptr;
  return 0;
}

bool SystemdServiceControlManager::RegisterHandler(const std::string& /*service_name*/,
                                                   std::function<void(std::uint32_t)> handler) {
  if (run_ == nullptr) return false;
  std::lock_guard lock(run_->mutex);
  run_->handler = std::move(handler);
  run_->changed.notify_all();
  return true;
}

void SystemdServiceControlManager::SetStatus(const ServiceStatus& status) {
  if (run_ == nullptr) return;
  const std::string text = SystemdNotification(status);
  // A lost notification is not fatal: systemd then sees the process's exit.
  [[maybe_unused]] ssize_t sent = ::send(run_->socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
  if (status.current_state == ServiceStatus::kStopped) {
    std::lock_guard lock(run_->mutex);
    // Set after the send, so the socket is still open when the last notification goes out.
    run_->stopped = true;
    run_->changed.notify_all();
  }
}

ServiceControlManager& ServiceControlManager::System() {
  static SystemdServiceControlManager manager([] {
    const char* value = std::getenv("NOTIFY_SOCKET");
    return std::string(value != nullptr ? value : "");
  });
  return manager;
}

}  // namespace morvane::platform
