// The script that replaces the program with an unpacked update once this
// process has gone: wait, stop the service, end this process by its id,
// copy the payload over the program folder (up to 30 tries, one second
// apart, stopping the service again before each), give up with exit code 1
// when no copy succeeded, start the service and remove the work folder.
//
// WindowsScript is "update.cmd" for cmd.exe, with the paths inserted as
// they are. LinuxScript is "update.sh" for /bin/sh doing the same in the
// same order over the `sc` stand-in, with every inserted path quoted.
// StartDetached runs a script in a session of its own, not as a child of
// this process, so it outlives us.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace morvane::client {

class ClientUpdaterScript {
 public:
  struct Paths {
    std::filesystem::path payload;
    std::filesystem::path program;
    std::filesystem::path work;
  };

  // The waits of the Linux script; tests shorten them.
  struct Waits {
    std::chrono::seconds before_stop{3};
    std::chrono::seconds after_stop{10};
    std::chrono::seconds between_tries{1};
    std::chrono::seconds after_start{2};
  };

  static constexpr int kCopyTries = 30;
  static constexpr char kServiceName[] = "MorvaneClient";

  static std::string WindowsScript(long process_id, const Paths& paths);
  // `service_control` is the `sc` program the service commands go to.
  static std::string LinuxScript(long process_id, const Paths& paths, const std::filesystem::path& service_control,
                                 const Waits& waits);

  // `text` single-quoted for /bin/sh.
  static std::string ShellQuote(const std::string& text);

  // Runs "/bin/sh `script`" in a new session with standard input and output
  // on /dev/null, and does not wait for it. IoError when it cannot start.
  static void StartDetached(const std::filesystem::path& script);
};

}  // namespace morvane::client
