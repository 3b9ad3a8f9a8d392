/*
 * Turns the words after the program name into a filled QuicBenchArguments, or throws
 * QuicBenchUsageError at the first problem. The first word picks the role, and the role picks the
 * options allowed. Name and value pairs are gathered as text, checked for completeness, and only
 * then converted one by one. That order matters, because the conversions look values up without
 * testing whether they are there.
 */
#include "tools/morvane-quic-bench/quic_bench_arguments.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>

#include "common/text.h"

namespace morvane::tools {
namespace {

using Arguments = QuicBenchArguments;

// Being noreturn, it lets the checks below go straight on to use what they have just tested, with
// no return after a failure.
[[noreturn]] void Fail(const std::string& message) { throw QuicBenchUsageError(message); }

// "ADDR:PORT" or "[ADDR]:PORT"; the address is a numeric IPv4 or IPv6 one.
asio::ip::udp::endpoint ParseEndPoint(const std::string& option, const std::string& text, bool allow_port_zero) {
  std::string address_text, port_text;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:443" the match is at index 4, which gives "::1" as the address and "443" as the
    // port.
    std::size_t close = text.find("]:");
    if (close == std::string::npos) Fail(option + " must be ADDR:PORT or [IPV6]:PORT.");
    address_text = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    // The first and last colon must be the same one. A bare IPv6 address such as "::1" has
    // several, so its port could not be told apart, and it is refused.
    if (colon == std::string::npos || text.find(':') != colon) Fail(option + " must be ADDR:PORT or [IPV6]:PORT.");
    address_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::error_code error;
  // This only parses and never looks a name up, so "localhost" is an error.
  asio::ip::address address = asio::ip::make_address(address_text, error);
  if (error) Fail(option + " needs a numeric IP address.");
  unsigned port = 0;
  // The end check refuses trailing text such as "80x", and an empty port is a parse error. The
  // range test must precede the cast below, which would otherwise turn 65536 into 0.
  auto [end, parse_error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parse_error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      (port == 0 && !allow_port_zero)) {
    Fail(option + " needs a port from " + std::string(allow_port_zero ? "0" : "1") + " to 65535.");
  }
  // `allow_port_zero` also marks the listening side: an unspecified address is fine to bind to but
  // names no peer to connect to.
  if (!allow_port_zero && address.is_unspecified()) Fail(option + " needs an address other than the unspecified one.");
  return {address, static_cast<unsigned short>(port)};
}

bool IsUtf8(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    char32_t c = DecodeUtf8(text, pos);
    // A real U+FFFD takes three bytes in UTF-8, so one that used up a single byte stands for a
    // malformed byte. The loop relies on DecodeUtf8 moving `pos` forward each time.
    if (c == 0xFFFD && pos - before == 1) return false;
  }
  return true;
}

}  // namespace

const char* QuicBenchUsage() noexcept {
  return "usage: morvane-quic-bench server --listen ADDR:PORT --secret TEXT\n"
         "       morvane-quic-bench client --connect ADDR:PORT --secret TEXT\n"
         "                                 --mode stream|datagram --seconds N --size BYTES\n"
         "The server echoes every stream's bytes and every datagram; it prints one JSON line with the\n"
         "address it listens on and runs until it is interrupted. The client sends for N seconds and\n"
         "prints one JSON line: bytes echoed back intact, seconds, and goodput in bits per second.\n"
         "Both sides must use the same secret; it is never printed.\n";
}

Arguments ParseQuicBenchArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) Fail("a command is required: server or client.");
  Arguments result;
  if (arguments[0] == "server") {
    result.role = Arguments::Role::kServer;
  } else if (arguments[0] == "client") {
    result.role = Arguments::Role::kClient;
  } else {
    Fail("unknown command; use server or client.");
  }
  const bool server = result.role == Arguments::Role::kServer;
  // Options of the other role count as unknown: "server --mode stream" fails. Every option listed
  // here is also required, so none has a default.
  const std::vector<std::string> allowed =
      server ? std::vector<std::string>{"--listen", "--secret"}
             : std::vector<std::string>{"--connect", "--secret", "--mode", "--seconds", "--size"};

  std::map<std::string, std::string> values;
  // Each option takes the argument after it as its value.
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    // A missing value shifts the pairs: in "server --listen --secret x", "--secret" becomes the
    // value of --listen, and "x" is then refused at position 4, counting "server" as 1.
    const std::string& name = arguments[i];
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    if (!known) {
      // The name alone: a misspelt option may be followed by the secret.
      if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
        Fail("give the value of " + name.substr(0, name.find('=')) + " as the next argument, not after '='.");
      }
      if (name.rfind("--", 0) == 0) Fail("unknown option " + name + ".");
      // Only the position is told, as a stray word could be the secret itself.
      Fail("unexpected argument at position " + std::to_string(i + 1) + ".");
    }
    if (i + 1 >= arguments.size()) Fail(name + " needs a value.");
    // emplace keeps the first value and reports the clash, so a repeated option is an error
    // instead of the last one winning.
    if (!values.emplace(name, arguments[i + 1]).second) Fail(name + " is given twice.");
  }
  for (const std::string& a : allowed) {
    if (!values.contains(a)) Fail(a + " is required.");
  }

  const std::string& secret = values["--secret"];
  if (secret.empty()) Fail("--secret must not be empty.");
  if (!IsUtf8(secret)) Fail("--secret must be UTF-8 text.");
  result.secret = secret;

  if (server) {
    // Port 0 leaves the choice of port to the system.
    result.end_point = ParseEndPoint("--listen", values["--listen"], true);
    return result;
  }
  result.end_point = ParseEndPoint("--connect", values["--connect"], false);

  const std::string& mode = values["--mode"];
  if (mode == "stream") {
    result.mode = Arguments::Mode::kStream;
  } else if (mode == "datagram") {
    result.mode = Arguments::Mode::kDatagram;
  } else {
    Fail("--mode must be stream or datagram.");
  }

  const std::string& seconds = values["--seconds"];
  double parsed_seconds = 0;
  // With the fixed format "0.5" is read whole, while "1e3" stops at the "e" and fails the end
  // check. from_chars also accepts "nan", which would slip past both range comparisons, hence the
  // isfinite test.
  auto [seconds_end, seconds_error] =
      std::from_chars(seconds.data(), seconds.data() + seconds.size(), parsed_seconds, std::chars_format::fixed);
  if (seconds_error != std::errc() || seconds_end != seconds.data() + seconds.size() ||
      !std::isfinite(parsed_seconds) || parsed_seconds <= 0 || parsed_seconds > Arguments::kMaximumSeconds) {
    Fail("--seconds must be a number greater than 0 and at most 3600.");
  }
  result.seconds = parsed_seconds;

  const std::string& size = values["--size"];
  std::size_t parsed_size = 0;
  auto [size_end, size_error] = std::from_chars(size.data(), size.data() + size.size(), parsed_size);
  if (size_error != std::errc() || size_end != size.data() + size.size() || parsed_size == 0 ||
      parsed_size > Arguments::kMaximumSize) {
    // The limits in this message and in the one for --seconds are typed out, so they must change
    // together with kMaximumSize and kMaximumSeconds.
    Fail("--size must be a whole number of bytes from 1 to 16777216.");
  }
  result.size = parsed_size;
  return result;
}

}  // namespace morvane::tools
