// The "proxy" mode device forwarding packets between a peer and real LAN
// sockets: packets per second and heap allocations (counted at malloc level,
// every thread) per forwarded packet, each way, for one UDP flow and for one
// established TCP flow carried by the device's TCP engine.
//
//   UDP peer->LAN: the tunnel writes datagrams, the LAN host receives them.
//   UDP LAN->peer: the LAN host sends datagrams, the tunnel reads them.
//   TCP peer->LAN: the tunnel writes in-order data segments and reads the
//     device's acknowledgement of each, the LAN host receives the bytes.
//   TCP LAN->peer: the LAN host sends bytes, the tunnel reads the data
//     segments and acknowledges each one (what a peer's stack does at worst).
// A "packet" is one datagram or one data segment; a TCP data segment's figure
// includes its acknowledgement going the other way.
//
// The LAN is real sockets over the loopback interface: the LAN host's address
// (192.168.77.1) is added to "lo" of a network namespace of the process's
// own, since the device refuses 127.0.0.0/8. Beside each figure: the same
// bytes carried by the kernel alone between two plain sockets of that
// namespace (the anchor, same run).
//
// Needs root (the namespace); prints a line and measures nothing otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/malloc_counter.h"
#include "client/devices/proxy_gateway_device.h"
#include "common/bytes.h"
#include "policy/network_policy.h"
#include "runtime/thread_pool.h"
#include "testing/packet_forge.h"

namespace morvane {
namespace {

using client::ProxyGatewayDevice;
using runtime::RunSync;
using test::PacketForge;
using namespace std::chrono_literals;

// At most 64 packets per batch: the device has 128 processing slots, and a
// batch never finds a slot taken by the one before it.
constexpr int kBatch = 64;
constexpr std::size_t kMss = 1160;
constexpr const char* kPeer = "10.8.0.2";
constexpr const char* kLanHost = "192.168.77.1";
constexpr std::uint16_t kUdpPort = 7000;
constexpr std::uint16_t kTcpPort = 7001;
constexpr std::uint16_t kAnchorTcpPort = 7002;
constexpr std::uint16_t kPeerUdpPort = 40000;
constexpr std::uint16_t kPeerTcpPort = 40001;
constexpr auto kLimit = 30s;

void Sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in At(const char* address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

int Socket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
  return fd;
}

int Bound(int type, std::uint16_t port) {
  const int fd = Socket(type);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in at = At(kLanHost, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) Die("bind");
  if (type == SOCK_STREAM && ::listen(fd, 4) != 0) Die("listen");
  return fd;
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) Die("send");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// What a LAN-side socket has taken in: datagrams or bytes, counted by the
// thread that drains it, waited for by the benchmark.
class Drain {
 public:
  // `datagrams`: count receives (UDP) rather than bytes (TCP).
  Drain(int fd, bool datagrams) : fd_(fd), datagrams_(datagrams), thread_([this] { Run(); }) {}
  ~Drain() {
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  std::uint64_t Value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool WaitAtLeast(std::uint64_t target) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return value_ >= target; });
  }
  // The address the first datagram came from.
  sockaddr_in Sender() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLimit, [&] { return has_sender_; });
    return sender_;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (stopping_.load()) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 && !(datagrams_ && n == 0)) return;
      std::lock_guard lock(mutex_);
      value_ += datagrams_ ? 1 : static_cast<std::uint64_t>(n);
      if (!has_sender_) {
        sender_ = from;
        has_sender_ = true;
      }
      changed_.notify_all();
    }
  }

  const int fd_;
  const bool datagrams_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t value_ = 0;
  bool has_sender_ = false;
  sockaddr_in sender_{};
  std::thread thread_;
};

// Recomputes the TCP checksum of a packet built by the forge after a field
// changed (header length 20, no IP options).
void FixTcpChecksum(Bytes& packet) {
  WriteU16BE(packet.data() + 36, 0);
  const std::uint16_t sum =
      ProxyGatewayDevice::TransportChecksum(6, Ipv4Address(ReadU32BE(packet.data() + 12)),
                                            Ipv4Address(ReadU32BE(packet.data() + 16)), ByteSpan(packet).subspan(20));
  WriteU16BE(packet.data() + 36, sum);
}

struct Rig {
  std::shared_ptr<ProxyGatewayDevice> device;
  int udp_server = -1;
  std::unique_ptr<Drain> udp_drain;
  int tcp_listener = -1;
  int tcp_lan = -1;  // the LAN host's end of the proxied connection
  std::unique_ptr<Drain> tcp_drain;
  std::uint32_t peer_next = 0;    // the peer's next sequence number
  std::uint32_t device_next = 0;  // the device's next sequence number

  // Kernel-only anchors.
  int anchor_udp_client = -1;
  int anchor_udp_server = -1;
  std::unique_ptr<Drain> anchor_udp_drain;
  int anchor_tcp_client = -1;
  int anchor_tcp_server = -1;
  std::unique_ptr<Drain> anchor_tcp_drain;
};
Rig* g_rig = nullptr;

// (Arguments of the awaited calls are named: g++ 12 mishandles temporaries
// there.)
asio::awaitable<void> WriteBatch(ProxyGatewayDevice& device, const std::vector<Bytes>& packets) {
  const runtime::CancellationToken none;
  for (const Bytes& packet : packets) {
    const ByteSpan span(packet);
    co_await device.WriteAsync(span, none);
  }
}

// Reads `count` packets of `protocol` (anything else, such as a late resend
// of the TCP flow's SYN-ACK, is passed over); returns the last one's length.
asio::awaitable<int> ReadBatch(ProxyGatewayDevice& device, MutableByteSpan buffer, int count, std::uint8_t protocol) {
  const runtime::CancellationToken none;
  int last = 0;
  for (int i = 0; i < count;) {
    last = co_await device.ReadAsync(buffer, none);
    if (buffer[9] == protocol) ++i;
  }
  co_return last;
}

// The tunnel's side of peer->LAN data: writes the segments, then reads the
// device's acknowledgements (one per segment) up to the one for `end`.
asio::awaitable<void> WriteSegmentsReadAcks(ProxyGatewayDevice& device, const std::vector<Bytes>& segments,
                                            MutableByteSpan buffer, std::uint32_t end) {
  const runtime::CancellationToken none;
  for (const Bytes& segment : segments) {
    const ByteSpan span(segment);
    co_await device.WriteAsync(span, none);
  }
  do {
    co_await device.ReadAsync(buffer, none);
  } while (buffer[9] != 6 || buffer[33] != 0x10 || ReadU32BE(buffer.data() + 28) != end);
}

// The tunnel's side of LAN->peer data: reads data segments and acknowledges
// each, until `bytes` have arrived; returns the segments read.
asio::awaitable<int> ReadSegmentsSendAcks(ProxyGatewayDevice& device, std::size_t bytes, MutableByteSpan buffer,
                                          Bytes& ack) {
  const runtime::CancellationToken none;
  int segments = 0;
  std::size_t got = 0;
  while (got < bytes) {
    const int n = co_await device.ReadAsync(buffer, none);
    if (buffer[9] != 6) continue;
    const std::size_t header = static_cast<std::size_t>(buffer[32] >> 4) * 4;
    const std::size_t payload = static_cast<std::size_t>(n) - 20 - header;
    if (payload == 0) continue;
    const std::uint32_t end = ReadU32BE(buffer.data() + 24) + static_cast<std::uint32_t>(payload);
    WriteU32BE(ack.data() + 28, end);
    FixTcpChecksum(ack);
    const ByteSpan reply(ack);
    co_await device.WriteAsync(reply, none);
    got += payload;
    ++segments;
  }
  co_return segments;
}

void Report(benchmark::State& state, std::uint64_t packets, std::uint64_t allocations_before) {
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["allocs/packet"] =
      static_cast<double>(bench::g_allocations.load() - allocations_before) / static_cast<double>(packets);
}

std::size_t UdpPayload(std::int64_t packet_size) { return static_cast<std::size_t>(packet_size) - 28; }

// ---- UDP ----

void BM_UdpPeerToLan_Device(benchmark::State& state) {
  Rig& rig = *g_rig;
  const Bytes packet =
      PacketForge::Ipv4(kPeer, kLanHost).Udp(kPeerUdpPort, kUdpPort).PayloadSize(UdpPayload(state.range(0))).Build();
  const std::vector<Bytes> batch(kBatch, packet);
  std::uint64_t target = rig.udp_drain->Value();
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    RunSync(WriteBatch(*rig.device, batch), kLimit);
    target += kBatch;
    if (!rig.udp_drain->WaitAtLeast(target)) {
      state.SkipWithError("datagrams lost on the way to the LAN host");
      return;
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_UdpPeerToLan_Device)->Arg(64)->Arg(1200)->UseRealTime();

void BM_UdpPeerToLan_Kernel(benchmark::State& state) {
  Rig& rig = *g_rig;
  const std::vector<std::uint8_t> payload(UdpPayload(state.range(0)), 0x5A);
  std::uint64_t target = rig.anchor_udp_drain->Value();
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (::send(rig.anchor_udp_client, payload.data(), payload.size(), 0) < 0) Die("send");
    }
    target += kBatch;
    if (!rig.anchor_udp_drain->WaitAtLeast(target)) {
      state.SkipWithError("datagrams lost");
      return;
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_UdpPeerToLan_Kernel)->Arg(64)->Arg(1200)->UseRealTime();

void BM_UdpLanToPeer_Device(benchmark::State& state) {
  Rig& rig = *g_rig;
  const sockaddr_in flow = rig.udp_drain->Sender();
  const std::vector<std::uint8_t> payload(UdpPayload(state.range(0)), 0x5A);
  Bytes buffer(70000);
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (::sendto(rig.udp_server, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&flow),
                   sizeof(flow)) < 0)
        Die("sendto");
    }
    const int n = RunSync(ReadBatch(*rig.device, buffer, kBatch, 17), kLimit);
    if (n != state.range(0)) {
      state.SkipWithError("unexpected packet from the device");
      return;
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_UdpLanToPeer_Device)->Arg(64)->Arg(1200)->UseRealTime();

void BM_UdpLanToPeer_Kernel(benchmark::State& state) {
  Rig& rig = *g_rig;
  // The reverse of the peer->LAN anchor: the server answers the client.
  sockaddr_in client{};
  socklen_t length = sizeof(client);
  ::getsockname(rig.anchor_udp_client, reinterpret_cast<sockaddr*>(&client), &length);
  const std::vector<std::uint8_t> payload(UdpPayload(state.range(0)), 0x5A);
  std::vector<std::uint8_t> buffer(70000);
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (::sendto(rig.anchor_udp_server, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                   sizeof(client)) < 0)
        Die("sendto");
    }
    for (int i = 0; i < kBatch; ++i) {
      if (::recv(rig.anchor_udp_client, buffer.data(), buffer.size(), 0) < 0) Die("recv");
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_UdpLanToPeer_Kernel)->Arg(64)->Arg(1200)->UseRealTime();

// ---- TCP ----

// Segment payload sizes: small writes and full segments.
void BM_TcpPeerToLan_Device(benchmark::State& state) {
  Rig& rig = *g_rig;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> batch(kBatch);
  for (auto& segment : batch) {
    segment = PacketForge::Ipv4(kPeer, kLanHost)
                  .Tcp(kPeerTcpPort, kTcpPort)
                  .TcpFlags(0x18)  // PSH+ACK
                  .Acknowledgement(rig.device_next)
                  .PayloadSize(size)
                  .Build();
  }
  Bytes buffer(70000);
  std::uint64_t target = rig.tcp_drain->Value();
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    for (auto& segment : batch) {
      WriteU32BE(segment.data() + 24, rig.peer_next);
      WriteU32BE(segment.data() + 28, rig.device_next);
      FixTcpChecksum(segment);
      rig.peer_next += static_cast<std::uint32_t>(size);
    }
    RunSync(WriteSegmentsReadAcks(*rig.device, batch, buffer, rig.peer_next), kLimit);
    target += kBatch * size;
    if (!rig.tcp_drain->WaitAtLeast(target)) {
      state.SkipWithError("bytes lost on the way to the LAN host");
      return;
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_TcpPeerToLan_Device)->Arg(64)->Arg(kMss)->UseRealTime();

// LAN->peer: the LAN host writes `range(0)` bytes at a time; the engine cuts
// them into segments of at most the segment size.
void BM_TcpLanToPeer_Device(benchmark::State& state) {
  Rig& rig = *g_rig;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data(size, 0x5A);
  Bytes ack = PacketForge::Ipv4(kPeer, kLanHost)
                  .Tcp(kPeerTcpPort, kTcpPort)
                  .TcpFlags(0x10)
                  .Sequence(rig.peer_next)
                  .Acknowledgement(rig.device_next)
                  .Build();
  Bytes buffer(70000);
  std::uint64_t segments = 0;
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    SendAll(rig.tcp_lan, data.data(), data.size());
    segments += static_cast<std::uint64_t>(RunSync(ReadSegmentsSendAcks(*rig.device, size, buffer, ack), kLimit));
  }
  rig.device_next = ReadU32BE(ack.data() + 28);
  Report(state, segments, before);
  state.counters["bytes/segment"] =
      static_cast<double>(state.iterations()) * static_cast<double>(size) / static_cast<double>(segments);
}
BENCHMARK(BM_TcpLanToPeer_Device)->Arg(64 * kMss)->UseRealTime();

// The kernel anchor for both TCP directions: the same bytes in writes of a
// segment's payload between two plain sockets.
void BM_TcpStream_Kernel(benchmark::State& state) {
  Rig& rig = *g_rig;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data(size, 0x5A);
  std::uint64_t target = rig.anchor_tcp_drain->Value();
  const std::uint64_t before = bench::g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) SendAll(rig.anchor_tcp_client, data.data(), data.size());
    target += kBatch * size;
    if (!rig.anchor_tcp_drain->WaitAtLeast(target)) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  Report(state, state.iterations() * kBatch, before);
}
BENCHMARK(BM_TcpStream_Kernel)->Arg(64)->Arg(kMss)->UseRealTime();

// ---- set-up ----

policy::NetworkPolicy Policy() {
  policy::GatewayNetwork network;
  network.Subnet = "192.168.77.0/24";
  network.Interface = "";
  network.AllowedClients = std::vector<std::optional<std::string>>{std::string("*")};
  policy::NetworkPolicy policy;
  policy.NetworkMode = "proxy";
  policy.GatewayMode = "nat";
  policy.GatewayNetworks->push_back(std::move(network));
  return policy;
}

int Accept(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Die("accept");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A SYN, the device's SYN-ACK, the final ACK: the flow is established and
// its LAN connection accepted.
void OpenTcpFlow(Rig& rig) {
  rig.peer_next = 0x10000000u;
  const Bytes syn = PacketForge::Ipv4(kPeer, kLanHost)
                        .Tcp(kPeerTcpPort, kTcpPort)
                        .TcpFlags(0x02)
                        .Sequence(rig.peer_next)
                        .Mss(1460)
                        .Build();
  RunSync(rig.device->WriteAsync(syn, {}), kLimit);
  rig.tcp_lan = Accept(rig.tcp_listener);
  Bytes buffer(70000);
  RunSync(ReadBatch(*rig.device, buffer, 1, 6), kLimit);
  if (buffer[33] != 0x12) {
    std::fprintf(stderr, "proxy_gateway bench: no SYN-ACK from the device\n");
    std::exit(1);
  }
  rig.peer_next += 1;
  rig.device_next = ReadU32BE(buffer.data() + 24) + 1;
  const Bytes ack = PacketForge::Ipv4(kPeer, kLanHost)
                        .Tcp(kPeerTcpPort, kTcpPort)
                        .TcpFlags(0x10)
                        .Sequence(rig.peer_next)
                        .Acknowledgement(rig.device_next)
                        .Build();
  RunSync(rig.device->WriteAsync(ack, {}), kLimit);
  rig.tcp_drain = std::make_unique<Drain>(rig.tcp_lan, false);
}

// The first datagram opens the UDP flow and tells the LAN host its address.
void OpenUdpFlow(Rig& rig) {
  rig.udp_server = Bound(SOCK_DGRAM, kUdpPort);
  rig.udp_drain = std::make_unique<Drain>(rig.udp_server, true);
  const Bytes first = PacketForge::Ipv4(kPeer, kLanHost).Udp(kPeerUdpPort, kUdpPort).PayloadSize(8).Build();
  RunSync(rig.device->WriteAsync(first, {}), kLimit);
  if (!rig.udp_drain->WaitAtLeast(1)) {
    std::fprintf(stderr, "proxy_gateway bench: the UDP flow did not open\n");
    std::exit(1);
  }
}

void OpenAnchors(Rig& rig) {
  rig.anchor_udp_server = Bound(SOCK_DGRAM, kUdpPort + 100);
  rig.anchor_udp_client = Socket(SOCK_DGRAM);
  const sockaddr_in udp_at = At(kLanHost, kUdpPort + 100);
  if (::connect(rig.anchor_udp_client, reinterpret_cast<const sockaddr*>(&udp_at), sizeof(udp_at)) != 0) Die("connect");
  rig.anchor_udp_drain = std::make_unique<Drain>(rig.anchor_udp_server, true);

  const int listener = Bound(SOCK_STREAM, kAnchorTcpPort);
  rig.anchor_tcp_client = Socket(SOCK_STREAM);
  const int one = 1;
  ::setsockopt(rig.anchor_tcp_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const sockaddr_in tcp_at = At(kLanHost, kAnchorTcpPort);
  if (::connect(rig.anchor_tcp_client, reinterpret_cast<const sockaddr*>(&tcp_at), sizeof(tcp_at)) != 0) Die("connect");
  rig.anchor_tcp_server = Accept(listener);
  ::close(listener);
  rig.anchor_tcp_drain = std::make_unique<Drain>(rig.anchor_tcp_server, false);
}

bool SetUp() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "proxy_gateway bench: needs root (a network namespace of its own); nothing measured\n");
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return false;
  }
  Sh("ip link set lo up && ip addr add 192.168.77.1/32 dev lo");
  g_rig = new Rig;
  g_rig->device = ProxyGatewayDevice::Create(Policy());
  g_rig->tcp_listener = Bound(SOCK_STREAM, kTcpPort);
  OpenUdpFlow(*g_rig);
  OpenTcpFlow(*g_rig);
  OpenAnchors(*g_rig);
  return true;
}

void Close() {
  Rig& rig = *g_rig;
  RunSync(rig.device->DisposeAsync(), kLimit);
  // Wake the drains (their destructors shut the sockets down), then close.
  rig.udp_drain.reset();
  rig.tcp_drain.reset();
  rig.anchor_udp_drain.reset();
  rig.anchor_tcp_drain.reset();
  for (int fd : {rig.udp_server, rig.tcp_listener, rig.tcp_lan, rig.anchor_udp_client, rig.anchor_udp_server,
                 rig.anchor_tcp_client, rig.anchor_tcp_server}) {
    if (fd >= 0) ::close(fd);
  }
  rig.device.reset();
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!morvane::SetUp()) return 0;
  benchmark::RunSpecifiedBenchmarks();
  morvane::Close();
  benchmark::Shutdown();
  return 0;
}
