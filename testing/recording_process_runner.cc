/*
 * Answers process starts from a handler instead of the system, keeping a copy of each start in
 * order under the mutex.
 */
#include "testing/recording_process_runner.h"

namespace morvane::test {

void RecordingProcessRunner::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

asio::awaitable<platform::ProcessResult> RecordingProcessRunner::RunAsync(platform::ProcessStartInfo start,
                                                                          runtime::CancellationToken token) {
  // Throws before anything is recorded, so a start cancelled beforehand does not show up in
  // Starts.
  token.ThrowIfCancellationRequested();
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(start);
    // Calling a copy outside the lock lets the handler use this runner without deadlock, and lets
    // SetHandler replace it meanwhile.
    handler = handler_;
  }
  if (!handler) co_return platform::ProcessResult{};
  co_return handler(start);
}

std::vector<platform::ProcessStartInfo> RecordingProcessRunner::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::vector<std::string>> RecordingProcessRunner::Arguments() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> lists;
  for (const auto& s : starts_) lists.push_back(s.arguments);
  return lists;
}

// Forgets the starts but keeps the handler.
void RecordingProcessRunner::Clear() {
  std::lock_guard lock(mutex_);
  starts_.clear();
}

}  // namespace morvane::test
