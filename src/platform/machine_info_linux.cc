#include "platform/machine_info.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "platform/unique_fd.h"

namespace morvane::platform {
namespace {

// The whole of a small file, or nothing when it cannot be read; errno_out
// receives the reason.
std::optional<std::string> ReadSmallFile(const char* path, int* errno_out = nullptr) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno_out) *errno_out = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno_out) *errno_out = errno;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string TrimAscii(std::string_view text) {
  const char* kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

// Runs one rtnetlink dump request and hands every answer message to on_message.
// Returns false when the kernel reports that the dump was interrupted by a
// change, so that the caller can ask again.
bool NetlinkDump(std::uint16_t type, std::uint8_t family, const std::function<void(const nlmsghdr&)>& on_message) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) ThrowErrno(errno, "Cannot open a netlink socket");

  // Both request bodies begin with the address family.
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
    } body;
  } request{};
  request.header.nlmsg_len =
      NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(request.body.link) : sizeof(request.body.address));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  if (type == RTM_GETLINK) {
    request.body.link.ifi_family = family;
  } else {
    request.body.address.ifa_family = family;
  }

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    ThrowErrno(errno, "Cannot send a netlink request");
  }

  std::vector<char> buffer(64 * 1024);
  bool interrupted = false;
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "Cannot read a netlink answer");
    }
    if (msg.msg_flags & MSG_TRUNC) throw SystemError(EMSGSIZE, "Netlink answer truncated");
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return !interrupted;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error != 0) ThrowErrno(-error->error, "Netlink request failed");
        continue;
      }
      on_message(*h);
    }
  }
}

void NetlinkDumpWithRetry(std::uint16_t type, std::uint8_t family, const std::function<void()>& reset,
                          const std::function<void(const nlmsghdr&)>& on_message) {
  for (int attempt = 0;; ++attempt) {
    reset();
    if (NetlinkDump(type, family, on_message) || attempt == 4) return;
  }
}

struct Link {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t hardware_type = 0;
  std::uint32_t flags = 0;
  std::uint8_t operstate = IF_OPER_UNKNOWN;
  std::vector<std::uint8_t> address;
  std::string alias;
};

std::string AttributeText(const rtattr* attribute) {
  const char* data = static_cast<const char*>(RTA_DATA(attribute));
  size_t length = RTA_PAYLOAD(attribute);
  return std::string(data, strnlen(data, length));
}

std::vector<Link> DumpLinks() {
  std::vector<Link> links;
  NetlinkDumpWithRetry(
      RTM_GETLINK, AF_UNSPEC, [&] { links.clear(); },
      [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
        Link link;
        link.index = static_cast<std::uint32_t>(info->ifi_index);
        link.hardware_type = info->ifi_type;
        link.flags = info->ifi_flags;
        int length = static_cast<int>(IFLA_PAYLOAD(&h));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          switch (a->rta_type) {
            case IFLA_IFNAME:
              link.name = AttributeText(a);
              break;
            case IFLA_IFALIAS:
              link.alias = AttributeText(a);
              break;
            case IFLA_OPERSTATE:
              if (RTA_PAYLOAD(a) >= 1) link.operstate = *static_cast<const std::uint8_t*>(RTA_DATA(a));
              break;
            case IFLA_ADDRESS: {
              const auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(a));
              link.address.assign(bytes, bytes + RTA_PAYLOAD(a));
              break;
            }
            default:
              break;
          }
        }
        links.push_back(std::move(link));
      });
  return links;
}

// Unicast addresses per interface index, in the order the kernel lists them.
std::map<std::uint32_t, std::vector<UnicastAddress>> DumpAddresses() {
  std::map<std::uint32_t, std::vector<UnicastAddress>> result;
  NetlinkDumpWithRetry(
      RTM_GETADDR, AF_UNSPEC, [&] { result.clear(); },
      [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
        const rtattr* local = nullptr;
        const rtattr* address = nullptr;
        int length = static_cast<int>(IFA_PAYLOAD(&h));
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == IFA_LOCAL) local = a;
          if (a->rta_type == IFA_ADDRESS) address = a;
        }
        // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
        const rtattr* own = local != nullptr ? local : address;
        if (own == nullptr) return;
        UnicastAddress entry;
        entry.prefix_length = info->ifa_prefixlen;
        if (info->ifa_family == AF_INET && RTA_PAYLOAD(own) == 4) {
          asio::ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), RTA_DATA(own), 4);
          entry.address = asio::ip::address_v4(bytes);
        } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(own) == 16) {
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), RTA_DATA(own), 16);
          asio::ip::address_v6 v6(bytes);
          if (v6.is_link_local()) v6.scope_id(info->ifa_index);
          entry.address = v6;
        } else {
          return;
        }
        result[info->ifa_index].push_back(entry);
      });
  return result;
}

// IPv4 default gateways per interface name from the main routing table of
// the calling thread's namespace.
std::map<std::string, std::vector<asio::ip::address>> ReadDefaultGateways() {
  std::map<std::string, std::vector<asio::ip::address>> result;
  std::optional<std::string> table = ReadSmallFile("/proc/thread-self/net/route");
  if (!table) return result;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcount >> use >> metric >> mask)) continue;
    unsigned long route_flags = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != "00000000" || mask != "00000000") continue;
    if ((route_flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
    // The kernel prints the address as one host-order word of network-order bytes.
    auto raw = static_cast<std::uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &raw, 4);
    asio::ip::address address = asio::ip::address_v4(bytes);
    auto& list = result[name];
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }
  return result;
}

bool EthtoolRequest(int socket_fd, const std::string& name, void* command) {
  if (name.size() >= IFNAMSIZ) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = static_cast<char*>(command);
  return ::ioctl(socket_fd, SIOCETHTOOL, &request) == 0;
}

std::string DriverName(int socket_fd, const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (socket_fd < 0 || !EthtoolRequest(socket_fd, name, &info)) return {};
  return std::string(info.driver, strnlen(info.driver, sizeof(info.driver)));
}

std::optional<std::int64_t> LinkSpeed(int socket_fd, const std::string& name) {
  ethtool_cmd command{};
  command.cmd = ETHTOOL_GSET;
  if (socket_fd < 0 || !EthtoolRequest(socket_fd, name, &command)) return std::nullopt;
  std::uint32_t megabits = ethtool_cmd_speed(&command);
  if (megabits == 0 || megabits == static_cast<std::uint32_t>(SPEED_UNKNOWN)) return std::nullopt;
  return static_cast<std::int64_t>(megabits) * 1'000'000;
}

OperationalStatus StatusOf(const Link& link) {
  switch (link.operstate) {
    case IF_OPER_UP:
      return OperationalStatus::kUp;
    case IF_OPER_DOWN:
      return OperationalStatus::kDown;
    case IF_OPER_LOWERLAYERDOWN:
      return OperationalStatus::kLowerLayerDown;
    case IF_OPER_TESTING:
      return OperationalStatus::kTesting;
    case IF_OPER_DORMANT:
      return OperationalStatus::kDormant;
    case IF_OPER_NOTPRESENT:
      return OperationalStatus::kNotPresent;
    default:
      // Drivers that track no carrier (loopback, TUN) stay "unknown" on Linux
      // while they carry traffic; the kernel marks those running.
      if ((link.flags & IFF_UP) && (link.flags & IFF_RUNNING)) return OperationalStatus::kUp;
      if (!(link.flags & IFF_UP)) return OperationalStatus::kDown;
      return OperationalStatus::kUnknown;
  }
}

NetworkInterfaceType TypeOf(const Link& link, bool wireless) {
  switch (link.hardware_type) {
    case ARPHRD_ETHER:
      return wireless ? NetworkInterfaceType::kWireless : NetworkInterfaceType::kEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return NetworkInterfaceType::kWireless;
    case ARPHRD_LOOPBACK:
      return NetworkInterfaceType::kLoopback;
    case ARPHRD_NONE:  // TUN devices, WireGuard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return NetworkInterfaceType::kTunnel;
    default:
      return NetworkInterfaceType::kOther;
  }
}

}  // namespace

std::string_view NetworkInterfaceTypeName(NetworkInterfaceType type) noexcept {
  switch (type) {
    case NetworkInterfaceType::kEthernet:
      return "Ethernet";
    case NetworkInterfaceType::kLoopback:
      return "Loopback";
    case NetworkInterfaceType::kWireless:
      return "Wireless80211";
    case NetworkInterfaceType::kTunnel:
      return "Tunnel";
    case NetworkInterfaceType::kOther:
      break;
  }
  return "Unknown";
}

std::string_view OperationalStatusName(OperationalStatus status) noexcept {
  switch (status) {
    case OperationalStatus::kUp:
      return "Up";
    case OperationalStatus::kDown:
      return "Down";
    case OperationalStatus::kTesting:
      return "Testing";
    case OperationalStatus::kDormant:
      return "Dormant";
    case OperationalStatus::kNotPresent:
      return "NotPresent";
    case OperationalStatus::kLowerLayerDown:
      return "LowerLayerDown";
    case OperationalStatus::kUnknown:
      break;
  }
  return "Unknown";
}

const MachineInfo& MachineInfo::System() noexcept {
  static const SystemMachineInfo instance;
  return instance;
}

std::string SystemMachineInfo::MachineId() const {
  int error = 0;
  std::optional<std::string> text = ReadSmallFile("/etc/machine-id", &error);
  if (!text) {
    if (error == ENOENT) return {};
    ThrowErrno(error, "Cannot read /etc/machine-id");
  }
  return TrimAscii(*text);
}

std::string SystemMachineInfo::ComputerName() const {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) ThrowErrno(errno, "Cannot read the host name");
  std::string name(buffer.data());
  return name.substr(0, name.find('.'));
}

std::vector<NetworkInterface> SystemMachineInfo::GetNetworkInterfaces() const {
  namespace fs = std::filesystem;
  std::vector<Link> links = DumpLinks();
  std::map<std::uint32_t, std::vector<UnicastAddress>> addresses = DumpAddresses();
  std::map<std::string, std::vector<asio::ip::address>> gateways = ReadDefaultGateways();
  Fd ethtool_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  std::vector<NetworkInterface> result;
  result.reserve(links.size());
  for (Link& link : links) {
    NetworkInterface entry;
    entry.name = link.name;
    entry.index = link.index;
    entry.id = std::to_string(link.index);

    // sysfs shows the namespace it was mounted in: trust it only when it
    // knows this very interface.
    std::error_code ignored;
    const fs::path sysfs = fs::path("/sys/class/net") / link.name;
    std::optional<std::string> sysfs_index = ReadSmallFile((sysfs / "ifindex").c_str());
    const bool sysfs_matches = !link.name.empty() && link.name.find('/') == std::string::npos && sysfs_index &&
                               TrimAscii(*sysfs_index) == entry.id;
    const bool wireless =
        sysfs_matches && (fs::exists(sysfs / "wireless", ignored) || fs::exists(sysfs / "phy80211", ignored));
    entry.is_physical = sysfs_matches && fs::exists(sysfs / "device", ignored);

    entry.type = TypeOf(link, wireless);
    entry.status = StatusOf(link);
    entry.hardware_address = std::move(link.address);
    entry.speed_bits_per_second = LinkSpeed(ethtool_socket.get(), link.name);
    entry.description = link.alias;
    if (entry.description.empty()) entry.description = DriverName(ethtool_socket.get(), link.name);
    if (entry.description.empty()) entry.description = link.name;
    if (auto it = gateways.find(link.name); it != gateways.end()) entry.gateway_addresses = it->second;
    if (auto it = addresses.find(link.index); it != addresses.end()) entry.unicast_addresses = std::move(it->second);
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace morvane::platform
