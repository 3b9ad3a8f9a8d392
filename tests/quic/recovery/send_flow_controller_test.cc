#include "quic/recovery/send_flow_controller.h"

#include <gtest/gtest.h>

namespace morvane::quic {
namespace {

TEST(SendFlowControllerTest, LimitsOnlyGrow) {
  SendFlowController flow(1000, 500);
  EXPECT_EQ(flow.ConnectionLimit(), 1000u);
  EXPECT_EQ(flow.DefaultStreamLimit(), 500u);
  EXPECT_EQ(flow.ConnectionSent(), 0u);
  EXPECT_EQ(flow.StreamSent(4), 0u);

  flow.UpdateConnectionLimit(999);
  flow.UpdateConnectionLimit(1000);
  EXPECT_EQ(flow.ConnectionLimit(), 1000u);
  flow.UpdateConnectionLimit(1001);
  EXPECT_EQ(flow.ConnectionLimit(), 1001u);

  flow.UpdateDefaultStreamLimit(400);
  EXPECT_EQ(flow.DefaultStreamLimit(), 500u);
  flow.UpdateDefaultStreamLimit(600);
  EXPECT_EQ(flow.DefaultStreamLimit(), 600u);
}

TEST(SendFlowControllerTest, AStreamsOwnLimitIsComparedWithTheDefaultUntilItHasOne) {
  SendFlowController flow(1 << 20, 500);
  EXPECT_EQ(flow.StreamLimit(8), 500u);
  flow.UpdateStreamLimit(8, 300);  // below the default it already has
  EXPECT_EQ(flow.StreamLimit(8), 500u);
  flow.UpdateStreamLimit(8, 800);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  flow.UpdateStreamLimit(8, 700);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  // Its own limit now stands apart from the default.
  flow.UpdateDefaultStreamLimit(2000);
  EXPECT_EQ(flow.StreamLimit(8), 800u);
  EXPECT_EQ(flow.StreamLimit(12), 2000u);
}

}  // namespace
}  // namespace morvane::quic
