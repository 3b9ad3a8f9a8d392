/*
 * Starts a program with both output streams on pipes and follows it until it is gone. One thread
 * per pipe fills buffers under mutex_ and signals changed_, on which ReadLine and the stream waits
 * sleep. Exit is tracked apart from the streams: Reap polls waitpid and stores the code in
 * exit_code_, which also tells Stop and the destructor that no signal is due. exit_code_ is not
 * under the mutex, so Wait, Stop and destruction belong to one thread at a time.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"

extern char** environ;

namespace morvane::test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(int code, const std::string& what) {
  throw SystemError(code, "ChildProcess: " + what + ": " + std::strerror(code));
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would keep the reader from seeing the end. The copies dup2 makes on 1 and 2 do not
  // carry the flag and so stay open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    ThrowErrno(code, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid_)
  // reach the child and its descendants in that group.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // argv wants writable pointers, so the arguments are copied; the copies must outlive the spawn
  // call.
  std::vector<std::string> copies(arguments);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns its error code instead of setting errno.
  int result = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (result != 0) {
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    ThrowErrno(result, "cannot start " + path);
  }
  // The parent's write ends are closed by now. Were one still open, read would not report the end
  // and the joins in the destructor would hang.
  output_reader_ = std::thread([this, fd = out[0]] { ReadStream(fd, /*is_output=*/true); });
  error_reader_ = std::thread([this, fd = err[0]] { ReadStream(fd, /*is_output=*/false); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_.has_value()) {
    ::kill(-pid_, SIGKILL);
    Reap(std::chrono::hours(1));
  }
  // Each reader returns only at the end of its pipe, so a join waits for whoever still holds a
  // write end.
  output_reader_.join();
  error_reader_.join();
}

// Runs on its own thread until the child closes `fd`: standard output is
// also split into lines for ReadLine.
void ChildProcess::ReadStream(int fd, bool is_output) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_output) {
      error_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // Cuts off every complete line and keeps the rest: "ab\ncd" queues "ab" and leaves "cd" until
    // its line end arrives in a later chunk.
    while ((end = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (is_output) {
    // Text after the last line end still counts as a line.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    output_ended_ = true;
  } else {
    error_ended_ = true;
  }
  changed_.notify_all();
}

bool ChildProcess::WaitForStreams(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_ended_ && error_ended_; });
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || output_ended_; });
  // Lines queued before the end are handed out first; only then does an ended stream give nothing.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Polls every 5 ms. The stored code answers later calls, because a child can be reaped only once.
// A zero timeout still checks once.
std::optional<int> ChildProcess::Reap(std::chrono::nanoseconds timeout) {
  if (exit_code_.has_value()) return exit_code_;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = ExitCodeOf(status);
      return exit_code_;
    }
    // The child can no longer be waited for, so its status is unknown and -1 stands for it.
    if (done < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::nanoseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<int> code = Reap(timeout);
  // Both waits share one deadline: with 10 s given and an exit after 4 s, the streams have 6 s
  // left.
  if (!code.has_value() || !WaitForStreams(std::max(deadline - Clock::now(), Clock::duration::zero()))) {
    return std::nullopt;
  }
  return code;
}

int ChildProcess::Stop(std::chrono::nanoseconds grace) {
  // Once reaped, the pid may belong to another process, so nothing is signalled.
  if (exit_code_.has_value()) return *exit_code_;
  ::kill(-pid_, SIGTERM);
  std::optional<int> code = Reap(grace);
  if (!code.has_value()) {
    ::kill(-pid_, SIGKILL);
    code = Reap(std::chrono::hours(1));
  }
  // Bounded, as a descendant outside the group could hold the pipes open; the exit code is
  // returned either way.
  WaitForStreams(std::chrono::seconds(10));
  return code.value_or(-1);
}

std::string ChildProcess::StandardOutput() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ChildProcess::StandardError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace morvane::test
