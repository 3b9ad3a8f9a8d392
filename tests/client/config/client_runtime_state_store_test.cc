/*
 * Pins the runtime status file: its bytes, how a peer record becomes an entry, and which calls
 * write it. The store keeps the latest event and error texts in static state, so the fixture
 * resets them around each test to stop one test from leaking into the next. Most tests publish a
 * state or record an error, then search the JSON written to a temporary data directory. The golden
 * and peer tests compare the results of Serialize and PeerState directly.
 */
#include "client/config/client_runtime_state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/config/persistent_device_identity.h"
#include "client/config/secure_file.h"
#include "common/errors.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;

// Fixed facts and no network interfaces, so the identity derived when an error is recorded does
// not depend on the host that runs the test.
class NoMachine : public platform::MachineInfo {
 public:
  std::string MachineId() const override { return "4b1d2e6f0c9a4d7e8f1a2b3c4d5e6f70"; }
  std::string ComputerName() const override { return "HOST-1"; }
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override { return {}; }
};

p2p::IpEndPoint Ep(const char* address, std::uint16_t port) {
  return p2p::IpEndPoint(asio::ip::make_address(address), port);
}

// DirectConnected is left unset, which PeerState reports as "Relay". The public UDP and TCP ports
// differ (40001 and 40002), so an expected value shows which of the two was picked.
p2p::DiscoveredPeer RelayPeer() {
  p2p::DiscoveredPeer peer;
  peer.PeerId = "node-b";
  peer.NumericPeerId = 2;
  peer.VirtualAddress = Ipv4Address(10, 8, 0, 3);
  peer.PublicEndPoint = Ep("203.0.113.7", 40001);
  peer.TcpPublicEndPoint = Ep("203.0.113.7", 40002);
  return peer;
}

// No DirectLocalEndPoint is set, so PeerState has to fall back on the local end passed to it. The
// angle brackets in the id exercise the escapes, and the IPv6 remote end must come out in square
// brackets.
p2p::DiscoveredPeer TcpPeer() {
  p2p::DiscoveredPeer peer;
  peer.PeerId = "node-<c>";
  peer.NumericPeerId = 3;
  peer.VirtualAddress = Ipv4Address(10, 8, 0, 4);
  peer.PublicEndPoint = Ep("203.0.113.8", 9);
  peer.TcpPublicEndPoint = Ep("203.0.113.8", 41002);
  peer.DirectConnected = true;
  peer.DirectTransport = p2p::P2PTransportKind::TcpDirect;
  peer.DirectRemoteEndPoint = Ep("2001:db8::4", 41000);
  return peer;
}

std::string ReadGolden(const char* name) {
  // The golden file is found next to this source file. Binary mode keeps its CR LF line ends; a
  // file that cannot be opened gives an empty string, and the comparison then fails.
  std::ifstream in(fs::path(__FILE__).parent_path() / "testdata" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RuntimeStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientRuntimeStateStore::ResetTexts();
    paths_.executable_directory = tmp_.Path();
    paths_.data_directory = tmp_ / "data";
    paths_.legacy_directory = tmp_ / "legacy";
  }
  void TearDown() override { ClientRuntimeStateStore::ResetTexts(); }

  std::string File() const { return SecureFile::ReadAll(paths_.data_directory / ClientRuntimeStateStore::kFileName); }

  // Just the peer list varies between tests. The connected state and the end points are fixed, so
  // what the tests look for comes from the peers and the recorded texts.
  void Publish(std::vector<p2p::DiscoveredPeer> peers) {
    ClientRuntimeStateStore::Publish(paths_.data_directory, true, "node-x", "vpn.example.com", "10.8.0.2", 24,
                                     "192.168.1.10:40000", "192.168.1.10:40000", "198.51.100.1:49000", peers);
  }

  test::TempDirectory tmp_;
  ClientPaths paths_;
  NoMachine machine_;
};

// The bytes of the file: key order, indentation, CR LF, escapes (non-ASCII
// and < > & ' + "), the end points of a relayed and a direct TCP peer.
TEST_F(RuntimeStateStoreTest, SerializesTheGoldenFile) {
  ClientRuntimeState state;
  state.Connected = true;
  state.ClientId = "node-0123456789abcdef0123456789abcdef";
  state.Server = "vpn.example.com";
  state.VirtualIp = "10.8.0.2";
  state.PrefixLength = 24;
  state.LocalEndPoint = "192.168.1.10:40000";
  state.Peers.push_back(ClientRuntimeStateStore::PeerState(RelayPeer(), "192.168.1.10:40000", "192.168.1.10:40000",
                                                           "198.51.100.1:49000"));
  state.Peers.push_back(
      ClientRuntimeStateStore::PeerState(TcpPeer(), "192.168.1.10:40000", "192.168.1.10:40000", "198.51.100.1:49000"));
  // The colon is the full-width U+FF1A, which covers the non-ASCII escape. The plus sign comes
  // from the offset of UpdatedAt below.
  state.LastEvent = "QuicDirectSucceeded：node-b";
  state.LastError = "A & B's \"error\"";
  // 2024-05-01T08:30:15.25 at +08:00.
  DateTimeOffset updated;
  // A fixed time with its own offset keeps the bytes independent of the host's clock and time
  // zone.
  ASSERT_TRUE(DateTimeOffset::TryParse("2024-05-01T08:30:15.25+08:00", updated));
  state.UpdatedAt = updated;
  EXPECT_EQ(ClientRuntimeStateStore::Serialize(state), ReadGolden("runtime_status.golden"));
}

TEST_F(RuntimeStateStoreTest, PeerEntries) {
  struct Case {
    const char* name;
    p2p::DiscoveredPeer peer;
    ClientPeerRuntimeState expected;
  };
  // Both direct ends differ from the texts handed to PeerState, so they can only have come from
  // the record.
  auto quic = RelayPeer();
  quic.DirectConnected = true;
  quic.DirectTransport = p2p::P2PTransportKind::Quic;
  quic.DirectLocalEndPoint = Ep("10.1.0.2", 40000);
  quic.DirectRemoteEndPoint = Ep("198.51.100.3", 40000);
  // The TCP public end, port 40002, stays set: the empty result shows that a relayed peer does not
  // fall back on it.
  auto bare = RelayPeer();
  bare.PublicEndPoint.reset();
  const Case cases[] = {
      {"relay keeps the relay ends though public ones are known",
       RelayPeer(),
       {"node-b", "10.8.0.3", false, "Relay", "relay-local", "relay-remote", "203.0.113.7:40001"}},
      {"direct QUIC: the path's own ends and the public UDP end",
       quic,
       {"node-b", "10.8.0.3", true, "Quic", "10.1.0.2:40000", "198.51.100.3:40000", "203.0.113.7:40001"}},
      {"direct TCP: the given local end when the record lacks one, the public TCP end",
       TcpPeer(),
       {"node-<c>", "10.8.0.4", true, "TcpDirect", "local", "[2001:db8::4]:41000", "203.0.113.8:41002"}},
      {"no public end: empty", bare, {"node-b", "10.8.0.3", false, "Relay", "relay-local", "relay-remote", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Labels stand in for addresses to show which argument was used: a relayed peer takes the last
    // two, and the TCP peer takes "local".
    EXPECT_EQ(ClientRuntimeStateStore::PeerState(c.peer, "local", "relay-local", "relay-remote"), c.expected);
  }
}

TEST_F(RuntimeStateStoreTest, StartsWithTheStartingEventAndNoError) {
  Publish({});
  const std::string file = File();
  EXPECT_NE(file.find("\"lastEvent\": \"\\u6B63\\u5728\\u542F\\u52A8\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"lastError\": \"\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"peers\": []"), std::string::npos) << file;
  // A file left at the temporary path would mean that a write ended without moving or removing it.
  EXPECT_FALSE(fs::exists(SecureFile::TemporaryPath(paths_.data_directory / ClientRuntimeStateStore::kFileName)));
}

TEST_F(RuntimeStateStoreTest, ErrorStaysWhileEventsMoveOn) {
  // Recording an error writes the file at once, without a publish before it: not connected, no
  // server, and an identity derived from the machine because the data directory holds none yet.
  ClientRuntimeStateStore::Error("X failed", paths_, machine_);
  const std::string failed = File();
  EXPECT_NE(failed.find("\"connected\": false"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"clientId\": \"" + PersistentDeviceIdentity::Derive(machine_) + "\""), std::string::npos);
  EXPECT_NE(failed.find("\"lastError\": \"X failed\""), std::string::npos) << failed;
  // The escapes spell the fixed event text that Error records beside its message; the last test
  // below expects the same text unescaped.
  EXPECT_NE(failed.find("\"lastEvent\": \"\\u8FD0\\u884C\\u5F02\\u5E38\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"server\": \"\""), std::string::npos) << failed;

  ClientRuntimeStateStore::Event("Y");
  EXPECT_EQ(File(), failed);  // an event alone writes nothing
  // Publishing picks up the event recorded above but keeps the earlier error, so a failure stays
  // visible after the client is connected again.
  Publish({RelayPeer()});
  const std::string live = File();
  EXPECT_NE(live.find("\"lastEvent\": \"Y\""), std::string::npos) << live;
  EXPECT_NE(live.find("\"lastError\": \"X failed\""), std::string::npos) << live;
  EXPECT_NE(live.find("\"transport\": \"Relay\""), std::string::npos) << live;
}

TEST_F(RuntimeStateStoreTest, AnUnwritableDirectoryIsSwallowed) {
  // The data directory's place is taken by a file: it cannot be created.
  std::ofstream(tmp_ / "data") << "x";
  // Publish and the bare Write must both return normally; an exception from either would fail the
  // test.
  Publish({});
  ClientRuntimeStateStore::Write(paths_.data_directory, ClientRuntimeState{});
  // The failed writes do not record themselves as events: the text is still the starting one.
  EXPECT_EQ(ClientRuntimeStateStore::Texts().first, ClientRuntimeStateStore::kStartingEvent);
}

TEST_F(RuntimeStateStoreTest, ADamagedIdentityRecordsTheTextsButWritesNothing) {
  fs::create_directories(paths_.data_directory);
  // The text lacks the node- prefix, so reading the identity fails.
  std::ofstream(paths_.data_directory / PersistentDeviceIdentity::kFileName) << "garbage";
  EXPECT_THROW(ClientRuntimeStateStore::Error("boom", paths_, machine_), InvalidDataError);
  // The texts are set although the exception escapes, so a later publish could still report them.
  // The status file needs the client's identity and is therefore not written.
  EXPECT_EQ(ClientRuntimeStateStore::Texts(), std::make_pair(std::string("运行异常"), std::string("boom")));
  EXPECT_FALSE(fs::exists(paths_.data_directory / ClientRuntimeStateStore::kFileName));
}

}  // namespace
}  // namespace morvane::client
