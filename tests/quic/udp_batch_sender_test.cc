/*
 * Checks how datagrams are grouped into the messages of a sendmmsg call, and how the sender reacts
 * when the kernel takes only part of them or refuses. Most send tests pass a callback in place of
 * the system call: it copies what it was offered and answers with a number of messages, or with -1
 * and errno. The checks then compare those copies with the sender's result. The last test sends
 * over real loopback sockets and compares the bytes that arrive.
 */
#include "quic/udp_batch_sender.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/quic/loopback_udp_socket.h"

namespace morvane::quic {
namespace {

using asio::ip::udp;

using Socket = test::LoopbackUdpSocket;

// Datagrams of the given sizes, each filled with its index, so that order
// and boundaries show.
std::vector<Bytes> Datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  return datagrams;
}

// The returned vector is a temporary in the calls below; it lives until the full expression ends,
// so through the whole of Send.
std::vector<ByteSpan> Spans(const std::vector<Bytes>& datagrams) {
  return std::vector<ByteSpan>(datagrams.begin(), datagrams.end());
}

// What one message of a sendmmsg call held.
struct Message {
  std::vector<std::size_t> lengths;  // of its iovecs
  std::vector<std::uint8_t> marks;   // first byte of each
  // Stays empty when the message has no UDP_SEGMENT control data, which tells a plain datagram
  // from a segmented run.
  std::optional<std::uint16_t> segment;
};

// Copies the values out while the callback runs, so that the checks can compare them after Send
// has returned. The first byte of each buffer is read, so this must not be given an empty
// datagram.
Message Read(const mmsghdr& m) {
  Message message;
  for (std::size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
    message.lengths.push_back(m.msg_hdr.msg_iov[i].iov_len);
    message.marks.push_back(static_cast<const std::uint8_t*>(m.msg_hdr.msg_iov[i].iov_base)[0]);
  }
  // With no control data CMSG_FIRSTHDR gives null and the loop is skipped. The cast is there
  // because CMSG_NXTHDR may want a non-const header; nothing is written through it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) {
      std::uint16_t segment = 0;
      // Copied bytewise, since control data need not be aligned for the type it holds.
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      message.segment = segment;
    }
  }
  return message;
}

TEST(UdpBatchSenderTest, MessagesAreRunsOfOneSizeEndedByAShorterOne) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    bool segmentation;
    // Number of leading datagrams that fit in the first message, not the number of messages:
    // {1400, 1400, 50, 1400} gives 3, and the last 1400 is left for the next one.
    std::size_t expected;
  };
  // 64 segments of 1000 bytes are 64000, still under the byte limit, so here the segment count is
  // what stops the run.
  const std::vector<std::size_t> seventy(70, 1000);
  // 46 segments of 1400 bytes are 64400 and a 47th would make 65800, so here the byte limit stops
  // the run well before 64 segments.
  const std::vector<std::size_t> fifty(50, 1400);
  const std::vector<Case> cases = {
      {"equal sizes", {1400, 1400, 1400}, true, 3},
      {"a short last segment ends the message", {1400, 1400, 50, 1400}, true, 3},
      {"a larger one starts the next message", {50, 1400}, true, 1},
      {"at most 64 segments", seventy, true, 64},
      {"at most 65000 bytes", fifty, true, 46},
      {"an empty datagram travels alone", {0, 0}, true, 1},
      {"an empty datagram never joins a message", {1400, 0}, true, 1},
      {"without segmentation every datagram alone", {1400, 1400}, false, 1},
      {"nothing", {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> datagrams = Datagrams(c.sizes);
    EXPECT_EQ(UdpBatchSender::MessageLength(Spans(datagrams), c.segmentation), c.expected);
  }
}

TEST(UdpBatchSenderTest, OneCallCarriesSegmentedMessagesAndTheRestAfterAPartialSend) {
  Socket socket;
  if (!UdpBatchSender::KernelSupportsSegmentation(socket.fd())) GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  std::vector<std::vector<Message>> calls;
  int call = 0;
  UdpBatchSender sender(socket.fd(), true, [&](int, mmsghdr* messages, unsigned int count, int flags) {
    EXPECT_NE(flags & MSG_DONTWAIT, 0);
    std::vector<Message> seen;
    for (unsigned int i = 0; i < count; ++i) seen.push_back(Read(messages[i]));
    calls.push_back(seen);
    // The kernel takes only the first message of the first call.
    return ++call == 1 ? 1 : static_cast<int>(count);
  });
  const std::vector<Bytes> datagrams = Datagrams({1200, 1200, 1200, 300, 1200, 1200, 40});
  UdpBatchSender::Result result = sender.Send(Spans(datagrams), socket.end_point());
  EXPECT_EQ(result.error, 0);
  // Counts datagrams, not messages: the first call takes one message of four, the second one
  // message of three.
  EXPECT_EQ(result.sent, 7u);
  EXPECT_EQ(result.calls, 2u);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0].lengths, (std::vector<std::size_t>{1200, 1200, 1200, 300}));
  EXPECT_EQ(calls[0][0].marks, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(calls[0][0].segment, std::optional<std::uint16_t>(1200));
  EXPECT_EQ(calls[0][1].lengths, (std::vector<std::size_t>{1200, 1200, 40}));
  // What the kernel did not take is offered again, and only that.
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].marks, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(calls[1][0].segment, std::optional<std::uint16_t>(1200));
}

TEST(UdpBatchSenderTest, AFullSocketReportsWhatWasSentAndInterruptionsAreRetried) {
  Socket socket;
  // One answer per expected call: a negative one becomes -1 with that errno, a positive one is the
  // number of messages taken.
  std::vector<int> answers = {-EINTR, 1, -EAGAIN};
  std::vector<std::size_t> offered;
  UdpBatchSender sender(socket.fd(), false, [&](int, mmsghdr*, unsigned int count, int) {
    offered.push_back(count);
    const int answer = answers.front();
    answers.erase(answers.begin());
    if (answer < 0) {
      errno = -answer;
      return -1;
    }
    return answer;
  });
  const std::vector<Bytes> datagrams = Datagrams({100, 100, 100});
  UdpBatchSender::Result result = sender.Send(Spans(datagrams), socket.end_point());
  EXPECT_EQ(result.error, EAGAIN);
  // Together with the error this tells the caller where to resume: datagram 0 is out, 1 and 2 are
  // not.
  EXPECT_EQ(result.sent, 1u);
  EXPECT_EQ(result.calls, 3u);
  // The interrupted call took nothing, so all 3 are offered again; after one is taken, 2 remain
  // for the call that ends in EAGAIN.
  EXPECT_EQ(offered, (std::vector<std::size_t>{3, 3, 2}));
}

TEST(UdpBatchSenderTest, ARefusedSegmentationIsTurnedOffAndTheSameDatagramsGoOutOneByOne) {
  Socket socket;
  if (!UdpBatchSender::KernelSupportsSegmentation(socket.fd())) GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  std::vector<std::vector<Message>> calls;
  UdpBatchSender sender(socket.fd(), true, [&](int, mmsghdr* messages, unsigned int count, int) {
    std::vector<Message> seen;
    for (unsigned int i = 0; i < count; ++i) seen.push_back(Read(messages[i]));
    calls.push_back(seen);
    // 500, 500 and 20 form one segmented message, so the first call fails here; the retry carries
    // no segment size and passes.
    if (seen.front().segment) {
      errno = EIO;  // a device without checksum offload
      return -1;
    }
    return static_cast<int>(count);
  });
  const std::vector<Bytes> datagrams = Datagrams({500, 500, 20});
  UdpBatchSender::Result result = sender.Send(Spans(datagrams), socket.end_point());
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.sent, 3u);
  // The refusal outlasts the call: the sender itself now has segmentation off.
  EXPECT_FALSE(sender.SegmentationEnabled());
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(calls[1][i].segment);
    EXPECT_EQ(calls[1][i].marks, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
  }
}

TEST(UdpBatchSenderTest, TheKernelDeliversTheSameDatagramsInOrder) {
  for (bool segmentation : {true, false}) {
    SCOPED_TRACE(segmentation ? "segmented" : "one message per datagram");
    Socket from;
    Socket to;
    UdpBatchSender sender(from.fd(), segmentation);
    // With segmentation these make three messages: four of 1200 ended by the 700, two of 1400
    // ended by the 1, and the last 1200 alone. Without it they make nine, and either way one call
    // must carry them all.
    const std::vector<std::size_t> sizes = {1200, 1200, 1200, 1200, 700, 1400, 1400, 1, 1200};
    const std::vector<Bytes> datagrams = Datagrams(sizes);
    UdpBatchSender::Result result = sender.Send(Spans(datagrams), to.end_point());
    ASSERT_EQ(result.error, 0);
    EXPECT_EQ(result.sent, sizes.size());
    EXPECT_EQ(result.calls, 1u);
    for (const Bytes& expected : datagrams) {
      std::optional<Bytes> got = to.Receive();
      ASSERT_TRUE(got.has_value());
      // Comparing whole contents checks size and order at once, as each datagram is filled with
      // its own index.
      EXPECT_EQ(*got, expected);
    }
  }
}

}  // namespace
}  // namespace morvane::quic
