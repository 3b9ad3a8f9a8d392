// Hostile members and an outsider against two morvane-p2p-node processes in
// the NAT lab. The coordinator runs in this process, inside the lab's wan,
// so that scripted members (testing/coordinator/scripted_member.h) can be
// offered to node-a and speak to it through the relay in the nodes' own
// wire format: forged sources, absurd offers, gapped reliable frames of
// members that then leave, a flood of fragment sets that never complete;
// and an outsider holds silent TCP connections to node-a's port until it
// runs out of descriptors. Every case asserts what must hold for the node
// and prints what it measured (counts, resident memory, descriptors, times).
//
// One lab, coordinator and pair of nodes serve the whole suite; each case
// uses scripted members of its own and leaves the nodes as it found them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/coordinator/scripted_member.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/packet_forge.h"
#include "tests/netns/p2p/node/node_lab.h"

namespace morvane::p2p::node_lab {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using test::NatLab;
using test::NatLabNode;
using test::PacketForge;
using test::ScriptedMember;

constexpr char kSession[] = "lab";
// Where the scripted members' offers say they are: the coordinator's host,
// a port nobody listens on.
const IpEndPoint kNowhere{NatLab::kCoordinator, 9};

// Under the sanitizers resident memory tells nothing of the node's own
// (shadow memory, the freed-memory quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheNodes = false;
#else
constexpr bool kMemoryIsTheNodes = true;
#endif

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The resident set of a process in KiB (VmRSS), or -1.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// A named nft counter in one node's namespace for what enters from its
// TUN device (prerouting, before any routing decision) matching `match`.
class DeviceCounter {
 public:
  DeviceCounter(const NatLab& lab, NatLabNode node, std::string table, std::string name,
                const std::vector<std::string>& match)
      : lab_(lab), node_(node), table_(std::move(table)), name_(std::move(name)) {
    lab_.Exec(node_, {"nft", "add", "counter", "inet", table_, name_});
    std::vector<std::string> rule = {"nft", "add", "rule", "inet", table_, "pre", "iifname", "mvp0"};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.insert(rule.end(), {"counter", "name", name_});
    lab_.Exec(node_, rule);
  }
  std::uint64_t Packets() const {
    const nlohmann::json listing =
        nlohmann::json::parse(lab_.Exec(node_, {"nft", "-j", "list", "counter", "inet", table_, name_}));
    for (const nlohmann::json& item : listing.at("nftables")) {
      if (item.contains("counter")) return item["counter"].at("packets").get<std::uint64_t>();
    }
    throw std::runtime_error("nft listed no counter " + name_);
  }

 private:
  const NatLab& lab_;
  const NatLabNode node_;
  const std::string table_;
  const std::string name_;
};

// An ICMP echo request of `payload` bytes; above 1,172 its packet is longer
// than the tunnel's 1,200 bytes and crosses as fragments.
Bytes Echo(std::uint32_t source, std::uint32_t destination, std::uint16_t sequence, std::size_t payload) {
  return PacketForge::Ipv4(source, destination).Icmp(8, 0, 0x4d56, sequence).PayloadSize(payload).Build();
}

struct Lab {
  std::unique_ptr<NatLab> lab;
  std::shared_ptr<test::TestCoordinator> coordinator;
  LabNode a;
  LabNode b;
  std::uint32_t a_address = 0;
  std::uint32_t b_address = 0;
  std::string table;  // the nft table of these tests in node-a's namespace
};

class MorvaneP2PNodeHostileLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (!shared_) return;
    for (LabNode* node : {&shared_->a, &shared_->b}) {
      if (node->process) node->process->Stop();
    }
    if (shared_->coordinator) shared_->coordinator->Dispose();
    shared_.reset();
  }

  void SetUp() override {
    MORVANE_SKIP_WITHOUT_NAT_LAB();
    ASSERT_NO_FATAL_FAILURE(RequireLabTools());
    if (!shared_) {
      shared_ = std::make_unique<Lab>();
      ASSERT_NO_FATAL_FAILURE(Build(*shared_));
    }
    ASSERT_NE(shared_->a_address, 0u) << "the shared lab did not come up";
    ASSERT_NO_FATAL_FAILURE(ExpectStillUp());
  }

  static void Build(Lab& lab) {
    lab.lab = std::make_unique<NatLab>();
    test::TestCoordinatorOptions options;
    options.ListenEndPoint = IpEndPoint(NatLab::kCoordinator, 49000);
    options.Secret = kSecret;
    lab.coordinator = lab.lab->Run(NatLabNode::kWan, [&] { return test::TestCoordinator::Start(options); });
    lab.a = StartNode(*lab.lab, NatLabNode::kHostA, "node-a");
    lab.b = StartNode(*lab.lab, NatLabNode::kHostB, "node-b");
    ASSERT_NO_FATAL_FAILURE(ExpectPairedAndRouted(*lab.lab, lab.a, NatLabNode::kHostA, lab.b, NatLabNode::kHostB));
    lab.table = "mvh" + std::to_string(::getpid());
    lab.lab->Exec(NatLabNode::kHostA, {"nft", "add", "table", "inet", lab.table});
    lab.lab->Exec(NatLabNode::kHostA, {"nft", "add", "chain", "inet", lab.table, "pre", "{", "type", "filter", "hook",
                                       "prerouting", "priority", "-300", ";", "}"});
    lab.a_address = PacketForge::Address(lab.a.virtual_address);
    lab.b_address = PacketForge::Address(lab.b.virtual_address);
  }

  // Neither node has lost its coordinator, and ping crosses both ways.
  void ExpectStillUp() {
    for (LabNode* node : {&shared_->a, &shared_->b}) {
      // Every line printed so far, not only those a search has read.
      while (const std::optional<std::string> line = node->process->ReadLine(50ms)) {
        node->lines.push_back(nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false));
      }
      for (const nlohmann::json& line : node->lines) {
        ASSERT_FALSE(line.is_object() && line.value("event", "") == "reconnecting") << node->Dump();
      }
    }
    EXPECT_EQ(PingAnswers(*shared_->lab, NatLabNode::kHostB, shared_->a.virtual_address, 3), 3) << shared_->a.Dump();
  }

  // Offers `member` to node-a and waits until node-a reports it.
  void OfferAndWait(ScriptedMember& member, std::uint32_t address) {
    ASSERT_TRUE(member.OfferTo("node-a", address));
    ASSERT_TRUE(shared_->a.PeerOffer(member.PeerId()).has_value()) << shared_->a.Dump();
  }

  NatLab& lab() { return *shared_->lab; }
  LabNode& a() { return shared_->a; }
  pid_t NodePid() { return shared_->a.process->Pid(); }

  static inline std::unique_ptr<Lab> shared_;
};

TEST_F(MorvaneP2PNodeHostileLabTest, ForgedSourcesNeverReachTheDeviceAndAbsurdOffersGetNoRoute) {
  const std::uint32_t own = PacketForge::Address("10.77.0.200");
  ScriptedMember member(shared_->coordinator, kSession, "hostile-spoof", kNowhere);
  ASSERT_NO_FATAL_FAILURE(OfferAndWait(member, own));
  ASSERT_TRUE(
      EventuallyPrints(lab(), NatLabNode::kHostA, {"ip", "-4", "route", "show", "dev", "mvp0"}, "10.77.0.200 "));
  const DeviceCounter own_counter(lab(), NatLabNode::kHostA, shared_->table, "from_member",
                                  {"ip", "saddr", "10.77.0.200", "ip", "daddr", a().virtual_address});
  const DeviceCounter all_counter(lab(), NatLabNode::kHostA, shared_->table, "from_device",
                                  {"meta", "nfproto", "ipv4"});

  // Five kinds of forgery, 20 packets each, every third one in fragments.
  struct Forgery {
    const char* what;
    std::uint32_t source;
    std::uint32_t destination;
  };
  const Forgery forgeries[] = {
      {"another member's source", shared_->b_address, shared_->a_address},
      {"an address outside the network", PacketForge::Address("192.0.2.7"), shared_->a_address},
      {"node-a's own source", shared_->a_address, shared_->a_address},
      {"an unassigned member address", PacketForge::Address("10.77.0.99"), shared_->a_address},
      {"another member as destination", own, shared_->b_address},
  };
  std::uint32_t packet_id = 1;
  int forged = 0;
  for (const Forgery& forgery : forgeries) {
    for (std::uint16_t i = 0; i < 20; ++i) {
      const Bytes packet = Echo(forgery.source, forgery.destination, i, i % 3 == 0 ? 2000 : 64);
      ASSERT_TRUE(member.SendAsTunnel("node-a", packet, packet_id++)) << forgery.what;
      ++forged;
    }
  }
  // Then the member's own packets: they cross the same stream after the
  // forged ones, so once they are all counted every forged one was decided.
  constexpr int kOwn = 21;
  for (std::uint16_t i = 0; i < kOwn; ++i) {
    ASSERT_TRUE(member.SendAsTunnel("node-a", Echo(own, shared_->a_address, i, i % 3 == 0 ? 2000 : 64), packet_id++));
  }
  const auto sent = Steady::now();
  while (own_counter.Packets() < kOwn && Steady::now() - sent < 20s) std::this_thread::sleep_for(50ms);
  const std::uint64_t own_seen = own_counter.Packets();
  const std::uint64_t all_seen = all_counter.Packets();
  EXPECT_EQ(own_seen, static_cast<std::uint64_t>(kOwn));
  EXPECT_EQ(all_seen - own_seen, 0u) << "forged packets reached node-a's device";
  std::printf("[ measured ] forged: %d sent, %llu reached the device; own: %d sent, %llu reached it (%.2f s)\n", forged,
              static_cast<unsigned long long>(all_seen - own_seen), kOwn, static_cast<unsigned long long>(own_seen),
              Seconds(Steady::now() - sent));

  // Absurd offers, each from a member of its own: refused with one line,
  // never routed.
  const std::vector<std::string> absurd = {"10.78.0.5",   "255.255.255.255",   "198.51.100.1", "10.77.0.0",
                                           "10.77.0.255", a().virtual_address, "127.0.0.1"};
  std::vector<std::unique_ptr<ScriptedMember>> offered;
  for (std::size_t i = 0; i < absurd.size(); ++i) {
    offered.push_back(std::make_unique<ScriptedMember>(shared_->coordinator, kSession,
                                                       "hostile-offer-" + std::to_string(i), kNowhere));
    ASSERT_TRUE(offered.back()->OfferTo("node-a", PacketForge::Address(absurd[i])));
  }
  for (const std::string& address : absurd) {
    const auto refused = a().Find("refused", [&](const nlohmann::json& line) {
      return line.value("detail", "").find(" " + address + " ") != std::string::npos;
    });
    EXPECT_TRUE(refused.has_value()) << address << "\n" << a().Dump();
  }
  // The node's host routes are the main table's lines that start with the
  // address (the kernel's own subnet, local and broadcast routes do not).
  const std::string routes = "\n" + lab().Exec(NatLabNode::kHostA, {"ip", "-4", "route", "show", "dev", "mvp0"});
  for (const std::string& address : absurd) {
    EXPECT_EQ(routes.find("\n" + address + " "), std::string::npos) << routes;
  }
  EXPECT_EQ(lab().Exec(NatLabNode::kHostA, {"ip", "-4", "route", "get", "198.51.100.1"}).find("mvp0"),
            std::string::npos);
  const auto snapshot = a().Snapshot();
  ASSERT_TRUE(snapshot.has_value()) << a().Dump();
  for (const nlohmann::json& peer : (*snapshot)["peers"]) {
    EXPECT_EQ(peer.value("peerId", "").rfind("hostile-offer-", 0), std::string::npos) << peer.dump();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectStillUp());
  EXPECT_TRUE(member.LeaveFrom("node-a"));
}

TEST_F(MorvaneP2PNodeHostileLabTest, DepartedMembersWithGappedReliableFramesGiveTheirMemoryBack) {
  constexpr int kMembers = 8;
  constexpr int kFramesEach = 80;  // above the 64 of 64 KiB that one peer's reorder buffer takes
  const Bytes payload(64 * 1024, 0x5A);
  const long start = ResidentKib(NodePid());
  ASSERT_GT(start, 0);
  std::vector<std::unique_ptr<ScriptedMember>> members;
  for (int k = 0; k < kMembers; ++k) {
    members.push_back(
        std::make_unique<ScriptedMember>(shared_->coordinator, kSession, "hostile-gap-" + std::to_string(k), kNowhere));
    ASSERT_NO_FATAL_FAILURE(OfferAndWait(*members.back(), PacketForge::Address("10.77.0.1") + 100 + k));
  }
  long peak = start;
  const auto began = Steady::now();
  for (auto& member : members) {
    // Sequence 1 never comes: each frame after it waits in the reorder buffer.
    for (int i = 0; i < kFramesEach; ++i) ASSERT_TRUE(member->SendReliable("node-a", 2 + i, payload));
    peak = std::max(peak, ResidentKib(NodePid()));
  }
  const auto sent = Steady::now();
  while (Steady::now() - sent < 1s) {
    peak = std::max(peak, ResidentKib(NodePid()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& member : members) ASSERT_TRUE(member->LeaveFrom("node-a"));
  const auto left = Steady::now();
  long after = ResidentKib(NodePid());
  while (kMemoryIsTheNodes && after > start + 16 * 1024 && Steady::now() - left < 10s) {
    std::this_thread::sleep_for(100ms);
    after = ResidentKib(NodePid());
  }
  const auto settled = Steady::now();
  std::this_thread::sleep_for(1s);
  const long later = ResidentKib(NodePid());
  std::printf(
      "[ measured ] RSS of node-a: start %ld KiB, peak %ld KiB (+%ld) with %d members x %d gapped 64 KiB frames "
      "(%.2f s to send), after they left %ld KiB (+%ld, %.2f s), 1 s later %ld KiB (+%ld)\n",
      start, peak, peak - start, kMembers, kFramesEach, Seconds(sent - began), after, after - start,
      Seconds(settled - left), later, later - start);
  if (kMemoryIsTheNodes) {
    // The attack must have held memory, or the figures show nothing.
    EXPECT_GT(peak - start, 16 * 1024);
    // What stays is the buffer pool's free lists and the allocator's arenas
    // (about 14 to 16 MiB here, whatever the number of members); the check
    // leaves room for their ups and downs and still fails when departed
    // members keep their buffers (then nothing comes back).
    EXPECT_LE(later - start, 24 * 1024);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectStillUp());
}

TEST_F(MorvaneP2PNodeHostileLabTest, FragmentFloodFromOneMemberLeavesAnotherPeersFragmentsThrough) {
  ScriptedMember member(shared_->coordinator, kSession, "hostile-frag", kNowhere);
  ASSERT_NO_FATAL_FAILURE(OfferAndWait(member, PacketForge::Address("10.77.0.201")));
  // First halves of 2,400-byte packets whose second halves never come.
  const Bytes piece(P2PTunFragmentHeader::kMaximumFragmentLength, 0xA5);
  P2PTunFragmentHeader header;
  header.FragmentCount = 2;
  header.TotalLength = 2400;
  std::atomic<std::uint32_t> sets{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  const auto began = Steady::now();
  std::thread flood([&] {
    P2PTunFragmentHeader h = header;
    while (!stop.load() || sets.load() < 4200) {
      h.PacketId = 0x10000 + sets.load();
      if (!member.SendPacket("node-a", ScriptedMember::Fragment(h, piece))) {
        failed = true;
        return;
      }
      sets.fetch_add(1);
    }
  });
  // node-b's pings start once the flood has passed the member's share.
  while (sets.load() < 1000 && !failed.load() && Steady::now() - began < 20s) std::this_thread::sleep_for(1ms);
  const std::uint32_t before_ping = sets.load();
  const auto ping_began = Steady::now();
  std::string out;
  try {
    out = lab().Exec(NatLabNode::kHostB,
                     {"ping", "-c", "20", "-i", "0.05", "-W", "2", "-s", "3000", a().virtual_address});
  } catch (const std::exception& error) {
    out = error.what();
  }
  const std::uint32_t during_ping = sets.load() - before_ping;
  const auto ping_ended = Steady::now();
  stop = true;
  flood.join();
  ASSERT_FALSE(failed.load()) << "the coordinator stopped taking the flood";
  std::printf(
      "[ measured ] fragment flood: %u sets (%.1f MB) in %.2f s; node-b's 20 pings of 3,028 bytes ran %.2f s, with %u "
      "sets sent meanwhile; %s\n",
      sets.load(), sets.load() * 1216.0 / 1e6, Seconds(Steady::now() - began), Seconds(ping_ended - ping_began),
      during_ping, out.substr(out.find("---") == std::string::npos ? 0 : out.find("---")).c_str());
  EXPECT_NE(out.find(" 20 received"), std::string::npos) << out;
  EXPECT_GT(during_ping, 0u);
  EXPECT_TRUE(member.LeaveFrom("node-a"));
  ASSERT_NO_FATAL_FAILURE(ExpectStillUp());
}

TEST_F(MorvaneP2PNodeHostileLabTest, SilentTcpUpToTheOpenFileLimitLeavesTheSessionUp) {
  // node-a's TCP end point, as node-b was told it.
  const auto offer = shared_->b.PeerOffer("node-a");
  ASSERT_TRUE(offer.has_value());
  const std::string tcp = (*offer)["peer"].value("tcpPrivateEndPoint", "");
  ASSERT_FALSE(tcp.empty()) << offer->dump();
  const std::size_t colon = tcp.rfind(':');
  const std::string host = tcp.substr(0, colon);
  const int port = std::stoi(tcp.substr(colon + 1));

  const pid_t pid = NodePid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const int before = OpenDescriptors(pid);
  // Room for 16 more: fewer than the hellos the node lets wait, so it meets
  // EMFILE before its own bound.
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(before + 16);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  constexpr int kConnections = 200;
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (const int fd : fds) ::close(fd);
    }
    void Close() {
      for (const int fd : fds) ::close(fd);
      fds.clear();
    }
  } held;
  held.fds = lab().Run(NatLabNode::kHostA, [&] {
    std::vector<int> opened;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    for (int i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      opened.push_back(fd);
    }
    return opened;
  });
  const std::size_t opened_count = held.fds.size();
  const auto opened = Steady::now();
  int at_limit = before;
  while (Steady::now() - opened < 1500ms) {
    at_limit = std::max(at_limit, OpenDescriptors(pid));
    std::this_thread::sleep_for(20ms);
  }
  // The session is still there while the node has no descriptor to spare.
  const int answers = PingAnswers(lab(), NatLabNode::kHostB, a().virtual_address, 3);

  // Its limit back, the node takes what waits in its backlog: a bounded
  // number waits for a hello, the rest is closed at once, and what waits
  // gives up after the hello time-out, though the outsider holds on.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  const auto restored = Steady::now();
  int unbounded_peak = OpenDescriptors(pid);
  int held_level = unbounded_peak;
  while (held_level > before && Steady::now() - restored < 12s) {
    std::this_thread::sleep_for(20ms);
    held_level = OpenDescriptors(pid);
    unbounded_peak = std::max(unbounded_peak, held_level);
  }
  const auto back_while_held = Steady::now();

  held.Close();
  const auto closed = Steady::now();
  int after = OpenDescriptors(pid);
  while (after > before && Steady::now() - closed < 10s) {
    std::this_thread::sleep_for(20ms);
    after = OpenDescriptors(pid);
  }
  std::printf(
      "[ measured ] descriptors of node-a: %d before; limit lowered to %d: %d at most while %zu silent connections "
      "were held (%d of 3 pings answered meanwhile); limit restored: at most %d, back to %d %.2f s later (%.2f s "
      "after the connections were opened) with the connections still held; %d once they were closed\n",
      before, before + 16, at_limit, opened_count, answers, unbounded_peak, held_level,
      Seconds(back_while_held - restored), Seconds(back_while_held - opened), after);
  EXPECT_EQ(opened_count, static_cast<std::size_t>(kConnections));
  EXPECT_GE(at_limit, before + 14) << "the node never came near its limit";
  EXPECT_EQ(answers, 3);
  EXPECT_LE(unbounded_peak, before + 64 + 8);  // the waiting hellos' bound, and some slack
  EXPECT_LE(held_level, before);
  EXPECT_LT(back_while_held - restored, 10s);
  EXPECT_LE(after, before);
  ASSERT_NO_FATAL_FAILURE(ExpectStillUp());
}

}  // namespace
}  // namespace morvane::p2p::node_lab
