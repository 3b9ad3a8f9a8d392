/*
 * Carries IPv4 packets over a veth pair: the host end is an ordinary interface with addresses and
 * routes, and the peer end, in its own network namespace, is read and written as raw Ethernet.
 * CreateAsync runs ip commands in a fixed order and removes what was made if a step fails.
 * Afterwards reads strip the Ethernet header and writes add one. A marker file and the link alias
 * together decide what a cleanup may delete. Disposal sets disposed_, which turns new calls away,
 * and cancels a waiting read before it removes the links.
 */
#include "client/devices/linux_veth_device.h"

// g++ 12 at -O2 misreads the frame allocation of Asio coroutines with many
// suspension points as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include "client/devices/veth_native.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/text.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "platform/linux_link.h"
#include "runtime/cleanup.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint8_t kHostMac[6] = {0x02, 0x50, 0x32, 0x00, 0x00, 0x01};
constexpr std::uint8_t kPeerMac[6] = {0x02, 0x50, 0x32, 0x00, 0x00, 0x02};
constexpr const char* kSystemPath = "/usr/sbin:/sbin:/usr/bin:/bin";

bool IsDirectory(const fs::path& path) {
  // The error code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  std::error_code error;
  return fs::is_directory(path, error);
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string ValidatedPrefix(const std::optional<asio::ip::address>& address, int prefix_length) {
  if (!address || !address->is_v4()) throw ArgumentError("本示例当前只配置 IPv4 TUN 地址。", "address");
  if (prefix_length < 1 || prefix_length > 32) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "prefixLength");
  }
  return address->to_string() + "/" + std::to_string(prefix_length);
}

}  // namespace

asio::awaitable<void> LinuxVethDevice::Ip(const LinuxVethEnvironment& environment, std::vector<std::string> arguments,
                                          runtime::CancellationToken token) {
  // Looked up once, on the first call; the outcome, found or not, is kept for the life of the
  // process.
  static const std::optional<fs::path> ip = platform::FindExecutable("ip", kSystemPath);
  if (!ip) throw IoError("无法运行 ip 命令");
  platform::ProcessStartInfo start;
  start.program = *ip;
  start.arguments = std::move(arguments);
  start.time_limit = environment.ip_time_limit;
  platform::ProcessResult result;
  try {
    // The program can vanish or become unusable after the lookup, so both errors become the one
    // that a failed lookup gives.
    result = co_await environment.process_runner->RunAsync(std::move(start), token);
  } catch (const FileNotFoundError&) {
    throw IoError("无法运行 ip 命令");
  } catch (const AccessDeniedError&) {
    throw IoError("无法运行 ip 命令");
  }
  if (result.exit_code != 0) throw IoError("veth 配置失败：" + std::string(Trim(result.standard_error)));
}

// Touches nothing on the system; BuildAsync does that. The read buffer takes the largest IPv4
// packet plus the Ethernet header, 65535 + 14 = 65549 bytes.
LinuxVethDevice::LinuxVethDevice(LinuxVethEnvironment environment, std::string host_name, std::string peer_name,
                                 std::string namespace_name, int mtu)
    : environment_(std::move(environment)),
      host_name_(std::move(host_name)),
      peer_name_(std::move(peer_name)),
      namespace_name_(std::move(namespace_name)),
      mtu_(mtu),
      read_frame_(65535 + kEthernetHeader) {}

// Runs no ip command, since a destructor cannot await: links and namespace remain until
// DisposeAsync or the cleanup of a later run with the same names.
LinuxVethDevice::~LinuxVethDevice() = default;

fs::path LinuxVethDevice::MarkerPath() const {
  return environment_.marker_directory / ("veth-" + host_name_ + "-" + peer_name_ + "-" + namespace_name_ + ".txt");
}

asio::awaitable<void> LinuxVethDevice::CleanUpLeftoversAsync(runtime::CancellationToken token) {
  fs::path marker = MarkerPath();
  if (!Exists(marker)) co_return;
  // Only what the marker lists, and of that only links that still carry our
  // alias: a name taken over by something else since is never touched.
  for (const std::string& link : std::array<std::string, 2>{host_name_, peer_name_}) {
    std::uint32_t index = platform::LinkIndex(link);
    if (index == 0) continue;
    if (platform::GetLinkAlias(index).value_or("") != kAlias) continue;
    // Deleting one end of a veth pair removes the other too, so the second name normally has index
    // 0 when its turn comes.
    co_await runtime::DisposeQuietlyAsync<OperationCanceledError>(
        [&] { return Ip(environment_, platform::ArgumentList("link", "del", "dev", link), token); });
  }
  std::ifstream in(marker);
  bool namespace_listed = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "namespace=" + namespace_name_) namespace_listed = true;
  }
  // A namespace has no alias to check, so the marker's line stands in for it: BuildAsync writes
  // that line only after finding the name free.
  if (namespace_listed && Exists("/run/netns/" + namespace_name_)) {
    co_await runtime::DisposeQuietlyAsync<OperationCanceledError>(
        [&] { return Ip(environment_, platform::ArgumentList("netns", "del", namespace_name_), token); });
  }
  std::error_code error;
  // Comes last, so a run cut short before this point leaves the marker for the next one.
  fs::remove(marker, error);
}

asio::awaitable<std::shared_ptr<LinuxVethDevice>> LinuxVethDevice::CreateAsync(
    std::optional<asio::ip::address> address, int prefix_length, int mtu, runtime::CancellationToken token,
    std::string host_name, std::string peer_name, std::string namespace_name, LinuxVethEnvironment environment) {
  // Checked before anything is created, so a bad address needs no cleanup. Without an address the
  // prefix is not looked at.
  if (address) ValidatedPrefix(address, prefix_length);
  std::shared_ptr<LinuxVethDevice> device(new LinuxVethDevice(std::move(environment), std::move(host_name),
                                                              std::move(peer_name), std::move(namespace_name), mtu));
  // A catch block cannot contain co_await, so the exception is carried out of it and rethrown
  // after the removal.
  std::exception_ptr error;
  try {
    co_await device->BuildAsync(address, prefix_length, token);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Nothing is left half made.
    device->disposed_.store(true);
    // Called directly because DisposeAsync would return at once now that disposed_ is set.
    co_await device->RemoveEverythingAsync();
    std::rethrow_exception(error);
  }
  co_return device;
}

asio::awaitable<void> LinuxVethDevice::RunIpStepsAsync(std::vector<std::vector<std::string>> steps,
                                                       runtime::CancellationToken token) {
  // Strictly one after another: a step that fails throws, and the steps after it do not run.
  for (std::vector<std::string>& step : steps) co_await Ip(environment_, std::move(step), token);
}

asio::awaitable<void> LinuxVethDevice::BuildAsync(std::optional<asio::ip::address> address, int prefix_length,
                                                  runtime::CancellationToken token) {
  // 1-2: leftovers of an earlier run, then nothing else may hold the names.
  co_await CleanUpLeftoversAsync(token);
  // A link that the cleanup spared for lacking our alias stops the build here. The failure path
  // spares it as well, by the same alias test.
  if (IsDirectory("/sys/class/net/" + host_name_) || IsDirectory("/sys/class/net/" + peer_name_) ||
      Exists("/run/netns/" + namespace_name_) || platform::LinkIndex(host_name_) != 0 ||
      platform::LinkIndex(peer_name_) != 0) {
    throw IoError("veth 名称被其它设备占用；未删除现有网卡或命名空间。");
  }
  // 3: what this run creates.
  {
    std::error_code error;
    fs::create_directories(environment_.marker_directory, error);
    // Written before the first ip command, so a process that dies halfway still leaves a record of
    // the names to clean up.
    std::ofstream marker(MarkerPath(), std::ios::trunc);
    marker << "host=" << host_name_ << "\npeer=" << peer_name_ << "\nnamespace=" << namespace_name_ << "\n";
    if (!marker) throw IoError("无法写入 veth 标记文件：" + MarkerPath().string());
  }
  const std::string mtu = std::to_string(mtu_);
  using platform::ArgumentList;
  // The aliases follow directly after the pair is made, because both removal paths skip links
  // without them. The peer end gets its alias, address and MTU while it is still in this namespace
  // and can be reached by its plain name.
  std::vector<std::vector<std::string>> pair_steps = {
      ArgumentList("netns", "add", namespace_name_),                                        // 4
      ArgumentList("link", "add", host_name_, "type", "veth", "peer", "name", peer_name_),  // 5
      ArgumentList("link", "set", "dev", host_name_, "alias", kAlias),                      // 6
      ArgumentList("link", "set", "dev", peer_name_, "alias", kAlias),
      ArgumentList("link", "set", "dev", host_name_, "address", kHostAddress, "mtu", mtu),  // 7
      ArgumentList("link", "set", "dev", peer_name_, "address", kPeerAddress, "mtu", mtu),
      // The host reaches the peer end's fixed address without ARP.
      ArgumentList("link", "set", "dev", host_name_, "arp", "off")};
  co_await RunIpStepsAsync(std::move(pair_steps), token);
  // Done before the move for the same reason: afterwards the peer end's name no longer resolves in
  // this namespace.
  VethNative::DisableOffloads(host_name_);  // 8
  VethNative::DisableOffloads(peer_name_);
  // Moving a link to another namespace takes it down, so the peer end is brought up only after the
  // move, and through -n because it now lives there.
  std::vector<std::vector<std::string>> move_steps = {
      ArgumentList("link", "set", "dev", peer_name_, "netns", namespace_name_),      // 9
      ArgumentList("-n", namespace_name_, "link", "set", "dev", peer_name_, "up")};  // 10
  co_await RunIpStepsAsync(std::move(move_steps), token);
  // The socket is open before the host end comes up, so it is in place for the first packets the
  // host sends.
  io_ = co_await VethNative::OpenInNamespaceAsync(namespace_name_, peer_name_);            // 11
  co_await Ip(environment_, ArgumentList("link", "set", "dev", host_name_, "up"), token);  // 12
  // Without an address the interface is up but has no IPv4 address until ReconfigureAsync is
  // called.
  if (address) co_await ReconfigureAsync(address, prefix_length, token);                   // 13
}

asio::awaitable<void> LinuxVethDevice::RemoveEverythingAsync() {
  // Comes before the links go, so that reads and writes in progress have ended. io_ is still null
  // when the build failed before step 11.
  if (io_) co_await io_->DisposeAsync();
  for (const std::string& link : std::array<std::string, 2>{host_name_, peer_name_}) {
    std::uint32_t index = platform::LinkIndex(link);
    if (index == 0 || platform::GetLinkAlias(index).value_or("") != kAlias) continue;
    // The empty token keeps the removal from being cancelled, even when a cancelled build led
    // here.
    co_await runtime::DisposeQuietlyAsync(
        [&] { return Ip(environment_, platform::ArgumentList("link", "del", "dev", link), {}); });
  }
  // The marker is written only once the names were found free, so its presence shows that the
  // namespace may be deleted. The test must therefore precede the marker's removal below.
  if (Exists(MarkerPath()) && Exists("/run/netns/" + namespace_name_)) {
    co_await runtime::DisposeQuietlyAsync(
        [&] { return Ip(environment_, platform::ArgumentList("netns", "del", namespace_name_), {}); });
  }
  std::error_code error;
  fs::remove(MarkerPath(), error);
}

asio::awaitable<void> LinuxVethDevice::DisposeAsync() {
  // Only the first call does the work; a second one returns at once, without waiting for the first
  // to finish.
  if (disposed_.exchange(true)) co_return;
  auto self = shared_from_this();
  runtime::DisposeQuietly([&] { disposing_.Cancel(); });
  co_await RemoveEverythingAsync();
}

asio::awaitable<int> LinuxVethDevice::ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  if (disposed_.load()) throw ObjectDisposedError("LinuxVethDevice");
  std::optional<runtime::CancellationSource> linked;
  for (;;) {
    // Linked to the device's own token so that DisposeAsync can end a waiting read; made once per
    // call and reused while frames are skipped.
    if (!linked) linked.emplace(runtime::CancellationSource::CreateLinked(token, disposing_.Token()));
    LinuxTunIo::Frame frame = co_await io_->ReceiveAsync(read_frame_, linked->Token());
    // Skips frames this end sent itself, frames cut off by the buffer, and frames too short for an
    // Ethernet and a minimal IPv4 header, 14 + 20 = 34 bytes.
    if (frame.outgoing || frame.length > read_frame_.size() || frame.length < kEthernetHeader + 20) continue;
    // Bytes 12 and 13 hold the EtherType, so ARP and IPv6 frames are passed over here.
    if (ReadU16BE(read_frame_.data() + 12) != kEtherTypeIpv4) continue;
    ByteSpan packet(read_frame_.data() + kEthernetHeader, frame.length - kEthernetHeader);
    if ((packet[0] >> 4) != 4) continue;
    // Frames shorter than the Ethernet minimum arrive padded.
    std::size_t total = ReadU16BE(packet.data() + 2);
    // The IPv4 header's own length decides what is copied: a 28-byte packet in a 60-byte frame
    // leaves 46 bytes after the Ethernet header, and the last 18 are dropped as padding.
    if (total < 20 || total > packet.size()) continue;
    // Throws rather than handing over a cut packet; the frame has already left the socket, so a
    // second read will not return it.
    if (total > buffer.size()) {
      throw InvalidDataError("veth 包 " + std::to_string(total) + " 字节超过接收缓冲区。");
    }
    std::memcpy(buffer.data(), packet.data(), total);
    co_return static_cast<int>(total);
  }
}

asio::awaitable<void> LinuxVethDevice::WriteAsync(ByteSpan packet, runtime::CancellationToken token) {
  if (disposed_.load()) throw ObjectDisposedError("LinuxVethDevice");
  // The MTU limits the packet without its Ethernet header: at 1200 the frame may reach 1214 bytes.
  if (packet.empty() || packet.size() > static_cast<std::size_t>(mtu_)) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "packet");
  }
  // Each write owns its frame: a send that meets a full socket waits and
  // may resume on another thread, whose writes must not reuse these bytes.
  p2p::P2POwnedBuffer owned = p2p::P2POwnedBuffer::Rent(static_cast<std::int32_t>(kEthernetHeader + packet.size()));
  const MutableByteSpan frame = owned.Memory();
  // Ethernet puts the destination first, so the host end's address comes before the peer end's.
  std::memcpy(frame.data(), kHostMac, 6);
  std::memcpy(frame.data() + 6, kPeerMac, 6);
  WriteU16BE(frame.data() + 12, kEtherTypeIpv4);
  std::memcpy(frame.data() + kEthernetHeader, packet.data(), packet.size());
  co_await io_->SendAsync(ByteSpan(frame.data(), frame.size()), token);
}

asio::awaitable<void> LinuxVethDevice::ReconfigureAsync(std::optional<asio::ip::address> address, int prefix_length,
                                                        runtime::CancellationToken token) {
  if (disposed_.load()) throw ObjectDisposedError("LinuxVethDevice");
  // Validated before the flush, so a rejected address leaves the current one in place.
  std::string cidr = ValidatedPrefix(address, prefix_length);
  // Adding alone would leave the old address beside the new one. Between the two commands the
  // interface has no IPv4 address.
  co_await Ip(environment_, platform::ArgumentList("-4", "addr", "flush", "dev", host_name_), token);
  co_await Ip(environment_, platform::ArgumentList("addr", "add", cidr, "dev", host_name_), token);
}

asio::awaitable<void> LinuxVethDevice::SynchronizePeerAddressesAsync(std::vector<asio::ip::address> addresses,
                                                                     runtime::CancellationToken) {
  if (disposed_.load()) throw ObjectDisposedError("LinuxVethDevice");
  std::set<std::string> desired;
  for (const asio::ip::address& a : addresses) {
    if (a.is_v4()) desired.insert(a.to_string());
  }
  // Only stored: the host end has ARP off, and no ip command is run for neighbour entries.
  peer_addresses_ = std::move(desired);
  co_return;
}

asio::awaitable<void> LinuxVethDevice::SynchronizeRemoteRoutesAsync(std::vector<std::string> cidrs,
                                                                    runtime::CancellationToken token) {
  if (disposed_.load()) throw ObjectDisposedError("LinuxVethDevice");
  std::set<std::string> desired(cidrs.begin(), cidrs.end());
  std::vector<std::string> stale;
  // Both sets are sorted, as set_difference requires. With routes_ {A, B} and desired {B, C}, A is
  // stale and C is added; an unchanged set gives two empty lists and runs no command.
  std::set_difference(routes_.begin(), routes_.end(), desired.begin(), desired.end(), std::back_inserter(stale));
  for (const std::string& cidr : stale) {
    co_await runtime::DisposeQuietlyAsync<OperationCanceledError>(
        [&] { return Ip(environment_, platform::ArgumentList("route", "del", cidr, "dev", host_name_), token); });
    routes_.erase(cidr);
  }
  std::vector<std::string> added;
  std::set_difference(desired.begin(), desired.end(), routes_.begin(), routes_.end(), std::back_inserter(added));
  for (const std::string& cidr : added) {
    // Unlike add, replace does not fail when a route for the same prefix already exists.
    co_await Ip(environment_, platform::ArgumentList("route", "replace", cidr, "dev", host_name_), token);
    // Recorded only once the command has succeeded, so a route whose command threw is tried again
    // on the next call.
    routes_.insert(cidr);
  }
}

}  // namespace morvane::client
