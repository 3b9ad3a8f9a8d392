// The system calls of the veth device: the packet socket opened inside the
// device's network namespace, and the switch-off of segmentation and
// checksum offloads (which would otherwise hand the packet socket frames
// larger than the MTU or with checksums left for hardware to fill in).
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "client/devices/linux_tun_io.h"

namespace morvane::client {

class VethNative {
 public:
  // The name of the thread that enters the namespace (Linux keeps 15 bytes
  // of a thread name).
  static constexpr const char* kThreadName = "Morvane veth ns";

  // On a thread of its own (the namespace switch applies to that thread
  // only): enters /run/netns/<namespace>, opens a raw packet socket for all
  // protocols and binds it to the peer end. SystemError with the step's
  // message when a step fails.
  static asio::awaitable<std::shared_ptr<LinuxTunIo>> OpenInNamespaceAsync(std::string namespace_name,
                                                                           std::string peer_name);

  // Switches off every segmentation, scatter-gather, checksum and receive
  // coalescing offload of `interface_name` in the calling thread's network
  // namespace and reads them back. SystemError "创建网卡配置套接字失败" or
  // "配置 veth offload 失败"; IoError when the kernel offers no feature list
  // or an offload stays on.
  static void DisableOffloads(const std::string& interface_name);
};

}  // namespace morvane::client
