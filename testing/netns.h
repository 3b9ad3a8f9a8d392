// Network namespaces for tests: created with a unique name, deleted whatever
// happens to the test, and a clear skip where they cannot be made (not root,
// no `ip` command, no namespace support).
//
//   class RouteTest : public morvane::test::NetnsTest {};
//   TEST_F(RouteTest, Something) {
//     auto& ns = AddNamespace();
//     VethPair link = AddVethPair(nullptr, &ns);   // host end, namespace end
//     ns.Exec({"ip", "addr", "add", "10.9.0.2/24", "dev", link.second});
//     ns.Run([&] { /* this thread is inside ns */ });
//   }
//
// Namespaces are named "mvt-<pid>-<n>"; ones left behind by a test process
// that was killed are deleted when the next process makes its first one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane::test {

// Why this process cannot make network namespaces, or nothing when it can.
// Probed once per process.
const std::optional<std::string>& NetnsUnavailableReason();

// Skips the running test (from a test body or SetUp) when namespaces cannot
// be made here.
#define MORVANE_SKIP_WITHOUT_NETNS()                                                    \
  do {                                                                                  \
    if (const auto& morvane_netns_reason = ::morvane::test::NetnsUnavailableReason()) { \
      GTEST_SKIP() << *morvane_netns_reason;                                            \
    }                                                                                   \
  } while (0)

// Runs a command (program looked up on PATH, arguments verbatim) in this
// process's namespace; returns its standard output. Raises std::runtime_error
// with the command's error output when it fails or outlives `time_limit`
// (then killed).
std::string RunCommand(const std::vector<std::string>& command,
                       std::chrono::milliseconds time_limit = std::chrono::seconds(20));

// Deletes "mvt-<pid>-..." namespaces whose process is gone. Runs by itself
// before a process makes its first namespace.
void DeleteStaleTestNamespaces();

// Held by every sweep: a test that plants namespaces of a gone process holds
// it while it makes them, so a sweep running in another test process cannot
// delete one half-made (which fails its `ip netns add`).
class StaleNamespaceSweepLock {
 public:
  StaleNamespaceSweepLock();
  ~StaleNamespaceSweepLock();
  StaleNamespaceSweepLock(const StaleNamespaceSweepLock&) = delete;
  StaleNamespaceSweepLock& operator=(const StaleNamespaceSweepLock&) = delete;

 private:
  int fd_;
};

// A fresh name "mvt-<pid>-<n>" for something a test makes. Namespaces whose
// names start with one are swept by DeleteStaleTestNamespaces once the
// process is gone.
std::string NewTestName();

// Moves the calling thread into the named namespace (in /run/netns).
void EnterNamespaceOnThisThread(const std::string& name);

// Calls fn on a new thread that has entered the named namespace and returns
// what it returns (or raises what it raised). Sockets fn opens belong to that
// namespace for their whole life, whichever thread uses them later.
template <typename F>
std::invoke_result_t<F> RunInNamespace(const std::string& name, F&& fn) {
  using Result = std::invoke_result_t<F>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
  std::thread worker([&] {
    try {
      EnterNamespaceOnThisThread(name);
      if constexpr (std::is_void_v<Result>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

class NetworkNamespace {
 public:
  // Creates the namespace and brings its loopback up.
  NetworkNamespace();
  // Deletes the namespace and with it every interface inside it.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& Name() const noexcept { return name_; }

  // Runs a command inside the namespace (`ip netns exec`); as RunCommand.
  std::string Exec(const std::vector<std::string>& command) const;

  // Calls fn on a new thread that has entered the namespace and returns what
  // it returns (or raises what it raised). Only that thread switches.
  template <typename F>
  std::invoke_result_t<F> Run(F&& fn) const {
    return RunInNamespace(name_, std::forward<F>(fn));
  }

 private:
  std::string name_;
};

struct VethPair {
  std::string first;
  std::string second;
};

// A fixture that skips its tests where namespaces cannot be made and deletes
// everything it made when the test ends, failed or not.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ~NetnsTest() override;

  NetworkNamespace& AddNamespace();
  // A veth pair with a fresh unique name for each end; each end is created in
  // the given namespace (nullptr: this process's namespace). Both ends are
  // down and have no address.
  VethPair AddVethPair(const NetworkNamespace* first, const NetworkNamespace* second);

 private:
  std::vector<std::string> host_links_;
  std::vector<std::unique_ptr<NetworkNamespace>> namespaces_;
};

}  // namespace morvane::test
