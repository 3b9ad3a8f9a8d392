// What the management agent's tests share: a program folder with a valid
// "client.json", a data folder, a test management server (https with a
// test CA, or http), a manual clock, a log capture and stand-ins for the
// veth probe, the interface inventory, the script start and the service's
// stop signal.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/config/client_config_store.h"
#include "client/config/client_network_policy.h"
#include "client/service/client_management_agent.h"
#include "common/bytes.h"
#include "policy/policy_json.h"
#include "runtime/thread_pool.h"
#include "testing/management/test_certificates.h"
#include "testing/management/test_management_server.h"
#include "testing/manual_timer_source.h"
#include "testing/temp_directory.h"
#include "testing/upnp/run_blocking.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace morvane::client::testing_support {

namespace fs = std::filesystem;

// The test server and the client configuration both take this value, so requests signed by the
// agent match what the server expects.
inline constexpr char kSecret[] = "group-secret-123";
inline constexpr char kClientId[] = "node-0123456789abcdef0123456789abcdef";

// Reads in binary mode so that bytes can be compared exactly. A file that cannot be opened gives
// an empty string, not an error.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The buffer has room for the largest digest OpenSSL supports; just the length reported back, 32
  // bytes for SHA-256, goes into the hex text.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return ToHex(ByteSpan(digest, length));
}

// The manifest signature, made here with OpenSSL directly.
inline std::string SignManifest(const std::string& secret, const std::string& platform, const std::string& version,
                                bool force, const std::string& sha256, std::int64_t size) {
  // Five fields joined by single line feeds, with none at the end. The flag is spelled with a
  // capital, so a forced update of 1024 bytes ends in True, the hash and 1024, each on its own
  // line. A change in order or spelling gives another signature.
  const std::string text =
      platform + "\n" + version + "\n" + (force ? "True" : "False") + "\n" + sha256 + "\n" + std::to_string(size);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return ToHex(ByteSpan(mac, length));
}

// Collects log lines that may arrive from other threads while a test reads them. Readers get
// copies taken under the lock, so a result does not change while it is examined.
class LogLines {
 public:
  void Add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
    // this thread.
    added_.notify_all();
  }
  // Until at least `count` lines are there; false when `timeout` passed first.
  bool WaitForLines(std::size_t count, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so lines that arrived earlier count, and again after
    // each wake-up. The timeout runs in real time, not on the fixture's manual clock.
    return added_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t CountStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : Lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Call StartServer before MakeConfig and MakeOptions, since these read the server's address and
// the CA file at the moment they are called. The agent's callbacks point into this fixture, so an
// agent must be gone before the fixture is.
class ManagementAgentTest : public ::testing::Test {
 protected:
  // Just the program and temporary folders are created; the data and legacy folders are left for
  // the code under test to find absent.
  ManagementAgentTest() {
    paths_.executable_directory = temp_ / "program";
    paths_.data_directory = temp_ / "data";
    paths_.legacy_directory = temp_ / "legacy";
    fs::create_directories(paths_.executable_directory);
    fs::create_directories(temp_ / "tmp");
  }

  void StartServer(bool https = true) {
    // Over plain http no certificates exist, so the server gets a null pointer and the options
    // name no CA file.
    if (https) certificates_ = std::make_unique<test::TestCertificates>(temp_ / "pki");
    server_ =
        std::make_unique<test::TestManagementServer>(test::TestManagementServer::Options{kSecret, certificates_.get()});
    server_->Start();
  }

  ClientConfig MakeConfig() const {
    ClientConfig c;
    c.Server = "coord.example.net:49000";
    c.Group = "group-a";
    c.SharedSecret = kSecret;
    // The address carries three trailing slashes, which the agent has to cope with when it appends
    // its paths. Without a server the address is empty.
    c.ManagementUrl = server_ ? server_->BaseUrl() + "///" : "";
    return c;
  }

  void SaveConfig(const ClientConfig& config) { ClientConfigStore::Save(config, paths_); }
  std::string ConfigBytes() const { return ReadFile(paths_.ConfigFile()); }

  ClientManagementAgent::Options MakeOptions() {
    ClientManagementAgent::Options o;
    o.paths = paths_;
    o.timers = &timers_;
    if (certificates_) o.http.ca_file = certificates_->CaFile();
    // The pair is read when the probe runs, so a test may change it after the agent has been
    // built.
    o.veth_probe = [this]() -> asio::awaitable<std::pair<bool, std::string>> { co_return veth_; };
    o.collect_interfaces = [] {
      policy::LanInterfaceReport nic;
      nic.Name = "eth0";
      nic.Description = "Intel Ethernet";
      nic.Type = "Ethernet";
      nic.Status = "Up";
      policy::LanAddressReport address;
      address.Address = "192.168.1.10";
      address.PrefixLength = 24;
      nic.Addresses = std::vector<std::optional<policy::LanAddressReport>>{address};
      return std::optional<std::vector<policy::LanInterfaceReport>>(std::vector<policy::LanInterfaceReport>{nic});
    };
    o.log = [this](std::string_view line) { log_.Add(line); };
    o.temp_directory = temp_ / "tmp";
    o.stop_service = [this] { ++stop_calls_; };
    o.service_control = temp_ / "sc";
    o.process_id = 4242;
    // Records the path and runs nothing, so a test can inspect which script would have been
    // started.
    o.start_script = [this](const fs::path& script) {
      std::lock_guard lock(scripts_mutex_);
      started_scripts_.push_back(script);
    };
    return o;
  }

  std::unique_ptr<ClientManagementAgent> MakeAgent(const ClientConfig& config) {
    return std::make_unique<ClientManagementAgent>(config, kClientId, MakeOptions());
  }

  std::vector<fs::path> StartedScripts() {
    std::lock_guard lock(scripts_mutex_);
    return started_scripts_;
  }

  void Sync(ClientManagementAgent& agent) { test::RunBlocking(agent.SyncPolicyAsync({})); }
  void Check(ClientManagementAgent& agent) { test::RunBlocking(agent.TryCheckForUpdateAsync({})); }
  // On the pool: the report uploads it waits for end on pool threads, which
  // may still be inside their post to the waiter's executor when it resumes,
  // so that executor must outlive the call (a test's own io_context does not).
  void Dispose(ClientManagementAgent& agent) {
    asio::co_spawn(runtime::ThreadPool::Instance().Executor(), agent.DisposeAsync(), asio::use_future).get();
  }

  // Declared first, so it is ready when the constructor body builds paths from it, and it is
  // destroyed after the server and certificates that use files below it.
  test::TempDirectory temp_{"morvane-agent"};
  ClientPaths paths_;
  std::unique_ptr<test::TestCertificates> certificates_;
  std::unique_ptr<test::TestManagementServer> server_;
  test::ManualTimerSource timers_;
  LogLines log_;
  std::pair<bool, std::string> veth_{true, ""};
  // Atomic because the stop callback may run on another thread than the test's.
  std::atomic<int> stop_calls_{0};
  std::mutex scripts_mutex_;
  std::vector<fs::path> started_scripts_;
};

}  // namespace morvane::client::testing_support
