/*
 * Turns the program's arguments into a checked TunnelPeerArguments or throws TunnelPeerUsageError
 * at the first problem. ParseTunnelPeerArguments first gathers option and value pairs into a map,
 * refusing unknown, unpaired and repeated options, then checks that the required ones are there,
 * and only then parses the values one by one. The helpers report a bad value through Fail, which
 * does not return, so the code after a helper call can rely on the value it filled in.
 */
#include "tools/morvane-tunnel-peer/tunnel_peer_arguments.h"

#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "common/text.h"
#include "p2p/protocol/p2p_connection_options.h"

namespace morvane::tools {
namespace {

using Arguments = TunnelPeerArguments;

[[noreturn]] void Fail(const std::string& message) { throw TunnelPeerUsageError(message); }

// Digits only: from_chars takes no leading space and no sign for an unsigned value, and the end
// check refuses trailing characters. "65536" converts but fails against a maximum of 65535 and
// still leaves 65536 in `value`, so use `value` only after true.
bool ParseUnsigned(std::string_view text, unsigned maximum, unsigned& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value <= maximum;
}

asio::ip::address_v4 ParseIpv4(const std::string& option, std::string_view text) {
  // The error_code overload keeps asio from throwing its own exception, so a bad address ends as a
  // usage error that names the option.
  std::error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(text), error);
  if (error) Fail(option + " needs a numeric IPv4 address.");
  if (address.is_unspecified() || address.is_multicast() || address == asio::ip::address_v4::broadcast()) {
    Fail(option + " needs a unicast IPv4 address.");
  }
  return address;
}

void ParseEndPoint(const std::string& option, const std::string& text, bool listen, Arguments& result) {
  // The port follows the last colon. For "[::1]:443" that is index 5, text[4] is the bracket and
  // substr(1, 3) gives "::1"; the test for a colon below 2 keeps colon - 2 from wrapping.
  std::size_t colon = text.rfind(':');
  std::string address_text;
  if (!text.empty() && text.front() == '[') {
    if (colon == std::string::npos || colon < 2 || text[colon - 1] != ']')
      Fail(option + " must be ADDR:PORT or [IPV6]:PORT.");
    address_text = text.substr(1, colon - 2);
  } else {
    // Without brackets exactly one colon is allowed, so "::1:443" is refused instead of being
    // split at a guessed place. An empty address, as in ":443", passes here and fails in
    // make_address.
    if (colon == std::string::npos || text.find(':') != colon) Fail(option + " must be ADDR:PORT or [IPV6]:PORT.");
    address_text = text.substr(0, colon);
  }
  std::error_code error;
  result.end_point_address = asio::ip::make_address(address_text, error);
  if (error) Fail(option + " needs a numeric IP address.");
  unsigned port = 0;
  if (!ParseUnsigned(std::string_view(text).substr(colon + 1), 65535, port) || (port == 0 && !listen)) {
    Fail(option + " needs a port from " + std::string(listen ? "0" : "1") + " to 65535.");
  }
  if (!listen && result.end_point_address.is_unspecified())
    Fail(option + " needs an address other than the unspecified one.");
  result.end_point_port = static_cast<std::uint16_t>(port);
}

void ParseLinks(const std::string& text, Arguments& result) {
  // Both links default to true, so they are cleared first: the list replaces the default, and
  // "tcp" alone leaves the datagram link off.
  result.tcp = false;
  result.datagram = false;
  std::size_t start = 0;
  // For "tcp,quic" the first comma is at 3, so the next name starts at 4. An empty name, from ""
  // or "tcp,", matches nothing and fails, so at least one link is set on return. Naming a link
  // twice is harmless.
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "tcp") {
      result.tcp = true;
    } else if (name == "udp" || name == "quic") {
      result.datagram = true;
    } else {
      Fail("--links takes a comma-separated list of tcp, udp and quic.");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void RequireIdentifier(const std::string& option, const std::string& value) {
  if (IsNullOrWhiteSpace(value)) Fail(option + " must not be blank.");
  // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
  if (value.size() > p2p::P2PConnectionOptions::kMaxIdentifierBytes) Fail(option + " is too long.");
}

}  // namespace

const char* TunnelPeerUsage() noexcept {
  return "usage: morvane-tunnel-peer --tun NAME --address VIP/PREFIX --remote-address VIP\n"
         "                           --session TEXT --peer-id TEXT --remote-peer-id TEXT --secret TEXT\n"
         "                           (--listen ADDR:PORT | --connect ADDR:PORT) [--links tcp,udp,quic]\n"
         "Runs one session and one tunnel between a TUN device and one peer. The device gets the address\n"
         "and a route to the remote address. One side listens on TCP and UDP at the address, the other\n"
         "connects (and connects again when a link goes away). udp and quic both name the QUIC datagram\n"
         "link over the shared UDP endpoint; tcp the TCP link (default: both). Both sides use the same\n"
         "session and secret; the secret is never printed. SIGUSR1 prints the drop counters; SIGINT and\n"
         "SIGTERM stop it. Every report is one JSON line on standard output.\n";
}

Arguments ParseTunnelPeerArguments(const std::vector<std::string>& arguments) {
  static const std::set<std::string> kRequired = {"--tun",     "--address",        "--remote-address", "--session",
                                                  "--peer-id", "--remote-peer-id", "--secret"};
  static const std::set<std::string> kOptional = {"--listen", "--connect", "--links"};
  std::map<std::string, std::string> values;
  // Arguments are read strictly in pairs, so whatever follows an option is its value, even when it
  // looks like another option.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (!kRequired.contains(option) && !kOptional.contains(option)) Fail("unknown option " + option + ".");
    if (i + 1 >= arguments.size()) Fail(option + " needs a value.");
    // emplace keeps the first entry and returns false for a repeated key, so a second value is
    // refused rather than silently winning.
    if (!values.emplace(option, arguments[i + 1]).second) Fail(option + " is given twice.");
  }
  // After this loop the lookups of required options with operator[] find real entries and cannot
  // add empty ones.
  for (const std::string& option : kRequired) {
    if (!values.contains(option)) Fail(option + " is required.");
  }
  Arguments result;
  result.tun = values["--tun"];
  // IFNAMSIZ less the terminating zero; a pattern the kernel numbers is not
  // accepted, since the address and route need the name beforehand.
  if (result.tun.empty() || result.tun.size() > 15 || result.tun.find_first_of("/ %:") != std::string::npos ||
      result.tun == "." || result.tun == "..") {
    Fail("--tun needs an interface name of 1 to 15 bytes without '/', ' ', '%' or ':'.");
  }
  const std::string& address = values["--address"];
  std::size_t slash = address.find('/');
  if (slash == std::string::npos) Fail("--address must be VIP/PREFIX.");
  result.address = ParseIpv4("--address", std::string_view(address).substr(0, slash));
  unsigned prefix = 0;
  if (!ParseUnsigned(std::string_view(address).substr(slash + 1), 32, prefix) || prefix == 0) {
    Fail("--address needs a prefix from 1 to 32.");
  }
  result.prefix = static_cast<int>(prefix);
  result.remote_address = ParseIpv4("--remote-address", values["--remote-address"]);
  if (result.remote_address == result.address) Fail("--remote-address must differ from --address.");

  result.session = values["--session"];
  result.peer_id = values["--peer-id"];
  result.remote_peer_id = values["--remote-peer-id"];
  RequireIdentifier("--session", result.session);
  RequireIdentifier("--peer-id", result.peer_id);
  RequireIdentifier("--remote-peer-id", result.remote_peer_id);
  if (result.peer_id == result.remote_peer_id) Fail("--remote-peer-id must differ from --peer-id.");
  result.secret = values["--secret"];
  if (result.secret.empty()) Fail("--secret must not be empty.");

  // contains, not operator[], because operator[] would add an empty entry and make the option look
  // given.
  const bool listen = values.contains("--listen");
  const bool connect = values.contains("--connect");
  // Equal flags mean that both options were given or neither was.
  if (listen == connect) Fail("exactly one of --listen and --connect is required.");
  result.listen = listen;
  ParseEndPoint(listen ? "--listen" : "--connect", values[listen ? "--listen" : "--connect"], listen, result);
  if (values.contains("--links")) ParseLinks(values["--links"], result);
  return result;
}

}  // namespace morvane::tools
