// Member names of the one-byte enumerations. Values outside an enumeration
// (possible only through a cast) print as their number, as a record's text
// form would show them.
#include <array>
#include <string_view>

#include "p2p/protocol/p2p_control_type.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/protocol/p2p_transport_kind.h"
#include "p2p/protocol/p2p_traversal_event_kind.h"

namespace morvane::p2p {
namespace {

// "0" .. "255", so an unnamed value needs no allocation.
constexpr auto kNumbers = [] {
  // Value-initialised to zero, and a number takes at most three of the four characters, so each
  // text ends in a zero byte.
  std::array<std::array<char, 4>, 256> texts{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    if (i >= 100) texts[i][n++] = static_cast<char>('0' + i / 100);
    // Tests the size of i, not the digit, so inner zeros stay: 207 gives '2', then 20 % 10 = '0',
    // then '7'. For 7 both tests fail, n stays 0 and the text is "7".
    if (i >= 10) texts[i][n++] = static_cast<char>('0' + i / 10 % 10);
    texts[i][n] = static_cast<char>('0' + i % 10);
  }
  return texts;
}();

// Looks a value up by position; an empty entry marks a value without a name. The fallback needs no
// bounds check, as a byte cannot exceed the 256 rows. Both results view static storage, so callers
// may keep them.
template <std::size_t N>
std::string_view Name(const std::array<std::string_view, N>& names, std::uint8_t value) noexcept {
  // The bounds test must come first, because it guards the array access.
  if (value < N && !names[value].empty()) return names[value];
  return std::string_view(kNumbers[value].data());
}

}  // namespace

std::string_view P2PTrafficClassName(P2PTrafficClass value) noexcept {
  // The position is the enumeration value, so the order here must follow it; 3 is past the end and
  // prints as "3".
  static constexpr std::array<std::string_view, 3> kNames = {"Interactive", "Normal", "Bulk"};
  return Name(kNames, static_cast<std::uint8_t>(value));
}

std::string_view P2PTransportKindName(P2PTransportKind value) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Unknown", "Quic", "TcpDirect", "QuicRelay",
                                                             "QuicDatagramRelay"};
  return Name(kNames, static_cast<std::uint8_t>(value));
}

std::string_view P2PTraversalEventKindName(P2PTraversalEventKind value) noexcept {
  // The empty first entry keeps the names aligned with values that start at 1. Without it each
  // name would move down by one; with it, 0 prints as "0".
  static constexpr std::array<std::string_view, 10> kNames = {"",
                                                              "UdpAttemptStarted",
                                                              "UdpAttemptFailed",
                                                              "TcpAttemptStarted",
                                                              "TcpAttemptFailed",
                                                              "QuicDirectSucceeded",
                                                              "TcpDirectSucceeded",
                                                              "DirectDisconnected",
                                                              "RetryScheduled",
                                                              "AttemptsExhausted"};
  return Name(kNames, static_cast<std::uint8_t>(value));
}

std::string_view P2PControlTypeName(P2PControlType value) noexcept {
  // Position 0 is empty because the enumeration has no member 0: 6 gives "RelayReliable", 9 gives
  // "9".
  static constexpr std::array<std::string_view, 9> kNames = {
      "", "Register", "Registered", "PeerOffer", "PeerGone", "PunchRequest", "RelayReliable", "Ping", "Error"};
  return Name(kNames, static_cast<std::uint8_t>(value));
}

}  // namespace morvane::p2p
