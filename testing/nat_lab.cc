/*
 * Builds and deletes a lab of network namespaces by running a shell script through bash, and maps
 * each node to its namespace. The constructor sweeps leftovers, turns the options into script
 * arguments and runs `up`; the destructor and the constructor's failure path both go through
 * DeleteLab. An object keeps just its name and whether host C exists, so namespace names are
 * rebuilt from the lab name plus a suffix, which must match what the script creates.
 */
#include "testing/nat_lab.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/process_runner.h"
#include "runtime/cleanup.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

const char kScript[] = MORVANE_SOURCE_DIR "/testing/nat_lab.sh";
// Building a lab starts a dozen processes; on a loaded machine running many
// tests at once that can take a while.
constexpr std::chrono::seconds kScriptTimeLimit(180);

// The port fields matter for kPortShift alone: the default options give "shift:3:40000-40063", so
// host port 40000 leaves from 40003.
std::string KindArgument(NatKind kind, const NatLabOptions& options) {
  switch (kind) {
    case NatKind::kPortPreserving:
      return "preserve";
    case NatKind::kSymmetric:
      return "random";
    case NatKind::kPortShift:
      return "shift:" + std::to_string(options.PortShift) + ":" + std::to_string(options.ShiftedPortFirst) + "-" +
             std::to_string(options.ShiftedPortLast);
  }
  throw std::invalid_argument("unknown NAT kind");
}

void DeleteLab(const std::string& name) {
  RunCommand({"bash", kScript, "down", name}, kScriptTimeLimit);
  // The script deletes what `ip netns list` shows; whatever it missed goes here.
  for (const std::string& left : NatLab::NamespacesOfLab(name)) RunCommand({"ip", "netns", "delete", left});
}

}  // namespace

// The checks run once per process, in the initialiser of a static, and later calls return the
// stored answer.
const std::optional<std::string>& NatLabUnavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (const auto& netns = NetnsUnavailableReason()) return netns;
    if (!platform::FindExecutable("nft", "/usr/sbin:/sbin:/usr/bin:/bin")) {
      return std::string("Skipped: the NAT lab needs the nft command (nftables), which is missing.");
    }
    if (!fs::exists(kScript)) return "Skipped: the NAT lab script " + std::string(kScript) + " is missing.";
    return std::nullopt;
  }();
  return reason;
}

std::vector<std::string> NatLab::ScriptArguments(const NatLabOptions& options) {
  std::vector<std::string> arguments = {"--nat-a", KindArgument(options.SiteA, options), "--nat-b",
                                        KindArgument(options.SiteB, options)};
  if (options.SecondHostOnSiteB) arguments.insert(arguments.end(), {"--hosts-b", "2"});
  if (options.WanLossPercent != 0)
    arguments.insert(arguments.end(), {"--loss", std::to_string(options.WanLossPercent)});
  return arguments;
}

// The sweep skips names with this process's own pid, so labs already standing in this process are
// left alone.
NatLab::NatLab(const NatLabOptions& options) : name_(NewTestName()), has_host_c_(options.SecondHostOnSiteB) {
  DeleteStaleTestNamespaces();
  std::vector<std::string> command = {"bash", kScript, "up", name_};
  for (std::string& argument : ScriptArguments(options)) command.push_back(std::move(argument));
  // A constructor that throws gets no destructor call, so a lab that is half built must be deleted
  // here.
  try {
    RunCommand(command, kScriptTimeLimit);
  } catch (...) {
    // The script cleans up after a failed step, but not after being killed
    // for running too long.
    runtime::DisposeQuietly([&] { DeleteLab(name_); });
    throw;
  }
}

NatLab::~NatLab() {
  // An exception leaving a destructor would end the process, so a failed deletion becomes a test
  // failure instead.
  try {
    DeleteLab(name_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not delete the NAT lab " << name_ << ": " << e.what();
  }
}

std::string NatLab::NamespaceOf(NatLabNode node) const {
  switch (node) {
    case NatLabNode::kWan:
      return name_ + "-wan";
    case NatLabNode::kRouterA:
      return name_ + "-ra";
    case NatLabNode::kHostA:
      return name_ + "-a1";
    case NatLabNode::kRouterB:
      return name_ + "-rb";
    case NatLabNode::kHostB:
      return name_ + "-b1";
    case NatLabNode::kHostC:
      if (!has_host_c_) throw std::logic_error("this lab has no host C (SecondHostOnSiteB)");
      return name_ + "-b2";
  }
  throw std::invalid_argument("unknown lab node");
}

std::vector<std::string> NatLab::NamespacesOfLab(const std::string& name) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a missing /run/netns gives an empty range instead of an
  // exception.
  for (const fs::directory_entry& entry : fs::directory_iterator("/run/netns", error)) {
    std::string file = entry.path().filename().string();
    // The dash keeps lab "mvt-12-1" from matching "mvt-12-10-wan", which belongs to another lab.
    if (file.rfind(name + "-", 0) == 0) names.push_back(std::move(file));
  }
  return names;
}

// Asking for host C in a lab without one raises from NamespaceOf before a command starts.
std::string NatLab::Exec(NatLabNode node, const std::vector<std::string>& command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", NamespaceOf(node)};
  full.insert(full.end(), command.begin(), command.end());
  return RunCommand(full);
}

}  // namespace morvane::test
