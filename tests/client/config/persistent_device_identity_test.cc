/*
 * Checks how a device gets a lasting identity: a node- prefix and 32 hexadecimal digits hashed
 * from machine facts, stored on first use and read back afterwards. Derivation is tested on a fake
 * machine alone, while the fixture adds a temporary data directory and needs root. Once the file
 * exists its content decides, so the remaining tests cover which stored forms are accepted, that a
 * refused file raises an error instead of being replaced, and that creation does not overwrite.
 */
#include "client/config/persistent_device_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "client/config/client_config_store.h"
#include "client/config/secure_file.h"
#include "common/errors.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;

// The facts are public fields so that a test can change them between two calls, as the rename
// below does.
class FakeMachine : public platform::MachineInfo {
 public:
  std::string machine_id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  std::string computer_name = "DESKTOP-1";
  std::vector<platform::NetworkInterface> interfaces;

  std::string MachineId() const override { return machine_id; }
  std::string ComputerName() const override { return computer_name; }
  std::vector<platform::NetworkInterface> GetNetworkInterfaces() const override { return interfaces; }

  void Add(std::string name, platform::NetworkInterfaceType type, std::vector<std::uint8_t> mac, bool physical = true) {
    platform::NetworkInterface nic;
    nic.name = std::move(name);
    nic.type = type;
    nic.hardware_address = std::move(mac);
    nic.is_physical = physical;
    interfaces.push_back(std::move(nic));
  }
};

// SHA-256 of the source text, first 16 bytes, computed independently:
//   printf '%s' 'SOURCE' | sha256sum | cut -c1-32
struct DerivationCase {
  const char* name;
  const char* source;
  const char* expected;
};

TEST(PersistentDeviceIdentityTest, DerivationCombinesMachineFacts) {
  FakeMachine bare;
  bare.machine_id = "";
  bare.computer_name = "";
  // Source "||": no machine id, no name, no addresses.
  EXPECT_EQ(PersistentDeviceIdentity::Derive(bare), "node-565d240f5343e625ae579a4d45a770f1");

  FakeMachine m;
  // These two are added against their sorted order. In the source text 001A2B3C4D5E comes before
  // 0242AC110002, as upper-case digits without separators, so the identity does not depend on the
  // order in which the system lists its interfaces.
  m.Add("eth1", platform::NetworkInterfaceType::kEthernet, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
  m.Add("wlan0", platform::NetworkInterfaceType::kWireless, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  // None of the next four reaches the source text: a loopback with a zero address, a tunnel
  // without an address, an Ethernet interface that is not physical, and an address of five bytes
  // instead of six.
  m.Add("lo", platform::NetworkInterfaceType::kLoopback, {0, 0, 0, 0, 0, 0});
  m.Add("tun0", platform::NetworkInterfaceType::kTunnel, {});
  m.Add("veth0", platform::NetworkInterfaceType::kEthernet, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, false);
  m.Add("short", platform::NetworkInterfaceType::kEthernet, {0x01, 0x02, 0x03, 0x04, 0x05});
  // Source "3d1219c7c4c5404aaa1f6d2a48adfda4|DESKTOP-1|001A2B3C4D5E|0242AC110002".
  EXPECT_EQ(PersistentDeviceIdentity::Derive(m), "node-000859ccab95abb50fd00601b7beb69e");
}

class IdentityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the paths left unset here are not
    // used.
    if (::geteuid() != 0) GTEST_SKIP() << "the data directory is given to root, which needs root";
    paths_.executable_directory = tmp_ / "exe";
    paths_.data_directory = tmp_ / "data";
    paths_.legacy_directory = tmp_ / "Vesk" / "MorvaneClient";
  }
  fs::path File() const { return paths_.data_directory / PersistentDeviceIdentity::kFileName; }
  // Plants raw bytes without going through SecureFile. Binary mode preserves line ends, and
  // opening the stream truncates what an earlier case wrote, so a loop can reuse one fixture.
  void WriteIdentity(std::string_view bytes) {
    fs::create_directories(paths_.data_directory);
    std::ofstream(File(), std::ios::binary) << bytes;
  }
  // Gives the message of an InvalidDataError, or "" when the identity loads. An exception of
  // another type escapes and fails the test.
  std::string Error() {
    try {
      PersistentDeviceIdentity::GetOrCreate(paths_, machine_);
    } catch (const InvalidDataError& e) {
      return e.what();
    }
    return "";
  }

  test::TempDirectory tmp_;
  ClientPaths paths_;
  FakeMachine machine_;
};

TEST_F(IdentityFileTest, CreatesTheFileOnceAndKeepsIt) {
  std::string id = PersistentDeviceIdentity::GetOrCreate(paths_, machine_);
  EXPECT_TRUE(std::regex_match(id, std::regex("node-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(id, PersistentDeviceIdentity::Derive(machine_));
  EXPECT_EQ(SecureFile::ReadAll(File()), id);  // no byte-order mark, no line end
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file decides from now on, even when the machine changes.
  machine_.computer_name = "RENAMED";
  EXPECT_EQ(PersistentDeviceIdentity::GetOrCreate(paths_, machine_), id);

  // Deleted, it is derived again from the same facts.
  machine_.computer_name = "DESKTOP-1";
  fs::remove(File());
  EXPECT_EQ(PersistentDeviceIdentity::GetOrCreate(paths_, machine_), id);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(paths_.data_directory)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(IdentityFileTest, AcceptsTheWiderStoredFormOnly) {
  const std::string kCorrupt = "持久客户端 ID 文件已损坏。";
  // A stored identity may be looser than a derived one: 16 to 75 characters after the prefix,
  // which need not be hexadecimal. 15 and 76 are the first lengths refused on either side. The
  // prefix is case-sensitive, while a byte-order mark and surrounding white space are stripped
  // before the check.
  struct Case {
    std::string contents;
    std::string expected;  // the identity, or "" when refused
  } cases[] = {
      {"node-abc", ""},
      {"node-" + std::string(16, 'x'), "node-" + std::string(16, 'x')},
      {"node-" + std::string(15, 'x'), ""},
      {"node-" + std::string(75, 'x'), "node-" + std::string(75, 'x')},
      {"node-" + std::string(76, 'x'), ""},
      {"Node-" + std::string(32, 'a'), ""},
      {"  node-0123456789abcdef\r\n", "node-0123456789abcdef"},
      {"\xEF\xBB\xBFnode-0123456789abcdef", "node-0123456789abcdef"},
      {"", ""},
      {" \r\n", ""},
  };
  for (const Case& c : cases) {
    WriteIdentity(c.contents);
    if (c.expected.empty()) {
      EXPECT_EQ(Error(), kCorrupt) << c.contents;
    } else {
      EXPECT_EQ(PersistentDeviceIdentity::GetOrCreate(paths_, machine_), c.expected) << c.contents;
    }
    // Trimming affects the returned value, not the file: the padded form keeps its spaces and line
    // end, and a refused file keeps its bytes.
    EXPECT_EQ(SecureFile::ReadAll(File()), c.contents) << "the file was rewritten";
  }
}

TEST_F(IdentityFileTest, ControlCharactersAndOversizedFilesAreCorrupt) {
  const std::string kCorrupt = "持久客户端 ID 文件已损坏。";
  // The control characters (escape, delete and U+0085 in UTF-8) sit inside the text, where
  // trimming cannot remove them, and the lengths are within the accepted range. Two literals are
  // split because \x would otherwise swallow the following hexadecimal letters. The last text
  // would be valid once trimmed; its size of 4117 bytes is what refuses it.
  for (const std::string& contents : {std::string("node-0123456789\x1b[2Jabcdef"),
                                      std::string("node-0123456789\x7f"
                                                  "abcdef"),
                                      std::string("node-0123456789\xc2\x85"
                                                  "abcdef"),
                                      "node-0123456789abcdef" + std::string(4096, ' ')}) {
    WriteIdentity(contents);
    EXPECT_EQ(Error(), kCorrupt) << contents.substr(0, 30);
  }
}

TEST_F(IdentityFileTest, AnIdentityThatIsNotARegularFileIsRefusedAtOnce) {
  // This has to come first: nothing else has made the directory that the link is placed in.
  ClientConfigStore::ProtectDirectory(paths_);
  // Reading this device would not come to an end, and opening a FIFO without a writer would
  // normally block. IoError instead of InvalidDataError shows that the kind of file is refused,
  // not its content.
  fs::create_symlink("/dev/zero", File());
  EXPECT_THROW(PersistentDeviceIdentity::GetOrCreate(paths_, machine_), IoError);
  fs::remove(File());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_THROW(PersistentDeviceIdentity::GetOrCreate(paths_, machine_), IoError);
}

TEST_F(IdentityFileTest, CreationNeverReplacesAnExistingFile) {
  fs::create_directories(paths_.data_directory);
  SecureFile::CreateNew(File(), "node-first0123456789abcdef");
  // When two processes create the identity at the same time, the later one gets an error and the
  // first identity stands.
  EXPECT_THROW(SecureFile::CreateNew(File(), "node-second0123456789abcdef"), IoError);
  EXPECT_EQ(SecureFile::ReadAll(File()), "node-first0123456789abcdef");
}

}  // namespace
}  // namespace morvane::client
