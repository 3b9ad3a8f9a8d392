/*
 * Turns off an interface's offloads through ethtool requests and, independently, opens a packet
 * socket inside a named network namespace. The offload path counts the features, reads their
 * names, requests the matching ones off and reads the state back, with position i in the name list
 * matching bit i of the masks throughout. The socket path runs on a short-lived thread that passes
 * its result or exception to the awaiting coroutine through a shared one-shot.
 */
#include "client/devices/veth_native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "platform/unique_fd.h"
#include "runtime/one_shot.h"

namespace morvane::client {
namespace {

using platform::Fd;

constexpr std::uint32_t kFeatureSet = ETH_SS_FEATURES;  // 4

// Matches the kernel's own feature names: "tx-tcp-segmentation" is caught by the substring and
// "rx-gro-hw" by its prefix, while "rx-checksum" matches nothing and is left as it is.
bool IsOffload(const std::string& name) {
  return name.starts_with("tx-checksum") || name.starts_with("tx-scatter") || name.starts_with("tx-gso") ||
         name.starts_with("rx-gro") || name.find("segmentation") != std::string::npos || name == "rx-lro";
}

// The kernel writes its answer into the same memory as the command, so `command` must point to a
// buffer with room for the whole reply.
void Request(int socket, const std::string& name, void* command, const char* failure) {
  ifreq request{};
  // Copying one byte less than the field keeps the final zero of the cleared structure as
  // terminator.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = static_cast<char*>(command);
  if (::ioctl(socket, SIOCETHTOOL, &request) < 0) throw SystemError(errno, failure);
}

struct Features {
  std::vector<ethtool_get_features_block> blocks;
};

Features GetFeatures(int socket, const std::string& name, std::uint32_t count) {
  // Each block holds 32 features, rounded up: 64 features need 2 blocks, 65 need 3.
  std::uint32_t blocks = (count + 31) / 32;
  std::vector<std::uint8_t> buffer(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* get = reinterpret_cast<ethtool_gfeatures*>(buffer.data());
  get->cmd = ETHTOOL_GFEATURES;
  get->size = blocks;
  Request(socket, name, get, "配置 veth offload 失败");
  Features features;
  features.blocks.assign(get->features, get->features + blocks);
  return features;
}

}  // namespace

void VethNative::DisableOffloads(const std::string& interface_name) {
  // Carries no traffic; it is only a handle for the requests, and it ties them to the network
  // namespace the calling thread is in now.
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throw SystemError(errno, "创建网卡配置套接字失败");

  std::vector<std::uint8_t> info_buffer(sizeof(ethtool_sset_info) + sizeof(std::uint32_t));
  auto* info = reinterpret_cast<ethtool_sset_info*>(info_buffer.data());
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ull << kFeatureSet;
  Request(socket.get(), interface_name, info, "配置 veth offload 失败");
  // The kernel clears the mask bit of a string set it does not have, which gives a count of 0 and
  // the error below.
  std::uint32_t count = (info->sset_mask & (1ull << kFeatureSet)) ? info->data[0] : 0;
  // The upper bound also limits the later buffers: 512 names of 32 bytes take 16384 bytes, and
  // their masks 16 blocks.
  if (count < 1 || count > 512) throw IoError("内核未提供可验证的 veth offload 特性");

  std::vector<std::uint8_t> strings_buffer(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
  auto* strings = reinterpret_cast<ethtool_gstrings*>(strings_buffer.data());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = kFeatureSet;
  strings->len = count;
  Request(socket.get(), interface_name, strings, "配置 veth offload 失败");
  std::vector<std::string> names(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* text = reinterpret_cast<const char*>(strings->data + i * ETH_GSTRING_LEN);
    // Names sit in fixed-size slots, so the length is capped in case a name fills its slot without
    // a terminator.
    names[i] = std::string(text, ::strnlen(text, ETH_GSTRING_LEN));
  }

  Features before = GetFeatures(socket.get(), interface_name, count);
  std::uint32_t blocks = static_cast<std::uint32_t>(before.blocks.size());
  std::vector<std::uint8_t> set_buffer(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block), 0);
  auto* set = reinterpret_cast<ethtool_sfeatures*>(set_buffer.data());
  set->cmd = ETHTOOL_SFEATURES;
  set->size = blocks;
  std::vector<std::uint32_t> offload_bits(blocks, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!IsOffload(names[i])) continue;
    // Feature 37, for example, is bit 5 of block 1.
    std::uint32_t bit = 1u << (i % 32);
    offload_bits[i / 32] |= bit;
    // Only bits marked valid are changed, so other features keep their state. An offload that
    // cannot be changed is not requested but stays in `offload_bits`, so the read-back still fails
    // if it is on.
    if (before.blocks[i / 32].available & bit) set->features[i / 32].valid |= bit;  // requested stays 0
  }
  // The kernel answers a partly applied request with a positive code, which
  // ioctl reports as success; the read-back below decides.
  Request(socket.get(), interface_name, set, "配置 veth offload 失败");

  Features after = GetFeatures(socket.get(), interface_name, count);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    if (after.blocks[b].active & offload_bits[b]) {
      throw IoError("veth 无法关闭分段/校验卸载，拒绝启用以免传输损坏");
    }
  }
}

asio::awaitable<std::shared_ptr<LinuxTunIo>> VethNative::OpenInNamespaceAsync(std::string namespace_name,
                                                                              std::string peer_name) {
  // Shared by the coroutine and the detached thread, so it lives until the later of the two is
  // done with it. The names are captured by copy for the same reason.
  auto done = std::make_shared<runtime::OneShot<std::shared_ptr<LinuxTunIo>>>();
  std::thread([done, namespace_name, peer_name] {
    ::pthread_setname_np(::pthread_self(), kThreadName);
    try {
      Fd ns(::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC));
      // Must come before the socket and the index lookup, which both act in the thread's current
      // namespace. The thread never switches back; the socket stays in the namespace it was
      // created in after the thread ends.
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) throw SystemError(errno, "进入 veth 网络命名空间失败");
      Fd socket(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      if (!socket.valid()) throw SystemError(errno, "创建 AF_PACKET 套接字失败（需要 CAP_NET_RAW）");
      unsigned index = ::if_nametoindex(peer_name.c_str());
      if (index == 0) throw SystemError(errno, "无法定位 veth 对端");
      sockaddr_ll address{};
      address.sll_family = AF_PACKET;
      address.sll_protocol = htons(ETH_P_ALL);
      address.sll_ifindex = static_cast<int>(index);
      if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw SystemError(errno, "绑定 veth 对端失败");
      }
      // Ownership of the descriptor passes on here; on an earlier failure `Fd` closes it.
      done->TrySetResult(LinuxTunIo::Adopt(socket.Release()));
    } catch (...) {
      // An exception leaving the thread function would end the process, and the waiter would never
      // be woken.
      done->TrySetException(std::current_exception());
    }
  }).detach();
  co_return co_await done->WaitAsync();
}

}  // namespace morvane::client
