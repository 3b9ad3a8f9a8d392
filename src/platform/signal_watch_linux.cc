/*
 * Carries signals out of handler context through a pipe: OnSignal writes a byte, and Watch, on the
 * object's own thread, reads it and calls on_signal_. The handler receives no object pointer, so
 * the pipe and the saved actions are process-wide, which is why watches cannot overlap. A second
 * pipe lets the destructor wake the thread out of its endless poll.
 */
#include "platform/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "runtime/cleanup.h"

namespace morvane::platform {

namespace {

std::mutex active_mutex;
bool active = false;
// Written by the signal handler; the read end belongs to the active watch.
std::atomic<int> signal_pipe_write{-1};
int signal_pipe_read = -1;
std::map<int, struct sigaction> previous_actions;

extern "C" void OnSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void MakePipe(int& read_end, int& write_end) {
  int fds[2];
  // Non-blocking ends keep a full pipe from stalling the interrupted thread, and let Watch read
  // until nothing is left.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw SystemError(errno, "Cannot create a pipe.");
  read_end = fds[0];
  write_end = fds[1];
}

}  // namespace

SignalWatch::SignalWatch(std::vector<int> signals, std::function<void(int)> on_signal)
    : signals_(std::move(signals)), on_signal_(std::move(on_signal)) {
  std::lock_guard lock(active_mutex);
  if (active) throw InvalidOperationError("Only one signal watch can exist at a time.");
  int write_end = -1;
  MakePipe(signal_pipe_read, write_end);
  // The destructor does not run when a constructor throws, so the first pipe is closed here.
  try {
    MakePipe(stop_read_, stop_write_);
  } catch (...) {
    ::close(signal_pipe_read);
    ::close(write_end);
    throw;
  }
  // Published before the handlers are installed, so that the first signal already finds the pipe.
  signal_pipe_write.store(write_end);
  for (int signal : signals_) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(signal, &action, &previous);
    previous_actions[signal] = previous;
  }
  active = true;
  thread_ = std::thread([this] { Watch(); });
}

SignalWatch::~SignalWatch() {
  const unsigned char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(stop_write_, &byte, 1);
  // The thread must be gone before its descriptors close. For the same reason on_signal_ must not
  // destroy the watch: the thread would join itself.
  thread_.join();
  std::lock_guard lock(active_mutex);
  for (int signal : signals_) {
    ::sigaction(signal, &previous_actions[signal], nullptr);
    previous_actions.erase(signal);
  }
  const int write_end = signal_pipe_write.exchange(-1);
  ::close(write_end);
  ::close(signal_pipe_read);
  signal_pipe_read = -1;
  ::close(stop_read_);
  ::close(stop_write_);
  active = false;
}

void SignalWatch::Watch() {
  pollfd fds[2] = {{signal_pipe_read, POLLIN, 0}, {stop_read_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      // poll is not restarted after a handler, even with SA_RESTART.
      if (errno == EINTR) continue;
      return;
    }
    // Signals are read before the stop byte is looked at, so those already reported by this poll
    // still reach on_signal_.
    if (fds[0].revents & POLLIN) {
      unsigned char buffer[16];
      ssize_t count;
      while ((count = ::read(signal_pipe_read, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
          // A failing reaction must not end the watch: later signals still count.
          runtime::RunQuietly([&] { on_signal_(buffer[i]); });
        }
      }
    }
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace morvane::platform
