/*
 * Builds the updater as plain text and launches a script file apart from this process. The two
 * builders have no side effects: they fill an array with one element per script line and join it
 * with the line ending of the target shell. Saving the text to a file is left to the caller, and
 * StartDetached then takes that file's path. It forks twice and waits just for the short-lived
 * first child.
 */
#include "client/service/client_updater_script.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace morvane::client {

std::string ClientUpdaterScript::WindowsScript(long process_id, const Paths& paths) {
  const std::string service = kServiceName;
  // "set COPY_OK=" clears any inherited value, so the flag can come only from a copy that worked.
  // The && chain sets it and jumps out of the loop once xcopy returns 0. After 30 failed tries it
  // is still undefined, and the script exits before it would start the service or remove the work
  // folder.
  const std::string lines[] = {
      "@echo off",
      "timeout /t 3 /nobreak >nul",
      "sc stop " + service + " >nul 2>&1",
      "timeout /t 10 /nobreak >nul",
      "taskkill /F /PID " + std::to_string(process_id) + " >nul 2>&1",
      "set COPY_OK=",
      "for /L %%I in (1,1," + std::to_string(kCopyTries) + ") do (",
      "  sc stop " + service + " >nul 2>&1",
      "  xcopy /E /I /Y \"" + paths.payload.string() + "\\*\" \"" + paths.program.string() +
          "\\\" >nul 2>&1 && set COPY_OK=1 && goto copied",
      "  timeout /t 1 /nobreak >nul",
      ")",
      ":copied",
      "if not defined COPY_OK exit /b 1",
      "sc start " + service + " >nul 2>&1",
      "timeout /t 2 /nobreak >nul",
      "rmdir /S /Q \"" + paths.work.string() + "\"",
  };
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Inside single quotes the shell treats just the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '',
// which still counts as one argument.
std::string ClientUpdaterScript::ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string ClientUpdaterScript::LinuxScript(long process_id, const Paths& paths,
                                             const std::filesystem::path& service_control, const Waits& waits) {
  const std::string sc = ShellQuote(service_control.string());
  const std::string service = kServiceName;
  auto sleep = [](std::chrono::seconds wait) { return "sleep " + std::to_string(wait.count()); };
  // The "/." after the payload makes cp copy the folder's contents, hidden files included, instead
  // of the folder itself. The work folder goes last, after the copy has succeeded and the service
  // has been told to start.
  const std::string lines[] = {
      "#!/bin/sh",
      sleep(waits.before_stop),
      sc + " stop " + service + " >/dev/null 2>&1",
      sleep(waits.after_stop),
      "kill -9 " + std::to_string(process_id) + " >/dev/null 2>&1",
      "COPY_OK=",
      "i=0",
      "while [ $i -lt " + std::to_string(kCopyTries) + " ]; do",
      "  i=$((i + 1))",
      "  " + sc + " stop " + service + " >/dev/null 2>&1",
      "  if cp -R -f " + ShellQuote((paths.payload / ".").string()) + " " + ShellQuote((paths.program / "").string()) +
          " >/dev/null 2>&1; then COPY_OK=1; break; fi",
      "  " + sleep(waits.between_tries),
      "done",
      "[ -n \"$COPY_OK\" ] || exit 1",
      sc + " start " + service + " >/dev/null 2>&1",
      sleep(waits.after_start),
      "rm -rf " + ShellQuote(paths.work.string()),
  };
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    // A carriage return here would become part of the last word of each command.
    text += "\n";
  }
  return text;
}

void ClientUpdaterScript::StartDetached(const std::filesystem::path& script) {
  // Everything the children use is prepared before fork: after it, in a
  // threaded process, only async-signal-safe calls are allowed.
  const std::string script_path = script.string();
  char shell[] = "/bin/sh";
  // execv takes pointers to non-const characters but does not change them. script_path stays alive
  // across the fork, as the children work on a copy of this memory.
  char* const argv[] = {shell, const_cast<char*>(script_path.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) throw IoError(std::string("Cannot start the update script: ") + std::strerror(errno));
  if (child == 0) {
    // The intermediate child starts a new session and leaves at once, so
    // the script is no child of ours and no zombie is left behind.
    ::setsid();
    // The script runs in this second child, which is not the session leader and so does not pick
    // up a controlling terminal by opening one.
    const pid_t script_pid = ::fork();
    if (script_pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execv(shell, argv);
      ::_exit(127);
    }
    ::_exit(script_pid < 0 ? 1 : 0);
  }
  int status = 0;
  // This wait is short, since the first child exits right after its own fork. Its status is 1 when
  // that second fork failed, which becomes the IoError below.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw IoError("Cannot start the update script.");
}

}  // namespace morvane::client
