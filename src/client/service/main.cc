#include <string>
#include <vector>

#include "client/service/program.h"
#include "platform/socket_options.h"

int main(int argc, char** argv) {
  // Every peer, attempt and inbound connection takes a descriptor.
  morvane::platform::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return morvane::client::Program::Main(args);
}
