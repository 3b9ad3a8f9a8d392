/*
 * Reads IPv4 addresses in the number-and-dots forms known from inet_aton, one to four parts in
 * decimal, octal or hexadecimal, and writes them as four decimal parts. The last part fills the
 * bytes that the earlier ones leave, so "10.1" is 10.0.0.1.
 */
#include "common/ipv4.h"

namespace morvane {

bool Ipv4Address::TryParse(std::string_view s, Ipv4Address& out) noexcept {
  constexpr std::uint64_t kMax = 0xFFFFFFFFu;
  std::uint64_t parts[4] = {};
  int dots = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    // One dotted part; its base is fixed by its first characters.
    int base = 10;
    bool has_digit = false;
    std::uint64_t value = 0;
    // A leading zero selects octal and counts as a digit, so "0" is valid and "010" is 8, while
    // "0x" still needs a digit. "08" fails, because the 8 ends the part.
    if (i < n && s[i] == '0') {
      base = 8;
      has_digit = true;
      ++i;
      if (i < n && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        has_digit = false;
        ++i;
      }
    }
    for (; i < n; ++i) {
      char c = s[i];
      int digit;
      if (c >= '0' && c <= '9' && (base != 8 || c <= '7')) {
        digit = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      // Checked after each digit, so value stays within 32 bits before the next multiplication and
      // long input cannot overflow it.
      if (value > kMax) return false;
      has_digit = true;
    }
    if (!has_digit) return false;
    if (i < n && s[i] == '.') {
      // Only the last part may exceed one byte.
      if (dots >= 3 || value > 0xFF) return false;
      parts[dots++] = value;
      ++i;
      continue;
    }
    if (i != n) return false;  // any other character, including white space
    parts[dots] = value;
    break;
  }
  std::uint64_t v;
  switch (dots) {
    case 0:
      v = parts[0];
      break;
    case 1:
      if (parts[1] > 0xFFFFFF) return false;
      // For "10.258" this gives 0x0A000102, which is 10.0.1.2.
      v = (parts[0] << 24) | parts[1];
      break;
    case 2:
      if (parts[2] > 0xFFFF) return false;
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      if (parts[3] > 0xFF) return false;
      v = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  out = Ipv4Address(static_cast<std::uint32_t>(v));
  return true;
}

std::string Ipv4Address::ToString() const {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((value_ >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

}  // namespace morvane
