/*
 * Builds the archive with libzip in a temporary file, sets Unix modes on the entries that ask for
 * them, then reads the finished file back as bytes and deletes it.
 */
#include "testing/management/test_zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvane::test {

std::string MakeTestZip(const std::vector<TestZipEntry>& entries) {
  char path[] = "/tmp/morvane-test-zip-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  int error = 0;
  zip_t* archive = zip_open(path, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const TestZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/' && !entry.symbolic_link) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source refers to the entry's bytes without copying them, and zip_close reads them, so
      // `entries` must stay unchanged until then. After a successful add the archive owns the
      // source.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(archive));
    if (entry.symbolic_link || entry.unix_mode) {
      unsigned mode = entry.unix_mode.value_or(0777);
      mode |= entry.symbolic_link ? S_IFLNK : (entry.name.back() == '/' ? S_IFDIR : S_IFREG);
      // Unix modes sit in the upper 16 bits: a regular file with 0755 has mode 0100755, or 0x81ED,
      // stored as 0x81ED0000.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode) << 16);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ::unlink(path);
  return bytes.str();
}

}  // namespace morvane::test
