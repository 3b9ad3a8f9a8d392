// Turns termination signals into calls on a thread of its own, so that code
// reacting to them (cancelling a run, stopping a service) need not be
// async-signal-safe.
//
//   SignalWatch watch({SIGINT, SIGTERM}, [&](int signal) { stop.Cancel(); });
//   ... work until the source fires ...
//   // destroying the watch puts the previous handlers back
//
// The handler only writes the signal's number into a pipe; a signal arriving
// on any thread of the process is seen. One watch exists at a time in a
// process (InvalidOperationError for a second one). While it exists, the
// signals no longer end the process.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace morvane::platform {

class SignalWatch {
 public:
  SignalWatch(std::vector<int> signals, std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Watch();

  std::vector<int> signals_;
  std::function<void(int)> on_signal_;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread thread_;
};

}  // namespace morvane::platform
