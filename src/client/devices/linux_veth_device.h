// The "veth" network mode: a veth pair whose one end stays in the host's
// namespace as the client's interface and whose other end sits in a
// namespace of the client's own, where a packet socket exchanges raw frames
// with it (VethNative, LinuxTunIo).
//
// Frames: the host end has ARP switched off, so the host sends every IPv4
// packet for the device straight to the peer end's fixed address; a read
// keeps IPv4 frames the host sent, strips the 14-byte Ethernet header and
// trims the packet to its IPv4 total length (a short frame may be padded); a
// write puts an Ethernet header (host end's address as destination, the peer
// end's as source) in front of the packet. Packets over the MTU are refused.
//
// Upkeep: Name is the host end's name; ReconfigureAsync sets the host end's
// only IPv4 address; routes are kept with "ip route replace/del" as a set
// difference; peers need no neighbour entries without ARP, so their set is
// only recorded. An unchanged set runs no command.
//
// Leftovers of an earlier run (a marker file per name set in /run/morvane
// lists what a run created) are removed before creation, but only links
// that carry this device's alias; names held by anything else stop the
// set-up before anything is made. Disposal (once) deletes the pair, the
// namespace and the marker. Owned by shared_ptr.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "client/devices/iclient_tun_device.h"
#include "client/devices/linux_tun_io.h"
#include "platform/process_runner.h"

namespace morvane::client {

struct LinuxVethEnvironment {
  platform::ProcessRunner* process_runner = &platform::ProcessRunner::System();
  std::chrono::milliseconds ip_time_limit{10000};
  // Where the markers of what a run created are kept.
  std::filesystem::path marker_directory = "/run/morvane";
};

class LinuxVethDevice final : public IClientTunDevice, public std::enable_shared_from_this<LinuxVethDevice> {
 public:
  static constexpr const char* kHostAddress = "02:50:32:00:00:01";
  static constexpr const char* kPeerAddress = "02:50:32:00:00:02";
  static constexpr const char* kAlias = "Morvane veth device";

  static asio::awaitable<std::shared_ptr<LinuxVethDevice>> CreateAsync(
      std::optional<asio::ip::address> address, int prefix_length, int mtu, runtime::CancellationToken token,
      std::string host_name, std::string peer_name, std::string namespace_name, LinuxVethEnvironment environment);
  // On the real system. (Not a default argument: g++ 12 destroys a
  // coroutine's defaulted class argument twice.)
  static asio::awaitable<std::shared_ptr<LinuxVethDevice>> CreateAsync(std::optional<asio::ip::address> address,
                                                                       int prefix_length, int mtu,
                                                                       runtime::CancellationToken token,
                                                                       std::string host_name, std::string peer_name,
                                                                       std::string namespace_name) {
    return CreateAsync(address, prefix_length, mtu, std::move(token), std::move(host_name), std::move(peer_name),
                       std::move(namespace_name), LinuxVethEnvironment());
  }

  // Runs "ip" with the arguments (10 s limit, the process tree killed after
  // it). IoError "无法运行 ip 命令" or "veth 配置失败：<error output>".
  static asio::awaitable<void> Ip(const LinuxVethEnvironment& environment, std::vector<std::string> arguments,
                                  runtime::CancellationToken token);

  ~LinuxVethDevice() override;

  std::string Name() const override { return host_name_; }
  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override;
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override;
  asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                         runtime::CancellationToken token) override;
  asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                      runtime::CancellationToken token) override;
  asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                     runtime::CancellationToken token) override;
  asio::awaitable<void> DisposeAsync() override;

 private:
  LinuxVethDevice(LinuxVethEnvironment environment, std::string host_name, std::string peer_name,
                  std::string namespace_name, int mtu);

  std::filesystem::path MarkerPath() const;
  asio::awaitable<void> CleanUpLeftoversAsync(runtime::CancellationToken token);
  asio::awaitable<void> RemoveEverythingAsync();
  // Runs each ip argument list in turn; the first failure ends it.
  asio::awaitable<void> RunIpStepsAsync(std::vector<std::vector<std::string>> steps, runtime::CancellationToken token);
  asio::awaitable<void> BuildAsync(std::optional<asio::ip::address> address, int prefix_length,
                                   runtime::CancellationToken token);

  const LinuxVethEnvironment environment_;
  const std::string host_name_;
  const std::string peer_name_;
  const std::string namespace_name_;
  const int mtu_;
  std::shared_ptr<LinuxTunIo> io_;
  std::set<std::string> peer_addresses_;
  std::set<std::string> routes_;
  std::atomic<bool> disposed_{false};
  runtime::CancellationSource disposing_;
  // One reader at a time: the frame before its header is stripped.
  Bytes read_frame_;
};

}  // namespace morvane::client
