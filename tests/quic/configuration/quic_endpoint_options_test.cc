/*
 * Checks the defaults and the Validate rules of the options that client and server endpoints
 * share. The base is exercised through concrete option sets, mostly the client one, changed one
 * field at a time and passed to FailureOf to see which option the error names. Integer limits are
 * driven by a table, durations by a list of member pointers, and the last test fixes which rule
 * reports first when several are broken. Since Validate stops at its first violation, most cases
 * begin with a fresh, passing set.
 */
#include "quic/configuration/quic_endpoint_options.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/quic/configuration/options_test_support.h"

namespace morvane::quic {
namespace {

using testing::FailureOf;
using testing::ValidClientOptions;
using testing::ValidServerOptions;

TEST(QuicEndpointOptionsTest, DefaultsMatchTheDocumentedValues) {
  // Built directly and not through ValidClientOptions, because that helper fills in a key provider
  // and the last check needs it unset.
  QuicClientOptions o;
  EXPECT_EQ(o.ConnectionQueueCapacity, 1024);
  EXPECT_EQ(o.PacketReceiveQueueCapacity, 4096);
  EXPECT_EQ(o.StreamAcceptQueueCapacity, 256);
  EXPECT_EQ(o.DatagramQueueCapacity, 1024);
  EXPECT_EQ(o.MaxUdpPayloadSize, 1200);
  EXPECT_EQ(o.MaxBidirectionalStreams, 256);
  EXPECT_EQ(o.MaxUnidirectionalStreams, 64);
  EXPECT_EQ(o.InitialConnectionWindow, 16777216);
  EXPECT_EQ(o.InitialStreamWindow, 2097152);
  EXPECT_EQ(o.ConnectionIdLength, 12);
  EXPECT_EQ(o.HandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.IdleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(o.SendStallTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.KeepAliveInterval, std::chrono::seconds(20));
  EXPECT_EQ(o.ShutdownTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o.KeyProvider, nullptr);
}

// One row per integer option of the base: the bounds pass, one step past
// either bound fails naming the option.
struct IntegerBound {
  const char* name;
  // Takes a 64-bit value so that 32-bit and 64-bit options can share one row type.
  std::function<void(QuicEndpointOptions&, std::int64_t)> set;
  std::int64_t min;
  std::int64_t max;  // numeric_limits max when there is no upper bound
};

std::vector<IntegerBound> IntegerBounds() {
  // Turns a member pointer into a setter. The narrowing cast loses nothing for the rows below,
  // whose largest tried value is 1048577.
  auto i32 = [](std::int32_t QuicEndpointOptions::*field) {
    return [field](QuicEndpointOptions& o, std::int64_t v) { o.*field = static_cast<std::int32_t>(v); };
  };
  auto i64 = [](std::int64_t QuicEndpointOptions::*field) {
    return [field](QuicEndpointOptions& o, std::int64_t v) { o.*field = v; };
  };
  // Marks a row without an upper limit. The test still tries this value as a passing one, so the
  // option must accept the full 64-bit range.
  constexpr auto kNoMax = std::numeric_limits<std::int64_t>::max();
  return {
      {"ConnectionQueueCapacity", i32(&QuicEndpointOptions::ConnectionQueueCapacity), 16, 1048576},
      {"PacketReceiveQueueCapacity", i32(&QuicEndpointOptions::PacketReceiveQueueCapacity), 16, 1048576},
      {"StreamAcceptQueueCapacity", i32(&QuicEndpointOptions::StreamAcceptQueueCapacity), 1, 65536},
      {"DatagramQueueCapacity", i32(&QuicEndpointOptions::DatagramQueueCapacity), 1, 1048576},
      {"MaxUdpPayloadSize", i32(&QuicEndpointOptions::MaxUdpPayloadSize), 1200, 65527},
      {"MaxBidirectionalStreams", i32(&QuicEndpointOptions::MaxBidirectionalStreams), 0, 1000000},
      {"MaxUnidirectionalStreams", i32(&QuicEndpointOptions::MaxUnidirectionalStreams), 0, 1000000},
      {"InitialConnectionWindow", i64(&QuicEndpointOptions::InitialConnectionWindow), 65536, kNoMax},
      {"InitialStreamWindow", i64(&QuicEndpointOptions::InitialStreamWindow), 16384, kNoMax},
      {"ConnectionIdLength", i32(&QuicEndpointOptions::ConnectionIdLength), 8, 20},
  };
}

// For ConnectionIdLength, 8 and 20 must pass while 7 and 21 must fail. The window rows also show
// that the two windows are not checked against each other: a stream window at the 64-bit maximum
// passes beside the default connection window of 16777216.
TEST(QuicEndpointOptionsTest, IntegerOptionsPassAtTheirBoundsAndFailOneBeyond) {
  for (const IntegerBound& row : IntegerBounds()) {
    SCOPED_TRACE(row.name);
    std::vector<std::int64_t> passing = {row.min, row.max};
    std::vector<std::int64_t> failing = {row.min - 1};
    // Adding one to the 64-bit maximum would be signed overflow, so rows without an upper limit
    // get only the low failing value.
    if (row.max != std::numeric_limits<std::int64_t>::max()) failing.push_back(row.max + 1);
    for (std::int64_t v : passing) {
      auto o = ValidClientOptions();
      row.set(o, v);
      EXPECT_NO_THROW(o.Validate()) << v;
    }
    for (std::int64_t v : failing) {
      auto o = ValidClientOptions();
      row.set(o, v);
      auto failure = FailureOf(o);
      EXPECT_TRUE(failure.out_of_range) << v;
      EXPECT_EQ(failure.param, row.name) << v;
    }
  }
}

TEST(QuicEndpointOptionsTest, NegativeStreamLimitFails) {
  auto o = ValidClientOptions();
  o.MaxBidirectionalStreams = -1;
  EXPECT_EQ(FailureOf(o).param, "MaxBidirectionalStreams");
  o = ValidClientOptions();
  // The far end of the signed range must fail just as -1 does.
  o.MaxUnidirectionalStreams = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(FailureOf(o).param, "MaxUnidirectionalStreams");
}

TEST(QuicEndpointOptionsTest, DurationsMustBeAtLeastOneUnit) {
  using Field = TimeSpan QuicEndpointOptions::*;
  const std::pair<const char*, Field> rows[] = {
      {"HandshakeTimeout", &QuicEndpointOptions::HandshakeTimeout},
      {"IdleTimeout", &QuicEndpointOptions::IdleTimeout},
      {"SendStallTimeout", &QuicEndpointOptions::SendStallTimeout},
      {"ShutdownTimeout", &QuicEndpointOptions::ShutdownTimeout},
  };
  for (const auto& [name, field] : rows) {
    SCOPED_TRACE(name);
    auto o = ValidClientOptions();
    // The smallest positive duration is the lowest accepted value, with no larger practical
    // minimum.
    o.*field = TimeSpan(1);
    // One unit of idle time leaves no room for a keep-alive interval.
    if (field != &QuicEndpointOptions::IdleTimeout) {
      EXPECT_NO_THROW(o.Validate());
    }
    for (TimeSpan bad : {TimeSpan::zero(), TimeSpan(-1)}) {
      o = ValidClientOptions();
      // For IdleTimeout this breaks the keep-alive rule too, as the default 20 s is no longer
      // shorter; the expected name holds because the idle rule runs first.
      o.*field = bad;
      auto failure = FailureOf(o);
      EXPECT_TRUE(failure.out_of_range);
      EXPECT_EQ(failure.param, name);
      EXPECT_EQ(failure.message, "Specified argument was out of the range of valid values.");
    }
  }
}

TEST(QuicEndpointOptionsTest, KeepAliveMustBePositiveAndShorterThanIdle) {
  auto o = ValidClientOptions();
  // With the default idle timeout of 120 s, one unit less is the longest interval allowed; the
  // limit itself is excluded.
  o.KeepAliveInterval = o.IdleTimeout - TimeSpan(1);
  EXPECT_NO_THROW(o.Validate());
  o.KeepAliveInterval = TimeSpan(1);
  EXPECT_NO_THROW(o.Validate());

  // The values are computed once before the loop, and the loop changes only KeepAliveInterval, so
  // IdleTimeout stays the fixed reference.
  for (TimeSpan bad : {o.IdleTimeout, o.IdleTimeout + TimeSpan(1), TimeSpan::zero(), TimeSpan(-5)}) {
    o.KeepAliveInterval = bad;
    auto failure = FailureOf(o);
    EXPECT_TRUE(failure.out_of_range);
    EXPECT_EQ(failure.param, "KeepAliveInterval");
    EXPECT_EQ(failure.message, "Keep-alive must be positive and shorter than the idle timeout.");
  }
}

TEST(QuicEndpointOptionsTest, MissingKeyProviderIsAnArgumentError) {
  // Uses the server set, which shows that the key provider rule is not limited to clients.
  auto o = ValidServerOptions();
  o.KeyProvider.reset();
  auto failure = FailureOf(o);
  EXPECT_FALSE(failure.out_of_range);
  EXPECT_EQ(failure.param, "KeyProvider");
}

// Each block breaks two rules and sets the later one's field first or last, so the outcome depends
// on the order in Validate and not on the order of assignment. Moving a rule there can change
// which name callers see.
TEST(QuicEndpointOptionsTest, FirstViolatedRuleInTableOrderWins) {
  auto o = ValidClientOptions();
  o.ConnectionQueueCapacity = 0;
  o.KeyProvider.reset();
  EXPECT_EQ(FailureOf(o).param, "ConnectionQueueCapacity");

  o = ValidClientOptions();
  o.ShutdownTimeout = TimeSpan::zero();
  // An interval equal to the idle timeout is already too long, and this rule comes before the one
  // for ShutdownTimeout.
  o.KeepAliveInterval = o.IdleTimeout;
  EXPECT_EQ(FailureOf(o).param, "KeepAliveInterval");

  o = ValidClientOptions();
  o.IdleTimeout = TimeSpan::zero();
  EXPECT_EQ(FailureOf(o).param, "IdleTimeout");  // before the keep-alive rule

  o = ValidClientOptions();
  // Both values are one below their minimum, 8 and 1200, and the payload size is checked first.
  o.ConnectionIdLength = 7;
  o.MaxUdpPayloadSize = 1199;
  EXPECT_EQ(FailureOf(o).param, "MaxUdpPayloadSize");
}

}  // namespace
}  // namespace morvane::quic
