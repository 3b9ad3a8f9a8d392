/*
 * Carries out service-control commands on systemd units, with the unit file as the only store of a
 * service's settings. RunScCommand checks the arguments and loads the service; the verbs that
 * change something edit a copy, which Store writes back whole before Reload makes systemd read it.
 * Starting, stopping and state queries go to systemctl. UnitText and Parse must stay a pair: a
 * setting that one writes and the other does not read is lost at the next change, as is any line
 * added to the file by hand.
 */
#include "tools/sc/sc_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/process_runner.h"

namespace morvane::tools {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

constexpr int kInvalidParameter = 87;
constexpr int kInvalidName = 123;
constexpr int kRequestTimeout = 1053;
constexpr int kAlreadyRunning = 1056;
constexpr int kDoesNotExist = 1060;
constexpr int kNotActive = 1062;
constexpr int kExists = 1073;
constexpr int kInvalidCommandLine = 1639;
// Bounds each systemctl run. A start waits until the service reports ready, so the limit covers
// the service's own start-up time as well.
constexpr std::chrono::seconds kSystemctlLimit{120};

// systemd ignores keys that begin with "X-", so such lines can carry settings it has no
// counterpart for, and Parse gets them back unchanged.
constexpr char kDescriptionKey[] = "X-Morvane-Description";

ScOutcome Failed(const std::string& api, int code, const std::string& text) {
  return {code, "[SC] " + api + " FAILED " + std::to_string(code) + ":\n\n" + text + "\n"};
}

ScOutcome Usage() {
  ScOutcome outcome = Failed("CommandLine", kInvalidCommandLine, "The command line is invalid.");
  // The explanation goes in front of the "[SC] ... FAILED 1639:" line, so callers that search the
  // output for the code still find it.
  outcome.output =
      "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
      "        Service Control Manager and services.\n\n" +
      outcome.output;
  return outcome;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The name becomes a file name in UnitPath. With no "/" allowed and "." and ".." refused, the path
// stays inside the unit directory.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-';
  });
}

// systemd reads "%" as a specifier and the value runs to the end of the
// line; a line break would let a value add settings of its own.
std::string UnitValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// Undoes UnitValue: "50%%" becomes "50%". Skipping just the second sign of a pair turns "%%%%"
// into "%%", and a single "%" is kept as it is.
std::string FromUnitValue(const std::string& value) {
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    plain += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  return plain;
}

// "restart/5000/restart/15000" -> 5000 (the first delay), when the first
// action restarts.
std::optional<std::string> FirstRestartDelay(const std::string& actions) {
  const std::size_t slash = actions.find('/');
  // Only the first action counts: "run/1000/restart/5000" gives nullopt, and the unit then gets
  // Restart=no.
  if (slash == std::string::npos || Lower(actions.substr(0, slash)) != "restart") return std::nullopt;
  const std::size_t end = actions.find('/', slash + 1);
  std::string delay = actions.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
  // The delay stays text and is only checked to be digits, so no conversion can overflow here.
  if (delay.empty() || !std::all_of(delay.begin(), delay.end(), ::isdigit)) return std::nullopt;
  return delay;
}

fs::path UnitPath(const ScSettings& settings, const std::string& name) {
  return settings.unit_directory / (name + ".service");
}

// `ran` tells a systemctl that could not be run, with the reason in `output`, from one that ran
// and returned a failing exit code.
struct SystemctlResult {
  bool ran = false;
  int exit_code = 0;
  std::string output;
};

SystemctlResult Systemctl(const ScSettings& settings, Args arguments) {
  platform::ProcessStartInfo start;
  start.program = settings.systemctl;
  // Inserted in front of the verb, so each call works on the offline root without its caller
  // having to know about it.
  if (settings.root) arguments.insert(arguments.begin(), "--root=" + settings.root->string());
  start.arguments = std::move(arguments);
  start.time_limit = kSystemctlLimit;
  try {
    platform::ProcessResult result = platform::SystemProcessRunner().Run(start);
    // Standard output comes first, which ActiveState relies on when it takes the first line as the
    // state.
    return {true, result.exit_code, result.standard_output + result.standard_error};
  } catch (const std::exception& e) {
    return {false, -1, e.what()};
  }
}

bool Reload(const ScSettings& settings) {
  if (settings.root) return true;  // an offline root has no daemon
  // systemd works from the unit it has loaded, so a changed or removed file takes effect only
  // after this.
  SystemctlResult result = Systemctl(settings, {"daemon-reload"});
  return result.ran && result.exit_code == 0;
}

// nullopt stands both for a file that cannot be opened and for one without a single "key=value"
// line; RunScCommand treats either as a service that does not exist.
std::optional<ScService> Load(const ScSettings& settings, const std::string& name) {
  std::ifstream in(UnitPath(settings, name));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return ScService::Parse(text.str());
}

// Root's file, readable by systemctl run by anyone, written by nobody else;
// replaced whole, so systemd never reads half a unit.
bool Store(const ScSettings& settings, const std::string& name, const ScService& service) {
  std::error_code error;
  fs::create_directories(settings.unit_directory, error);
  const fs::path path = UnitPath(settings, name);
  fs::path temporary = path;
  temporary += ".tmp";
  // A temporary file left by an interrupted run would make the O_EXCL open below fail. Removing
  // one that does not exist is no error.
  fs::remove(temporary, error);
  // O_EXCL and O_NOFOLLOW make sure this is a newly made file and not an existing file or link of
  // that name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const std::string text = service.UnitText(name);
  // fchmod is needed because the umask may have cut the mode given to open. A short write counts
  // as a failure. fsync comes before the rename, so that after a crash the final name does not
  // stand for content that never reached the disk.
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close stands on the left of && so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(temporary, path, error);
  // Either failure removes the temporary file; the unit already in place is untouched.
  if (!ok || error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

// "key=" value pairs after the name; keys compared ignoring case.
std::optional<std::map<std::string, std::string>> Options(const Args& a, std::size_t first) {
  std::map<std::string, std::string> options;
  for (std::size_t i = first; i < a.size(); i += 2) {
    // The value is the next argument, so "binPath= CMD" is two arguments, and a last key without a
    // value gives nullopt. When a key is repeated the last value wins. No arguments at all give an
    // empty map, which the callers judge for themselves.
    if (i + 1 >= a.size() || a[i].empty() || a[i].back() != '=') return std::nullopt;
    options[Lower(a[i])] = a[i + 1];
  }
  return options;
}

bool ApplyStartType(const ScSettings& settings, const std::string& name, const std::string& start_type) {
  const std::string unit = name + ".service";
  // "demand" and "disabled" both end as "disable"; the difference lives only in the
  // X-Morvane-Start line. The unit must be stored first, because systemctl enable reads its
  // [Install] section.
  SystemctlResult result = Systemctl(settings, {start_type == "auto" ? "enable" : "disable", unit});
  return result.ran && result.exit_code == 0;
}

ScOutcome ChangeFailed(const std::string& api) { return Failed(api, 1, "systemctl failed."); }

// `service` is a copy, and the options are all checked before the first write, so a usage error
// leaves the unit on disk as it was. After that the order is fixed: store the file, reload, then
// enable or disable.
ScOutcome Configure(const ScSettings& settings, const std::string& name, ScService service,
                    const std::map<std::string, std::string>& options, bool create) {
  const std::string api = create ? "CreateService" : "ChangeServiceConfig";
  static const std::vector<std::string> known = {"binpath=", "start=", "displayname="};
  std::optional<std::string> new_start;
  for (const auto& [key, value] : options) {
    if (std::find(known.begin(), known.end(), key) == known.end()) return Usage();
    if (key == "binpath=") service.bin_path = value;
    if (key == "displayname=") service.display_name = value;
    if (key == "start=") {
      const std::string type = Lower(value);
      if (type != "auto" && type != "demand" && type != "disabled") return Usage();
      new_start = type;
      service.start_type = type;
    }
  }
  // Catches a create without binPath= as well as an empty value given to either verb.
  if (service.bin_path.empty()) return Usage();
  if (!Store(settings, name, service)) return Failed(api, 5, "Access is denied.");
  if (!Reload(settings)) return ChangeFailed(api);
  // Runs only when start= was given, so a config that changes just the path or the display name
  // does not touch whether the unit is enabled.
  if (new_start && !ApplyStartType(settings, name, *new_start)) return ChangeFailed(api);
  return {0, "[SC] " + api + " SUCCESS\n"};
}

// The tail of description, failure and failureflag. None of them changes the start type, so
// nothing is enabled or disabled.
ScOutcome Update(const ScSettings& settings, const std::string& name, const ScService& service) {
  if (!Store(settings, name, service)) return Failed("ChangeServiceConfig2", 5, "Access is denied.");
  if (!Reload(settings)) return ChangeFailed("ChangeServiceConfig2");
  return {0, "[SC] ChangeServiceConfig2 SUCCESS\n"};
}

// "active", "inactive", "activating", "deactivating", "failed", ...
std::string ActiveState(const ScSettings& settings, const std::string& name) {
  // is-active exits non-zero for a unit that is not active, so the exit code says nothing about an
  // error here and only the first line is used. No output counts as "inactive".
  SystemctlResult result = Systemctl(settings, {"is-active", name + ".service"});
  std::string state = result.output.substr(0, result.output.find('\n'));
  return state.empty() ? "inactive" : state;
}

ScOutcome StateReport(const std::string& name, int state, const std::string& state_name) {
  return {0, "\nSERVICE_NAME: " + name + "\n        TYPE               : 10  WIN32_OWN_PROCESS\n" +
                 "        STATE              : " + std::to_string(state) + "  " + state_name + "\n"};
}

}  // namespace

ScSettings ScSettings::FromEnvironment() {
  ScSettings settings;
  // An empty variable counts as not set. With a root, the units live under it, systemctl gets
  // --root and Reload does nothing.
  if (const char* root = std::getenv("MORVANE_SC_ROOT"); root != nullptr && *root != '\0') {
    settings.root = fs::path(root);
    settings.unit_directory = fs::path(root) / "etc/systemd/system";
  }
  if (const char* systemctl = std::getenv("MORVANE_SC_SYSTEMCTL"); systemctl != nullptr && *systemctl != '\0') {
    settings.systemctl = systemctl;
  } else {
    settings.systemctl = platform::FindExecutable("systemctl", "/usr/bin:/bin").value_or("/usr/bin/systemctl");
  }
  return settings;
}

std::string ScService::UnitText(const std::string& name) const {
  // "restart/5000/restart/15000" with the flag set gives Restart=on-failure and RestartSec=5000ms.
  // Without the flag it is on-abnormal, which covers signals and timeouts but not a plain non-zero
  // exit. Without a usable delay it stays "no" and RestartSec is left out.
  std::string restart = "no";
  std::optional<std::string> delay = FirstRestartDelay(failure_actions);
  if (delay) restart = failure_flag ? "on-failure" : "on-abnormal";
  std::string text = "# The service \"" + name + "\", written by sc.\n";
  text += "[Unit]\n";
  // Without a display name the service name is written, and Parse then returns that as the display
  // name.
  text += "Description=" + UnitValue(display_name.empty() ? name : display_name) + "\n";
  if (!description.empty()) text += std::string(kDescriptionKey) + "=" + UnitValue(description) + "\n";
  text += "Wants=network-online.target\nAfter=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  // As a Windows service's children, what the service starts (the update
  // script above all, which stops and restarts the service) outlives a stop.
  text += "KillMode=process\n";
  text += "ExecStart=" + UnitValue(bin_path) + "\n";
  text += "Restart=" + restart + "\n";
  if (delay) text += "RestartSec=" + *delay + "ms\n";
  text += "X-Morvane-Start=" + start_type + "\n";
  if (!failure_reset.empty()) text += "X-Morvane-FailureReset=" + failure_reset + "\n";
  // The whole list is kept although only its first delay takes effect, since Parse reads it back
  // and UnitText derives Restart= and RestartSec= from it each time.
  if (!failure_actions.empty()) text += "X-Morvane-FailureActions=" + UnitValue(failure_actions) + "\n";
  text += std::string("X-Morvane-FailureFlag=") + (failure_flag ? "1" : "0") + "\n";
  // Written for every start type, because systemctl enable and disable take the target to link
  // into from here.
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::optional<ScService> ScService::Parse(const std::string& unit_text) {
  ScService service;
  std::istringstream in(unit_text);
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first "=", so "ExecStart=/opt/x --a=b" keeps "/opt/x --a=b" as its value.
    const std::size_t equals = line.find('=');
    // Section headers are skipped and not remembered, so a key is recognised by its name in
    // whatever section it stands. Keys not listed below, such as Restart and RestartSec, are
    // dropped and written anew by UnitText.
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = FromUnitValue(line.substr(equals + 1));
    any = true;
    if (key == "Description") service.display_name = value;
    if (key == kDescriptionKey) service.description = value;
    if (key == "ExecStart") service.bin_path = value;
    if (key == "X-Morvane-Start") service.start_type = value;
    if (key == "X-Morvane-FailureReset") service.failure_reset = value;
    if (key == "X-Morvane-FailureActions") service.failure_actions = value;
    if (key == "X-Morvane-FailureFlag") service.failure_flag = value == "1";
  }
  if (!any) return std::nullopt;
  return service;
}

ScOutcome RunScCommand(const Args& a, const ScSettings& settings) {
  if (a.size() < 2) return Usage();
  const std::string verb = Lower(a[0]);
  const std::string& name = a[1];
  // Covers all arguments before any is used, since a value with a line break would end its line in
  // the unit. It comes before the name check, so a name with a line break gives 87 and not 123.
  for (const std::string& argument : a) {
    if (argument.find_first_of("\r\n") != std::string::npos) {
      return Failed("OpenService", kInvalidParameter, "The parameter is incorrect.");
    }
  }
  if (!ValidName(name))
    return Failed("OpenService", kInvalidName, "The filename, directory name, or volume label syntax is incorrect.");
  const std::string unit = name + ".service";
  // Only after ValidName, as the name becomes part of the path that is read.
  std::optional<ScService> existing = Load(settings, name);

  // Handled apart from the other verbs because it needs the service to be absent. Malformed
  // options are reported first, so they give 1639 even when the service exists.
  if (verb == "create") {
    std::optional<std::map<std::string, std::string>> options = Options(a, 2);
    if (!options) return Usage();
    if (existing) return Failed("CreateService", kExists, "The specified service already exists.");
    return Configure(settings, name, ScService{}, *options, true);
  }
  static const std::vector<std::string> verbs = {"config", "description", "failure", "failureflag",
                                                 "start",  "stop",        "query",   "delete"};
  // Before the test for existence, so a misspelt verb gives 1639 and not 1060.
  if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) return Usage();
  if (!existing) {
    return Failed("OpenService", kDoesNotExist, "The specified service does not exist as an installed service.");
  }
  // A working copy: a change reaches the disk only through Configure or Update, so each early
  // return below leaves the unit alone.
  ScService service = *existing;
  if (verb == "config") {
    std::optional<std::map<std::string, std::string>> options = Options(a, 2);
    if (!options || options->empty()) return Usage();
    return Configure(settings, name, service, *options, false);
  }
  if (verb == "description") {
    if (a.size() != 3) return Usage();
    service.description = a[2];
    return Update(settings, name, service);
  }
  if (verb == "failure") {
    std::optional<std::map<std::string, std::string>> options = Options(a, 2);
    if (!options || options->empty()) return Usage();
    // An unknown key ends the command even after a known one was taken over, which is harmless
    // because only the copy has changed.
    for (const auto& [key, value] : *options) {
      if (key == "reset=") {
        service.failure_reset = value;
      } else if (key == "actions=") {
        service.failure_actions = value;
      } else {
        return Usage();
      }
    }
    return Update(settings, name, service);
  }
  if (verb == "failureflag") {
    if (a.size() != 3 || (a[2] != "0" && a[2] != "1")) return Usage();
    service.failure_flag = a[2] == "1";
    return Update(settings, name, service);
  }
  if (verb == "start") {
    // Only "active" counts as running; a service that is still activating is passed on to
    // systemctl.
    if (ActiveState(settings, name) == "active") {
      return Failed("StartService", kAlreadyRunning, "An instance of the service is already running.");
    }
    SystemctlResult result = Systemctl(settings, {"start", unit});
    if (!result.ran || result.exit_code != 0) {
      return Failed("StartService", kRequestTimeout,
                    "The service did not respond to the start or control request in a timely fashion.");
    }
    // A fixed report: systemctl has already waited for the service, yet the text says
    // START_PENDING. Callers that want RUNNING have to use query.
    return StateReport(name, 2, "START_PENDING");
  }
  if (verb == "stop") {
    const std::string state = ActiveState(settings, name);
    // "deactivating" is not in the list, so a second stop while the first is still under way gives
    // 1062, as for a service that is stopped or failed.
    if (state != "active" && state != "activating" && state != "reloading") {
      return Failed("ControlService", kNotActive, "The service has not been started.");
    }
    // Returns once the stop is queued, so a caller that needs the service gone has to repeat query
    // until it reports STOPPED.
    SystemctlResult result = Systemctl(settings, {"stop", "--no-block", unit});
    if (!result.ran || result.exit_code != 0) {
      return Failed("ControlService", kRequestTimeout,
                    "The service did not respond to the start or control request in a timely fashion.");
    }
    return StateReport(name, 3, "STOP_PENDING");
  }
  if (verb == "query") {
    if (a.size() != 2) return Usage();
    const std::string state = ActiveState(settings, name);
    if (state == "active") return StateReport(name, 4, "RUNNING");
    if (state == "activating") return StateReport(name, 2, "START_PENDING");
    if (state == "deactivating") return StateReport(name, 3, "STOP_PENDING");
    // "inactive" and "failed" both end here, with exit code 0, so a failed service cannot be told
    // from a stopped one by this report.
    return StateReport(name, 1, "STOPPED");
  }
  // delete
  SystemctlResult disabled = Systemctl(settings, {"disable", unit});
  // Disabling comes before the removal because systemctl needs the unit file to find its links. On
  // failure the file stays, so the delete can be repeated. A running service is not stopped here.
  if (!disabled.ran || disabled.exit_code != 0) return ChangeFailed("DeleteService");
  std::error_code error;
  fs::remove(UnitPath(settings, name), error);
  if (error) return Failed("DeleteService", 5, "Access is denied.");
  if (!Reload(settings)) return ChangeFailed("DeleteService");
  return {0, "[SC] DeleteService SUCCESS\n"};
}

}  // namespace morvane::tools
