// Facts about the running build.
#pragma once

#include <string_view>

namespace morvane::client {

class ClientRuntimeInfo {
 public:
  // The platform this build runs on, in the form update manifests and
  // policy reports use: "win-x64" on Windows, "linux-x64" on Linux.
  static std::string_view Platform() noexcept;
};

}  // namespace morvane::client
