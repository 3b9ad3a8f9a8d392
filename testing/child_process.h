// A program run beside a test or a benchmark, read line by line while it
// runs: for servers that report where they listen and run until stopped.
//
//   ChildProcess server(tool, {"server", "--listen", "127.0.0.1:0", ...});
//   std::optional<std::string> line = server.ReadLine(std::chrono::seconds(20));
//   ...
//   int code = server.Stop();   // SIGTERM, then SIGKILL after a grace time
//
// The child gets its own process group and standard input from /dev/null;
// its standard output is read by lines, its standard error is collected. A
// child still running when the object goes away is killed with its group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace morvane::test {

class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments`. SystemError when it cannot.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line end; nothing when the
  // output ended or `timeout` passed first.
  std::optional<std::string> ReadLine(std::chrono::nanoseconds timeout);

  // Waits for the child to exit by itself and for its output streams to
  // end; its exit code (128 + the signal number when a signal ended it), or
  // nothing when `timeout` passed first.
  std::optional<int> Wait(std::chrono::nanoseconds timeout);

  // Sends SIGTERM to the child's group, waits up to `grace` and then kills
  // the group; returns the exit code once the output streams ended.
  int Stop(std::chrono::nanoseconds grace = std::chrono::seconds(10));

  // Everything the child wrote to standard output and standard error so far
  // (the whole of it once the child has exited and the streams ended).
  std::string StandardOutput() const;
  std::string StandardError() const;

  pid_t Pid() const noexcept { return pid_; }

 private:
  void ReadStream(int fd, bool is_output);
  std::optional<int> Reap(std::chrono::nanoseconds timeout);
  bool WaitForStreams(std::chrono::nanoseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string output_;
  std::string error_;
  bool output_ended_ = false;
  bool error_ended_ = false;

  std::thread output_reader_;
  std::thread error_reader_;
};

}  // namespace morvane::test
