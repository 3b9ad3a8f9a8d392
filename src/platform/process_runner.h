// Runs external programs: an argument list (never a shell string), captured
// standard output and standard error, the exit code, an optional time limit
// and the caller's cancellation.
//
// The child gets its own process group, standard input from /dev/null and no
// descriptor of ours beyond standard output and error. When the time limit
// passes or the caller cancels, the whole group is killed (SIGKILL) and the
// child reaped before TimeoutError or OperationCanceledError is raised; a
// descendant that left the group on purpose (setsid, setpgid) is out of reach.
// Waiting covers the child's exit and the end of both output streams, so a
// grandchild that keeps them open counts as part of the run.
//
// A program that cannot be started raises its own error (FileNotFoundError,
// AccessDeniedError or SystemError with the errno); a non-zero exit is a
// result, not an error.
//
// RunAsync never blocks the caller's executor: the child is started at once
// (posix_spawn returns as soon as the program is running) and watched by a
// thread of its own, which posts the result back. It ends with
// OperationCanceledError when the token fires or the awaiting coroutine is
// cancelled through Asio.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"

namespace morvane::platform {

struct ProcessStartInfo {
  // The program's path. A bare name is refused: look it up with
  // FindExecutable first, so that the working folder never decides which
  // program runs.
  std::filesystem::path program;
  // The arguments after the program name, each passed as one argument as it
  // stands.
  std::vector<std::string> arguments;
  // Absent: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // false: the child writes to this process's standard output and error and
  // the result's texts stay empty.
  bool capture_output = true;
};

struct ProcessResult {
  // The exit status, or 128 plus the signal number when a signal ended it.
  int exit_code = 0;
  std::optional<int> signal;
  std::string standard_output;
  std::string standard_error;
};

// An argument list built from texts. (A braced list cannot be passed to a
// coroutine inside co_await with g++ 12: its backing array is mishandled.)
template <typename... Parts>
std::vector<std::string> ArgumentList(Parts&&... parts) {
  std::vector<std::string> list;
  list.reserve(sizeof...(parts));
  (list.emplace_back(std::forward<Parts>(parts)), ...);
  return list;
}

// The full path of an executable file called `name` in one of the absolute
// folders of `search_path` (PATH when absent), or nothing. Empty and relative
// entries of the search path are skipped.
std::optional<std::filesystem::path> FindExecutable(std::string_view name,
                                                    std::optional<std::string_view> search_path = std::nullopt);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  virtual asio::awaitable<ProcessResult> RunAsync(ProcessStartInfo start, runtime::CancellationToken token = {}) = 0;

  // Runs the program to its end, blocking the calling thread: for the
  // command line and tests. Raises InvalidOperationError on a thread of the
  // pool. By default it waits for RunAsync.
  virtual ProcessResult Run(const ProcessStartInfo& start);

  // The real runner.
  static ProcessRunner& System() noexcept;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  asio::awaitable<ProcessResult> RunAsync(ProcessStartInfo start, runtime::CancellationToken token = {}) override;
  // Waits on the calling thread itself.
  ProcessResult Run(const ProcessStartInfo& start) override;
};

}  // namespace morvane::platform
