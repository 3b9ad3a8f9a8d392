// A process runner for tests that starts nothing: it records every start
// and answers with what the test's handler returns (or raises).
//
//   RecordingProcessRunner runner;
//   runner.SetHandler([](const ProcessStartInfo& start) { return ProcessResult{.exit_code = 1}; });
//   ... code under test runs ...
//   EXPECT_EQ(runner.Arguments(), (std::vector<std::vector<std::string>>{{"interface", ...}}));
//
// Thread-safe. The handler runs on the caller's thread without the lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace morvane::test {

class RecordingProcessRunner final : public platform::ProcessRunner {
 public:
  using Handler = std::function<platform::ProcessResult(const platform::ProcessStartInfo&)>;

  // The default handler answers exit code 0 with no output.
  void SetHandler(Handler handler);

  asio::awaitable<platform::ProcessResult> RunAsync(platform::ProcessStartInfo start,
                                                    runtime::CancellationToken token = {}) override;

  std::vector<platform::ProcessStartInfo> Starts() const;
  // The argument lists of every start, in order.
  std::vector<std::vector<std::string>> Arguments() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<platform::ProcessStartInfo> starts_;
};

}  // namespace morvane::test
