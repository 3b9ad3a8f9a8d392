#include "quic/udp_batch_receiver.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quic/udp_batch_sender.h"
#include "testing/quic/loopback_udp_socket.h"

namespace morvane::quic::udp_batch_receiver_test {
namespace {

using asio::ip::udp;

constexpr std::size_t kDatagramSize = 1472;

// Byte `k` of datagram `n`: order, boundaries and every byte show.
std::uint8_t Mark(std::size_t n, std::size_t k) { return static_cast<std::uint8_t>(n * 31 + k * 7 + k / 251); }

Bytes Datagram(std::size_t n, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = Mark(n, k);
  return bytes;
}

// One read the fake kernel hands out: `bytes` as one message, with a
// UDP_GRO segment size when it was coalesced.
struct Read {
  Bytes bytes;
  std::optional<int> segment;
  udp::endpoint source;
};

// Datagrams `first`, `first + 1`, ... of the given sizes back to back, as the
// kernel coalesces them.
Bytes Coalesced(std::size_t first, const std::vector<std::size_t>& sizes) {
  Bytes bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Bytes datagram = Datagram(first + i, sizes[i]);
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  }
  return bytes;
}

// Stands for recvmmsg: hands out the queued reads as the kernel would
// (scattered over the message's iovecs, MSG_TRUNC when they do not fit, the
// segment size as a control message where the caller gave room for one), or
// EAGAIN when none is queued.
class FakeKernel {
 public:
  std::deque<Read> reads;
  std::vector<const void*> first_buffers;  // iov_base of message 0, per call
  std::vector<std::size_t> iovecs;         // of message 0, per call
  std::vector<bool> control_room;          // message 0 had room for control messages

  UdpBatchReceiver::ReceiveMessagesFunction Function() {
    return [this](int, mmsghdr* messages, unsigned int count, int flags) {
      EXPECT_NE(flags & MSG_DONTWAIT, 0);
      EXPECT_NE(flags & MSG_TRUNC, 0);
      first_buffers.push_back(messages[0].msg_hdr.msg_iov[0].iov_base);
      iovecs.push_back(messages[0].msg_hdr.msg_iovlen);
      control_room.push_back(messages[0].msg_hdr.msg_controllen > 0);
      if (reads.empty()) {
        errno = EAGAIN;
        return -1;
      }
      unsigned int taken = 0;
      while (taken < count && !reads.empty()) {
        Fill(messages[taken], reads.front());
        reads.pop_front();
        ++taken;
      }
      return static_cast<int>(taken);
    };
  }

 private:
  static void Fill(mmsghdr& message, const Read& read) {
    msghdr& header = message.msg_hdr;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < header.msg_iovlen && copied < read.bytes.size(); ++i) {
      const std::size_t part = std::min(header.msg_iov[i].iov_len, read.bytes.size() - copied);
      std::memcpy(header.msg_iov[i].iov_base, read.bytes.data() + copied, part);
      copied += part;
    }
    header.msg_flags = copied < read.bytes.size() ? MSG_TRUNC : 0;
    message.msg_len = static_cast<unsigned int>(read.bytes.size());
    std::memcpy(header.msg_name, read.source.data(), read.source.size());
    header.msg_namelen = static_cast<socklen_t>(read.source.size());
    const std::size_t room = header.msg_controllen;
    header.msg_controllen = 0;
    if (read.segment && room >= CMSG_SPACE(sizeof(int))) {
      header.msg_controllen = CMSG_SPACE(sizeof(int));
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_GRO;
      control->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(control), &*read.segment, sizeof(int));
    }
  }
};

udp::endpoint Source(std::uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.9"), port); }

struct Taken {
  Bytes bytes;
  std::optional<udp::endpoint> source;
  const std::uint8_t* data = nullptr;
};

std::vector<Taken> TakeAll(UdpBatchReceiver& receiver) {
  std::vector<Taken> taken;
  PooledDatagram datagram;
  while (receiver.Next(datagram)) {
    const ByteSpan memory = datagram.Memory();
    taken.push_back(Taken{Bytes(memory.begin(), memory.end()), datagram.RemoteEndPoint(), memory.data()});
  }
  return taken;
}

TEST(UdpBatchReceiverTest, CoalescedReadsAreCutIntoTheirDatagrams) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;  // the datagrams sent
    std::optional<int> segment;      // the segment size the kernel reports
    bool delivered;                  // false: dropped as a whole
  };
  const std::vector<std::size_t> largest = [] {
    std::vector<std::size_t> sizes(54, 1200);
    sizes.push_back(UdpBatchReceiver::kMaxCoalescedBytes - 54 * 1200);
    return sizes;
  }();
  const std::vector<Case> cases = {
      {"exact multiple", {1200, 1200, 1200, 1200}, 1200, true},
      {"short last segment", {1200, 1200, 1200, 500}, 1200, true},
      {"one-byte last segment", {1400, 1400, 1}, 1400, true},
      {"segment size of the whole buffer", {1300}, 1300, true},
      {"segment size longer than the read", {700}, 1000, true},
      {"no control message", {1000}, std::nullopt, true},
      {"the largest coalesced read", largest, 1200, true},
      {"segments longer than a packet buffer", {3000, 3000}, 3000, false},
      {"one datagram longer than a packet buffer", {5000}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    UdpBatchReceiver receiver(-1, kDatagramSize, true, kernel.Function());
    // The case's read, then a plain datagram from another source: what
    // follows a coalesced or dropped read is untouched.
    kernel.reads.push_back(Read{Coalesced(0, c.sizes), c.segment, Source(1000)});
    kernel.reads.push_back(Read{Datagram(900, 60), std::nullopt, Source(2000)});
    const UdpBatchReceiver::Result result = receiver.Receive();
    ASSERT_EQ(result.error, 0);
    EXPECT_EQ(result.messages, 2u);
    EXPECT_EQ(result.datagrams, c.sizes.size() + 1);
    EXPECT_FALSE(result.full);
    const std::vector<Taken> taken = TakeAll(receiver);
    const std::size_t expected = c.delivered ? c.sizes.size() : 0;
    ASSERT_EQ(taken.size(), expected + 1);
    for (std::size_t i = 0; i < expected; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(taken[i].bytes, Datagram(i, c.sizes[i]));
      EXPECT_EQ(taken[i].source, Source(1000));
    }
    EXPECT_EQ(taken.back().bytes, Datagram(900, 60));
    EXPECT_EQ(taken.back().source, Source(2000));
    PooledDatagram none;
    EXPECT_FALSE(receiver.Next(none));
  }
}

// A lone datagram travels on in the buffer it was read into; a coalesced
// read is copied out and its buffer is read into again by the next call.
TEST(UdpBatchReceiverTest, BuffersAreHandedOnWholeOrKeptForTheNextCall) {
  FakeKernel kernel;
  UdpBatchReceiver receiver(-1, kDatagramSize, true, kernel.Function());
  kernel.reads.push_back(Read{Coalesced(0, {1000, 1000, 10}), 1000, Source(1)});
  ASSERT_EQ(receiver.Receive().error, 0);
  const std::vector<Taken> copied = TakeAll(receiver);
  ASSERT_EQ(copied.size(), 3u);
  for (const Taken& t : copied) EXPECT_NE(t.data, kernel.first_buffers[0]);

  kernel.reads.push_back(Read{Datagram(5, 1000), std::nullopt, Source(1)});
  ASSERT_EQ(receiver.Receive().error, 0);
  EXPECT_EQ(kernel.first_buffers[1], kernel.first_buffers[0]);
  PooledDatagram whole;
  ASSERT_TRUE(receiver.Next(whole));
  EXPECT_EQ(whole.Memory().data(), kernel.first_buffers[1]);
  EXPECT_EQ(Bytes(whole.Memory().begin(), whole.Memory().end()), Datagram(5, 1000));
  PooledDatagram none;
  EXPECT_FALSE(receiver.Next(none));

  // That buffer is the holder's now: while it is held, the next call reads
  // into another one.
  kernel.reads.push_back(Read{Datagram(6, 10), std::nullopt, Source(1)});
  ASSERT_EQ(receiver.Receive().error, 0);
  EXPECT_NE(kernel.first_buffers[2], kernel.first_buffers[1]);
  EXPECT_EQ(TakeAll(receiver).size(), 1u);
  EXPECT_EQ(Bytes(whole.Memory().begin(), whole.Memory().end()), Datagram(5, 1000));
}

TEST(UdpBatchReceiverTest, AFullBatchSaysMoreMayWaitAndAnEmptySocketSaysEagain) {
  FakeKernel kernel;
  UdpBatchReceiver receiver(-1, kDatagramSize, true, kernel.Function());
  const std::size_t total = UdpBatchReceiver::kMaxMessages + 3;
  for (std::size_t n = 0; n < total; ++n) kernel.reads.push_back(Read{Datagram(n, 100), std::nullopt, Source(7)});
  std::vector<Taken> taken;
  UdpBatchReceiver::Result result = receiver.Receive();
  EXPECT_EQ(result.messages, UdpBatchReceiver::kMaxMessages);
  EXPECT_TRUE(result.full);
  for (Taken& t : TakeAll(receiver)) taken.push_back(std::move(t));
  result = receiver.Receive();
  EXPECT_EQ(result.messages, 3u);
  EXPECT_FALSE(result.full);
  for (Taken& t : TakeAll(receiver)) taken.push_back(std::move(t));
  ASSERT_EQ(taken.size(), total);
  for (std::size_t n = 0; n < total; ++n) EXPECT_EQ(taken[n].bytes, Datagram(n, 100)) << n;

  result = receiver.Receive();
  EXPECT_EQ(result.error, EAGAIN);
  EXPECT_EQ(result.messages, 0u);
  PooledDatagram datagram;
  EXPECT_FALSE(receiver.Next(datagram));
}

// Without coalescing a message is one packet buffer and nothing more: a
// read longer than that is truncated by the kernel and dropped.
TEST(UdpBatchReceiverTest, WithoutCoalescingEachMessageIsOneDatagram) {
  FakeKernel kernel;
  UdpBatchReceiver receiver(-1, kDatagramSize, false, kernel.Function());
  EXPECT_FALSE(receiver.CoalescingEnabled());
  kernel.reads.push_back(Read{Coalesced(0, {1200, 1200}), 1200, Source(3)});
  kernel.reads.push_back(Read{Datagram(2, 1200), std::nullopt, Source(3)});
  ASSERT_EQ(receiver.Receive().error, 0);
  EXPECT_EQ(kernel.iovecs[0], 1u);
  EXPECT_FALSE(kernel.control_room[0]);
  const std::vector<Taken> taken = TakeAll(receiver);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].bytes, Datagram(2, 1200));
}

// The real kernel: a segmented send over loopback reaches a coalescing
// receiver coalesced and comes out as the same datagrams, in order; once
// restored, the socket no longer coalesces.
TEST(UdpBatchReceiverTest, SegmentedSendOnLoopbackArrivesAsTheSameDatagrams) {
  test::LoopbackUdpSocket sender;
  test::LoopbackUdpSocket receiving;
  UdpBatchReceiver receiver(receiving.fd(), kDatagramSize);
  if (!receiver.CoalescingEnabled()) GTEST_SKIP() << "no UDP_GRO in this kernel";
  UdpBatchSender segmented(sender.fd());
  if (!segmented.SegmentationEnabled()) GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  std::vector<std::size_t> sizes(20, 1100);
  sizes.push_back(333);
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.push_back(Datagram(i, sizes[i]));
  const std::vector<ByteSpan> spans(datagrams.begin(), datagrams.end());
  const UdpBatchSender::Result sent = segmented.Send(spans, receiving.end_point());
  ASSERT_EQ(sent.error, 0);
  ASSERT_EQ(sent.sent, sizes.size());
  std::vector<Taken> taken;
  std::size_t messages = 0;
  while (taken.size() < sizes.size()) {
    pollfd readable{receiving.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    const UdpBatchReceiver::Result result = receiver.Receive();
    ASSERT_EQ(result.error, 0);
    messages += result.messages;
    for (Taken& t : TakeAll(receiver)) taken.push_back(std::move(t));
  }
  ASSERT_EQ(taken.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(taken[i].bytes, Datagram(i, sizes[i])) << i;
    EXPECT_EQ(taken[i].source, sender.end_point()) << i;
  }
  EXPECT_LT(messages, sizes.size());  // some of them came coalesced
  receiver.RestoreSocket();
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(receiving.fd(), SOL_UDP, UDP_GRO, &value, &length) == 0) {
    EXPECT_EQ(value, 0);
  }
}

}  // namespace
}  // namespace morvane::quic::udp_batch_receiver_test
