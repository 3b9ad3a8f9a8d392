// A LAN of two namespaces for the UPnP tests: "client" 192.168.77.10/24 with
// its default route via "gateway" 192.168.77.1/24. SSDP multicast never
// leaves the pair.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "testing/netns.h"

namespace morvane::test {

class UpnpLabTest : public NetnsTest {
 protected:
  static constexpr char kClientAddress[] = "192.168.77.10";
  static constexpr char kGatewayAddress[] = "192.168.77.1";

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    gateway_ = &AddNamespace();
    client_ = &AddNamespace();
    const VethPair lan = AddVethPair(gateway_, client_);
    gateway_lan_ = lan.first;
    gateway_->Exec({"ip", "addr", "add", std::string(kGatewayAddress) + "/24", "dev", lan.first});
    gateway_->Exec({"ip", "link", "set", lan.first, "up"});
    client_->Exec({"ip", "addr", "add", std::string(kClientAddress) + "/24", "dev", lan.second});
    client_->Exec({"ip", "link", "set", lan.second, "up"});
    client_->Exec({"ip", "route", "add", "default", "via", kGatewayAddress});
    // The kernel reports a new link as up a moment after it is set up; the
    // client only looks for gateways on interfaces that are up.
    WaitUntilUp(*client_, lan.second);
    WaitUntilUp(*gateway_, lan.first);
  }

  static void WaitUntilUp(const NetworkNamespace& ns, const std::string& link) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ns.Exec({"cat", "/sys/class/net/" + link + "/operstate"}).find("up") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << link << " did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  NetworkNamespace* gateway_ = nullptr;
  NetworkNamespace* client_ = nullptr;
  std::string gateway_lan_;
};

}  // namespace morvane::test
