#include "platform/read_wait_object.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/unique_fd.h"
#include "testing/test_executor.h"

namespace morvane::platform {
namespace {

// A connected pair of non-blocking datagram sockets: what is sent on one end
// makes the other readable, as a packet makes the TUN descriptor readable.
struct DatagramPair {
  DatagramPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    reader = Fd(fds[0]);
    writer = Fd(fds[1]);
  }
  void Send() const {
    const std::uint8_t byte = 1;
    ASSERT_EQ(::send(writer.get(), &byte, 1, 0), 1);
  }
  // Reads until the socket is empty; how many datagrams it took.
  int Drain() const {
    int taken = 0;
    std::array<std::uint8_t, 16> buffer{};
    while (::recv(reader.get(), buffer.data(), buffer.size(), 0) >= 0) ++taken;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return taken;
  }
  Fd reader;
  Fd writer;
};

// The device reads until a read finds nothing, and only then starts the wait.
// A packet that arrives between that read and the wait must end the wait, or
// it would sit in the queue until the next packet. The reactor watches the
// descriptor edge-triggered, so the cases below let it see that packet's
// edge before the wait is started, while no wait is queued for it.
TEST(ReadWaitObjectTest, PacketArrivingBeforeTheWaitStartsEndsIt) {
  struct Case {
    const char* name;
    // The executor runs (its reactor polls, reports the packet's edge and
    // drops it, no wait being queued) between the packet and the wait.
    bool reactor_sees_edge_first;
    // The descriptor had been waited on and drained once before.
    bool waited_before;
  };
  const Case cases[] = {
      {"first wait, started at once", false, false},
      {"first wait, edge seen and dropped", true, false},
      {"after a drained wait, started at once", false, true},
      {"after a drained wait, edge seen and dropped", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestExecutor executor;
    DatagramPair pair;
    // A second descriptor that never becomes readable keeps a wait pending,
    // so that polling the executor runs the reactor.
    DatagramPair idle;
    ReadWaitObject wait(executor.Executor(), pair.reader.get());
    ReadWaitObject keeps_reactor_busy(executor.Executor(), idle.reader.get());
    auto busy = executor.Start(keeps_reactor_busy.WaitAsync(std::nullopt, {}));

    if (c.waited_before) {
      pair.Send();
      EXPECT_TRUE(executor.Run(wait.WaitAsync(std::nullopt, {})));
      EXPECT_EQ(pair.Drain(), 1);
    }
    EXPECT_EQ(pair.Drain(), 0);  // the read that found nothing
    pair.Send();                 // the packet in between
    if (c.reactor_sees_edge_first) executor.RunUntilIdle();

    auto waited = executor.Start(wait.WaitAsync(std::nullopt, {}));
    executor.RunUntilIdle();
    ASSERT_TRUE(waited.Done());
    EXPECT_TRUE(waited.Get());
    EXPECT_EQ(pair.Drain(), 1);
    EXPECT_FALSE(busy.Done());
    wait.Release();
    keeps_reactor_busy.Release();
  }
}

// A wait with nothing to read stays pending until a packet comes.
TEST(ReadWaitObjectTest, WaitEndsWhenAPacketComes) {
  test::TestExecutor executor;
  DatagramPair pair;
  ReadWaitObject wait(executor.Executor(), pair.reader.get());
  auto waited = executor.Start(wait.WaitAsync(std::nullopt, {}));
  executor.RunUntilIdle();
  EXPECT_FALSE(waited.Done());
  pair.Send();
  EXPECT_TRUE(waited.Get());
  EXPECT_EQ(pair.Drain(), 1);
}

}  // namespace
}  // namespace morvane::platform
