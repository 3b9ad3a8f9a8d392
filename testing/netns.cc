/*
 * Creates, enters and deletes network namespaces, mainly by running the `ip` tool, and removes
 * what dead test processes left in /run/netns. Names carry the pid of their maker, which lets a
 * sweep tell a live owner from a gone one. RunCommand turns a nonzero exit code into an exception,
 * which constructors pass on and destructors report or suppress. Entering a namespace uses setns
 * directly, because a child process could move only itself and not the calling thread.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/process_runner.h"
#include "runtime/cleanup.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

std::string SearchPath() {
  const char* path = std::getenv("PATH");
  // Tools of iproute2 live in sbin, which a plain user's PATH may lack.
  return std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

// For error messages only: parts are joined by spaces without quoting, so the text may not split
// back into the same arguments.
std::string Describe(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// Shared by NewTestName and AddVethPair, and atomic so that threads making names at the same time
// get different numbers.
std::atomic<int> next_number{0};

}  // namespace

// In process 4242 the first call gives "mvt-4242-0" if no veth pair has taken a number yet.
// DeleteStaleTestNamespaces parses this format, so the two must change together.
std::string NewTestName() { return "mvt-" + std::to_string(::getpid()) + "-" + std::to_string(next_number++); }

// The lock works between processes. O_CLOEXEC matters because a program started while it is held
// would otherwise inherit the descriptor and could keep the lock after this object is gone.
StaleNamespaceSweepLock::StaleNamespaceSweepLock()
    : fd_(::open("/run/morvane-test-netns-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (fd_ < 0) throw std::runtime_error(std::string("cannot open the namespace sweep lock: ") + std::strerror(errno));
  // A signal can interrupt the wait, which is then simply started again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("cannot lock the namespace sweep lock: ") + std::strerror(error));
    }
  }
}

// Closing the descriptor releases the lock; the file itself stays for the next sweep.
StaleNamespaceSweepLock::~StaleNamespaceSweepLock() { ::close(fd_); }

void DeleteStaleTestNamespaces() {
  // Each lock object opens the file anew, and flock treats separate opens as rivals even within
  // one process, so a caller that already holds a StaleNamespaceSweepLock would wait here forever.
  const StaleNamespaceSweepLock lock;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("mvt-", 0) != 0) continue;
    // atoi stops at the dash: "mvt-4242-7-wan" is read from "4242-7-wan" and gives 4242.
    const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 4));
    // A name without a number gives 0, and kill treats zero and negative pids as process groups,
    // so those never reach the probe below.
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. Success means it lives, and an error such as
    // EPERM does not prove it gone, so only ESRCH allows deletion. A reused pid merely postpones
    // the cleanup.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    // Left for a later sweep.
    runtime::DisposeQuietly([&] { RunCommand({"ip", "netns", "delete", name}); });
  }
}

std::string RunCommand(const std::vector<std::string>& command, std::chrono::milliseconds time_limit) {
  if (command.empty()) throw std::invalid_argument("empty command");
  std::optional<fs::path> program = platform::FindExecutable(command.front(), SearchPath());
  if (!program) throw std::runtime_error("program not found: " + command.front());
  platform::ProcessStartInfo start;
  start.program = *program;
  // The program is passed separately, so the arguments start at the second element; the check for
  // an empty command keeps begin() + 1 valid.
  start.arguments.assign(command.begin() + 1, command.end());
  start.time_limit = time_limit;
  platform::ProcessResult result = platform::ProcessRunner::System().Run(start);
  if (result.exit_code != 0) {
    throw std::runtime_error("`" + Describe(command) + "` failed with exit code " + std::to_string(result.exit_code) +
                             ": " + result.standard_error);
  }
  return result.standard_output;
}

const std::optional<std::string>& NetnsUnavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) {
      return "Skipped: network namespace tests need root (running as uid " + std::to_string(::geteuid()) + ").";
    }
    if (!platform::FindExecutable("ip", SearchPath())) {
      return std::string("Skipped: network namespace tests need the ip command (iproute2), which is missing.");
    }
    // Root alone is no proof, as a container may still forbid namespaces, so one is really made.
    // The name has the swept prefix, so a probe that could not be deleted goes in a later
    // process's sweep.
    const std::string probe = "mvt-" + std::to_string(::getpid()) + "-probe";
    try {
      RunCommand({"ip", "netns", "add", probe});
    } catch (const std::exception& e) {
      return std::string("Skipped: cannot create a network namespace here: ") + e.what();
    }
    runtime::DisposeQuietly([&] { RunCommand({"ip", "netns", "delete", probe}); });
    return std::nullopt;
  }();
  return reason;
}

NetworkNamespace::NetworkNamespace() : name_(NewTestName()) {
  static std::once_flag swept;
  // If the sweep throws, call_once leaves the flag unset and the next namespace tries again.
  std::call_once(swept, DeleteStaleTestNamespaces);
  RunCommand({"ip", "netns", "add", name_});
  // The namespace exists from here on, but the destructor will not run if this constructor throws,
  // so the failure path deletes it.
  try {
    Exec({"ip", "link", "set", "dev", "lo", "up"});
  } catch (...) {
    RunCommand({"ip", "netns", "delete", name_});
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  try {
    RunCommand({"ip", "netns", "delete", name_});
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not delete network namespace " << name_ << ": " << e.what();
  }
}

std::string NetworkNamespace::Exec(const std::vector<std::string>& command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), command.begin(), command.end());
  return RunCommand(full);
}

// Nothing moves the thread back afterwards, which is why RunInNamespace calls this on a thread of
// its own.
void EnterNamespaceOnThisThread(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // CLONE_NEWNET makes the kernel refuse a descriptor of another kind of namespace. Once entered,
  // the thread no longer needs the descriptor.
  int entered = ::setns(fd, CLONE_NEWNET);
  int error = errno;
  ::close(fd);
  if (entered != 0) throw std::runtime_error("cannot enter " + name + ": " + std::strerror(error));
}

// A skip raised in SetUp also keeps the test body from running.
void NetnsTest::SetUp() { MORVANE_SKIP_WITHOUT_NETNS(); }

NetnsTest::~NetnsTest() {
  for (const std::string& link : host_links_) {
    // Already gone with its peer's namespace.
    runtime::DisposeQuietly([&] { RunCommand({"ip", "link", "delete", link}); });
  }
  namespaces_.clear();
}

// Held by pointer, so the returned reference stays valid when later calls grow the vector.
NetworkNamespace& NetnsTest::AddNamespace() {
  namespaces_.push_back(std::make_unique<NetworkNamespace>());
  return *namespaces_.back();
}

VethPair NetnsTest::AddVethPair(const NetworkNamespace* first, const NetworkNamespace* second) {
  char pid_hex[16];
  std::snprintf(pid_hex, sizeof(pid_hex), "%x", static_cast<unsigned>(::getpid()));
  const std::string stem = "mvv" + std::string(pid_hex) + "n" + std::to_string(next_number++);
  VethPair pair{stem + "a", stem + "b"};
  // Linux allows 15 characters in an interface name. A six-digit hex pid leaves room for a
  // four-digit number: 3 + 6 + 1 + 4 + 1 = 15. Both names have the same length, so one check
  // covers the pair.
  if (pair.first.size() > 15) throw std::runtime_error("veth name too long: " + pair.first);

  std::vector<std::string> command = {"ip", "link", "add", "name", pair.first};
  // Position decides the meaning: "netns" before "type" places the first end, and after the peer's
  // name it places the second.
  if (first != nullptr) command.insert(command.end(), {"netns", first->Name()});
  command.insert(command.end(), {"type", "veth", "peer", "name", pair.second});
  if (second != nullptr) command.insert(command.end(), {"netns", second->Name()});
  RunCommand(command);
  // A pair with an end here goes away by deleting that end; a pair inside
  // namespaces goes with them.
  if (first == nullptr) {
    host_links_.push_back(pair.first);
  } else if (second == nullptr) {
    host_links_.push_back(pair.second);
  }
  return pair;
}

}  // namespace morvane::test
