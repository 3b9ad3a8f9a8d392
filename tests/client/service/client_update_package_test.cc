/*
 * Checks hashing and unpacking of an update package on real files. Each test writes its bytes to
 * package.zip in a temporary directory of its own and passes the open descriptor on. Unpacking
 * must rebuild files and folders with suitable permissions and stop at the first entry that would
 * leave the target. The tests create the target folder before they call Extract.
 */
#include "client/service/client_update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "testing/management/test_zip.h"
#include "testing/temp_directory.h"

namespace morvane::client::client_update_package_test {
namespace {

namespace fs = std::filesystem;
using test::TestZipEntry;

// Gives empty text for a file that cannot be opened, so a missing file looks like an empty one;
// absence is checked with fs::exists instead.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The archive written to `dir`/package.zip and opened for reading.
class OpenPackage {
 public:
  OpenPackage(const fs::path& dir, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the file is opened for reading.
    std::ofstream(dir / "package.zip", std::ios::binary) << bytes;
    fd_ = ::open((dir / "package.zip").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The tests declare the package after the temporary directory, so the descriptor is closed
  // before the directory goes.
  ~OpenPackage() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST(ClientUpdatePackageTest, Sha256OfTheWholeFile) {
  test::TempDirectory temp;
  OpenPackage package(temp.Path(), "test");
  EXPECT_EQ(ClientUpdatePackage::Sha256Hex(package.fd()),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

TEST(ClientUpdatePackageTest, ExtractsFilesFoldersAndExecuteBits) {
  test::TempDirectory temp;
  fs::create_directory(temp / "payload");
  OpenPackage package(temp.Path(), test::MakeTestZip({
                                       {"MorvaneClient", "new build", 0755},
                                       {"empty/", ""},
                                       {"docs/readme.txt", "hello"},
                                       {"sub/client.json", "{}"},
                                       {"setuid", "x", 04777},
                                   }));
  ClientUpdatePackage::Extract(package.fd(), temp / "payload");
  EXPECT_EQ(Read(temp / "payload" / "MorvaneClient"), "new build");
  // Only the owner's execute bit is compared, since a umask may take the others away.
  EXPECT_EQ(fs::status(temp / "payload" / "MorvaneClient").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_directory(temp / "payload" / "empty"));
  EXPECT_EQ(Read(temp / "payload" / "docs" / "readme.txt"), "hello");
  EXPECT_EQ(Read(temp / "payload" / "sub" / "client.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((temp / "payload" / "setuid").c_str(), &st), 0);
  // 07022 combines the set-user-id, set-group-id and sticky bits with write access for group and
  // others. The entry asks for 04777, which has 04022 of these, and all of them must be gone.
  EXPECT_EQ(st.st_mode & 07022, 0u) << std::oct << st.st_mode;
}

// Each bad entry stands between two good ones. The first stays on disk and the last is never
// written, so extraction stops at the refusal and does not undo earlier entries.
TEST(ClientUpdatePackageTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* label;
    TestZipEntry entry;
  };
  // Backslashes count as separators and a drive prefix is refused, although both are legal in
  // Linux file names.
  const Case cases[] = {
      {"parent", {"../evil.exe", "x"}},
      {"nested parent", {"a/../../x", "x"}},
      {"backslash parent", {"..\\evil.exe", "x"}},
      {"absolute", {"/tmp/morvane-evil-abs", "x"}},
      {"backslash absolute", {"\\evil.exe", "x"}},
      {"drive", {"C:evil.exe", "x"}},
      {"symbolic link", {"link", "/etc", std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDirectory temp;
    // The payload lies one level down, so a file that escapes by one folder still lands inside the
    // temporary directory, where the test can look for it.
    fs::create_directories(temp / "inner" / "payload");
    OpenPackage package(temp.Path(), test::MakeTestZip({{"first.txt", "kept"}, c.entry, {"after.txt", "never"}}));
    try {
      ClientUpdatePackage::Extract(package.fd(), temp / "inner" / "payload");
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& error) {
      EXPECT_STREQ(error.what(), "更新包包含越界路径。");
    }
    EXPECT_EQ(Read(temp / "inner" / "payload" / "first.txt"), "kept");
    EXPECT_FALSE(fs::exists(temp / "inner" / "payload" / "after.txt"));
    EXPECT_FALSE(fs::exists(temp / "inner" / "evil.exe"));
    EXPECT_FALSE(fs::exists(temp / "x"));
    EXPECT_FALSE(fs::exists(temp / "inner" / "payload" / "link"));
    EXPECT_FALSE(fs::exists("/tmp/morvane-evil-abs"));
  }
}

TEST(ClientUpdatePackageTest, NotAnArchiveIsInvalidData) {
  test::TempDirectory temp;
  fs::create_directory(temp / "payload");
  OpenPackage package(temp.Path(), "this is not a zip file at all");
  // The same exception type as for a refused path, so a caller can handle both alike.
  EXPECT_THROW(ClientUpdatePackage::Extract(package.fd(), temp / "payload"), InvalidDataError);
}

}  // namespace
}  // namespace morvane::client::client_update_package_test
