// Built clients under `MorvaneClient run` in the NAT lab's host namespaces,
// for the namespace tests of whole runs: each client gets a program folder
// (the client, the netsh stand-in and "client.json") and a data directory of
// its own, and the test reads back what the client shows of itself: the
// status file, the log, its output.
//
//   NatLab lab;
//   auto coordinator = p2p::node_lab::StartCoordinator(lab);
//   RunClient a = StartClient(lab, NatLabNode::kHostA, "node-…", BaseConfig("tun"));
//   auto status = WaitForPeer(a, b);
//   a.WriteConfig(changed);   // what the client reads at its next policy check
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_paths.h"
#include "testing/child_process.h"
#include "testing/nat_lab.h"
#include "testing/temp_directory.h"
#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::client::run_lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NatLab;
using test::NatLabNode;

// Generous for sanitizer builds; a plain build needs a few seconds.
inline constexpr auto kStatusLimit = 45s;
// How the log line of a generation's start begins.
inline constexpr char kStartLine[] = "客户端 ID=";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}
inline std::size_t CountLines(const std::string& text) { return Lines(text).size(); }

// One `MorvaneClient run` in a host namespace.
struct RunClient {
  NatLabNode host;
  std::string peer_id;
  std::unique_ptr<test::TempDirectory> folder;
  std::unique_ptr<test::ChildProcess> process;

  fs::path App() const { return *folder / "app"; }
  fs::path Data() const { return *folder / "data"; }

  // The status file as JSON, or nothing while it is missing or being
  // replaced.
  std::optional<nlohmann::json> Status() const {
    const nlohmann::json status =
        nlohmann::json::parse(ReadFile(Data() / "runtime-status.json"), nullptr, /*allow_exceptions=*/false);
    if (!status.is_object()) return std::nullopt;
    return status;
  }

  std::vector<std::string> LogLines() const { return Lines(ReadFile(Data() / "client.log")); }
  // How many lines of the log hold `text`.
  std::size_t CountLog(const std::string& text) const {
    std::size_t count = 0;
    for (const std::string& line : LogLines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // Replaces "client.json" in one rename, so that the client never reads a
  // half-written file.
  void WriteConfig(const nlohmann::json& config) const { WriteConfigText(config.dump(2)); }
  void WriteConfigText(const std::string& text) const {
    const fs::path next = App() / "client.json.next";
    std::ofstream(next) << text;
    fs::rename(next, App() / "client.json");
  }

  // The client's output and every log of its data directory, for failures.
  std::string Dump() const {
    std::string out =
        "--- " + peer_id + " stdout:\n" + process->StandardOutput() + "--- stderr:\n" + process->StandardError();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Data(), error)) {
      if (entry.path().extension() == ".log" || entry.path().extension() == ".json") {
        out += "--- " + entry.path().filename().string() + ":\n" + ReadFile(entry.path());
      }
    }
    return out;
  }
};

// What every client of these tests starts from: the lab's coordinator, one
// group, no UPnP and no updates, and "eager" traversal (the direct path is
// sought as soon as the peer is known, not only once traffic asks for it, so
// the tests need not wait for it).
inline nlohmann::json BaseConfig(const std::string& network_mode) {
  return {{"server", p2p::node_lab::kCoordinator},
          {"group", "run-lab"},
          {"sharedSecret", p2p::node_lab::kSecret},
          {"networkMode", network_mode},
          {"enableUpnp", false},
          {"enableAutoUpdate", false},
          {"traversalMode", "eager"}};
}

inline RunClient StartClient(const NatLab& lab, NatLabNode host, const std::string& peer_id,
                             const nlohmann::json& config) {
  RunClient client{
      .host = host, .peer_id = peer_id, .folder = std::make_unique<test::TempDirectory>("mv-run"), .process = nullptr};
  fs::create_directories(client.App());
  fs::create_directories(client.Data());
  // "tun" mode runs the netsh stand-in from the client's own folder.
  for (const char* tool : {"MorvaneClient", "netsh"}) {
    fs::copy_file(platform::PlatformPaths::ExecutableDirectory() / tool, client.App() / tool);
  }
  client.WriteConfig(config);
  // Both share the machine's facts, so each gets an identity of its own.
  std::ofstream(client.Data() / "device-id.txt") << peer_id;

  client.process = std::make_unique<test::ChildProcess>(
      p2p::node_lab::Ip(), std::vector<std::string>{"netns", "exec", lab.NamespaceOf(host), "env", "-u",
                                                    "NOTIFY_SOCKET", "MORVANE_DATA_DIR=" + client.Data().string(),
                                                    (client.App() / "MorvaneClient").string(), "run"});
  return client;
}

// What the lab runs of these tests need beside root and the lab.
inline void RequireRunTools() {
  ASSERT_TRUE(fs::exists(platform::PlatformPaths::ExecutableDirectory() / "MorvaneClient"));
  ASSERT_TRUE(fs::exists(platform::PlatformPaths::ExecutableDirectory() / "netsh"));
  ASSERT_TRUE(fs::exists(p2p::node_lab::ToolPath("morvane-test-coordinator")));
  ASSERT_TRUE(platform::FindExecutable("ping").has_value()) << "ping is not installed";
}

// The status once it shows the client connected with its address and the
// other client as its only peer with an address; nothing (with a failure)
// when the limit passes first.
inline std::optional<nlohmann::json> WaitForPeer(const RunClient& client, const RunClient& other) {
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  std::optional<nlohmann::json> status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = client.Status();
    if (status && status->value("connected", false) && !status->value("virtualIp", "").empty() &&
        status->at("peers").size() == 1 && status->at("peers")[0].value("peerId", "") == other.peer_id &&
        !status->at("peers")[0].value("virtualIp", "").empty()) {
      return status;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << client.peer_id << " never showed " << other.peer_id << ":\n" << client.Dump();
  return std::nullopt;
}

// Polls the status until the only peer's "transport" is `transport`
// ("Relay" while there is no direct path).
inline bool WaitForTransport(const RunClient& client, const std::string& transport) {
  const auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = client.Status();
    if (status && status->at("peers").size() == 1) {
      const nlohmann::json& peer = status->at("peers")[0];
      if (peer.value("transport", "") == transport) {
        EXPECT_EQ(peer.value("directConnected", false), transport != "Relay") << peer.dump();
        return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << client.peer_id << " never reached the peer over " << transport << ":\n" << client.Dump();
  return false;
}

// Waits until `count` lines of the client's log hold `text`; how long that
// took, or nothing (with a failure) when the limit passes first.
inline std::optional<std::chrono::milliseconds> WaitForLog(const RunClient& client, const std::string& text,
                                                           std::size_t count = 1) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kStatusLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.CountLog(text) >= count) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << client.peer_id << " never logged \"" << text << "\" " << count << " time(s):\n" << client.Dump();
  return std::nullopt;
}

// The virtual address in the client's first start line ("…，虚拟地址=A/P，…").
inline std::string VirtualAddressOf(const RunClient& client) {
  if (!WaitForLog(client, kStartLine)) return "";
  for (const std::string& line : client.LogLines()) {
    const std::string mark = "虚拟地址=";
    const auto at = line.find(mark);
    if (line.find(kStartLine) == std::string::npos || at == std::string::npos) continue;
    const auto start = at + mark.size();
    return line.substr(start, line.find('/', start) - start);
  }
  return "";
}

// What a run may leave in its host namespace once it has stopped or its
// generation has failed: `links` interfaces in all and no nft table; with an
// adapter, the adapter without its session (no carrier), no neighbour entry
// on it and of the routes only the kernel's own for its address. The adapter
// persists, as the adapter library's adapters do, to be opened again by the
// next generation or run.
inline void ExpectNothingLeft(const NatLab& lab, NatLabNode host, std::size_t links,
                              const std::optional<std::string>& adapter = std::nullopt) {
  if (adapter) {
    // The kernel reports the lost carrier within a second.
    EXPECT_TRUE(
        p2p::node_lab::EventuallyPrints(lab, host, {"ip", "-o", "link", "show", "dev", *adapter}, "NO-CARRIER"));
    const std::string routes = lab.Exec(host, {"ip", "-4", "route", "show", "table", "all", "dev", *adapter});
    for (const std::string& route : Lines(routes)) {
      EXPECT_NE(route.find("proto kernel"), std::string::npos) << "a route left behind: " << route;
    }
    const std::string neighbours = lab.Exec(host, {"ip", "neigh", "show", "dev", *adapter});
    EXPECT_EQ(neighbours, "") << "neighbour entries left behind:\n" << neighbours;
  }
  const std::string all_links = lab.Exec(host, {"ip", "-o", "link", "show"});
  EXPECT_EQ(CountLines(all_links), links) << all_links;
  const std::string tables = lab.Exec(host, {"nft", "list", "tables"});
  EXPECT_EQ(tables, "") << tables;
}

inline bool PingOnce(const NatLab& lab, NatLabNode from, const std::string& address, int wait_seconds = 2) {
  try {
    lab.Exec(from, {"ping", "-c", "1", "-W", std::to_string(wait_seconds), address});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace morvane::client::run_lab
