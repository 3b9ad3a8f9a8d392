/*
 * Hashes an update archive and unpacks it, both through a descriptor that stays with the caller.
 * Hashing reads at explicit offsets and leaves the descriptor's position alone, while extraction
 * rewinds a duplicate, which shares its position with the original. For each entry, the name, the
 * Unix file type and the final path are checked before anything is created, then the content is
 * streamed through one reused buffer. Failures leave as exceptions, with smart pointers releasing
 * the archive and the entry being read.
 */
#include "client/service/client_update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/text.h"

namespace morvane::client {
namespace {

constexpr char kOutOfBounds[] = "更新包包含越界路径。";

// zip_discard drops the archive without writing anything back and has no failure to report, so it
// fits a noexcept deleter.
struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// True when `name` stays inside the folder it is extracted to.
bool IsContainedName(std::string_view name) {
  // Extract relies on this refusal: it calls name.back(), which needs at least one character.
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // Whole segments are compared, so "a/../b" is refused at its second segment while "a..b" passes.
  // After a trailing separator start equals size, which gives one last empty segment and ends the
  // loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round offers the
// remaining 25536. An interrupted call is repeated with nothing advanced.
void WriteAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Cannot write '" + path.string() + "': " + std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ClientUpdatePackage::Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw CryptographicError("SHA-256 is not available.");
  }
  std::vector<char> buffer(64 * 1024);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("Cannot read the update package: ") + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // SHA-256 yields 32 bytes, hence 64 digits.
  return ToHex(ByteSpan(digest, length));
}

void ClientUpdatePackage::Extract(int fd, const std::filesystem::path& payload) {
  const std::filesystem::path root = std::filesystem::absolute(payload).lexically_normal();
  // Joining with an empty name adds a trailing separator, so a sibling such as "payload2" does not
  // match the prefix of "payload".
  const std::string root_prefix = (root / "").string();

  // libzip closes the descriptor it is given; it gets its own copy.
  const int own_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) throw IoError(std::string("Cannot open the update package: ") + std::strerror(errno));
  ::lseek(own_fd, 0, SEEK_SET);
  int error = 0;
  // On success the archive owns own_fd and closes it when discarded. On failure the descriptor is
  // still ours, so the branch below closes it.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(own_fd, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (archive == nullptr) {
    ::close(own_fd);
    zip_error_t zip_error;
    zip_error_init_with_code(&zip_error, error);
    // The text is copied before zip_error_fini, which may free the storage behind it.
    std::string message =
        std::string("The update package is not a valid ZIP archive: ") + zip_error_strerror(&zip_error);
    zip_error_fini(&zip_error);
    throw InvalidDataError(message);
  }

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) throw InvalidDataError("The update package has an entry without a name.");
    const std::string name(raw_name);
    if (!IsContainedName(name)) throw InvalidDataError(kOutOfBounds);

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0644;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, &system, &attributes) ==
            0 &&
        system == ZIP_OPSYS_UNIX) {
      // For Unix entries the upper 16 bits hold st_mode: 0x81ED0000 >> 16 is 0x81ED, octal
      // 0100755, a regular file with mode 0755.
      const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = unix_mode & S_IFMT;
      // A link could point anywhere; a later entry written through it would
      // leave the folder.
      if (type != 0 && type != S_IFREG && type != S_IFDIR) throw InvalidDataError(kOutOfBounds);
      // Keeps the owner able to read and write, and drops set-id bits and write access for group
      // and others: 04775 becomes 0755, 0444 becomes 0644. An entry without permission bits stays
      // at 0644.
      if ((unix_mode & 0777) != 0) mode = (unix_mode & 0755) | 0600;
    }

    const std::filesystem::path target = (root / name).lexically_normal();
    // Tests the normalised path that is really opened, independently of the name rules above.
    if (!target.string().starts_with(root_prefix)) throw InvalidDataError(kOutOfBounds);

    const bool is_folder = name.back() == '/' || name.back() == '\\';
    if (is_folder) {
      std::filesystem::create_directories(target);
      continue;
    }
    // An archive need not list a folder before the files in it.
    std::filesystem::create_directories(target.parent_path());
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (entry == nullptr) {
      throw InvalidDataError("The update package entry '" + EscapeControlCharacters(name) +
                             "' cannot be read: " + zip_strerror(archive.get()));
    }
    // The mode given here is reduced by the umask and ignored for a file that exists, so fchmod
    // sets the final bits after the last write. O_TRUNC lets a later entry of the same name
    // replace the earlier content.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) throw IoError("Cannot create '" + target.string() + "': " + std::strerror(errno));
    try {
      for (;;) {
        // libzip reports a checksum mismatch on reaching the end of the entry, so reading must go
        // on until 0 to notice it.
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (n < 0) {
          throw InvalidDataError("The update package entry '" + EscapeControlCharacters(name) +
                                 "' is damaged: " + zip_file_strerror(entry.get()));
        }
        if (n == 0) break;
        WriteAll(out, buffer.data(), static_cast<std::size_t>(n), target);
      }
      ::fchmod(out, mode);
    } catch (...) {
      ::close(out);
      throw;
    }
    ::close(out);
  }
}

}  // namespace morvane::client
