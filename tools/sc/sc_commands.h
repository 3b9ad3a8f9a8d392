// The commands of the sc stand-in (see main.cc), callable in-process.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::tools {

struct ScOutcome {
  int exit_code = 0;
  std::string output;
};

struct ScSettings {
  // Where the unit files live.
  std::filesystem::path unit_directory = "/etc/systemd/system";
  // systemctl, by full path.
  std::filesystem::path systemctl;
  // Set: an offline root; every systemctl call gets "--root=" + it and no
  // daemon is reloaded.
  std::optional<std::filesystem::path> root;

  // From $MORVANE_SC_ROOT (unit folder ROOT/etc/systemd/system),
  // $MORVANE_SC_SYSTEMCTL, else the defaults above and systemctl from
  // /usr/bin or /bin.
  static ScSettings FromEnvironment();
};

// What the stand-in keeps of a service, in its unit file.
struct ScService {
  std::string display_name;
  std::string description;
  std::string bin_path;
  std::string start_type = "demand";
  std::string failure_reset;
  std::string failure_actions;
  bool failure_flag = false;

  // The unit file's text.
  std::string UnitText(const std::string& name) const;
  static std::optional<ScService> Parse(const std::string& unit_text);
};

ScOutcome RunScCommand(const std::vector<std::string>& arguments, const ScSettings& settings);

}  // namespace morvane::tools
