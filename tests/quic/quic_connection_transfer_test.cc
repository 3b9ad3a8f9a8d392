// Whole transfers over the in-memory wire: bulk data both ways through loss,
// reordering and duplication, and closing or disposing while streams read
// and write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "quic/quic_connection.h"
#include "tests/quic/connection_test_support.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic {
namespace {

using test::ConnectionPair;
using test::DecodedPacket;
using namespace std::chrono_literals;
using namespace test_support;

// Limit for one awaited operation, not for a whole transfer: each piece written and each read gets
// its own sixty seconds, so a slow but moving transfer does not run into it.
constexpr auto kLongWait = std::chrono::seconds(60);

// The same seed gives the same bytes on every run. Each 64-bit draw fills eight bytes, lowest byte
// first, and the last draw is cut short: for size 10 the second draw supplies only two bytes.
Bytes RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes data(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return data;
}

// Waits for each piece before it writes the next, and the last one may be shorter: 8 MiB in pieces
// of 50000 is 167 full ones and one of 38608. `piece` must not be zero, or the loop would never
// advance. The stream is not ended here, so the reader has to stop by count.
void WriteAll(QuicStream& stream, const Bytes& data, std::size_t piece) {
  for (std::size_t position = 0; position < data.size(); position += piece) {
    const std::size_t n = std::min(piece, data.size() - position);
    ConnectionPair::Run(stream.WriteAsync(ByteSpan(data).subspan(position, n)), kLongWait);
  }
}

// Returns fewer than `count` bytes if the stream ends early. It can also return more, since the
// last read is appended whole, so the caller's exact size check notices both a shortfall and a
// surplus in that read.
Bytes ReadCount(QuicStream& stream, std::size_t count) {
  Bytes all;
  all.reserve(count);
  Bytes buffer(16384);
  while (all.size() < count) {
    const std::size_t n = ConnectionPair::Run(stream.ReadAsync(buffer), kLongWait);
    if (n == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return all;
}

TEST(QuicConnectionTransferTest, EightMebibytesEachWayArriveIntactThroughLossReorderingAndDuplication) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  auto settings = ConnectionPair::DefaultSettings();
  settings.Seed = 11;
  ConnectionPair pair(settings);
  pair.Connect();
  auto client = pair.Client();
  auto server = pair.Server();
  // The rates are set only after Connect, so the handshake runs before these faults are switched
  // on and only the transfer has to recover from them.
  pair.Wire().SetLossRate(0.05);
  pair.Wire().SetReorderRate(0.05);
  pair.Wire().SetDuplicationRate(0.02);

  // Different seeds for the two directions, so bytes delivered to the wrong side could not pass
  // the comparison.
  const Bytes up = RandomBytes(kSize, 1);
  const Bytes down = RandomBytes(kSize, 2);
  auto outbound = client->OpenBidirectionalStream();
  Bytes received_up;
  Bytes received_down;
  // In QUIC a peer learns of a stream from the first frame that names it, so the client's writer
  // has to be running before the main thread waits in AcceptStreamAsync.
  std::thread client_writer([&] { WriteAll(*outbound, up, 65536); });
  std::thread client_reader([&] { received_down = ReadCount(*outbound, kSize); });
  auto inbound = ConnectionPair::Run(server->AcceptStreamAsync(), kLongWait);
  std::thread server_writer([&] { WriteAll(*inbound, down, 50000); });
  std::thread server_reader([&] { received_up = ReadCount(*inbound, kSize); });
  // Datagrams on the side, each with its own number.
  std::size_t datagrams = 0;
  for (std::uint32_t id = 0; id < 200; ++id) {
    Bytes payload(64, 0);
    WriteU32BE(payload.data(), id);
    // Adds one only if the datagram was taken for sending. A refused one leaves a gap in the
    // numbers, and the check below compares with this sum instead of 200.
    datagrams += client->TrySendDatagram(payload, QuicDatagramPriority::Normal);
    std::this_thread::sleep_for(1ms);
  }
  client_writer.join();
  server_writer.join();
  client_reader.join();
  server_reader.join();

  ASSERT_EQ(received_up.size(), kSize);
  ASSERT_EQ(received_down.size(), kSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not make gtest print two buffers of 8 MiB.
  EXPECT_TRUE(received_up == up);
  EXPECT_TRUE(received_down == down);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(server->IsConnected());

  // Datagrams were sent once each, whatever the wire did to them.
  std::map<std::uint32_t, int> sent;
  for (const DecodedPacket& p : pair.DecodeCaptured()) {
    if (!p.FromClient || !Carries(p, QuicFrameType::Datagram)) continue;
    for (const QuicFrameView& f : FramesOf(p)) {
      // Reads back the number that the sending loop wrote into the first four bytes, big-endian. A
      // second entry for the same number would mean that the client had sent the datagram again.
      if (f.Type == QuicFrameType::Datagram) ++sent[ReadU32BE(f.Data.data())];
    }
  }
  EXPECT_EQ(sent.size(), datagrams);
  for (const auto& [id, count] : sent) EXPECT_EQ(count, 1) << "datagram " << id;
}

// How a test ends a connection while its streams are busy.
enum class Ending { kCloseNow, kCloseAsync, kDispose, kCloseAndDisposeAtOnce, kPeerDisposes };

std::string Name(Ending e) {
  switch (e) {
    case Ending::kCloseNow:
      return "CloseNow";
    case Ending::kCloseAsync:
      return "CloseAsync";
    case Ending::kDispose:
      return "DisposeAsync";
    case Ending::kCloseAndDisposeAtOnce:
      return "CloseAsync and DisposeAsync at once";
    case Ending::kPeerDisposes:
      return "the peer disposes";
  }
  return "?";
}

// Reads until the end or an error; counts the bytes.
void ReadUntilEnd(std::shared_ptr<QuicStream> stream, std::atomic<std::size_t>& total) {
  Bytes buffer(8192);
  // Only Error is caught. Anything else would leave the thread's function, and an exception that
  // does so terminates the whole test program.
  try {
    for (;;) {
      const std::size_t n = ConnectionPair::Run(stream->ReadAsync(buffer), kLongWait);
      if (n == 0) return;
      total += n;
    }
  } catch (const Error&) {
  }
}

// Writes until a write fails; returns the failure's text.
std::string WriteUntilFailure(std::shared_ptr<QuicStream> stream) {
  const Bytes piece = Pattern(8192, 5);
  try {
    // The loop has no exit but an exception, so the caller's join returns only once something has
    // made the stream's writes fail.
    for (;;) ConnectionPair::Run(stream->WriteAsync(piece), kLongWait);
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(QuicConnectionTransferTest, ClosingAndDisposingWhileStreamsReadAndWrite) {
  for (Ending ending : {Ending::kCloseNow, Ending::kCloseAsync, Ending::kDispose, Ending::kCloseAndDisposeAtOnce,
                        Ending::kPeerDisposes}) {
    SCOPED_TRACE(Name(ending));
    ConnectionPair pair;
    pair.Connect();
    auto client = pair.Client();
    auto server = pair.Server();
    constexpr int kStreams = 3;
    std::atomic<std::size_t> server_read{0};
    std::atomic<std::size_t> client_read{0};
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each writer can fill its own slot
    // without a lock: the client's use 0 to 2, the server's 3 to 5.
    std::vector<std::string> failures(2 * kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto stream = client->OpenBidirectionalStream();
      threads.emplace_back([&failures, stream, i] { failures[i] = WriteUntilFailure(stream); });
      threads.emplace_back([&client_read, stream] { ReadUntilEnd(stream, client_read); });
    }
    for (int i = 0; i < kStreams; ++i) {
      auto stream = ConnectionPair::Run(server->AcceptStreamAsync(), kLongWait);
      threads.emplace_back([&failures, stream, i] { failures[kStreams + i] = WriteUntilFailure(stream); });
      threads.emplace_back([&server_read, stream] { ReadUntilEnd(stream, server_read); });
    }
    // Both directions must have moved 256 KiB before the connection is ended, so that the ending
    // meets streams in full use rather than ones just opened.
    ASSERT_TRUE(WaitUntil([&] { return server_read >= 256 * 1024 && client_read >= 256 * 1024; }, 30s));

    switch (ending) {
      case Ending::kCloseNow:
        client->CloseNow(0x202);
        break;
      case Ending::kCloseAsync:
        ConnectionPair::Run(client->CloseAsync(0x201, "done"), kLongWait);
        break;
      case Ending::kDispose:
        ConnectionPair::Run(client->DisposeAsync(), kLongWait);
        break;
      case Ending::kCloseAndDisposeAtOnce: {
        // The close runs on its own thread while this one disposes, so either may come first.
        std::thread closer([&] {
          try {
            ConnectionPair::Run(client->CloseAsync(0x201, "done"), kLongWait);
          } catch (const Error&) {
            // The disposal may have closed it first.
          }
        });
        ConnectionPair::Run(client->DisposeAsync(), kLongWait);
        closer.join();
        break;
      }
      case Ending::kPeerDisposes:
        ConnectionPair::Run(server->DisposeAsync(), kLongWait);
        break;
    }
    // Whatever the peer did not learn, its disposal ends.
    ConnectionPair::Run(client->DisposeAsync(), kLongWait);
    ConnectionPair::Run(server->DisposeAsync(), kLongWait);
    // The joins come after both disposals because the writers stop only on an error. They also
    // come before `failures` is read, which makes the threads' results visible here.
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(server->IsConnected());
    // Every writer ended with an error; none was left waiting.
    for (const std::string& failure : failures) EXPECT_FALSE(failure.empty());
  }
}

}  // namespace
}  // namespace morvane::quic
