#include "client/config/persistent_device_identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "client/config/client_config_store.h"
#include "client/config/secure_file.h"
#include "common/bytes.h"
#include "common/errors.h"
#include "common/text.h"

namespace morvane::client {

namespace {

constexpr char kCorrupt[] = "持久客户端 ID 文件已损坏。";
constexpr std::string_view kPrefix = "node-";
constexpr std::size_t kMinLength = 21;
constexpr std::size_t kMaxLength = 80;
// Room for 80 characters of up to three bytes, a byte-order mark and some
// white space around them.
constexpr std::size_t kMaxFileBytes = 512;

// IANA interface types whose hardware addresses identify the machine:
// Ethernet, Fast Ethernet T and FX, IEEE 802.11 and Gigabit Ethernet.
bool IsIdentifyingType(platform::NetworkInterfaceType type) {
  switch (static_cast<int>(type)) {
    case 6:
    case 62:
    case 69:
    case 71:
    case 117:
      return true;
    default:
      return false;
  }
}

std::string UpperHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Text with malformed UTF-8 replaced by U+FFFD, as a UTF-8 text reader gives it.
std::string DecodeText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) AppendUtf8(out, DecodeUtf8(bytes, pos));
  return out;
}

}  // namespace

std::string PersistentDeviceIdentity::Derive(const platform::MachineInfo& machine) {
  std::vector<std::string> addresses;
  for (const platform::NetworkInterface& nic : machine.GetNetworkInterfaces()) {
    // Virtual interfaces (bridges, veth pairs, containers) come and go with
    // random addresses; only physical ones keep the identity stable.
    if (!nic.is_physical || !IsIdentifyingType(nic.type)) continue;
    std::string hex = UpperHex(nic.hardware_address);
    if (hex.size() >= 12) addresses.push_back(std::move(hex));
  }
  std::sort(addresses.begin(), addresses.end());
  std::string source = machine.MachineId() + "|" + machine.ComputerName() + "|";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) source += "|";
    source += addresses[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(source.data(), source.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    throw InvalidOperationError("SHA-256 is not available.");
  }
  return std::string(kPrefix) + ToHex(ByteSpan(digest, 16));
}

std::string PersistentDeviceIdentity::GetOrCreate() {
  return GetOrCreate(ClientPaths::Default(), platform::MachineInfo::System());
}

std::string PersistentDeviceIdentity::GetOrCreate(const ClientPaths& paths, const platform::MachineInfo& machine) {
  ClientConfigStore::ProtectDirectory(paths);
  const std::filesystem::path file = paths.data_directory / kFileName;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::string bytes;
    try {
      bytes = SecureFile::ReadAll(file, kMaxFileBytes);
    } catch (const InvalidDataError&) {
      throw InvalidDataError(kCorrupt);  // far too long to hold an identity
    }
    std::string_view text = bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string decoded = DecodeText(text);
    std::string identity(Trim(decoded));
    std::size_t length = Utf16Length(identity);
    // Control characters would reach logs, status files and peers as they
    // stand.
    if (!identity.starts_with(kPrefix) || length < kMinLength || length > kMaxLength ||
        ContainsControlCharacter(identity)) {
      throw InvalidDataError(kCorrupt);
    }
    return identity;
  }
  std::string identity = Derive(machine);
  SecureFile::CreateNew(file, identity);
  return identity;
}

}  // namespace morvane::client
