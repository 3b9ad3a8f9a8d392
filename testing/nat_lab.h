// A NAT lab for tests: a "wan" namespace and two sites, each a NAT router
// namespace in front of one or two host namespaces, built by
// testing/nat_lab.sh (which draws the whole topology) and deleted again when
// the object goes, whatever the test did.
//
//   MORVANE_SKIP_WITHOUT_NAT_LAB();
//   NatLab lab({.SiteB = NatKind::kSymmetric});
//   auto socket = lab.Run(NatLabNode::kHostA, [] { return OpenUdpSocket(...); });
//
// Hosts reach each other only through their routers' public addresses
// (NatLab::kRouterAPublic, kRouterBPublic), and a router lets a packet in
// from the wan only when it belongs to a flow its host started, so two hosts
// meet only by punching. A socket opened inside Run stays in that host's
// namespace and can be used from any thread (the thread pool's included).
//
// Labs are named "mvt-<pid>-<n>" and their namespaces "<lab>-wan", "<lab>-ra"
// and so on, so a lab of a test process that was killed is deleted by the
// next test process that makes a namespace or a lab. Each lab has its own
// namespaces, so labs built at the same time share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "testing/netns.h"

namespace morvane::test {

enum class NatKind {
  // Keeps the host's source port where it is free (plain masquerade).
  kPortPreserving,
  // A random public port for every new flow: a symmetric NAT.
  kSymmetric,
  // Flows from host ports in [ShiftedPortFirst, ShiftedPortLast] towards any
  // address but kCoordinator leave from port + PortShift; flows towards
  // kCoordinator keep their port, so what a coordinator observes is off by
  // PortShift from what a peer sees.
  kPortShift,
};

struct NatLabOptions {
  NatKind SiteA = NatKind::kPortPreserving;
  NatKind SiteB = NatKind::kPortPreserving;
  int PortShift = 3;
  std::uint16_t ShiftedPortFirst = 40000;
  std::uint16_t ShiftedPortLast = 40063;
  // Adds host C beside host B on site B's LAN.
  bool SecondHostOnSiteB = false;
  // Each router drops this share (0 to 99 %) of what it forwards across its
  // wan link, at random, in each direction: a lossy underlay for every path.
  int WanLossPercent = 0;
};

enum class NatLabNode { kWan, kRouterA, kHostA, kRouterB, kHostB, kHostC };

// Why the lab cannot be built here (not root, no namespaces, no nft), or
// nothing when it can.
const std::optional<std::string>& NatLabUnavailableReason();

#define MORVANE_SKIP_WITHOUT_NAT_LAB()                                                     \
  do {                                                                                     \
    if (const auto& morvane_nat_lab_reason = ::morvane::test::NatLabUnavailableReason()) { \
      GTEST_SKIP() << *morvane_nat_lab_reason;                                             \
    }                                                                                      \
  } while (0)

class NatLab {
 public:
  // On the wan bridge, where a coordinator would listen.
  static inline const asio::ip::address_v4 kCoordinator = asio::ip::make_address_v4("198.51.100.1");
  // Also on the wan bridge: any other server on the internet.
  static inline const asio::ip::address_v4 kWanServer = asio::ip::make_address_v4("198.51.100.9");
  static inline const asio::ip::address_v4 kRouterAPublic = asio::ip::make_address_v4("198.51.100.2");
  static inline const asio::ip::address_v4 kRouterBPublic = asio::ip::make_address_v4("198.51.100.3");
  static inline const asio::ip::address_v4 kHostA = asio::ip::make_address_v4("10.1.0.2");
  static inline const asio::ip::address_v4 kHostB = asio::ip::make_address_v4("10.2.0.2");
  static inline const asio::ip::address_v4 kHostC = asio::ip::make_address_v4("10.2.0.3");

  // Builds the lab; raises std::runtime_error with the script's message when
  // it cannot (nothing is left behind then).
  explicit NatLab(const NatLabOptions& options = {});
  // Deletes every namespace of the lab.
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& Name() const noexcept { return name_; }
  // The namespace of a node. kHostC exists only with SecondHostOnSiteB.
  std::string NamespaceOf(NatLabNode node) const;
  // The namespaces of the lab called `name` that exist now.
  static std::vector<std::string> NamespacesOfLab(const std::string& name);

  // Runs a command inside a node; as RunCommand.
  std::string Exec(NatLabNode node, const std::vector<std::string>& command) const;

  // Calls fn on a new thread inside a node; as RunInNamespace.
  template <typename F>
  std::invoke_result_t<F> Run(NatLabNode node, F&& fn) const {
    return RunInNamespace(NamespaceOf(node), std::forward<F>(fn));
  }

  // The script's `up` arguments for `options` (after the lab name).
  static std::vector<std::string> ScriptArguments(const NatLabOptions& options);

 private:
  std::string name_;
  bool has_host_c_;
};

}  // namespace morvane::test
