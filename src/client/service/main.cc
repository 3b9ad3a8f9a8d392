#include <string>
#include <vector>

#include "client/service/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return morvane::client::Program::Main(args);
}
