// The operating system's service manager as the service host sees it: the
// three calls of the Windows service API.
//
//   StartDispatcher  hands the calling thread to the manager: service_main
//                    runs on a thread of its own, controls (stop, shutdown)
//                    reach the registered handler on the calling thread, and
//                    the call returns once the service has reported stopped.
//                    Answers 0, or the Windows error code why it could not
//                    (1063: the process was not started as a service).
//   RegisterHandler  the control handler; false when the manager refuses.
//   SetStatus        one status report.
//
// On Linux the manager is systemd. The process counts as started as a
// service when systemd gave it a notification socket ($NOTIFY_SOCKET); the
// states become notifications on that socket:
//
//   start pending  "STATUS=Starting", with "EXTEND_TIMEOUT_USEC=" the wait hint
//   running        "READY=1" and "STATUS=Running"
//   stop pending   "STOPPING=1", "STATUS=Stopping", "EXTEND_TIMEOUT_USEC=" the wait hint
//   stopped        "STATUS=Stopped" (exit code 0) or "STATUS=Stopped (exit code N)"
//
// one datagram per report, assignments separated by "\n". SIGTERM (what
// systemd sends to stop a unit, at shutdown too) is the stop control.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvane::platform {

struct ServiceStatus {
  static constexpr std::uint32_t kOwnProcess = 0x10;
  static constexpr std::uint32_t kStopped = 1;
  static constexpr std::uint32_t kStartPending = 2;
  static constexpr std::uint32_t kStopPending = 3;
  static constexpr std::uint32_t kRunning = 4;
  static constexpr std::uint32_t kAcceptStop = 1;
  static constexpr std::uint32_t kAcceptShutdown = 4;
  static constexpr std::uint32_t kControlStop = 1;
  static constexpr std::uint32_t kControlInterrogate = 4;
  static constexpr std::uint32_t kControlShutdown = 5;

  std::uint32_t service_type = kOwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_milliseconds = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

class ServiceControlManager {
 public:
  static constexpr int kNotStartedAsService = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT

  virtual ~ServiceControlManager() = default;

  virtual int StartDispatcher(const std::string& service_name, std::function<void()> service_main) = 0;
  virtual bool RegisterHandler(const std::string& service_name, std::function<void(std::uint32_t)> handler) = 0;
  virtual void SetStatus(const ServiceStatus& status) = 0;

  // systemd's, over the socket $NOTIFY_SOCKET names (read at each
  // StartDispatcher).
  static ServiceControlManager& System();
};

// The notification text for one status report (see above).
std::string SystemdNotification(const ServiceStatus& status);

// systemd's manager over a given notification socket path ("@name" for an
// abstract socket); an empty path means "not started as a service".
class SystemdServiceControlManager final : public ServiceControlManager {
 public:
  explicit SystemdServiceControlManager(std::function<std::string()> socket_path);

  int StartDispatcher(const std::string& service_name, std::function<void()> service_main) override;
  bool RegisterHandler(const std::string& service_name, std::function<void(std::uint32_t)> handler) override;
  void SetStatus(const ServiceStatus& status) override;

 private:
  struct Run;

  std::function<std::string()> socket_path_;
  // Set for the life of one StartDispatcher call.
  Run* run_ = nullptr;
};

}  // namespace morvane::platform
