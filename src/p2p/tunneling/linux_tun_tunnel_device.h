// The Linux TUN device as the tunnel's packet device: LinuxTunDevice's
// packet-device half already keeps this contract (one reader, concurrent
// writers, idempotent disposal), so every call is passed on as it is,
// including the joined writes of an offloading device.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/tunneling/ip2p_tun_device.h"
#include "platform/linux_tun_device.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class LinuxTunTunnelDevice final : public IP2PTunDevice {
 public:
  explicit LinuxTunTunnelDevice(std::shared_ptr<platform::LinuxTunDevice> device) : device_(std::move(device)) {}

  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    return device_->ReadAsync(buffer, std::move(token));
  }
  int TryRead(MutableByteSpan buffer) override { return device_->TryRead(buffer); }
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override {
    return device_->WriteAsync(packet, std::move(token));
  }
  bool TryWriteLater(ByteSpan packet) override { return device_->TryWriteLater(packet); }
  bool FlushWrites() override { return device_->FlushWrites(); }
  asio::awaitable<void> DisposeAsync() override { return device_->DisposeAsync(); }

 private:
  const std::shared_ptr<platform::LinuxTunDevice> device_;
};

}  // namespace morvane::p2p
