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
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The full path of an executable file called `name` in one of the absolute
// folders of `search_path` (PATH when absent), or nothing. Empty and relative
// entries of the search path are skipped.
std::optional<std::filesystem::path> FindExecutable(std::string_view name,
                                                    std::optional<std::string_view> search_path = std::nullopt);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program to its end on the calling thread. For command-line use
  // and tests; never on a pool thread.
  virtual ProcessResult Run(const ProcessStartInfo& start) = 0;

  // The real runner.
  static ProcessRunner& System() noexcept;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessStartInfo& start) override;
};

}  // namespace morvane::platform
