/*
 * Carries out netsh argument lists by running ip, or by editing a text file in the case of
 * firewall rules. RunNetshCommand chooses a handler from the leading words; the handler checks the
 * shape of the list and then runs its ip steps in order, usually ending with ip's own exit code
 * and text at the first step that fails. An interface whose wanted name Linux cannot take has two
 * names, its Linux name and its alias, and FindInterface maps either to the interface.
 */
#include "tools/netsh/netsh_commands.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <asio/ip/address_v4.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "platform/linux_link.h"
#include "platform/machine_info.h"
#include "platform/process_runner.h"

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Given to FindExecutable explicitly, so the search for ip does not depend on the caller's PATH.
constexpr const char* kSystemPath = "/usr/sbin:/sbin:/usr/bin:/bin";

NetshOutcome Fail(const std::string& message) { return {1, message + "\n", ""}; }

// The key includes its "=" and is matched ignoring case, while the value keeps its case:
// "NAME=tun0" gives "tun0". A key with nothing after it gives nullopt, just like a different key,
// so a returned value is never empty.
std::optional<std::string> Value(const std::string& argument, std::string_view key) {
  if (argument.size() <= key.size() || !EqualsIgnoreCase(std::string_view(argument).substr(0, key.size()), key)) {
    return std::nullopt;
  }
  return argument.substr(key.size());
}

// Runs ip; a failure becomes the outcome of the whole command.
std::optional<NetshOutcome> Ip(const Args& arguments) {
  // Looked up once per process, and a failed lookup is remembered too. The function returns
  // nullopt on success, so callers write "if (auto failed = Ip(...))" for the error path.
  static const std::optional<fs::path> ip = platform::FindExecutable("ip", kSystemPath);
  if (!ip) return Fail("ip command not found.");
  platform::ProcessStartInfo start;
  start.program = *ip;
  start.arguments = arguments;
  start.time_limit = std::chrono::seconds(10);
  platform::ProcessResult result = platform::ProcessRunner::System().Run(start);
  if (result.exit_code != 0) return NetshOutcome{result.exit_code, result.standard_output, result.standard_error};
  return std::nullopt;
}

// Real names are tried on all interfaces before any alias, so an alias cannot hide an interface
// that really has that name. Callers must go on with the name in the result, since the one they
// asked for may be only the alias.
std::optional<platform::NetworkInterface> FindInterface(const std::string& name) {
  for (platform::NetworkInterface& nic : platform::MachineInfo::System().GetNetworkInterfaces()) {
    if (nic.name == name) return std::move(nic);
  }
  // A legacy name that Linux could not take lives in the alias.
  for (platform::NetworkInterface& nic : platform::MachineInfo::System().GetNetworkInterfaces()) {
    if (nic.description == name) return std::move(nic);
  }
  return std::nullopt;
}

bool IsTun(const std::string& name) { return platform::LinkDriver(name) == "tun"; }

std::optional<int> PrefixFromMask(const std::string& mask_text) {
  asio::error_code error;
  asio::ip::address_v4 mask = asio::ip::make_address_v4(mask_text, error);
  if (error) return std::nullopt;
  std::uint32_t bits = mask.to_uint();
  int prefix = 0;
  while (prefix < 32 && (bits & (0x80000000u >> prefix)) != 0) ++prefix;
  if (prefix < 32 && (bits << prefix) != 0) return std::nullopt;  // not contiguous
  return prefix;
}

fs::path FirewallFile() {
  std::error_code error;
  // The link reads like "net:[4026531840]"; keeping only the digits gives
  // "firewall-4026531840.txt", so each network namespace has its own rules.
  fs::path ns = fs::read_symlink("/proc/thread-self/ns/net", error);
  std::string key = error ? "default" : ns.string();
  std::erase_if(key, [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
  return fs::path("/run/morvane-netsh") / ("firewall-" + key + ".txt");
}

// A file that cannot be opened yields no lines, so a namespace without recorded rules needs no
// special case.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

NetshOutcome WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
  std::error_code error;
  // The error is not looked at here because a missing directory shows up when the stream fails to
  // open. The rename below sets `error` afresh.
  fs::create_directories(path.parent_path(), error);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    // Written beside the target and then renamed over it, so a reader finds the old list or the
    // new one. The inner block closes the stream, which flushes it, before the rename.
    std::ofstream out(temporary, std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    if (!out) return Fail("Cannot record the firewall rule.");
  }
  fs::rename(temporary, path, error);
  if (error) return Fail("Cannot record the firewall rule.");
  return {0, "Ok.\n", ""};
}

NetshOutcome Firewall(const Args& a) {
  std::optional<std::string> name = a.size() >= 5 ? Value(a[4], "name=") : std::nullopt;
  if (!name) return Fail("The following command was not found.");
  fs::path file = FirewallFile();
  std::vector<std::string> rules = ReadLines(file);
  // The tab is part of the match, so deleting the rule "Tun" leaves "Tunnel" alone.
  const std::string prefix = "name=" + *name + "\t";
  auto matches = [&](const std::string& line) { return line.rfind(prefix, 0) == 0; };
  if (a[2] == "delete" && a.size() == 5) {
    // Deleting a rule that is not recorded exits 1, so a caller that deletes before adding has to
    // expect that the first time.
    if (std::none_of(rules.begin(), rules.end(), matches)) return Fail("No rules match.");
    std::erase_if(rules, matches);
    return WriteLines(file, rules);
  }
  if (a[2] == "add" && a.size() > 5) {
    std::string line = "name=" + *name;
    for (std::size_t i = 5; i < a.size(); ++i) line += "\t" + a[i];
    // Appended without looking for the same name: two rules may share a name, and one delete then
    // removes both.
    rules.push_back(line);
    return WriteLines(file, rules);
  }
  return Fail("The following command was not found.");
}

NetshOutcome Done() { return {0, "Ok.\n", ""}; }

NetshOutcome SetInterface(const Args& a) {
  // Reading a[3] relies on RunNetshCommand passing on lists of five or more only, which is why it
  // comes before the size check.
  std::optional<std::string> name = Value(a[3], "name=");
  if (!name || a.size() != 5) return Fail("The following command was not found.");
  std::optional<platform::NetworkInterface> nic = FindInterface(*name);
  if (!nic) return Fail("The interface \"" + *name + "\" was not found.");
  if (a[4] == "admin=disabled") {
    if (auto failed = Ip({"link", "set", "dev", nic->name, "down"})) return *failed;
    return Done();
  }
  std::optional<std::string> new_name = Value(a[4], "newname=");
  if (!new_name || new_name->empty()) return Fail("The following command was not found.");
  std::string linux_name = LinuxNameFor(*new_name);
  // The interface already has this name, so it is not taken down and its alias stays as it is.
  if (linux_name == nic->name) return Done();
  // Read before the link goes down, since afterwards it would always be false. The link is taken
  // down because the kernel may refuse to rename an interface that is up.
  bool was_up = platform::LinkIsUp(nic->name);
  if (auto failed = Ip({"link", "set", "dev", nic->name, "down"})) return *failed;
  if (auto failed = Ip({"link", "set", "dev", nic->name, "name", linux_name})) {
    // Puts the link back as it was. The result is ignored so that the failed rename is what gets
    // reported.
    if (was_up) Ip({"link", "set", "dev", nic->name, "up"});
    return *failed;
  }
  // From here on only linux_name is valid, as nic->name was read before the rename. The alias
  // keeps the wanted name so FindInterface can still find the interface by it.
  if (linux_name != *new_name) {
    if (auto failed = Ip({"link", "set", "dev", linux_name, "alias", *new_name})) return *failed;
  }
  if (was_up) {
    if (auto failed = Ip({"link", "set", "dev", linux_name, "up"})) return *failed;
  }
  return Done();
}

// The caller guarantees six arguments; each branch tests the size before it reads beyond that.
// Noun and verb are compared exactly, with case.
NetshOutcome Ipv4(const Args& a) {
  const std::string& verb = a[2];
  const std::string& noun = a[3];
  if (noun == "address" && verb == "set" && a.size() == 10) {
    std::optional<std::string> name = Value(a[4], "name=");
    std::optional<std::string> address = Value(a[6], "address=");
    std::optional<std::string> mask = Value(a[7], "mask=");
    if (!name || !address || !mask || a[5] != "source=static") return Fail("The following command was not found.");
    // Worked out before the flush, so a bad mask leaves the existing addresses in place.
    std::optional<int> prefix = PrefixFromMask(*mask);
    if (!prefix) return Fail("The parameter is incorrect.");
    // The flush makes the new address the only IPv4 one; "-4" spares the IPv6 addresses.
    if (auto failed = Ip({"-4", "addr", "flush", "dev", *name})) return *failed;
    if (auto failed = Ip({"addr", "add", *address + "/" + std::to_string(*prefix), "dev", *name})) return *failed;
    return Done();
  }
  if (noun == "address" && verb == "delete" && a.size() == 8) {
    std::optional<std::string> name = Value(a[4], "name=");
    std::optional<std::string> address = Value(a[5], "address=");
    if (!name || !address) return Fail("The following command was not found.");
    std::optional<platform::NetworkInterface> nic = FindInterface(*name);
    if (!nic) return Fail("The interface \"" + *name + "\" was not found.");
    // The argument list carries no prefix length, so it is taken from the interface's own entry
    // for the address and handed to ip.
    for (const platform::UnicastAddress& unicast : nic->unicast_addresses) {
      if (unicast.address.is_v4() && unicast.address.to_string() == *address) {
        if (auto failed =
                Ip({"addr", "del", *address + "/" + std::to_string(unicast.prefix_length), "dev", nic->name})) {
          return *failed;
        }
        return Done();
      }
    }
    return Fail("Element not found.");
  }
  if (noun == "subinterface" && verb == "set" && a.size() == 7) {
    std::optional<std::string> mtu = Value(a[5], "mtu=");
    if (!mtu) return Fail("The following command was not found.");
    if (auto failed = Ip({"link", "set", "dev", a[4], "mtu", *mtu})) return *failed;
    return Done();
  }
  if (noun == "neighbors" && (verb == "delete" || verb == "add") && a.size() >= 6) {
    if (platform::LinkIndex(a[4]) == 0) return Fail("The interface \"" + a[4] + "\" was not found.");
    // A TUN interface has no link layer: nothing to resolve, nothing to store.
    if (IsTun(a[4])) return Done();
    if (verb == "delete") {
      // The result is dropped, so deleting an entry that is not there still succeeds.
      Ip({"neigh", "del", a[5], "dev", a[4]});
      return Done();
    }
    // "replace" rather than "add", so an entry that already exists is overwritten instead of
    // causing a failure.
    if (auto failed = Ip({"neigh", "replace", a[5], "dev", a[4], "lladdr", "00:00:00:00:00:00", "nud", "permanent"})) {
      return *failed;
    }
    return Done();
  }
  if (noun == "route" && (verb == "delete" || verb == "add") && a.size() >= 8) {
    std::optional<std::string> prefix = Value(a[4], "prefix=");
    std::optional<std::string> name = Value(a[5], "interface=");
    if (!prefix || !name) return Fail("The following command was not found.");
    Args ip = {"route", verb == "add" ? "add" : "del", *prefix, "dev", *name};
    if (verb == "add") {
      // a[7] exists because of the size test. In the form without a metric it holds
      // "store=active", which gives no value here, and the route is added without one.
      if (std::optional<std::string> metric = Value(a[7], "metric=")) {
        ip.push_back("metric");
        ip.push_back(*metric);
      }
    }
    if (auto failed = Ip(ip)) return *failed;
    return Done();
  }
  return Fail("The following command was not found.");
}

}  // namespace

std::string LinuxNameFor(const std::string& wanted) {
  // IFNAMSIZ counts the terminating zero, so at most 15 bytes pass.
  bool valid = !wanted.empty() && wanted.size() < IFNAMSIZ && wanted != "." && wanted != "..";
  for (char c : wanted) {
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) {
      valid = false;
    }
  }
  if (valid) return wanted;
  // The legacy name ends in 8 hexadecimal digits; keep them so two moved
  // interfaces stay apart.
  std::string digits;
  // Walks back from the end until 8 digits or the first other character, inserting in front to
  // keep the order. "Tunnel 00C0FFEE" gives "mvold00c0ffee", and "My Tunnel 7" is padded to
  // "mvold00000007". The result is 13 bytes, within the limit.
  for (auto it = wanted.rbegin();
       it != wanted.rend() && digits.size() < 8 && std::isxdigit(static_cast<unsigned char>(*it)); ++it) {
    digits.insert(digits.begin(), static_cast<char>(std::tolower(static_cast<unsigned char>(*it))));
  }
  while (digits.size() < 8) digits.insert(digits.begin(), '0');
  return "mvold" + digits;
}

NetshOutcome RunNetshCommand(const std::vector<std::string>& a) {
  // Exceptions from the platform calls become exit code 1 with their text, so main needs no
  // handler of its own.
  try {
    // The sizes are tested first because && stops there, which keeps the indexes after them in
    // range. The minimums are also what the handlers rely on.
    if (a.size() >= 5 && a[0] == "interface" && a[1] == "set" && a[2] == "interface") return SetInterface(a);
    if (a.size() >= 6 && a[0] == "interface" && a[1] == "ipv4") return Ipv4(a);
    if (a.size() >= 5 && a[0] == "advfirewall" && a[1] == "firewall" && a[3] == "rule") return Firewall(a);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
  std::string joined;
  for (const std::string& part : a) joined += (joined.empty() ? "" : " ") + part;
  return Fail("The following command was not found: " + joined + ".");
}

}  // namespace morvane::tools
