// sc: the stand-in on Linux for the Windows service-control tool. It performs
// each argument list the installer, the service host and the update script
// use with a systemd unit file ("NAME.service") and systemctl, and answers
// with the exit codes and the "[SC] ..." lines of the real tool:
//
//   create NAME binPath= CMD start= auto|demand|disabled DisplayName= TEXT
//                         writes the unit: Type=notify, ExecStart=CMD,
//                         Description=TEXT; auto: enabled (multi-user.target)
//   config NAME [binPath= CMD] [start= T] [DisplayName= TEXT]
//   description NAME TEXT
//   failure NAME reset= SECONDS actions= restart/MS[/restart/MS...]
//                         Restart= and RestartSec= (the first delay)
//   failureflag NAME 0|1  1: a stop with a non-zero exit code counts as a
//                         failure (Restart=on-failure, else on-abnormal)
//   start NAME            systemctl start (waits for READY=1)
//   stop NAME             systemctl stop --no-block (as sc, it does not wait)
//   query NAME            the state from systemctl is-active
//   delete NAME           systemctl disable, the unit file removed
//
// Codes: 1060 no such service, 1073 it exists already, 1056 already
// running, 1062 not started, 1053 systemctl could not start or stop it,
// 1639 a command line it does not understand, 87 a value with a line break,
// 123 a service name that is not [A-Za-z0-9_.-]+.
//
// A Linux exit status keeps only the low 8 bits (1060 exits as 36), so the
// full code also stands in the "[SC] <call> FAILED <code>:" line, where
// callers take it from.
//
// $MORVANE_SC_ROOT (an offline root) and $MORVANE_SC_SYSTEMCTL redirect it
// for tests.
#include <iostream>
#include <string>
#include <vector>

#include "tools/sc/sc_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  morvane::tools::ScOutcome outcome =
      morvane::tools::RunScCommand(arguments, morvane::tools::ScSettings::FromEnvironment());
  std::cout << outcome.output << std::flush;
  return outcome.exit_code;
}
