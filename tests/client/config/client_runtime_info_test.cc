/*
 * Pins the platform string compiled into Windows and other builds, then passes it through
 * configuration validation with otherwise plausible values, so a string that the validator does
 * not accept fails here.
 */
#include "client/config/client_runtime_info.h"

#include <gtest/gtest.h>

#include <string>

#include "client/config/client_config_store.h"

namespace morvane::client {
namespace {

TEST(ClientRuntimeInfoTest, PlatformNamesThisBuildAndIsAValidConfiguredPlatform) {
#if defined(_WIN32)
  EXPECT_EQ(ClientRuntimeInfo::Platform(), "win-x64");
#else
  EXPECT_EQ(ClientRuntimeInfo::Platform(), "linux-x64");
#endif
  ClientConfig c;
  c.Server = "coord.example.net:49000";
  c.Group = "team-a";
  c.SharedSecret = "0123456789ab";
  c.Platform = std::string(ClientRuntimeInfo::Platform());
  EXPECT_NO_THROW(ClientConfigStore::Validate(c));
}

}  // namespace
}  // namespace morvane::client
