/*
 * Carries packets between a TUN interface and a packet device with one coroutine loop per
 * direction. A loop reads a packet, draws its fate from the direction's seeded generator, then
 * delivers it at once or hands a copy to a delayed task. Loops and delayed tasks belong to one
 * task group and share one stop token, which is how Stop can end and await them together.
 */
#include "testing/devices/tun_device_pump.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/errors.h"
#include "runtime/thread_pool.h"

namespace morvane::test {

TunDevicePump::TunDevicePump(std::shared_ptr<platform::LinuxTunDevice> tun, std::shared_ptr<p2p::IP2PTunDevice> device,
                             Impairment to_device, Impairment to_tun)
    : tun_(std::move(tun)), device_(std::move(device)), to_device_(true, to_device), to_tun_(false, to_tun) {
  loops_.Spawn(LoopAsync(to_device_));
  loops_.Spawn(LoopAsync(to_tun_));
}

TunDevicePump::~TunDevicePump() {
  if (!Stop()) {
    // The loops still use this object; leaving now would free it under them.
    std::fputs("TunDevicePump: the pump loops did not end\n", stderr);
    std::abort();
  }
}

bool TunDevicePump::Stop() {
  // A timed-out wait leaves stopped_ false, so a later call, such as the destructor's, waits
  // again.
  if (stopped_) return true;
  stop_.Cancel();
  // Generous: sanitizer builds on a loaded machine.
  stopped_ = loops_.Wait(std::chrono::seconds(60));
  return stopped_;
}

bool TunDevicePump::Chance(Direction& direction, double share) {
  // Returns without drawing, so an impairment that is off does not shift the random sequence seen
  // by the others.
  if (share <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(direction.random) < share;
}

asio::awaitable<void> TunDevicePump::LoopAsync(Direction& direction) {
  const runtime::CancellationToken token = stop_.Token();
  Bytes buffer(platform::LinuxTunDevice::kMaxPacketSize);
  while (!token.IsCancellationRequested()) {
    int n = 0;
    if (direction.into_device) {
      n = co_await tun_->ReadAsync(buffer, token);
    } else {
      n = co_await device_->ReadAsync(buffer, token);
    }
    const ByteSpan packet(buffer.data(), static_cast<std::size_t>(n));
    const Impairment& impairment = direction.impairment;
    if (Chance(direction, impairment.loss)) {
      direction.counters.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const bool twice = Chance(direction, impairment.duplicate);
    if (twice) direction.counters.duplicated.fetch_add(1, std::memory_order_relaxed);
    if (Chance(direction, impairment.reorder)) {
      direction.counters.reordered.fetch_add(1, std::memory_order_relaxed);
      // The next read overwrites buffer while the delayed task still sleeps, so the task needs its
      // own bytes.
      Bytes copy(packet.begin(), packet.end());
      if (twice) loops_.Spawn(DelayedAsync(direction, copy));
      loops_.Spawn(DelayedAsync(direction, std::move(copy)));
      continue;
    }
    // Awaited before the next read, because packet is only a view of buffer.
    co_await DeliverAsync(direction, packet);
    if (twice) co_await DeliverAsync(direction, packet);
  }
}

// The packet is taken by value so that it lives in the coroutine's frame across the delay.
asio::awaitable<void> TunDevicePump::DelayedAsync(Direction& direction, Bytes packet) {
  co_await runtime::Delay(direction.impairment.reorder_delay, stop_.Token());
  co_await DeliverAsync(direction, packet);
}

asio::awaitable<void> TunDevicePump::DeliverAsync(Direction& direction, ByteSpan packet) {
  bool refused = false;
  try {
    if (direction.into_device) {
      co_await device_->WriteAsync(packet, stop_.Token());
    } else {
      co_await tun_->WriteAsync(packet, stop_.Token());
    }
  } catch (const SystemError&) {
    refused = true;  // the interface is down or gone: the packet is lost, as on a wire
  }
  if (refused) {
    direction.counters.refused.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  // Counted per delivery: a 100-byte packet sent twice adds 2 packets and 200 bytes here, but 1 to
  // duplicated.
  direction.counters.packets.fetch_add(1, std::memory_order_relaxed);
  direction.counters.bytes.fetch_add(packet.size(), std::memory_order_relaxed);
}

}  // namespace morvane::test
