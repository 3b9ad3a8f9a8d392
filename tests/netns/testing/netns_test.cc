/*
 * Exercises the namespace helpers that other network tests build on, using real namespaces, veth
 * links and ip commands. Existence is judged from outside the helpers, by the entries under
 * /run/netns and by the interfaces the calling thread can see. The tests cover lifetime, errors
 * passed back from inside, traffic between two namespaces, cleanup by the fixture and the sweep of
 * leftovers from ended processes.
 */
#include "testing/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <set>
#include <stdexcept>

namespace morvane::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::set<std::string> InterfaceNamesOfThisThread() {
  std::set<std::string> names;
  struct if_nameindex* list = if_nameindex();
  for (struct if_nameindex* i = list; i != nullptr && i->if_index != 0; ++i) names.insert(i->if_name);
  if_freenameindex(list);
  return names;
}

bool LinkExistsHere(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

class NetnsHelperTest : public NetnsTest {};

TEST_F(NetnsHelperTest, NamespaceLivesAsLongAsItsObject) {
  // The link target identifies the namespace. It is read through thread-self because a network
  // namespace belongs to a thread, not to the whole process.
  const fs::path own_namespace = fs::read_symlink("/proc/thread-self/ns/net");
  std::string name;
  {
    NetworkNamespace ns;
    name = ns.Name();
    EXPECT_THAT(name, ::testing::StartsWith("mvt-"));
    EXPECT_TRUE(fs::exists("/run/netns/" + name));
    // Commands and threads inside see only the namespace's own loopback, up.
    EXPECT_THAT(ns.Exec({"ip", "-o", "link", "show", "up"}), HasSubstr("lo:"));
    EXPECT_THAT(ns.Run(InterfaceNamesOfThisThread), ElementsAre("lo"));
    NetworkNamespace other;
    EXPECT_NE(other.Name(), name);
  }
  EXPECT_FALSE(fs::exists("/run/netns/" + name));
  // The caller's thread never moved.
  EXPECT_EQ(fs::read_symlink("/proc/thread-self/ns/net"), own_namespace);
}

TEST_F(NetnsHelperTest, FailuresReachTheCaller) {
  NetworkNamespace& ns = AddNamespace();
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception must come out of Run with its own type.
  EXPECT_THROW(ns.Run([]() -> int { throw std::logic_error("inside"); }), std::logic_error);
  try {
    ns.Exec({"ip", "link", "set", "dev", "no-such-link", "up"});
    ADD_FAILURE() << "a failing command passed";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no-such-link"));
  }
}

TEST_F(NetnsHelperTest, VethPairJoinsTwoNamespaces) {
  NetworkNamespace& a = AddNamespace();
  NetworkNamespace& b = AddNamespace();
  VethPair link = AddVethPair(&a, &b);
  // Both ends were moved away, so the test's own namespace must not hold the first one.
  EXPECT_FALSE(LinkExistsHere(link.first));
  a.Exec({"ip", "addr", "add", "10.231.1.1/24", "dev", link.first});
  a.Exec({"ip", "link", "set", "dev", link.first, "up"});
  b.Exec({"ip", "addr", "add", "10.231.1.2/24", "dev", link.second});
  b.Exec({"ip", "link", "set", "dev", link.second, "up"});
  EXPECT_THAT(a.Exec({"ping", "-c", "1", "-W", "2", "10.231.1.2"}), HasSubstr("1 received"));
}

// The fixture, used here as a plain object, deletes what it made when it goes.
class ScratchFixture : public NetnsTest {
 public:
  using NetnsTest::AddNamespace;
  using NetnsTest::AddVethPair;
  // TestBody is pure virtual in the gtest base class, so a fixture made as a plain object has to
  // define it.
  void TestBody() override {}
};

TEST_F(NetnsHelperTest, FixtureDeletesEverythingItMade) {
  std::string ns_name;
  VethPair host_pair, half_pair;
  {
    ScratchFixture scratch;
    NetworkNamespace& ns = scratch.AddNamespace();
    // The names are copied to variables outside the block, because the namespace object is gone
    // when they are checked.
    ns_name = ns.Name();
    host_pair = scratch.AddVethPair(nullptr, nullptr);
    half_pair = scratch.AddVethPair(nullptr, &ns);
    EXPECT_TRUE(LinkExistsHere(host_pair.first));
    EXPECT_TRUE(LinkExistsHere(host_pair.second));
    // The second end of this pair lives inside ns and cannot be looked up from here.
    EXPECT_TRUE(LinkExistsHere(half_pair.first));
  }
  EXPECT_FALSE(fs::exists("/run/netns/" + ns_name));
  EXPECT_FALSE(LinkExistsHere(host_pair.first));
  EXPECT_FALSE(LinkExistsHere(host_pair.second));
  EXPECT_FALSE(LinkExistsHere(half_pair.first));
}

TEST_F(NetnsHelperTest, StaleNamespacesOfEndedProcessesAreSwept) {
  // A pid that is certainly not running: one of a process that ended.
  pid_t ended = 0;
  {
    std::string out = RunCommand({"sh", "-c", "echo $$"});
    ended = static_cast<pid_t>(std::stoi(out));
  }
  const std::string stale = "mvt-" + std::to_string(ended) + "-0";
  // Carries the pid of this running process, so the sweep has to leave it alone. With pid 4321 the
  // name is mvt-4321-stale-test.
  const std::string mine = "mvt-" + std::to_string(::getpid()) + "-stale-test";
  RunCommand({"ip", "netns", "add", stale});
  RunCommand({"ip", "netns", "add", mine});
  DeleteStaleTestNamespaces();
  EXPECT_FALSE(fs::exists("/run/netns/" + stale));
  EXPECT_TRUE(fs::exists("/run/netns/" + mine));
  RunCommand({"ip", "netns", "delete", mine});
  // The checks above do not stop the test, so a namespace the sweep missed is still removed here.
  if (fs::exists("/run/netns/" + stale)) RunCommand({"ip", "netns", "delete", stale});
}

}  // namespace
}  // namespace morvane::test
