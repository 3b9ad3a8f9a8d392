/*
 * Checks the rules that client options add to the shared endpoint ones: a remote endpoint, a
 * server name and a local endpoint of matching address family. Most tests start from a passing
 * option set, break one thing and let FailureOf turn the thrown error into fields to compare. All
 * failures here are expected as plain argument errors, not out-of-range ones.
 */
#include "quic/configuration/quic_client_options.h"

#include <gtest/gtest.h>

#include "tests/quic/configuration/options_test_support.h"

namespace morvane::quic {
namespace {

using testing::AnyKeyProvider;
using testing::EndPoint;
using testing::FailureOf;
using testing::ValidClientOptions;

TEST(QuicClientOptionsTest, DefaultWithKeyProviderFailsNamingRemoteEndPoint) {
  QuicClientOptions o;
  o.KeyProvider = AnyKeyProvider();
  auto failure = FailureOf(o);
  EXPECT_FALSE(failure.out_of_range);
  EXPECT_EQ(failure.param, "RemoteEndPoint");
}

TEST(QuicClientOptionsTest, ServerNameMustHoldMoreThanWhiteSpace) {
  // The last name is one ideographic space, three bytes in UTF-8, so a check for ASCII blanks
  // alone would let it through.
  for (const char* name : {"", "   ", "\t\r\n", "\xE3\x80\x80" /* U+3000 */}) {
    auto o = ValidClientOptions();
    o.ServerName = name;
    auto failure = FailureOf(o);
    EXPECT_FALSE(failure.out_of_range);
    EXPECT_EQ(failure.param, "ServerName");
    EXPECT_EQ(failure.message, "A server name is required.");
  }
  auto o = ValidClientOptions();
  // Blanks around real text are accepted.
  o.ServerName = " x ";
  EXPECT_NO_THROW(o.Validate());
}

TEST(QuicClientOptionsTest, LocalEndPointMustShareTheRemoteAddressFamily) {
  struct Row {
    const char* remote;
    const char* local;  // nullptr: not set
    bool passes;
  };
  const Row rows[] = {
      {"127.0.0.1", nullptr, true},
      {"127.0.0.1", "0.0.0.0", true},
      {"::1", "::", true},
      {"127.0.0.1", "::1", false},
      {"::1", "10.0.0.1", false},
      // An IPv4-mapped IPv6 address counts as IPv6.
      {"::ffff:127.0.0.1", "127.0.0.1", false},
      {"::ffff:127.0.0.1", "::", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.remote) + " / " + (row.local ? row.local : "none"));
    auto o = ValidClientOptions();
    o.RemoteEndPoint = EndPoint(row.remote, 443);
    // Port 0 is fine for the local side; only the address family is compared.
    if (row.local) o.LocalEndPoint = EndPoint(row.local, 0);
    if (row.passes) {
      EXPECT_NO_THROW(o.Validate());
    } else {
      auto failure = FailureOf(o);
      EXPECT_FALSE(failure.out_of_range);
      EXPECT_EQ(failure.param, "LocalEndPoint");
      EXPECT_EQ(failure.message, "Local and remote endpoints must use the same address family.");
    }
  }
}

// Faults pile up without being repaired, and each new one belongs to an earlier rule, so the
// reported name moves forward: KeyProvider, RemoteEndPoint, ServerName, then LocalEndPoint.
TEST(QuicClientOptionsTest, RulesRunInTableOrder) {
  auto o = ValidClientOptions();
  o.ServerName.clear();
  o.LocalEndPoint = EndPoint("::1", 0);
  EXPECT_EQ(FailureOf(o).param, "ServerName");

  o.RemoteEndPoint.reset();
  EXPECT_EQ(FailureOf(o).param, "RemoteEndPoint");

  o.KeyProvider.reset();
  EXPECT_EQ(FailureOf(o).param, "KeyProvider");
}

}  // namespace
}  // namespace morvane::quic
