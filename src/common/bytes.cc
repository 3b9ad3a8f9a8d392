/*
 * Turns bytes into hexadecimal text and back, two digits per byte with the high nibble first, so
 * 0x3F becomes "3f".
 */
#include "common/bytes.h"

namespace morvane {

std::string ToHex(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool TryParseHex(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  // Decoding goes into a local buffer, so out keeps its old contents when a bad digit turns up
  // halfway; empty text succeeds and yields no bytes.
  Bytes result(text.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  out = std::move(result);
  return true;
}

}  // namespace morvane
