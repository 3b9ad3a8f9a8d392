// IPv4 addresses as a small value type, and network masks.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

class Ipv4Address {
 public:
  constexpr Ipv4Address() noexcept = default;
  // `host_order`: the address as a number, 10.0.0.1 being 0x0A000001.
  constexpr explicit Ipv4Address(std::uint32_t host_order) noexcept : value_(host_order) {}
  constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d) {}

  constexpr std::uint32_t Value() const noexcept { return value_; }
  constexpr bool IsAny() const noexcept { return value_ == 0; }

  // The standard IPv4 text parser: one to four dot-separated parts, each
  // decimal, octal (leading 0) or hexadecimal (leading 0x); the last part
  // fills the remaining bytes ("10.1" is 10.0.0.1, "10.8.0.02" is
  // 10.8.0.2). The whole text must be consumed: no white space, no
  // prefix, no port. IPv6 text is refused.
  static bool TryParse(std::string_view text, Ipv4Address& out) noexcept;

  // Dotted decimal without leading zeros.
  std::string ToString() const;

  friend constexpr auto operator<=>(Ipv4Address, Ipv4Address) noexcept = default;

 private:
  std::uint32_t value_ = 0;
};

// The network mask of a prefix length; lengths outside 0..32 are clamped,
// so 0 gives 0 and never shifts by 32.
constexpr std::uint32_t Ipv4PrefixMask(int prefix_length) noexcept {
  if (prefix_length <= 0) return 0;
  if (prefix_length >= 32) return 0xFFFFFFFFu;
  return ~std::uint32_t{0} << (32 - prefix_length);
}

// An address with a prefix length. `Contains` ignores host bits of both.
struct Ipv4Network {
  Ipv4Address Address;
  int PrefixLength = 0;

  constexpr bool Contains(Ipv4Address address) const noexcept {
    std::uint32_t mask = Ipv4PrefixMask(PrefixLength);
    return (address.Value() & mask) == (Address.Value() & mask);
  }
  friend constexpr bool operator==(const Ipv4Network&, const Ipv4Network&) noexcept = default;
};

}  // namespace morvane
