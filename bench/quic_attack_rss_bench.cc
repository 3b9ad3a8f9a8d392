// Resident memory of the bench tool's echo server (morvane-quic-bench
// server, a process of its own on loopback) while a client holding the
// shared key attacks it with hand-made packets, each attack against a fresh
// server. Every run reports, from the same server:
//   idle_MB   resident memory once it listens and has settled (the anchor);
//   peak_MB   its high-water mark (VmHWM) after the attack and a quiet second;
//   growth_MB peak minus idle, and bound_MB, the growth the attack must stay
//             within; a growth beyond the bound fails the run;
//   replies   datagrams the server sent back; drops, datagrams its socket
//             dropped for want of buffer (what the attack did not deliver).
// The Legitimate run is a second anchor: one well-behaved connection that
// sends 1 MB in order and gets it echoed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "platform/platform_paths.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/security/pre_shared_key_provider.h"
#include "testing/child_process.h"
#include "testing/quic/quic_packet_forge.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using quic::QuicConnectionId;
using test::ChildProcess;
using test::QuicPacketForge;

constexpr char kSecret[] = "rss bench secret 0123456789 abcdef";
constexpr double kMiB = 1024.0 * 1024.0;
// The plaintext room of a 1-RTT packet within the server's 1400-byte limit.
constexpr std::size_t kPlaintextRoom = 1300;

// The tool's server defaults.
const quic::QuicServerOptions kServerDefaults;

quic::QuicTransportParameters ClientParameters() { return {16777216, 2097152, 256, 64, 1136}; }

std::shared_ptr<quic::PreSharedKeyProvider> Keys() {
  static auto keys = quic::PreSharedKeyProvider::FromSharedSecret(kSecret);
  return keys;
}

QuicPacketForge NewConnection() {
  const int length = kServerDefaults.ConnectionIdLength;
  return QuicPacketForge(Keys(), QuicConnectionId::CreateRandom(length), QuicConnectionId::CreateRandom(length));
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0 / kMiB;
  }
  return 0;
}

// The drop count of the process's UDP socket bound to `port`
// (/proc/PID/net/udp, last column).
std::uint64_t UdpDrops(pid_t pid, unsigned port) {
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  std::getline(udp, line);  // heading
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if ((local + " ").find(wanted) == std::string::npos) continue;
    std::string field, last;
    while (fields >> field) last = field;
    return std::stoull(last);
  }
  return 0;
}

// The server process and a few client sockets connected to it.
class Target {
 public:
  Target()
      : server_(platform::PlatformPaths::ExecutableDirectory() / "morvane-quic-bench",
                {"server", "--listen", "127.0.0.1:0", "--secret", kSecret}) {
    const std::optional<std::string> line = server_.ReadLine(60s);
    if (!line) throw std::runtime_error("the server did not start: " + server_.StandardError());
    const std::string address = nlohmann::json::parse(*line)["listening"].get<std::string>();
    port_ = static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
    for (int& fd : sockets_) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int buffer = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port_));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    }
    Quiet();
    idle_ = StatusMiB(server_.Pid(), "VmRSS");
  }
  ~Target() {
    for (int fd : sockets_) ::close(fd);
  }

  // Sends from client socket `socket`; every 128 datagrams reads what came
  // back and gives the server a moment, so that its socket buffer is not the
  // thing that limits the attack.
  void Send(const Bytes& datagram, std::size_t socket = 0) {
    (void)::send(sockets_[socket % sockets_.size()], datagram.data(), datagram.size(), 0);
    if (++sent_ % 128 == 0) {
      Drain(0ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Reads replies until none came for a second.
  void Quiet() {
    while (Drain(1000ms)) {
    }
  }

  void Report(benchmark::State& state, double bound_mib) {
    Quiet();
    const double peak = StatusMiB(server_.Pid(), "VmHWM");
    const double growth = peak - idle_;
    state.counters["idle_MB"] = idle_;
    state.counters["peak_MB"] = peak;
    state.counters["rss_MB"] = StatusMiB(server_.Pid(), "VmRSS");
    state.counters["growth_MB"] = growth;
    state.counters["bound_MB"] = bound_mib;
    state.counters["sent"] = static_cast<double>(sent_);
    state.counters["replies"] = static_cast<double>(replies_);
    state.counters["drops"] = static_cast<double>(UdpDrops(server_.Pid(), port_));
    if (growth > bound_mib) {
      const std::string error = "the server's memory grew by " + std::to_string(growth) + " MB, beyond the bound of " +
                                std::to_string(bound_mib) + " MB (replies " + std::to_string(replies_) + ")";
      state.SkipWithError(error.c_str());
    }
  }

  std::uint64_t Replies() const { return replies_; }

 private:
  // Reads every reply waiting, the first waiting up to `wait`; whether any came.
  bool Drain(std::chrono::milliseconds wait) {
    std::vector<pollfd> polls;
    for (int fd : sockets_) polls.push_back({fd, POLLIN, 0});
    bool any = false;
    if (::poll(polls.data(), polls.size(), static_cast<int>(wait.count())) <= 0) return false;
    std::uint8_t buffer[2048];
    for (int fd : sockets_) {
      while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        ++replies_;
        any = true;
      }
    }
    return any;
  }

  ChildProcess server_;
  unsigned port_ = 0;
  std::array<int, 8> sockets_{};
  double idle_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t replies_ = 0;
};

// Opens a connection with a hello and reads the server's answer; returns
// the next packet number.
std::uint64_t Handshake(Target& target, const QuicPacketForge& forge) {
  target.Send(forge.SealInitial(0, QuicPacketForge::HelloFrame(ClientParameters())));
  target.Quiet();
  return 1;
}

// Frames made by `frame(i)` for i in [0, count), packed into 1-RTT packets.
template <typename MakeFrame>
std::uint64_t SendPacked(Target& target, const QuicPacketForge& forge, std::uint64_t packet_number, std::uint64_t count,
                         MakeFrame frame) {
  Bytes plaintext;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes next = frame(i);
    if (plaintext.size() + next.size() > kPlaintextRoom) {
      target.Send(forge.SealOneRtt(packet_number++, plaintext));
      plaintext.clear();
    }
    plaintext.insert(plaintext.end(), next.begin(), next.end());
  }
  if (!plaintext.empty()) target.Send(forge.SealOneRtt(packet_number++, plaintext));
  return packet_number;
}

template <typename Attack>
void Run(benchmark::State& state, double bound_mib, Attack attack) {
  for (auto _ : state) {
    Target target;
    attack(target);
    target.Report(state, bound_mib);
  }
}

void BM_Legitimate(benchmark::State& state) {
  Run(state, 16, [](Target& target) {
    const QuicPacketForge forge = NewConnection();
    const Bytes chunk(1000, 0x5A);
    const std::uint64_t next = Handshake(target, forge);
    SendPacked(target, forge, next, 1000,
               [&](std::uint64_t i) { return QuicPacketForge::StreamFrame(0, i * chunk.size(), chunk); });
  });
}
BENCHMARK(BM_Legitimate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// STREAM frames for server-initiated streams the server never opened:
// 5000 of them, one per packet.
void BM_StreamsWeNeverOpened(benchmark::State& state) {
  Run(state, 16, [](Target& target) {
    const QuicPacketForge forge = NewConnection();
    std::uint64_t next = Handshake(target, forge);
    const Bytes data(100, 1);
    for (std::uint64_t i = 0; i < 5000; ++i) {
      target.Send(forge.SealOneRtt(next++, QuicPacketForge::StreamFrame(4 * i + 1, 0, data)));
    }
  });
}
BENCHMARK(BM_StreamsWeNeverOpened)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// MAX_STREAM_DATA for 3 million streams that do not exist, the first ones
// in the Initial beside the hello.
void BM_CreditForUnknownStreams(benchmark::State& state) {
  Run(state, 16, [](Target& target) {
    const QuicPacketForge forge = NewConnection();
    Bytes first = QuicPacketForge::HelloFrame(ClientParameters());
    for (std::uint64_t id = 0; id < 40; ++id) {
      const Bytes frame = QuicPacketForge::MaxStreamDataFrame(4000000 + id, 1u << 30);
      first.insert(first.end(), frame.begin(), frame.end());
    }
    target.Send(forge.SealInitial(0, first));
    SendPacked(target, forge, 1, 3'000'000,
               [](std::uint64_t i) { return QuicPacketForge::MaxStreamDataFrame(i, 1u << 30); });
  });
}
BENCHMARK(BM_CreditForUnknownStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One-byte segments, every other byte, on 320 streams: the per-stream
// count limit (window / 64 = 32768 segments) on each. The streams of a
// connection share a reorder budget of twice its 16 MiB window, each
// segment charged its length and 96 bytes; a one-byte segment really costs
// somewhat more than that charge, and the receive pools grow by about 10 MB
// under any flood. The bound: four times the window.
void BM_OneByteOutOfOrderSegments(benchmark::State& state) {
  const double window_mib = static_cast<double>(kServerDefaults.InitialConnectionWindow) / kMiB;
  Run(state, 4 * window_mib, [](Target& target) {
    const QuicPacketForge forge = NewConnection();
    std::uint64_t next = Handshake(target, forge);
    const Bytes one{7};
    constexpr std::uint64_t kSegments = 32768;
    for (std::uint64_t stream = 0; stream < 320; ++stream) {
      next = SendPacked(target, forge, next, kSegments,
                        [&](std::uint64_t i) { return QuicPacketForge::StreamFrame(4 * stream, 2 * (i + 1), one); });
    }
  });
}
BENCHMARK(BM_OneByteOutOfOrderSegments)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1000 connections that each send their hello and 1000 bytes and close;
// then each one's hello and data again, from other ports. Replies to the
// replays (counted apart as replay_replies) mean a replay was taken.
void BM_ReplayedHandshakes(benchmark::State& state) {
  std::uint64_t replay_replies = 0;
  Run(state, 16, [&](Target& target) {
    struct Captured {
      Bytes hello, data;
    };
    std::vector<Captured> captured;
    const Bytes chunk(1000, 3);
    for (int i = 0; i < 1000; ++i) {
      const QuicPacketForge forge = NewConnection();
      Captured c{forge.SealInitial(0, QuicPacketForge::HelloFrame(ClientParameters())),
                 forge.SealOneRtt(1, QuicPacketForge::StreamFrame(0, 0, chunk, true))};
      target.Send(c.hello);
      target.Send(c.data);
      target.Send(forge.SealOneRtt(2, QuicPacketForge::CloseFrame(0)));
      captured.push_back(std::move(c));
    }
    target.Quiet();
    const std::uint64_t before = target.Replies();
    for (std::size_t i = 0; i < captured.size(); ++i) {
      target.Send(captured[i].hello, 1 + i % 7);
      target.Send(captured[i].data, 1 + i % 7);
    }
    target.Quiet();
    replay_replies = target.Replies() - before;
  });
  state.counters["replay_replies"] = static_cast<double>(replay_replies);
}
BENCHMARK(BM_ReplayedHandshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 2000 Initial packets of one connection, each holding as many hellos as
// fit (about 60).
void BM_ManyHellosInOnePacket(benchmark::State& state) {
  Run(state, 16, [](Target& target) {
    const QuicPacketForge forge = NewConnection();
    const Bytes hello = QuicPacketForge::HelloFrame(ClientParameters());
    Bytes hellos;
    while (hellos.size() + hello.size() <= 1100) hellos.insert(hellos.end(), hello.begin(), hello.end());
    for (std::uint64_t number = 0; number < 2000; ++number) target.Send(forge.SealInitial(number, hellos));
  });
}
BENCHMARK(BM_ManyHellosInOnePacket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
