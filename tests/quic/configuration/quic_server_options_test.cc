/*
 * Pins down what Validate accepts on the server options and, above all, which parameter it blames
 * first. The tests start from default or valid options, change a few fields and read the outcome
 * through FailureOf, which gives the parameter's name and whether the failure was one of range. As
 * a single name is reported, the cases with several bad fields fix the order of the checks: base
 * rules, then MaxConnections, then MaxPendingHandshakes against it.
 */
#include "quic/configuration/quic_server_options.h"

#include <gtest/gtest.h>

#include "tests/quic/configuration/options_test_support.h"

namespace morvane::quic {
namespace {

using testing::AnyKeyProvider;
using testing::FailureOf;
using testing::ValidServerOptions;

TEST(QuicServerOptionsTest, DefaultsFailOnlyForTheMissingKeyProviderAndListenEndPoint) {
  QuicServerOptions o;
  EXPECT_EQ(o.MaxConnections, 100000);
  EXPECT_EQ(o.MaxPendingHandshakes, 4096);
  EXPECT_EQ(o.SocketReceiveBufferSize, 16777216);
  EXPECT_EQ(o.SocketSendBufferSize, 16777216);
  EXPECT_FALSE(o.ListenEndPoint.has_value());

  // Both required fields are unset here, so the name shows that KeyProvider is checked before
  // ListenEndPoint. A missing value is not a range error.
  auto failure = FailureOf(o);
  EXPECT_FALSE(failure.out_of_range);
  EXPECT_EQ(failure.param, "KeyProvider");

  o.KeyProvider = AnyKeyProvider();
  failure = FailureOf(o);
  EXPECT_FALSE(failure.out_of_range);
  EXPECT_EQ(failure.param, "ListenEndPoint");

  o.ListenEndPoint = testing::EndPoint("::", 0);
  EXPECT_NO_THROW(o.Validate());
}

TEST(QuicServerOptionsTest, IntegerBounds) {
  struct Row {
    const char* name;
    std::int32_t QuicServerOptions::*field;
    std::int32_t passing;
    std::int32_t failing;
  };
  // MaxConnections passes at 4096 and not at 1 because MaxPendingHandshakes, 4096 by default, may
  // not exceed it.
  const Row rows[] = {
      {"MaxConnections", &QuicServerOptions::MaxConnections, 10000000, 10000001},
      {"MaxConnections", &QuicServerOptions::MaxConnections, 4096, 0},
      {"MaxPendingHandshakes", &QuicServerOptions::MaxPendingHandshakes, 1, 0},
      {"SocketReceiveBufferSize", &QuicServerOptions::SocketReceiveBufferSize, 65536, 65535},
      {"SocketSendBufferSize", &QuicServerOptions::SocketSendBufferSize, 65536, 65535},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto o = ValidServerOptions();
    o.*row.field = row.passing;
    EXPECT_NO_THROW(o.Validate());
    o.*row.field = row.failing;
    auto failure = FailureOf(o);
    EXPECT_TRUE(failure.out_of_range);
    EXPECT_EQ(failure.param, row.name);
  }
}

TEST(QuicServerOptionsTest, PendingHandshakesAreBoundedByMaxConnections) {
  auto o = ValidServerOptions();
  o.MaxConnections = 500;
  o.MaxPendingHandshakes = 500;
  EXPECT_NO_THROW(o.Validate());
  o.MaxPendingHandshakes = 501;
  EXPECT_EQ(FailureOf(o).param, "MaxPendingHandshakes");

  // MaxConnections is checked first, on its own range.
  o.MaxConnections = 0;
  EXPECT_EQ(FailureOf(o).param, "MaxConnections");
}

TEST(QuicServerOptionsTest, BaseRulesComeBeforeTheServerRules) {
  auto o = ValidServerOptions();
  o.MaxConnections = 0;
  o.ListenEndPoint.reset();
  o.DatagramQueueCapacity = 0;
  EXPECT_EQ(FailureOf(o).param, "DatagramQueueCapacity");
}

}  // namespace
}  // namespace morvane::quic
