// The "tun" mode device over its Linux back end (the adapter library's TUN
// stand-in and the netsh stand-in): packets per second and heap allocations
// per packet each way at 64 and 1200 bytes, and the time from a packet
// reaching an empty ring to the waiting read returning it (a lost wake-up
// would show as the 250 ms fallback timer).
//
// Every figure runs beside the same work done on a plain TUN descriptor of
// the same namespace (non-blocking read/write, poll for the wait): the kernel
// alone, measured in the same run.
//
// Needs root and /dev/net/tun; runs in a network namespace of its own, made
// before any thread starts, so nothing outside the process is touched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "client/devices/client_tun_device.h"
#include "platform/linux_tun_device.h"
#include "runtime/thread_pool.h"
#include "testing/packet_forge.h"

namespace morvane {
namespace {

using client::ClientTunDevice;
using client::IClientTunDevice;
using platform::LinuxTunDevice;
using runtime::RunSync;
using test::PacketForge;

constexpr int kBatch = 256;
// The device's own address, the peer that "sends" to it, and a routed LAN
// address whose datagrams the kernel sends into the device.
constexpr const char* kDeviceAddress = "10.8.0.5";
constexpr const char* kRawAddress = "10.9.0.5";
constexpr std::uint16_t kSinkPort = 9999;

std::shared_ptr<IClientTunDevice> g_device;
std::shared_ptr<LinuxTunDevice> g_raw;

void Sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A UDP socket bound to `address`:kSinkPort with a small receive buffer: it
// takes what the device writes (so the kernel sends no port-unreachable
// replies) and drops the rest unread.
int SinkSocket(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kSinkPort);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    std::perror("sink");
    std::exit(1);
  }
  return fd;
}

// Sends `count` datagrams of `payload` bytes to `destination` (routed into a
// TUN interface) in one sendmmsg call.
void SendIntoInterface(int fd, const char* destination, std::size_t payload, int count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5055);
  ::inet_pton(AF_INET, destination, &to.sin_addr);
  std::vector<std::uint8_t> data(payload, 0x5A);
  std::vector<iovec> iov(static_cast<std::size_t>(count));
  std::vector<mmsghdr> messages(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    iov[i] = {data.data(), data.size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof(to);
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = 0;
  while (sent < count) {
    int n = ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n <= 0) {
      std::perror("sendmmsg");
      std::exit(1);
    }
    sent += n;
  }
}

int SenderSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  return fd;
}

// IP packet size -> UDP payload size.
std::size_t PayloadFor(std::int64_t packet_size) { return static_cast<std::size_t>(packet_size) - 28; }

void ReportPerPacket(benchmark::State& state, std::uint64_t allocations_before) {
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs/packet"] = static_cast<double>(bench::Allocations() - allocations_before) / packets;
}

asio::awaitable<void> WriteBatch(IClientTunDevice& device, ByteSpan packet) {
  for (int i = 0; i < kBatch; ++i) co_await device.WriteAsync(packet, {});
}

asio::awaitable<void> ReadBatch(IClientTunDevice& device, MutableByteSpan buffer, int count) {
  for (int got = 0; got < count;) {
    int n = co_await device.ReadAsync(buffer, {});
    // IPv4 only: the kernel sends the odd IPv6 packet of its own.
    if (n > 0 && (buffer[0] >> 4) == 4) ++got;
  }
}

// Device -> host: one RunSync per batch of 256 writes (its own few
// allocations are counted in, about 0.05 per packet).
void BM_Write_Device(benchmark::State& state) {
  const Bytes packet = PacketForge::Ipv4("10.8.0.2", kDeviceAddress)
                           .Udp(5055, kSinkPort)
                           .PayloadSize(PayloadFor(state.range(0)))
                           .Build();
  RunSync(WriteBatch(*g_device, packet));
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) RunSync(WriteBatch(*g_device, packet));
  ReportPerPacket(state, before);
}
BENCHMARK(BM_Write_Device)->Arg(64)->Arg(1200)->UseRealTime();

void BM_Write_RawTun(benchmark::State& state) {
  const Bytes packet =
      PacketForge::Ipv4("10.9.0.2", kRawAddress).Udp(5055, kSinkPort).PayloadSize(PayloadFor(state.range(0))).Build();
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (g_raw->TrySend(packet) == EAGAIN) {
      }
    }
  }
  ReportPerPacket(state, before);
}
BENCHMARK(BM_Write_RawTun)->Arg(64)->Arg(1200)->UseRealTime();

// Host -> device: the kernel queues a batch (timing paused), the device reads
// it. The queue is deep enough for the whole batch.
void BM_Read_Device(benchmark::State& state) {
  const int sender = SenderSocket();
  Bytes buffer(65535);
  SendIntoInterface(sender, "192.168.77.9", PayloadFor(state.range(0)), kBatch);
  RunSync(ReadBatch(*g_device, buffer, kBatch));
  const std::uint64_t before = bench::Allocations();
  std::uint64_t sending = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t a = bench::Allocations();
    SendIntoInterface(sender, "192.168.77.9", PayloadFor(state.range(0)), kBatch);
    sending += bench::Allocations() - a;
    state.ResumeTiming();
    RunSync(ReadBatch(*g_device, buffer, kBatch));
  }
  ::close(sender);
  ReportPerPacket(state, before + sending);
}
BENCHMARK(BM_Read_Device)->Arg(64)->Arg(1200)->UseRealTime();

void BM_Read_RawTun(benchmark::State& state) {
  const int sender = SenderSocket();
  std::vector<std::uint8_t> buffer(65535);
  const std::uint64_t before = bench::Allocations();
  std::uint64_t sending = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t a = bench::Allocations();
    SendIntoInterface(sender, "192.168.78.9", PayloadFor(state.range(0)), kBatch);
    sending += bench::Allocations() - a;
    state.ResumeTiming();
    for (int got = 0; got < kBatch;) {
      ssize_t n = g_raw->TryReceive(buffer);
      if (n > 0 && (buffer[0] >> 4) == 4) ++got;
    }
  }
  ::close(sender);
  ReportPerPacket(state, before + sending);
}
BENCHMARK(BM_Read_RawTun)->Arg(64)->Arg(1200)->UseRealTime();

// One read waits on an empty ring; a datagram is then routed into the
// interface. The time is from the send to the read's return, on the clock
// the reader stamps.
struct WakeProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::chrono::steady_clock::time_point returned;
};

asio::awaitable<void> ReadOneIpv4(std::shared_ptr<IClientTunDevice> device, std::shared_ptr<WakeProbe> probe) {
  Bytes buffer(65535);
  for (;;) {
    int n = co_await device->ReadAsync(buffer, {});
    if (n > 0 && (buffer[0] >> 4) == 4) break;
  }
  std::lock_guard lock(probe->mutex);
  probe->returned = std::chrono::steady_clock::now();
  probe->done = true;
  probe->changed.notify_all();
}

void BM_EmptyRingToRead_Device(benchmark::State& state) {
  const int sender = SenderSocket();
  double worst_us = 0;
  for (auto _ : state) {
    auto probe = std::make_shared<WakeProbe>();
    asio::co_spawn(runtime::ThreadPool::Instance().MakeStrand(), ReadOneIpv4(g_device, probe), asio::detached);
    // Let the read find the ring empty and go to sleep on its event.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto sent = std::chrono::steady_clock::now();
    SendIntoInterface(sender, "192.168.77.9", 36, 1);
    std::unique_lock lock(probe->mutex);
    probe->changed.wait(lock, [&] { return probe->done; });
    const double seconds = std::chrono::duration<double>(probe->returned - sent).count();
    worst_us = std::max(worst_us, seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_us"] = worst_us;
  ::close(sender);
}
BENCHMARK(BM_EmptyRingToRead_Device)->UseManualTime()->Iterations(200);

void BM_EmptyRingToRead_RawTunPoll(benchmark::State& state) {
  const int sender = SenderSocket();
  std::vector<std::uint8_t> buffer(65535);
  double worst_us = 0;
  for (auto _ : state) {
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::time_point returned;
    std::thread reader([&] {
      pollfd p{g_raw->Descriptor(), POLLIN, 0};
      waiting = true;
      for (;;) {
        ::poll(&p, 1, -1);
        ssize_t n = g_raw->TryReceive(buffer);
        if (n > 0 && (buffer[0] >> 4) == 4) break;
      }
      returned = std::chrono::steady_clock::now();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto sent = std::chrono::steady_clock::now();
    SendIntoInterface(sender, "192.168.78.9", 36, 1);
    reader.join();
    const double seconds = std::chrono::duration<double>(returned - sent).count();
    worst_us = std::max(worst_us, seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_us"] = worst_us;
  ::close(sender);
}
BENCHMARK(BM_EmptyRingToRead_RawTunPoll)->UseManualTime()->Iterations(200);

bool SetUp() {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "tun_device bench: needs root and /dev/net/tun; nothing measured\n");
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return false;
  }
  Sh("ip link set lo up");
  g_device = RunSync(ClientTunDevice::CreateAsync("Morvane", asio::ip::make_address(kDeviceAddress), 24, 1500, {}),
                     std::chrono::seconds(60));
  RunSync(g_device->SynchronizeRemoteRoutesAsync({"192.168.77.0/24"}, {}), std::chrono::seconds(60));
  Sh("ip link set dev Morvane txqueuelen 4096");

  g_raw = LinuxTunDevice::Open({"mvbraw", false});
  Sh("ip addr add 10.9.0.5/24 dev mvbraw && ip link set dev mvbraw mtu 1500 txqueuelen 4096 up");
  Sh("ip route add 192.168.78.0/24 dev mvbraw");
  static int device_sink = SinkSocket(kDeviceAddress);
  static int raw_sink = SinkSocket(kRawAddress);
  (void)device_sink;
  (void)raw_sink;
  return true;
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!morvane::SetUp()) return 0;
  benchmark::RunSpecifiedBenchmarks();
  morvane::RunSync(morvane::g_device->DisposeAsync());
  morvane::g_raw->Close();
  benchmark::Shutdown();
  return 0;
}
