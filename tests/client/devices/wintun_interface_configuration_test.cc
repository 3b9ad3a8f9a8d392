/*
 * Checks how WintunDevice configures its interface through netsh: the text forms of masks and
 * networks, the outcome of a single netsh run, and the commands that addresses, peers and routes
 * give rise to. Most tests build the device on a FakeWintun, whose runner records the argument
 * lists and can be given a handler that makes chosen commands fail. Create clears that record, so
 * what a test reads afterwards comes from its own calls. NetshRunTest instead puts a shell script
 * in the place of netsh and runs it as a real process. The device works on the fake's environment,
 * so the fake is declared first and outlives it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "client/devices/wintun_device.h"
#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "testing/devices/fake_wintun.h"
#include "testing/fresh_errors.h"
#include "testing/temp_directory.h"

namespace morvane::client::wintun_interface_configuration_test {
namespace {

using test::FakeWintun;
using test::RunWithFreshErrors;
using ::testing::ElementsAre;
using Args = std::vector<std::string>;

// Far above the 200 ms and 300 ms limits set in the hanging-script test, so those end the run
// first.
constexpr auto kLimit = std::chrono::seconds(30);
const asio::ip::address_v4 kAddress = asio::ip::make_address_v4("10.8.0.5");

asio::ip::address_v4 V4(const char* text) { return asio::ip::make_address_v4(text); }

// Creation runs netsh commands of its own. They are cleared here so that a test can compare the
// whole record, or its first entry, without skipping the setup.
std::shared_ptr<WintunDevice> Create(FakeWintun& wintun) {
  auto device =
      RunWithFreshErrors(WintunDevice::CreateAsync("Morvane", kAddress, 24, 1200, {}, wintun.Environment()), kLimit);
  wintun.Runner().Clear();
  return device;
}

// Turns the outcome of f into text, so that one comparison checks both the error type and its
// message. A wrong type gives "unexpected: ..." and a plain return gives "no error", so both fail
// the comparison and show what happened.
template <typename Error, typename F>
std::string MessageOf(F&& f) {
  // Handlers are tried in order, so the one for Error has to stand before the one for
  // std::exception, which would also take it.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected: ") + e.what();
  }
  return "no error";
}

TEST(WintunInterfaceConfigurationTest, MaskAndNetworkText) {
  struct Case {
    const char* address;
    int prefix;
    const char* mask;
    const char* cidr;
  };
  const Case cases[] = {
      {"10.1.2.3", 24, "255.255.255.0", "10.1.2.0/24"},
      {"10.1.2.3", 32, "255.255.255.255", "10.1.2.3/32"},
      {"10.1.2.3", 0, "0.0.0.0", "0.0.0.0/0"},
      {"10.255.2.3", 9, "255.128.0.0", "10.128.0.0/9"},
      {"192.168.77.200", 30, "255.255.255.252", "192.168.77.200/30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    EXPECT_EQ(WintunDevice::PrefixToMask(c.prefix), c.mask);
    EXPECT_EQ(WintunDevice::GetNetworkCidr(V4(c.address), c.prefix), c.cidr);
  }
  // The nearest values outside the accepted range; 0 and 32 themselves pass above.
  for (int bad : {-1, 33}) {
    EXPECT_THROW(WintunDevice::PrefixToMask(bad), ArgumentOutOfRangeError);
    EXPECT_THROW(WintunDevice::GetNetworkCidr(kAddress, bad), ArgumentOutOfRangeError);
  }
}

// netsh itself through the real process runner, played by a small script.
class NetshRunTest : public ::testing::Test {
 protected:
  // Installs body as the netsh of the returned environment. Each call overwrites the same file, so
  // an environment from an earlier call would run the newest script too.
  WintunDeviceEnvironment WithScript(const std::string& body) {
    std::filesystem::path script = dir_.Path() / "netsh";
    // The stream is a temporary, so the file is complete and closed when this statement ends,
    // before anything can run it.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    WintunDeviceEnvironment environment;
    environment.netsh_path = script;
    return environment;
  }
  // Belongs to one test, since gtest builds a new fixture object for each, so no script is carried
  // over from another test.
  test::TempDirectory dir_;
};

TEST_F(NetshRunTest, FailureCarriesTheExitCodeAndBothOutputsTrimmed) {
  // The quotes hold real CR and LF characters. With nothing on standard error the message carries
  // standard output alone, without the blanks and line ends after it.
  auto environment = WithScript("printf 'only standard output  \r\n\n'; exit 1");
  EXPECT_EQ(MessageOf<InvalidOperationError>(
                [&] { RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {"interface"}, {}), kLimit); }),
            "配置 Wintun 接口失败（netsh=1）：only standard output");
  // Standard error comes first in the message and a newline joins the two, although the script
  // writes standard output first.
  environment = WithScript("echo out; echo err >&2; exit 7");
  EXPECT_EQ(MessageOf<InvalidOperationError>(
                [&] { RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {}, {}), kLimit); }),
            "配置 Wintun 接口失败（netsh=7）：err\nout");
  // The test commands decide the script's exit status: it is 0 only if the one argument arrives
  // whole. A list joined and split again at spaces would make two arguments and throw.
  environment = WithScript("[ \"$1\" = 'name=Morvane 虚拟网络入站' ] && [ $# -eq 1 ]");
  EXPECT_NO_THROW(
      RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {"name=Morvane 虚拟网络入站"}, {}), kLimit));
}

TEST_F(NetshRunTest, HangingNetshIsKilledWithItsChildrenAndTimesOut) {
  // Both sleeps inherit the script's output streams, so a child left alive would hold them open
  // for up to 600 seconds.
  auto environment = WithScript("sleep 600 & sleep 600");
  environment.netsh_time_limit = std::chrono::milliseconds(300);
  // The expected text says 15 seconds even though the limit set here is 300 ms.
  EXPECT_EQ(
      MessageOf<TimeoutError>([&] { RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {}, {}), kLimit); }),
      "netsh 配置 Wintun 接口超过 15 秒，已终止该配置进程。");

  // The time limit now lies far behind the caller's 200 ms, so the cancellation comes first and
  // has to surface as OperationCanceledError, not as the TimeoutError above.
  environment.netsh_time_limit = std::chrono::milliseconds(60000);
  runtime::CancellationSource caller;
  caller.CancelAfter(std::chrono::milliseconds(200));
  EXPECT_THROW(RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {}, caller.Token()), kLimit),
               OperationCanceledError);
}

// A process that never started has no exit code or output, so this failure has a message of its
// own.
TEST_F(NetshRunTest, MissingNetshCannotStart) {
  WintunDeviceEnvironment environment;
  environment.netsh_path = dir_.Path() / "absent";
  EXPECT_EQ(MessageOf<InvalidOperationError>(
                [&] { RunWithFreshErrors(WintunDevice::RunNetshAsync(environment, {}, {}), kLimit); }),
            "无法启动 netsh.exe。");
}

TEST(WintunInterfaceConfigurationTest, ReadBackRemovesOtherAddressesOrNamesWhatItFound) {
  FakeWintun wintun;
  // An adapter that already exists under the device's name and GUID, with the wanted address and a
  // link-local one. Creation has to keep the first and delete the second.
  FakeWintun::Interface nic;
  nic.name = "Morvane";
  nic.id = "{" + WintunDevice::kAdapterGuid.ToString() + "}";
  nic.description = "Morvane Tunnel";
  nic.adapter_guid = WintunDevice::kAdapterGuid;
  nic.ipv4_addresses = {V4("10.8.0.5"), V4("169.254.3.4")};
  wintun.AddInterface(nic);
  auto device =
      RunWithFreshErrors(WintunDevice::CreateAsync("Morvane", kAddress, 24, 1200, {}, wintun.Environment()), kLimit);
  EXPECT_EQ(wintun.Runner().Arguments()[0], (Args{"interface", "ipv4", "delete", "address", "name=Morvane",
                                                  "address=169.254.3.4", "gateway=all", "store=persistent"}));
  EXPECT_EQ(wintun.FindInterface("Morvane")->ipv4_addresses, std::vector{kAddress});

  // An address the system keeps fails the check after 20 tries 250 ms apart.
  wintun.sticky_addresses["Morvane"] = {V4("169.254.9.9")};
  // The record may already hold waits from creation, so only the difference is counted.
  std::size_t delays_before = wintun.Delays().size();
  // The message lists every address found, not just the unwanted one: the new address was added,
  // but the sticky one beside it makes the check fail.
  EXPECT_EQ(MessageOf<InvalidOperationError>([&] {
              RunWithFreshErrors(device->ReconfigureAsync(asio::ip::make_address("10.8.1.7"), 16, {}), kLimit);
            }),
            "Wintun 地址回读校验失败：期望 10.8.1.7/16，实际 [10.8.1.7,169.254.9.9]。");
  auto delays = wintun.Delays();
  EXPECT_EQ(delays.size() - delays_before, 20u);
  EXPECT_EQ(delays.back(), std::chrono::milliseconds(250));
  EXPECT_EQ(device->Address(), kAddress);  // the old address stays recorded
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

TEST(WintunInterfaceConfigurationTest, ReconfigureChecksItsArgumentsAndRecordsTheNewAddress) {
  FakeWintun wintun;
  auto device = Create(wintun);
  EXPECT_THROW(RunWithFreshErrors(device->ReconfigureAsync(std::nullopt, 24, {}), kLimit), ArgumentError);
  EXPECT_EQ(MessageOf<ArgumentError>([&] {
              RunWithFreshErrors(device->ReconfigureAsync(asio::ip::make_address("fd00::1"), 24, {}), kLimit);
            }),
            "本示例当前只配置 IPv4 TUN 地址。");
  // Prefix 0 is out of range here, although PrefixToMask and GetNetworkCidr accept it.
  for (int bad : {0, 33, -5}) {
    EXPECT_THROW(RunWithFreshErrors(device->ReconfigureAsync(asio::ip::make_address("10.9.0.1"), bad, {}), kLimit),
                 ArgumentOutOfRangeError);
  }
  // All five refused calls have to fail before the first command, so that a bad argument leaves
  // the interface untouched.
  EXPECT_TRUE(wintun.Runner().Arguments().empty());

  RunWithFreshErrors(device->ReconfigureAsync(asio::ip::make_address("10.9.0.1"), 16, {}), kLimit);
  EXPECT_EQ(device->Address(), V4("10.9.0.1"));
  auto args = wintun.Runner().Arguments();
  EXPECT_EQ(args.front(), (Args{"interface", "ipv4", "delete", "address", "name=Morvane", "address=10.8.0.5",
                                "gateway=all", "store=persistent"}));
  EXPECT_EQ(args.back(),
            (Args{"advfirewall", "firewall", "add", "rule", "name=Morvane 虚拟网络入站", "dir=in", "action=allow",
                  "enable=yes", "profile=any", "localip=10.9.0.1", "remoteip=10.9.0.0/16"}));
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  // The same arguments succeeded above, so the error can only come from the disposal.
  EXPECT_THROW(RunWithFreshErrors(device->ReconfigureAsync(asio::ip::make_address("10.9.0.1"), 16, {}), kLimit),
               ObjectDisposedError);
}

Args DropNeighbor(const std::string& peer) { return {"interface", "ipv4", "delete", "neighbors", "Morvane", peer}; }
// In netsh, store=active keeps an entry out of the persistent settings, so it does not survive a
// restart.
Args AddNeighbor(const std::string& peer) {
  return {"interface", "ipv4", "add", "neighbors", "Morvane", peer, "00-00-00-00-00-00", "store=active"};
}
// The deletion names the same prefix, interface and next hop as AddRoute; only the metric is left
// out.
Args DropRoute(const std::string& cidr) {
  return {"interface",       "ipv4",        "delete", "route", "prefix=" + cidr, "interface=Morvane",
          "nexthop=0.0.0.0", "store=active"};
}
Args AddRoute(const std::string& cidr) {
  return {"interface",       "ipv4",     "add",         "route", "prefix=" + cidr, "interface=Morvane",
          "nexthop=0.0.0.0", "metric=1", "store=active"};
}

// Fails every start whose arguments begin with `verb` ... `noun` and `subject`.
void FailWhen(FakeWintun& wintun, std::string verb, std::string noun, std::string subject) {
  // The captures are copies because the handler outlives this call. Setting it replaces the
  // handler before it, so only the latest failure is in force.
  wintun.Runner().SetHandler([=](const platform::ProcessStartInfo& start) {
    const Args& a = start.arguments;
    // The size is tested first so that shorter lists are never indexed. The subject is searched
    // for because its place differs: a[5] for a neighbour, a[4] for a route.
    bool hit = a.size() > 5 && a[2] == verb && a[3] == noun && std::find(a.begin(), a.end(), subject) != a.end();
    return platform::ProcessResult{hit ? 1 : 0, std::nullopt, hit ? "失败" : "", ""};
  });
}

TEST(WintunInterfaceConfigurationTest, PeerEntriesFollowTheSetWithoutNeedlessCommands) {
  FakeWintun wintun;
  auto device = Create(wintun);
  auto sync = [&](std::vector<const char*> peers) {
    std::vector<asio::ip::address> list;
    for (const char* p : peers) list.push_back(asio::ip::make_address(p));
    RunWithFreshErrors(device->SynchronizePeerAddressesAsync(list, {}), kLimit);
  };
  // The IPv6 peer gives rise to no command, and each IPv4 peer is deleted before it is added.
  sync({"10.8.0.7", "fd00::7", "10.8.0.9"});
  EXPECT_THAT(wintun.Runner().Arguments(), ElementsAre(DropNeighbor("10.8.0.7"), AddNeighbor("10.8.0.7"),
                                                       DropNeighbor("10.8.0.9"), AddNeighbor("10.8.0.9")));
  wintun.Runner().Clear();
  // The same IPv4 peers in another order make an equal set, so nothing is due.
  sync({"10.8.0.9", "10.8.0.7"});
  EXPECT_TRUE(wintun.Runner().Arguments().empty());

  // A removal whose command fails still forgets the peer; a failed addition
  // fails the call, is not recorded and is tried again next time.
  FailWhen(wintun, "delete", "neighbors", "10.8.0.7");
  sync({"10.8.0.9"});
  EXPECT_EQ(device->PeerAddresses(), (std::set<std::string>{"10.8.0.9"}));
  FailWhen(wintun, "add", "neighbors", "10.8.0.11");
  EXPECT_THROW(sync({"10.8.0.9", "10.8.0.11"}), InvalidOperationError);
  EXPECT_EQ(device->PeerAddresses(), (std::set<std::string>{"10.8.0.9"}));
  wintun.Runner().SetHandler(nullptr);
  wintun.Runner().Clear();
  sync({"10.8.0.9", "10.8.0.11"});
  EXPECT_THAT(wintun.Runner().Arguments(), ElementsAre(DropNeighbor("10.8.0.11"), AddNeighbor("10.8.0.11")));
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

TEST(WintunInterfaceConfigurationTest, RoutesAreDroppedBeforeTheyAreAddedAndFollowTheSet) {
  FakeWintun wintun;
  auto device = Create(wintun);
  auto sync = [&](std::vector<std::string> cidrs) {
    RunWithFreshErrors(device->SynchronizeRemoteRoutesAsync(std::move(cidrs), {}), kLimit);
  };
  // Given in one order, carried out in another: the commands follow the sorted text, where "172"
  // stands before "192".
  sync({"192.168.77.0/24", "172.16.0.0/12"});
  EXPECT_THAT(wintun.Runner().Arguments(), ElementsAre(DropRoute("172.16.0.0/12"), AddRoute("172.16.0.0/12"),
                                                       DropRoute("192.168.77.0/24"), AddRoute("192.168.77.0/24")));
  wintun.Runner().Clear();
  sync({"172.16.0.0/12", "192.168.77.0/24"});
  EXPECT_TRUE(wintun.Runner().Arguments().empty());

  FailWhen(wintun, "add", "route", "prefix=10.20.0.0/16");
  EXPECT_THROW(sync({"192.168.77.0/24", "10.20.0.0/16"}), InvalidOperationError);
  EXPECT_EQ(device->Routes(), (std::set<std::string>{"192.168.77.0/24"}));  // the stale one went first
  wintun.Runner().SetHandler(nullptr);
  wintun.Runner().Clear();
  // An empty list removes what is recorded; the route whose addition failed gets no delete
  // command.
  sync({});
  EXPECT_THAT(wintun.Runner().Arguments(), ElementsAre(DropRoute("192.168.77.0/24")));
  EXPECT_TRUE(device->Routes().empty());
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

TEST(WintunInterfaceConfigurationTest, DisposalRemovesWhatTheDeviceInstalledOnceEvenWhenARemovalFails) {
  FakeWintun wintun;
  auto device = Create(wintun);
  RunWithFreshErrors(device->SynchronizeRemoteRoutesAsync({"192.168.77.0/24", "172.16.0.0/12"}, {}), kLimit);
  RunWithFreshErrors(device->SynchronizePeerAddressesAsync({asio::ip::make_address("10.8.0.7")}, {}), kLimit);
  wintun.Runner().Clear();
  // One removal fails; each runs while the session is still open.
  std::vector<int> open_sessions;
  // The handler refers to locals of this test and stays set to its end, which works because a
  // disposed device runs no further commands.
  wintun.Runner().SetHandler([&](const platform::ProcessStartInfo& start) {
    open_sessions.push_back(wintun.OpenSessions());
    const bool fail =
        std::find(start.arguments.begin(), start.arguments.end(), "prefix=172.16.0.0/12") != start.arguments.end();
    return platform::ProcessResult{fail ? 1 : 0, std::nullopt, fail ? "失败" : "", ""};
  });
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  // Routes go first, in sorted order, then peers. The failing removal is the very first one, so
  // the other two show that disposal carries on after it.
  EXPECT_THAT(wintun.Runner().Arguments(),
              ElementsAre(DropRoute("172.16.0.0/12"), DropRoute("192.168.77.0/24"), DropNeighbor("10.8.0.7")));
  EXPECT_THAT(open_sessions, ElementsAre(1, 1, 1));
  EXPECT_EQ(wintun.OpenSessions(), 0);
  // The records are emptied even for the route whose removal failed, so the second disposal has
  // nothing to repeat.
  EXPECT_TRUE(device->Routes().empty());
  EXPECT_TRUE(device->PeerAddresses().empty());
  EXPECT_TRUE(wintun.FindInterface("Morvane").has_value());  // the adapter stays
  wintun.Runner().Clear();
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  EXPECT_TRUE(wintun.Runner().Arguments().empty());
}

}  // namespace
}  // namespace morvane::client::wintun_interface_configuration_test
