// Well-known folders of the client on this machine.
//
// Linux stand-ins for the Windows folders:
//   executable folder  the folder of /proc/self/exe
//   data folder        /var/lib/Morvane, or $MORVANE_DATA_DIR when set and non-empty
//   legacy data folder /var/lib/Vesk/MorvaneClient; with the override, the
//                      folder "Vesk/MorvaneClient" beside the overridden data
//                      folder ($MORVANE_DATA_DIR/../Vesk/MorvaneClient), so a
//                      test that points the data folder at a scratch tree gets
//                      a legacy folder inside the same tree
//   program folder     /opt/Morvane
//
// Every call reads the environment again; callers that must see one value for
// the life of the process keep the first answer.
#pragma once

#include <filesystem>

namespace morvane::platform {

class PlatformPaths {
 public:
  static constexpr const char* kDataDirectoryVariable = "MORVANE_DATA_DIR";

  // Full path of the running executable. Raises SystemError when the
  // operating system cannot tell.
  static std::filesystem::path ExecutablePath();
  // The folder holding the running executable.
  static std::filesystem::path ExecutableDirectory();
  // The machine-wide data folder of the client (absolute, no trailing
  // separator). Not created here.
  static std::filesystem::path DataDirectory();
  // The data folder older versions used. Not created here.
  static std::filesystem::path LegacyDataDirectory();
  // The folder the installer copies the program into.
  static std::filesystem::path ProgramDirectory();
};

}  // namespace morvane::platform
