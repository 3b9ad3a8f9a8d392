#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "platform/unique_fd.h"
#include "runtime/thread_pool.h"

extern char** environ;

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The error for a program that could not be started.
[[noreturn]] void ThrowStartError(int error, const fs::path& program) {
  const std::string message = "Cannot start " + program.string() + ": " + ErrnoText(error);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      throw FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw AccessDeniedError(message);
    default:
      throw SystemError(error, message);
  }
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowErrno(errno, "Cannot create a pipe");
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  int flags = ::fcntl(pipe.read.get(), F_GETFL);
  ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK);
  return pipe;
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (int e = ::posix_spawnattr_init(&attributes_)) ThrowErrno(e, "posix_spawnattr_init");
    if (int e = ::posix_spawn_file_actions_init(&actions_)) {
      ::posix_spawnattr_destroy(&attributes_);
      ThrowErrno(e, "posix_spawn_file_actions_init");
    }
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

void Check(int error, const char* what) {
  if (error != 0) ThrowErrno(error, what);
}

// One started child: its pid (never reaped before the run is over, so the
// pid and the group id cannot be reused while we may still signal them),
// a pidfd for its exit and the read ends of its output pipes.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> Start(const ProcessStartInfo& start) {
    if (start.program.empty() || start.program.string().find('/') == std::string::npos) {
      throw ArgumentError("The program must be given by its path: '" + start.program.string() + "'.", "program");
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess(start));
    child->Spawn(start);
    return child;
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) KillAndReap();
  }

  // Wakes Wait, which then kills the process group. Safe from any thread.
  void Cancel() noexcept {
    cancelled_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }

  // Runs the child to its end: exit plus end of both outputs.
  ProcessResult Wait() {
    std::optional<Clock::time_point> deadline;
    if (time_limit_) deadline = started_ + *time_limit_;
    bool exited = false;
    for (;;) {
      if (cancelled_.load(std::memory_order_acquire)) {
        KillAndReap();
        throw OperationCanceledError();
      }
      if (exited && !out_.valid() && !err_.valid()) break;
      int timeout_ms = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          KillAndReap();
          throw TimeoutError("The process " + program_ + " did not end within " + std::to_string(time_limit_->count()) +
                             " ms and was killed.");
        }
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {wake_.get(), POLLIN, 0};
      if (!exited) fds[count++] = {pidfd_.get(), POLLIN, 0};
      const nfds_t first_pipe = count;
      if (out_.valid()) fds[count++] = {out_.get(), POLLIN, 0};
      if (err_.valid()) fds[count++] = {err_.get(), POLLIN, 0};
      int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        KillAndReap();
        ThrowErrno(error, "poll");
      }
      if (ready == 0) continue;
      if (!exited && fds[1].revents != 0) {
        siginfo_t info{};
        int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
        // ECHILD: someone else reaped it (SIGCHLD ignored); Reap reports that.
        if ((waited == 0 && info.si_pid == pid_) || (waited != 0 && errno == ECHILD)) exited = true;
      }
      for (nfds_t i = first_pipe; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out_.get())
          Drain(out_, result_.standard_output);
        else if (fds[i].fd == err_.get())
          Drain(err_, result_.standard_error);
      }
    }
    Reap();
    return std::move(result_);
  }

 private:
  explicit ChildProcess(const ProcessStartInfo& start)
      : program_(start.program.string()), time_limit_(start.time_limit) {}

  void Spawn(const ProcessStartInfo& start) {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) ThrowErrno(errno, "Cannot create an eventfd");

    SpawnSetup setup;
    Pipe out, err;
    Check(::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    if (start.capture_output) {
      out = MakePipe();
      err = MakePipe();
      Check(::posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), STDOUT_FILENO),
            "posix_spawn_file_actions_adddup2");
      Check(::posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), STDERR_FILENO),
            "posix_spawn_file_actions_adddup2");
    }
    // Nothing of ours beyond the three standard descriptors reaches the child,
    // whether or not its creator remembered O_CLOEXEC.
    Check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    sigset_t signals;
    sigemptyset(&signals);
    Check(::posix_spawnattr_setsigmask(&setup.attributes_, &signals), "posix_spawnattr_setsigmask");
    sigfillset(&signals);
    Check(::posix_spawnattr_setsigdefault(&setup.attributes_, &signals), "posix_spawnattr_setsigdefault");
    Check(::posix_spawnattr_setpgroup(&setup.attributes_, 0), "posix_spawnattr_setpgroup");
    Check(::posix_spawnattr_setflags(&setup.attributes_,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    std::vector<char*> argv;
    argv.reserve(start.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (const std::string& argument : start.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, program_.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ);
    if (error != 0) ThrowStartError(error, start.program);
    pid_ = pid;
    started_ = Clock::now();

    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_.valid()) {
      int open_error = errno;
      KillAndReap();
      ThrowErrno(open_error, "pidfd_open");
    }
    out_ = std::move(out.read);
    err_ = std::move(err.read);
  }

  void Drain(Fd& fd, std::string& text) {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.Reset();  // end of stream, or an error that ends it
      return;
    }
  }

  void Reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0) {
      if (errno != EINTR) {
        reaped_ = true;
        result_.exit_code = -1;  // the status is lost
        return;
      }
    }
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
      result_.exit_code = info.si_status;
    } else {
      result_.signal = info.si_status;
      result_.exit_code = 128 + info.si_status;
    }
  }

  void KillAndReap() noexcept {
    // The child is not reaped yet, so its pid still names its group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    out_.Reset();
    err_.Reset();
    Reap();
  }

  std::string program_;
  std::optional<std::chrono::milliseconds> time_limit_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
  Fd pidfd_;
  Fd out_;
  Fd err_;
  Fd wake_;
  std::atomic<bool> cancelled_{false};
  ProcessResult result_;
};

// Watches a started child on a thread of its own and completes the handler
// on its executor with the result or the error.
struct WaitInitiation {
  template <typename Handler>
  void operator()(Handler&& handler, std::shared_ptr<ChildProcess> child) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Left installed after completion, as Asio's own operations leave
      // theirs: it reaches the child only while the child exists.
      slot.assign([weak = std::weak_ptr<ChildProcess>(child)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto alive = weak.lock()) alive->Cancel();
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    std::thread([child = std::move(child), handler = std::forward<Handler>(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      ProcessResult result;
      try {
        result = child->Wait();
      } catch (...) {
        error = std::current_exception();
      }
      child.reset();
      asio::post(work.get_executor(), [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
      work.reset();
    }).detach();
  }
};

}  // namespace

std::optional<fs::path> FindExecutable(std::string_view name, std::optional<std::string_view> search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view path;
  if (search_path) {
    path = *search_path;
  } else if (const char* value = std::getenv("PATH")) {
    path = value;
  } else {
    path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }
  while (true) {
    size_t colon = path.find(':');
    std::string_view folder = path.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.lexically_normal();
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

ProcessRunner& ProcessRunner::System() noexcept {
  static SystemProcessRunner instance;
  return instance;
}

ProcessResult ProcessRunner::Run(const ProcessStartInfo& start) {
  if (runtime::ThreadPool::IsPoolThread()) {
    throw InvalidOperationError("ProcessRunner::Run must not be called on a thread of the pool.");
  }
  return runtime::RunSync(RunAsync(start, {}));
}

asio::awaitable<ProcessResult> SystemProcessRunner::RunAsync(ProcessStartInfo start, runtime::CancellationToken token) {
  token.ThrowIfCancellationRequested();
  std::shared_ptr<ChildProcess> child = ChildProcess::Start(start);
  runtime::CancellationRegistration registration = token.Register([weak = std::weak_ptr<ChildProcess>(child)] {
    if (auto alive = weak.lock()) alive->Cancel();
  });
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, ProcessResult)>(
      WaitInitiation{}, asio::use_awaitable, std::move(child));
}

ProcessResult SystemProcessRunner::Run(const ProcessStartInfo& start) {
  if (runtime::ThreadPool::IsPoolThread()) {
    throw InvalidOperationError("ProcessRunner::Run must not be called on a thread of the pool.");
  }
  return ChildProcess::Start(start)->Wait();
}

}  // namespace morvane::platform
