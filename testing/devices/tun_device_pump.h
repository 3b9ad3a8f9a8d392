// Joins a Linux TUN interface to a user-space packet device, as the tunnel
// would: every packet the kernel routes into the TUN is written to the
// device, and every packet the device has for the tunnel is written back
// into the TUN. With the TUN in one namespace and the device (a proxy
// gateway with its real LAN sockets) in another, the first namespace's
// applications reach the device's networks through it.
//
//   auto tun = peer.Run([] { return platform::LinuxTunDevice::Open({"mvtun0"}); });
//   TunDevicePump pump(tun, device, {.loss = 0.05, .reorder = 0.05});
//   ... traffic ...
//   pump.Stop();   // also done by the destructor
//
// Each direction can be impaired like a bad wire (this kernel may have no
// netem): packets dropped, sent twice, or held back for a moment so that
// later ones overtake them; the choices come from a seeded generator.
//
// Two loops on the process-wide pool, one per direction, plus a short task
// per held-back packet; Stop waits for all of them. Neither the TUN nor the
// device is owned (their owner disposes them after Stop). A packet the TUN
// refuses (the interface went down) is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/tunneling/ip2p_tun_device.h"
#include "platform/linux_tun_device.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"

namespace morvane::test {

// What one direction of a TunDevicePump does to the packets it carries.
struct TunPumpImpairment {
  double loss = 0;       // share of packets dropped
  double duplicate = 0;  // share of packets sent twice
  double reorder = 0;    // share of packets held back by reorder_delay
  std::chrono::milliseconds reorder_delay{2};
  std::uint32_t seed = 1;
};

class TunDevicePump {
 public:
  using Impairment = TunPumpImpairment;

  struct Counters {
    std::atomic<std::uint64_t> packets{0};  // delivered (duplicates included)
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> refused{0};  // by the receiving side
  };

  // Starts both loops. `to_device` impairs what leaves the TUN, `to_tun`
  // what the device has for the tunnel.
  TunDevicePump(std::shared_ptr<platform::LinuxTunDevice> tun, std::shared_ptr<p2p::IP2PTunDevice> device,
                Impairment to_device = {}, Impairment to_tun = {});
  ~TunDevicePump();
  TunDevicePump(const TunDevicePump&) = delete;
  TunDevicePump& operator=(const TunDevicePump&) = delete;

  // Ends both loops and waits for them (up to a generous limit); false when
  // they did not end. Idempotent.
  bool Stop();

  const Counters& ToDevice() const noexcept { return to_device_.counters; }
  const Counters& ToTun() const noexcept { return to_tun_.counters; }

 private:
  struct Direction {
    Direction(bool into_device, Impairment impairment)
        : into_device(into_device), impairment(impairment), random(impairment.seed) {}
    const bool into_device;
    const Impairment impairment;
    std::mt19937 random;  // used by the direction's loop only
    Counters counters;
  };

  asio::awaitable<void> LoopAsync(Direction& direction);
  asio::awaitable<void> DelayedAsync(Direction& direction, Bytes packet);
  asio::awaitable<void> DeliverAsync(Direction& direction, ByteSpan packet);
  bool Chance(Direction& direction, double share);

  const std::shared_ptr<platform::LinuxTunDevice> tun_;
  const std::shared_ptr<p2p::IP2PTunDevice> device_;
  Direction to_device_;
  Direction to_tun_;
  runtime::CancellationSource stop_;
  runtime::TaskGroup loops_;
  bool stopped_ = false;
};

}  // namespace morvane::test
