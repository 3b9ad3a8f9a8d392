/*
 * Turns client.json into a checked ClientConfig and back, and prepares the data directory. Load
 * reads and parses the bytes, takes over the older group name and validates; Save validates before
 * it touches the disk, then protects the data directory and replaces the file. Validate begins
 * with the policy rules through ClientNetworkPolicy::FromConfig, which may call GetGatewayNetworks
 * here, so that function must not validate in turn. No state is kept between calls: paths come
 * from ClientPaths or the caller.
 */
#include "client/config/client_config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "client/config/client_network_policy.h"
#include "client/config/secure_file.h"
#include "common/errors.h"
#include "common/text.h"
#include "json/json_schema.h"

namespace morvane::client {

namespace {

constexpr char kEmptyDocument[] = "客户端配置内容为空。";
constexpr char kNoServer[] = "必须配置服务器地址。";
constexpr char kBadGroup[] = "分组名称不能为空且不能超过 128 个字符。";
constexpr char kBadSecret[] = "共享密钥无效，请在 client.json 中填入服务端生成的真实共享密钥。";
constexpr char kBadLocalPort[] = "本地端口必须是 0 到 65535；0 表示自动选择。";
constexpr char kBadUpnpLease[] = "UPnP 租期必须是 300 到 86400 秒。";
constexpr char kBadFanout[] = "公网端口猜测范围必须是 0 到 128。";
constexpr char kBadTraversalMode[] = "直连模式只能是 on-demand 或 eager。";
constexpr char kBadDirectIdle[] = "直连空闲释放时间必须是 1 到 10080 分钟。";
constexpr char kBadRemoteSubnet[] = "Invalid remote IPv4 subnet: ";
constexpr char kLongGatewayInterface[] = "Gateway LAN interface name is too long.";
constexpr char kNoGatewayNetwork[] = "Gateway mode requires at least one enabled gateway network.";
constexpr char kBadGatewaySubnet[] = "Invalid gateway IPv4 subnet: ";
constexpr char kBadAdapterName[] = "虚拟网卡名称无效。";
constexpr char kBadManagementUrl[] = "ManagementUrl 必须是 http 或 https 绝对地址。";
constexpr char kBadPlatform[] = "客户端平台标识无效。";
// This text is searched for anywhere in the secret and must match exactly, while kSecretMarker
// counts only at the start but in either letter case: "Replace-With-my-own-key" is refused
// although it is long enough.
constexpr char kSecretPlaceholder[] = "请替换";
constexpr std::string_view kSecretMarker = "replace-with";

// Each name is joined to both the legacy folder and the data directory, so a file keeps its name
// when it is copied.
constexpr std::string_view kLegacyFiles[] = {"device-id.txt", "client.log"};
// Far more than any real configuration; a larger file is not read.
constexpr std::size_t kMaxConfigBytes = std::size_t{4} << 20;
// An old log taken over from the legacy folder may be large.
constexpr std::size_t kMaxLegacyFileBytes = std::size_t{256} << 20;

[[noreturn]] void Fail(const std::string& message) { throw ValidationError(message); }

// A false result also proves that the text is not null; callers dereference it right after this
// test and depend on that order.
bool IsBlank(const std::optional<std::string>& text) { return !text || IsNullOrWhiteSpace(*text); }

// Null stays null instead of becoming an empty text, so a trimmed copy still tells the two apart.
std::optional<std::string> Trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(Trim(*text));
}

bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal 32-bit integer with optional surrounding white space and sign.
bool TryParseInt32(std::string_view s, std::int64_t& out) {
  while (!s.empty() && IsAsciiWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiWhiteSpace(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Text that was only white space or a lone sign ends here; without this test it would pass as 0.
  if (s.empty()) return false;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps the 64-bit value from overflowing however long the text is.
    // The bound is one above the 32-bit maximum because the sign is applied later: 2147483648 must
    // survive the loop so that -2147483648 is accepted, and the positive form is refused
    // afterwards.
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return false;
  out = value;
  return true;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHostChar(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its list, so a zero byte has to be excluded
  // separately.
  return std::strchr("-._~%!$&'()*+,;=", c) != nullptr && c != '\0';
}

// An absolute http or https URI with a host: scheme, "//", optional user
// information, a host name, IPv4 address or bracketed IPv6 address, and an
// optional numeric port; the rest may hold anything but control characters.
bool IsAbsoluteHttpUrl(std::string_view url) {
  url = Trim(url);
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return false;
  }
  std::string lower = ToLowerAscii(scheme);
  if (lower != "http" && lower != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  if (ContainsControlCharacter(rest)) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1)) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    host = authority.substr(0, close + 1);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where IsHostChar refuses it;
    // an IPv6 address is therefore accepted only in brackets.
    std::size_t port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!IsHostChar(static_cast<unsigned char>(c))) return false;
    }
  }
  if (port.size() > 5) return false;
  std::int64_t port_value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    port_value = port_value * 10 + (c - '0');
  }
  return port_value <= 65535;
}

bool InRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// The error number is an argument, read before the message is built, because building the message
// may change errno. Denied access gets its own error type so that callers can tell it from other
// failures.
[[noreturn]] void ThrowFileSystem(const std::filesystem::path& path, int error) {
  if (error == EACCES || error == EPERM) {
    throw AccessDeniedError("Access to the path '" + path.string() + "' is denied.");
  }
  throw IoError("Could not prepare the folder '" + path.string() + "': " + std::strerror(error) + ".");
}

void CreateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) ThrowFileSystem(dir, ec.value());
}

}  // namespace

std::filesystem::path ClientConfigStore::ExecutableDirectory() { return ClientPaths::Default().executable_directory; }

std::filesystem::path ClientConfigStore::DataDirectory() { return ClientPaths::Default().data_directory; }

ClientConfig ClientConfigStore::Load(const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file = path ? *path : ClientPaths::Default().ConfigFile();
  std::string bytes = SecureFile::ReadAll(file, kMaxConfigBytes);
  std::string_view text = bytes;
  // A leading UTF-8 byte-order mark is not part of the JSON text, so it is skipped before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::optional<ClientConfig> config = json::Deserialize<ClientConfig>(text);
  if (!config) throw InvalidDataError(kEmptyDocument);
  // A group that has any text wins over the older name. This runs before Validate, so a file that
  // holds only "room" still passes the group rule.
  if (IsBlank(config->Group) && !IsBlank(config->LegacyRoom)) config->Group = config->LegacyRoom;
  config->LegacyRoom.reset();
  Validate(*config);
  return std::move(*config);
}

void ClientConfigStore::Save(const ClientConfig& config) { Save(config, ClientPaths::Default()); }

// Validation comes first, so an invalid configuration leaves both folders and the old file
// untouched. The file's own folder is created separately because ProtectDirectory deals with the
// data directory, which is a different path in ClientPaths.
void ClientConfigStore::Save(const ClientConfig& config, const ClientPaths& paths) {
  Validate(config);
  const std::filesystem::path file = paths.ConfigFile();
  CreateDirectories(file.parent_path());
  ProtectDirectory(paths);
  SecureFile::ReplaceAtomically(file, json::Serialize(config, json::JsonStyle::kIndented));
}

// The rules run in a fixed order and the first failure throws, so the order decides which message
// a configuration with several mistakes gets. Length limits go through Utf16Length rather than the
// byte count, so a Chinese group name is not charged three for each character.
void ClientConfigStore::Validate(const ClientConfig& config) {
  policy::NetworkPolicy policy = ClientNetworkPolicy::FromConfig(config);
  policy.Validate();

  if (IsBlank(config.Server)) Fail(kNoServer);
  if (IsBlank(config.Group) || Utf16Length(*config.Group) > kMaxGroupLength) Fail(kBadGroup);
  const std::string& secret = config.SharedSecret;
  if (Utf16Length(secret) < kMinSharedSecretLength || secret.find(kSecretPlaceholder) != std::string::npos ||
      (secret.size() >= kSecretMarker.size() &&
       EqualsIgnoreCase(secret.substr(0, kSecretMarker.size()), kSecretMarker))) {
    Fail(kBadSecret);
  }
  if (!InRange(config.LocalPort, 0, 65535)) Fail(kBadLocalPort);
  if (!InRange(config.UpnpLeaseSeconds, 300, 86400)) Fail(kBadUpnpLease);
  if (!InRange(config.UdpPortFanout, 0, 128) || !InRange(config.TcpPortFanout, 0, 128)) Fail(kBadFanout);
  if (config.TraversalMode != "on-demand" && config.TraversalMode != "eager") Fail(kBadTraversalMode);
  if (!InRange(config.DirectIdleMinutes, 1, 10080)) Fail(kBadDirectIdle);
  for (const ClientSubnetRoute& route : config.RemoteSubnetRoutes) {
    // A disabled route may hold an unfinished or empty subnet without blocking the whole
    // configuration.
    if (!route.Enabled) continue;
    Ipv4Address network;
    int prefix = 0;
    if (!TryParseIpv4Cidr(route.Subnet, network, prefix)) Fail(kBadRemoteSubnet + route.Subnet.value_or(""));
  }
  if (Utf16Length(config.GatewayLanInterface) > kMaxGatewayLanInterfaceLength) Fail(kLongGatewayInterface);
  // These are the effective networks, so a configuration with only the legacy subnet also
  // satisfies a non-local mode. The subnet check below applies in local mode too.
  std::vector<ClientGatewayNetwork> networks = GetGatewayNetworks(config);
  if (config.GatewayMode != "local" && networks.empty()) Fail(kNoGatewayNetwork);
  for (const ClientGatewayNetwork& n : networks) {
    Ipv4Address network;
    int prefix = 0;
    if (!TryParseIpv4Cidr(n.Subnet, network, prefix)) Fail(kBadGatewaySubnet + n.Subnet.value_or(""));
  }
  if (IsBlank(config.AdapterName) || Utf16Length(*config.AdapterName) > kMaxAdapterNameLength) Fail(kBadAdapterName);
  if (!IsBlank(config.ManagementUrl) && !IsAbsoluteHttpUrl(*config.ManagementUrl)) Fail(kBadManagementUrl);
  if (!IsBlank(config.Platform) && config.Platform != "win-x64" && config.Platform != "win-x86" &&
      config.Platform != "linux-x64" && config.Platform != "linux-arm64") {
    Fail(kBadPlatform);
  }
}

bool ClientConfigStore::TryParseIpv4Cidr(const std::optional<std::string>& text, Ipv4Address& network,
                                         int& prefix_length) {
  // The outputs are reset first, so after a failure they hold defaults and not values from an
  // earlier call.
  network = Ipv4Address();
  prefix_length = 0;
  if (!text) return false;
  std::string_view s = Trim(*text);
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  Ipv4Address address;
  if (!Ipv4Address::TryParse(s.substr(0, slash), address)) return false;
  std::int64_t prefix = 0;
  if (!TryParseInt32(s.substr(slash + 1), prefix) || prefix < 1 || prefix > 32) return false;
  int length = static_cast<int>(prefix);
  network = Ipv4Address(address.Value() & Ipv4PrefixMask(length));
  prefix_length = length;
  return true;
}

std::vector<ClientGatewayNetwork> ClientConfigStore::GetGatewayNetworks(const ClientConfig& config) {
  std::vector<ClientGatewayNetwork> result;
  for (const ClientGatewayNetwork& n : config.GatewayNetworks) {
    if (!n.Enabled) continue;
    ClientGatewayNetwork copy;
    copy.AllowedClients = n.AllowedClients;
    copy.Enabled = true;
    copy.Interface = Trimmed(n.Interface);
    copy.Subnet = Trimmed(n.Subnet);
    result.push_back(std::move(copy));
  }
  // The legacy subnet counts only when no listed network is enabled; a list whose entries are all
  // disabled therefore still falls back to it. With neither, the result is empty.
  if (!result.empty() || IsBlank(config.GatewayLanSubnet)) return result;
  ClientGatewayNetwork legacy;
  // The legacy settings have no allow list of their own, so every member is admitted.
  legacy.AllowedClients = std::vector<std::optional<std::string>>{std::string("*")};
  legacy.Enabled = true;
  legacy.Interface = std::string(Trim(config.GatewayLanInterface));
  legacy.Subnet = Trimmed(config.GatewayLanSubnet);
  result.push_back(std::move(legacy));
  return result;
}

void ClientConfigStore::ProtectDirectory() { ProtectDirectory(ClientPaths::Default()); }

// The steps build on each other: the folder is created, checked to be a real one, taken over,
// closed to others, and only then are its contents examined and the legacy files added. It may be
// called again at any time, as Save does; finished steps are then skipped.
void ClientConfigStore::ProtectDirectory(const ClientPaths& paths) {
  const std::filesystem::path& dir = paths.data_directory;
  CreateDirectories(dir.parent_path());
  // The mode is given at creation so that a new folder is never open to others, not even briefly.
  // An existing one is accepted here and corrected below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowFileSystem(dir, errno);
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so a link to a folder fails the test
  // that follows.
  if (::lstat(dir.c_str(), &st) != 0) ThrowFileSystem(dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    throw IoError("The data directory '" + dir.string() + "' is not a folder.");
  }
  // Administrators only: owned by root, no access for anyone else. Whoever
  // created the folder before keeps no hold on it.
  if ((st.st_uid != 0 || st.st_gid != 0) && ::lchown(dir.c_str(), 0, 0) != 0) ThrowFileSystem(dir, errno);
  // This follows the change of owner, since a previous owner could otherwise set the mode back.
  // The mask includes the set-id and sticky bits, so those are removed as well.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) ThrowFileSystem(dir, errno);
  // What someone else put inside before the folder was taken over is not
  // trusted: a planted identity or token would be taken as ours.
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end and the body does not run; the
  // error is raised after the loop.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat inside {};
    if (::lstat(entry.path().c_str(), &inside) != 0) continue;  // gone meanwhile
    if (inside.st_uid != ::geteuid()) {
      throw IoError("The data directory '" + dir.string() + "' holds '" + entry.path().filename().string() +
                    "', which belongs to another user; remove it.");
    }
  }
  if (ec) ThrowFileSystem(dir, ec.value());

  for (std::string_view name : kLegacyFiles) {
    const std::filesystem::path source = paths.legacy_directory / name;
    const std::filesystem::path target = dir / name;
    // An existing target is kept, whatever it holds: once ClientLog has started a client.log in
    // the data directory, the legacy log is no longer copied. A missing source is skipped without
    // an error.
    if (!std::filesystem::is_regular_file(source, ec) || std::filesystem::exists(target, ec)) continue;
    try {
      SecureFile::CreateNew(target, SecureFile::ReadAll(source, kMaxLegacyFileBytes));
    } catch (const IoError&) {
      // Lost a race with another copy: the file is there now, and it is
      // never overwritten.
      if (!std::filesystem::exists(target, ec)) throw;
    }
  }
}

}  // namespace morvane::client
