// The service host under systemd's notification protocol: the test owns the
// notification socket and reads the exact reports, and stops the service the
// way systemd does, with SIGTERM.
#include "client/service/windows_service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "platform/unique_fd.h"
#include "runtime/thread_pool.h"
#include "testing/recording_process_runner.h"
#include "testing/temp_directory.h"

namespace morvane::client::windows_service_host_test {
namespace {

using platform::ServiceStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text counts in microseconds while ServiceStatus carries milliseconds: a wait hint of 15000
// becomes 15000000.
constexpr char kStarting[] = "STATUS=Starting\nEXTEND_TIMEOUT_USEC=15000000";
constexpr char kReady[] = "READY=1\nSTATUS=Running";
constexpr char kStopping[] = "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=20000000";
constexpr char kStopped[] = "STATUS=Stopped";
constexpr char kStoppedFailed[] = "STATUS=Stopped (exit code 1)";

// Runs until its token fires, then ends cleanly, as the worker does.
asio::awaitable<void> UntilCancelled(runtime::CancellationToken token) {
  // A cancelled Delay throws, and catching that here lets the worker return normally. The hour
  // only has to be far longer than the 20 seconds the tests wait.
  try {
    co_await runtime::Delay(std::chrono::hours(1), token);
  } catch (const OperationCanceledError&) {
  }
}

// Binds a datagram socket in a temporary directory before each test; the managers are given its
// path through a callback. Datagrams keep their boundaries, so each report arrives as one string
// and the tests can compare the exact sequence.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_path_ = (dir_ / "notify").string();
    socket_ = platform::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket_.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because the copy below takes size() + 1 bytes, which includes the
    // terminating zero.
    ASSERT_LT(socket_path_.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }

  ServiceHostEnvironment Environment() {
    ServiceHostEnvironment environment;
    environment.data_directory = dir_ / "data";
    environment.sc_path = "/opt/Morvane/sc";
    // Passed as a plain pointer. The fixture owns the runner, so it outlives the hosts, which are
    // locals of the test bodies.
    environment.process_runner = &runner_;
    return environment;
  }

  // Every notification received so far.
  std::vector<std::string> Notifications() {
    std::vector<std::string> texts;
    char buffer[4096];
    for (;;) {
      // With MSG_DONTWAIT, recv fails once the queue is empty, and that ends the loop. Reading
      // removes the reports, so a second call returns only what came in since.
      const ssize_t size = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (size < 0) break;
      texts.emplace_back(buffer, static_cast<std::size_t>(size));
    }
    return texts;
  }

  // Reads the log below the data directory set in Environment(). If the file does not exist, the
  // result is an empty string.
  std::string Log() {
    std::ifstream in(dir_ / "data" / "client.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared first, so it is created before the other members and removed after them, when the
  // socket has been closed.
  test::TempDirectory dir_{"morvane-service-host"};
  std::string socket_path_;
  platform::Fd socket_;
  test::RecordingProcessRunner runner_;
};

TEST_F(ServiceHostTest, SigtermStopsTheServiceWithStopPendingAndExitCodeZero) {
  platform::SystemdServiceControlManager manager([this] { return socket_path_; });
  // Fulfilled from inside the worker, so the test knows the service is running before it sends the
  // signal. The default action of SIGTERM ends the process, so a signal sent before the manager is
  // ready for it would kill the test program itself.
  std::promise<void> running;
  WindowsServiceHost host(
      manager,
      [&running](runtime::CancellationToken token) -> asio::awaitable<void> {
        running.set_value();
        co_await UntilCancelled(token);
      },
      Environment());
  // TryRun returns only after the service has ended, so it gets its own thread while this one
  // sends the controls.
  std::future<bool> run = std::async(std::launch::async, [&host] { return host.TryRun(); });
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Controls other than stop and shutdown are not reported.
  host.HandleControl(ServiceStatus::kControlInterrogate);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(host.ExitCode(), 0);
  // Read after TryRun has returned, when the last report is already in the socket's queue. The
  // interrogate control sent above leaves no entry.
  EXPECT_THAT(Notifications(), ElementsAre(kStarting, kReady, kStopping, kStopped));
  // The display data is refreshed once running, each sc run bounded by 5 s.
  EXPECT_EQ(runner_.Arguments(),
            (std::vector<std::vector<std::string>>{
                {"config", "MorvaneClient", "DisplayName=", "Morvane 客户端"},
                {"description", "MorvaneClient", "Morvane 虚拟网卡客户端；自动打洞并在失败时通过服务器中继。"}}));
  for (const platform::ProcessStartInfo& start : runner_.Starts()) {
    EXPECT_EQ(start.program, "/opt/Morvane/sc");
    EXPECT_EQ(start.time_limit, std::chrono::milliseconds(5000));
  }
}

// Hands the control straight to the host instead of raising a signal. The reports and the exit
// code have to match those of a stop.
TEST_F(ServiceHostTest, ShutdownControlBehavesLikeStop) {
  platform::SystemdServiceControlManager manager([this] { return socket_path_; });
  std::promise<void> running;
  WindowsServiceHost host(
      manager,
      [&running](runtime::CancellationToken token) -> asio::awaitable<void> {
        running.set_value();
        co_await UntilCancelled(token);
      },
      Environment());
  std::future<bool> run = std::async(std::launch::async, [&host] { return host.TryRun(); });
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  host.HandleControl(ServiceStatus::kControlShutdown);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(host.ExitCode(), 0);
  EXPECT_THAT(Notifications(), ElementsAre(kStarting, kReady, kStopping, kStopped));
}

TEST_F(ServiceHostTest, WorkerFailureIsLoggedAndReportedWithExitCodeOne) {
  platform::SystemdServiceControlManager manager([this] { return socket_path_; });
  // sc cannot even be started: the service runs all the same.
  runner_.SetHandler(
      [](const platform::ProcessStartInfo&) -> platform::ProcessResult { throw FileNotFoundError("no sc"); });
  WindowsServiceHost host(
      manager,
      [](runtime::CancellationToken) -> asio::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception therefore comes out when the worker is awaited, not when the lambda is called.
        throw InvalidDataError("客户端配置内容为空。");
        co_return;
      },
      Environment());
  // True says that the process ran as a service, not that it ended well. The failure shows in the
  // exit code and the last report.
  EXPECT_TRUE(host.TryRun());
  EXPECT_EQ(host.ExitCode(), 1);
  // No stop was requested, so the stopping report is absent and running is followed directly by
  // stopped.
  EXPECT_THAT(Notifications(), ElementsAre(kStarting, kReady, kStoppedFailed));
  EXPECT_THAT(Log(), HasSubstr("Windows 服务异常退出：morvane::InvalidDataError: 客户端配置内容为空。"));
  // The exception from the first sc run does not keep the second from being tried.
  EXPECT_EQ(runner_.Starts().size(), 2u);
}

// The worker cancels the stop source itself and no control arrives, so the service ends with code
// 0 but never reports that it is stopping.
TEST_F(ServiceHostTest, SelfUpdateStopEndsWithoutStopPending) {
  platform::SystemdServiceControlManager manager([this] { return socket_path_; });
  // The worker needs the host, yet the host's constructor takes the worker. It captures this
  // pointer by reference, and the pointer has to be set before TryRun starts the worker.
  WindowsServiceHost* self = nullptr;
  WindowsServiceHost host(
      manager,
      [&self](runtime::CancellationToken token) -> asio::awaitable<void> {
        // The management agent, having staged an update.
        EXPECT_TRUE(self->CancelStopSource());
        co_await UntilCancelled(token);
      },
      Environment());
  self = &host;
  EXPECT_TRUE(host.TryRun());
  EXPECT_EQ(host.ExitCode(), 0);
  EXPECT_THAT(Notifications(), ElementsAre(kStarting, kReady, kStopped));
  // Once the run is over there is no stop source left to cancel, and the call says so by returning
  // false.
  EXPECT_FALSE(host.CancelStopSource());
}

TEST_F(ServiceHostTest, WithoutANotificationSocketItIsNotAService) {
  bool ran = false;
  auto worker = [&ran](runtime::CancellationToken) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  // An empty path means that no notification socket was given. TryRun then returns false without
  // an error, and the dispatcher gives the code for a process not started as a service.
  platform::SystemdServiceControlManager none([] { return std::string(); });
  WindowsServiceHost host(none, worker, Environment());
  EXPECT_FALSE(host.TryRun());
  EXPECT_EQ(none.StartDispatcher("MorvaneClient", [] {}), platform::ServiceControlManager::kNotStartedAsService);

  // A socket that is named but cannot be reached is another failure.
  platform::SystemdServiceControlManager missing([this] { return (dir_ / "gone").string(); });
  WindowsServiceHost broken(missing, worker, Environment());
  // Caught by hand because both the message and the code are checked.
  try {
    broken.TryRun();
    ADD_FAILURE() << "no error";
  } catch (const SystemError& e) {
    EXPECT_STREQ(e.what(), "无法连接 Windows 服务控制管理器。");
    EXPECT_NE(e.Code(), platform::ServiceControlManager::kNotStartedAsService);
  }
  // Covers both hosts: neither one started the worker, sent a report or ran sc.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Notifications().empty());
  EXPECT_TRUE(runner_.Starts().empty());
}

// A manager whose dispatcher thread sends stop controls without pause for
// as long as the service runs, so that controls meet the release of the
// stop source.
class StormingManager final : public platform::ServiceControlManager {
 public:
  int StartDispatcher(const std::string&, std::function<void()> service_main) override {
    std::atomic<bool> ended{false};
    // The service gets its own thread so that this one can keep sending controls. The flag is set
    // only after service_main has returned, so stops also arrive during its cleanup. The join has
    // to come before the return because the thread uses locals of this function.
    std::thread main_thread([&] {
      service_main();
      ended = true;
    });
    while (!ended.load()) {
      std::function<void(std::uint32_t)> handler;
      {
        // The handler is copied under the lock and called without it. A handler that reports
        // through SetStatus would otherwise wait forever for the mutex its own thread already
        // holds.
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      // Empty until the host has registered its handler, and calling an empty std::function
      // throws.
      if (handler) handler(ServiceStatus::kControlStop);
    }
    main_thread.join();
    return 0;
  }
  bool RegisterHandler(const std::string&, std::function<void(std::uint32_t)> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return true;
  }
  void SetStatus(const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    // Keeps one entry for each stopped report, so the list shows how often the end was reported as
    // well as with which code.
    if (status.current_state == ServiceStatus::kStopped) stopped_exit_codes_.push_back(status.win32_exit_code);
  }
  std::vector<std::uint32_t> StoppedExitCodes() {
    std::lock_guard lock(mutex_);
    return stopped_exit_codes_;
  }

 private:
  std::mutex mutex_;
  std::function<void(std::uint32_t)> handler_;
  std::vector<std::uint32_t> stopped_exit_codes_;
};

// Two threads try to stop the service at once: the dispatcher with stop controls and the agent
// through CancelStopSource. Whether they meet the release depends on timing, hence the 30 rounds.
TEST_F(ServiceHostTest, StopControlsAndTheAgentRacingTheReleaseOfTheStopSource) {
  for (int round = 0; round < 30; ++round) {
    StormingManager manager;
    std::atomic<bool> done{false};
    WindowsServiceHost* self = nullptr;
    WindowsServiceHost host(
        manager,
        [round](runtime::CancellationToken token) -> asio::awaitable<void> {
          // Half the rounds end on their own, half wait for the stop.
          if (round % 2 == 0) co_await UntilCancelled(token);
        },
        Environment());
    self = &host;
    std::thread agent([&] {
      while (!done.load()) self->CancelStopSource();
    });
    EXPECT_TRUE(host.TryRun());
    // The agent calls into the host until this flag is set, so it has to be joined before the host
    // is destroyed at the end of the round.
    done = true;
    agent.join();
    EXPECT_EQ(host.ExitCode(), 0);
    // The expected list has one element, 0: the service reported stopped exactly once, however
    // many stops came in.
    EXPECT_EQ(manager.StoppedExitCodes(), std::vector<std::uint32_t>{0});
  }
}

// Sends a stop control while the service reports start pending, before it
// accepts controls (systemd's SIGTERM can come at any time).
class EarlyStopManager final : public platform::ServiceControlManager {
 public:
  // Runs the service on the caller's thread, so TryRun comes back when service_main does.
  int StartDispatcher(const std::string&, std::function<void()> service_main) override {
    service_main();
    return 0;
  }
  bool RegisterHandler(const std::string&, std::function<void(std::uint32_t)> handler) override {
    handler_ = std::move(handler);
    return true;
  }
  void SetStatus(const ServiceStatus& status) override {
    states.push_back(status.current_state);
    // Calls the handler while the host is still inside its own status report. The state is
    // recorded first, so start pending stays ahead of anything the handler reports. The handler
    // must have been registered by then.
    if (status.current_state == ServiceStatus::kStartPending) handler_(ServiceStatus::kControlStop);
  }
  std::vector<std::uint32_t> states;

 private:
  std::function<void(std::uint32_t)> handler_;
};

// The stop comes before the worker starts and must not be lost. The worker still runs, but with a
// token that is already cancelled, so UntilCancelled ends at once. Running is never reported:
// start pending is followed by stop pending and stopped.
TEST_F(ServiceHostTest, AStopDuringStartPendingIsKept) {
  EarlyStopManager manager;
  bool cancelled_at_start = false;
  WindowsServiceHost host(
      manager,
      [&cancelled_at_start](runtime::CancellationToken token) -> asio::awaitable<void> {
        // Read before the first co_await, so it shows the token as the worker received it.
        cancelled_at_start = token.IsCancellationRequested();
        co_await UntilCancelled(token);
      },
      Environment());
  EXPECT_TRUE(host.TryRun());
  EXPECT_TRUE(cancelled_at_start);
  EXPECT_EQ(manager.states, (std::vector<std::uint32_t>{ServiceStatus::kStartPending, ServiceStatus::kStopPending,
                                                        ServiceStatus::kStopped}));
  EXPECT_EQ(host.ExitCode(), 0);
}

// Checks the translation from status to text alone, without a socket or a host.
TEST(SystemdNotificationTest, EachStateHasItsText) {
  struct Case {
    std::uint32_t state;
    std::uint32_t wait_hint;
    std::uint32_t exit_code;
    const char* text;
  };
  // A wait hint of 0 drops the EXTEND_TIMEOUT_USEC line, as the two start pending cases show. For
  // a stopped service, exit code 0 gives the bare text and 1 is added in brackets.
  const Case cases[] = {
      {ServiceStatus::kStartPending, 15000, 0, kStarting},
      {ServiceStatus::kStartPending, 0, 0, "STATUS=Starting"},
      {ServiceStatus::kRunning, 0, 0, kReady},
      {ServiceStatus::kStopPending, 20000, 0, kStopping},
      {ServiceStatus::kStopped, 0, 0, kStopped},
      {ServiceStatus::kStopped, 0, 1, kStoppedFailed},
  };
  for (const Case& c : cases) {
    ServiceStatus status;
    status.current_state = c.state;
    status.wait_hint_milliseconds = c.wait_hint;
    status.win32_exit_code = c.exit_code;
    EXPECT_EQ(platform::SystemdNotification(status), c.text) << c.state;
  }
}

}  // namespace
}  // namespace morvane::client::windows_service_host_test
