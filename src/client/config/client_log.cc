#include "client/config/client_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "client/config/client_paths.h"
#include "runtime/cleanup.h"

namespace morvane::client {

namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

void AppendLine(const std::filesystem::path& data_directory, std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(data_directory.parent_path(), ec);
  ::mkdir(data_directory.c_str(), 0700);
  // Only into a real folder of this process's own user: never through a
  // symbolic link, nor into a folder someone else holds (one that was
  // refused, or not yet taken over), where the lines could be read or
  // redirected.
  int dir = ::open(data_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat dir_stat {};
  if (::fstat(dir, &dir_stat) != 0 || dir_stat.st_uid != ::geteuid()) {
    ::close(dir);
    return;
  }
  // Non-blocking, so that a pipe planted under the log's name cannot hang
  // the caller; only a regular file is written.
  int fd =
      ::openat(dir, ClientLog::kFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  ::close(dir);
  if (fd < 0) return;
  struct stat file_stat {};
  if (::fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
    ::close(fd);
    return;
  }
  // Another process may append at the same moment; the lock keeps the
  // byte-order mark to the very start and lines whole.
  ::flock(fd, LOCK_EX);
  std::string line;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) line = "\xEF\xBB\xBF";
  line += ClientLog::FormatTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += "\r\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void ClientLog::Write(std::string_view message) noexcept {
  runtime::RunQuietly([&] { Write(ClientPaths::Default().data_directory, message); });
}

void ClientLog::Write(const std::filesystem::path& data_directory, std::string_view message) noexcept {
  // A failure to log is ignored.
  runtime::RunQuietly([&] {
    std::lock_guard<std::mutex> guard(LogLock());
    AppendLine(data_directory, message);
  });
}

std::string ClientLog::FormatTimestamp(std::chrono::system_clock::time_point time) {
  time_t seconds = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  localtime_r(&seconds, &local);
  return FormatTimestamp(time, std::chrono::seconds(local.tm_gmtoff));
}

std::string ClientLog::FormatTimestamp(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  auto shifted = time + utc_offset;
  auto day = floor<days>(shifted);
  year_month_day date{day};
  auto since_midnight = duration_cast<milliseconds>(shifted - day);
  long long ms = since_midnight.count();
  long long offset_minutes = duration_cast<minutes>(utc_offset).count();
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld %c%02lld:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000, sign, offset_minutes / 60,
                offset_minutes % 60);
  return buffer;
}

}  // namespace morvane::client
