/*
 * Builds the Windows device in a coroutine and returns it behind the device contract; a failing
 * step throws to whoever awaits.
 */
#include "client/devices/client_tun_device.h"

namespace morvane::client {

asio::awaitable<std::shared_ptr<IClientTunDevice>> ClientTunDevice::CreateAsync(
    std::string adapter_name, std::optional<asio::ip::address> address, int prefix_length, int mtu,
    runtime::CancellationToken token, WintunDeviceEnvironment environment) {
  // Needs the environment intact, so it comes before the call that moves it away.
  WintunDevice::ValidateNativeLibrary(environment);
  std::shared_ptr<WintunDevice> device = co_await WintunDevice::CreateAsync(
      std::move(adapter_name), address, prefix_length, mtu, std::move(token), std::move(environment));
  co_return std::make_shared<WindowsTunDevice>(std::move(device));
}

}  // namespace morvane::client
