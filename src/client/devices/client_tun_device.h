// The factory of the Windows virtual device ("tun" mode) and its adapter to
// the device contract: WindowsTunDevice holds exactly one WintunDevice and
// forwards every operation to it unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "client/devices/iclient_tun_device.h"
#include "client/devices/wintun_device.h"

namespace morvane::client {

class ClientTunDevice {
 public:
  class WindowsTunDevice final : public IClientTunDevice {
   public:
    explicit WindowsTunDevice(std::shared_ptr<WintunDevice> device) : device_(std::move(device)) {}

    std::string Name() const override { return device_->InterfaceName(); }
    asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
      return device_->ReadAsync(buffer, std::move(token));
    }
    int TryRead(MutableByteSpan buffer) override { return device_->TryRead(buffer); }
    asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override {
      return device_->WriteAsync(packet, std::move(token));
    }
    bool TryWriteLater(ByteSpan packet) override { return device_->TryWriteLater(packet); }
    bool FlushWrites() override { return device_->FlushWrites(); }
    asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                           runtime::CancellationToken token) override {
      return device_->ReconfigureAsync(address, prefix_length, std::move(token));
    }
    asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                        runtime::CancellationToken token) override {
      return device_->SynchronizePeerAddressesAsync(std::move(addresses), std::move(token));
    }
    asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                       runtime::CancellationToken token) override {
      return device_->SynchronizeRemoteRoutesAsync(std::move(cidrs), std::move(token));
    }
    asio::awaitable<void> DisposeAsync() override { return device_->DisposeAsync(); }

    const std::shared_ptr<WintunDevice>& Device() const noexcept { return device_; }

   private:
    const std::shared_ptr<WintunDevice> device_;
  };

  // Checks the adapter library (inside the operation, so a missing library
  // or export fails the returned operation), creates the adapter device and
  // wraps it. The worker passes the configured adapter name, the address and
  // prefix the coordinator assigned and an MTU of 1200.
  static asio::awaitable<std::shared_ptr<IClientTunDevice>> CreateAsync(std::string adapter_name,
                                                                        std::optional<asio::ip::address> address,
                                                                        int prefix_length, int mtu,
                                                                        runtime::CancellationToken token,
                                                                        WintunDeviceEnvironment environment);
  // On the real system (see WintunDevice::CreateAsync).
  static asio::awaitable<std::shared_ptr<IClientTunDevice>> CreateAsync(std::string adapter_name,
                                                                        std::optional<asio::ip::address> address,
                                                                        int prefix_length, int mtu,
                                                                        runtime::CancellationToken token) {
    return CreateAsync(std::move(adapter_name), address, prefix_length, mtu, std::move(token),
                       WintunDeviceEnvironment());
  }
};

}  // namespace morvane::client
