// Helpers shared by the connection tests: hand-built hellos and frames, and
// small waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "common/bytes.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_view.h"
#include "quic/protocol/quic_transport_parameters.h"
#include "quic/protocol/quic_var_int.h"
#include "quic/quic_connection.h"
#include "quic/quic_stream.h"
#include "runtime/timer_source.h"
#include "testing/manual_timer_source.h"
#include "testing/quic/connection_pair.h"
#include "tests/quic/quic_connection_test_access.h"

namespace morvane::quic::test_support {

// Appends QUIC variable-length integers and raw bytes.
class FrameBuilder {
 public:
  FrameBuilder& Var(std::uint64_t value) {
    std::uint8_t area[8];
    std::size_t n = 0;
    QuicVarInt::TryWrite(MutableByteSpan(area), n, value);
    bytes_.insert(bytes_.end(), area, area + n);
    return *this;
  }
  FrameBuilder& Raw(ByteSpan data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  FrameBuilder& Text(std::string_view text) { return Raw(AsBytes(text)); }
  FrameBuilder& Zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& Get() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A hello as the wire carries it, written independently of the codec.
inline Bytes Hello(bool server, const QuicTransportParameters& p) {
  FrameBuilder b;
  b.Text(server ? "VSH2" : "VCH2")
      .Var(p.ConnectionWindow)
      .Var(p.StreamWindow)
      .Var(p.MaxBidirectionalStreams)
      .Var(p.MaxUnidirectionalStreams)
      .Var(p.MaxDatagramPayloadSize);
  return b.Get();
}

inline QuicTransportParameters DefaultParameters() { return {16777216, 2097152, 256, 64, 1136}; }

inline Bytes CryptoFrame(ByteSpan hello) {
  FrameBuilder b;
  b.Var(0x06).Var(0).Var(hello.size()).Raw(hello);
  return b.Get();
}

inline Bytes StreamFrame(std::uint64_t id, std::uint64_t offset, ByteSpan data, bool fin = false) {
  FrameBuilder b;
  b.Var(fin ? 0x0F : 0x0E).Var(id).Var(offset).Var(data.size()).Raw(data);
  return b.Get();
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Polls `condition` every millisecond for up to `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// For a pair on virtual time: lets everything run that does not wait for
// the time to move, then answers `condition`. The time stands still.
inline bool AtRest(const test::ConnectionPair& pair, const std::function<bool()>& condition) {
  pair.Settle();
  return condition();
}

// Settings whose connections and wire all run on `time`, which only the
// pair's RunVirtualFor and RunVirtualUntil move.
inline test::ConnectionPair::Settings VirtualSettings(test::ManualTimerSource& time) {
  auto settings = test::ConnectionPair::DefaultSettings();
  settings.VirtualTime = &time;
  return settings;
}

// A pair on virtual time: connects and runs until the delayed
// acknowledgements of the hellos have gone out, so that nothing is in
// flight on either side; far less virtual time than the first probe
// time-out.
inline void ConnectAndSettle(test::ConnectionPair& pair) {
  pair.Connect();
  const auto quiet = [&] {
    return QuicConnectionTestAccess::BytesInFlight(*pair.Client()) == 0 &&
           QuicConnectionTestAccess::BytesInFlight(*pair.Server()) == 0;
  };
  ASSERT_TRUE(pair.RunVirtualUntil(quiet, std::chrono::milliseconds(100)));
}

// Reads exactly `count` bytes from the stream.
inline Bytes ReadExactly(QuicStream& stream, std::size_t count) {
  Bytes all;
  Bytes buffer(4096);
  while (all.size() < count) {
    const std::size_t n = test::ConnectionPair::Run(stream.ReadAsync(buffer));
    if (n == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return all;
}

inline Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 31);
  return data;
}

// The frames of a decoded packet, read again from its plaintext.
inline std::vector<QuicFrameView> FramesOf(const test::DecodedPacket& packet) {
  std::vector<QuicFrameView> frames;
  QuicFrameReader reader(packet.Plaintext);
  QuicFrameView frame;
  while (reader.TryRead(frame)) frames.push_back(frame);
  return frames;
}

inline bool IsAckOnly(const test::DecodedPacket& p) {
  return p.Decoded && p.Frames.size() == 1 && p.Frames[0] == QuicFrameType::Ack;
}
inline bool Carries(const test::DecodedPacket& p, QuicFrameType type) {
  return p.Decoded && std::find(p.Frames.begin(), p.Frames.end(), type) != p.Frames.end();
}

// Expects `work` to throw exactly `Error` with message `text`.
template <typename Error, typename F>
void ExpectError(F&& work, std::string_view text) {
  try {
    work();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const Error& error) {
    EXPECT_EQ(std::string_view(error.what()), text);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong error: " << error.what() << ", expected: " << text;
  }
}

}  // namespace morvane::quic::test_support
