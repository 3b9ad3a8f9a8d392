/*
 * Reads and changes links by two routes: the alias travels in rtnetlink messages keyed by index,
 * while the up flag and driver name go through ioctls keyed by name. Each operation that needs a
 * socket opens its own and closes it on return, so calls share no state and need no order among
 * themselves.
 */
#include "platform/linux_link.h"

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/unique_fd.h"

namespace morvane::platform {
namespace {

// Interface ioctls need a socket of any family.
Fd ControlSocket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) ThrowErrno(errno, "Cannot open an interface control socket");
  return fd;
}

// Writes no terminator, so the caller must pass a zeroed ifreq. With IFNAMSIZ at 16, a 15-byte
// name still leaves the last byte as the NUL.
void CopyName(ifreq& request, std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) throw SystemError(EINVAL, "Invalid interface name");
  std::memcpy(request.ifr_name, name.data(), name.size());
}

// Sends one rtnetlink request about one link and returns the answer: the
// RTM_NEWLINK message for a get, an empty one for a set (acknowledged), and
// nothing when the link does not exist.
std::optional<std::vector<char>> LinkRequest(std::uint16_t type, std::uint32_t index, std::string_view alias,
                                             bool with_alias) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) ThrowErrno(errno, "Cannot open a netlink socket");
  std::vector<char> request(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(alias.size() + 1), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  header->nlmsg_type = type;
  // Without NLM_F_CREATE, RTM_NEWLINK only changes a link that exists; an unknown index brings
  // ENODEV instead of a new interface.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = 1;
  auto* link = static_cast<ifinfomsg*>(NLMSG_DATA(header));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(index);
  if (with_alias) {
    auto* attribute = reinterpret_cast<rtattr*>(request.data() + NLMSG_ALIGN(header->nlmsg_len));
    attribute->rta_type = IFLA_IFALIAS;
    // The attribute's own length leaves out padding, while the message length includes it. For the
    // alias "abc", rta_len is 4 + 3 = 7 and nlmsg_len grows from 32 to 40.
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(alias.size()));
    std::memcpy(RTA_DATA(attribute), alias.data(), alias.size());
    header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    ThrowErrno(errno, "Cannot send a netlink request");
  }
  std::vector<char> buffer(32 * 1024);
  std::optional<std::vector<char>> answer;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "Cannot read a netlink answer");
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Error 0 is the acknowledgement. A set has no answer by then and returns an empty vector,
        // which callers must keep apart from nullopt, the sign of a missing link.
        if (error->error == 0) return answer ? answer : std::vector<char>();
        if (error->error == -ENODEV) return std::nullopt;
        ThrowErrno(-error->error, "Netlink link request failed");
      }
      if (h->nlmsg_type == RTM_NEWLINK) {
        const char* begin = reinterpret_cast<const char*>(h);
        // Copied out because the receive buffer ends with this call; the copy starts at the
        // message header, where GetLinkAlias begins to parse.
        answer.emplace(begin, begin + h->nlmsg_len);
        // A get is answered by the link itself, without an acknowledgement.
        if (type == RTM_GETLINK) return answer;
      }
    }
  }
}

}  // namespace

std::uint32_t LinkIndex(std::string_view name) noexcept {
  // The same length limit as CopyName, but answered with 0, since this function must not throw.
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  return ::if_nametoindex(std::string(name).c_str());
}

std::optional<std::string> LinkName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> GetLinkAlias(std::uint32_t index) {
  if (index == 0) return std::nullopt;
  std::optional<std::vector<char>> answer = LinkRequest(RTM_GETLINK, index, {}, false);
  if (!answer) return std::nullopt;
  auto* header = reinterpret_cast<const nlmsghdr*>(answer->data());
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  // What remains after the two fixed headers is attributes: a 100-byte message leaves 100 - 32 =
  // 68 bytes to walk.
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (auto* a = IFLA_RTA(link); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != IFLA_IFALIAS) continue;
    // The payload counts the kernel's terminating NUL, so "abc" arrives as 4 bytes and the NUL is
    // stripped below.
    std::string alias(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
    while (!alias.empty() && alias.back() == '\0') alias.pop_back();
    return alias;
  }
  return std::string();
}

void SetLinkAlias(std::uint32_t index, std::string_view alias) {
  // Tests whether there is an answer at all, not its content: the empty vector of a successful set
  // counts as true.
  if (!LinkRequest(RTM_NEWLINK, index, alias, true)) throw SystemError(ENODEV, "No such interface");
}

bool LinkIsUp(std::string_view name) {
  Fd fd = ControlSocket();
  ifreq request{};
  CopyName(request, name);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) < 0) ThrowErrno(errno, "Cannot read the interface flags");
  return (request.ifr_flags & IFF_UP) != 0;
}

void SetLinkUp(std::string_view name, bool up) {
  Fd fd = ControlSocket();
  ifreq request{};
  CopyName(request, name);
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and only IFF_UP
  // is altered.
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) < 0) ThrowErrno(errno, "Cannot read the interface flags");
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) < 0) ThrowErrno(errno, "Cannot set the interface flags");
}

std::string LinkDriver(std::string_view name) {
  Fd fd = ControlSocket();
  ifreq request{};
  CopyName(request, name);
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  request.ifr_data = reinterpret_cast<char*>(&info);
  // A refused query, also for an interface that does not exist, gives an empty string. An empty or
  // overlong name still throws, from CopyName.
  if (::ioctl(fd.get(), SIOCETHTOOL, &request) < 0) return {};
  return std::string(info.driver, ::strnlen(info.driver, sizeof(info.driver)));
}

}  // namespace morvane::platform
