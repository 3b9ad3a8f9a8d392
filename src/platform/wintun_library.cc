/*
 * Turns GUIDs to and from text and makes random ones, with the bytes kept in the order their
 * digits are written.
 */
#include "platform/wintun_library.h"

#include <openssl/rand.h>

#include <algorithm>

#include "common/bytes.h"
#include "common/errors.h"

namespace morvane::platform {
std::optional<Guid> Guid::TryParse(std::string_view text) noexcept {
  // 38 characters are the 36 of the plain form plus two braces, which must come as a pair.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(text[i]);
  }
  Bytes bytes;
  if (!TryParseHex(digits, bytes)) return std::nullopt;
  Guid guid;
  // Copied in text order: the first three fields are not swapped to the little-endian layout of a
  // Windows GUID in memory.
  std::copy(bytes.begin(), bytes.end(), guid.bytes.begin());
  return guid;
}

Guid Guid::NewRandom() {
  Guid guid;
  if (RAND_bytes(guid.bytes.data(), static_cast<int>(guid.bytes.size())) != 1) {
    throw CryptographicError("RAND_bytes failed");
  }
  // Marks version 4 and the RFC variant, leaving 122 random bits: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  guid.bytes[6] = static_cast<std::uint8_t>((guid.bytes[6] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

std::string Guid::ToHex() const { return morvane::ToHex(bytes); }

std::string Guid::ToString() const {
  std::string hex = ToHex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace morvane::platform
