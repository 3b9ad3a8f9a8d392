/*
 * Checks a log that appends timestamped lines to client.log inside a data folder given with each
 * write. The tests call the static writer, read the file back as raw bytes and take it apart with
 * a line splitter and regular expressions. They pin down the timestamp text, the single byte order
 * mark at the start, CR LF line ends, silence on failure and whole lines under concurrent writers.
 */
#include "client/config/client_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/config/secure_file.h"
#include "testing/temp_directory.h"

namespace morvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(ClientLogTest, TimestampFormat) {
  // 2024-01-31 01:05:03.250 UTC.
  sys_time<milliseconds> t = sys_days{year{2024} / 1 / 31} + hours{1} + minutes{5} + seconds{3} + milliseconds{250};
  EXPECT_EQ(ClientLog::FormatTimestamp(t, hours{8}), "2024-01-31 09:05:03.250 +08:00");
  EXPECT_EQ(ClientLog::FormatTimestamp(t, seconds{0}), "2024-01-31 01:05:03.250 +00:00");
  // A negative offset applies its sign to hours and minutes alike: 01:05 minus 5:30 is 19:35 on
  // the previous day, so the date must be shifted too.
  EXPECT_EQ(ClientLog::FormatTimestamp(t, -(hours{5} + minutes{30})), "2024-01-30 19:35:03.250 -05:30");
  // One hour past 23:59:59.999 carries through day, month and year.
  EXPECT_EQ(ClientLog::FormatTimestamp(
                sys_days{year{2024} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999}, hours{1}),
            "2025-01-01 00:59:59.999 +01:00");
  // Without a given offset the result depends on the machine's clock and zone, so only the shape
  // is checked.
  EXPECT_TRUE(std::regex_match(ClientLog::FormatTimestamp(system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d)")));
}

// Splits on CR LF and tags an unfinished last line, so "a\r\nb" gives "a" and "b<no line end>". A
// final CR LF adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(ClientLogTest, AppendsLinesWithOneByteOrderMark) {
  test::TempDirectory tmp;
  fs::path data = tmp / "data";
  ClientLog::Write(data, "第一行");
  ClientLog::Write(data, "");
  ClientLog::Write(data, "third");
  std::string text = SecureFile::ReadAll(data / "client.log");
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), 3u);
  // The blank after the offset is required even for an empty message, where the capture is empty.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "第一行");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "");
  ASSERT_TRUE(std::regex_match(lines[2], m, line)) << lines[2];
  EXPECT_EQ(m[1], "third");
  // Searching from offset 3 skips the leading mark and finds one repeated by a later write.
  EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos);
}

TEST(ClientLogTest, AnEmptyExistingFileGetsTheByteOrderMark) {
  test::TempDirectory tmp;
  fs::create_directories(tmp / "data");
  // Leaves a file of zero bytes, so the mark must depend on the file being empty and not on it
  // being new.
  std::ofstream(tmp / "data" / "client.log").close();
  ClientLog::Write(tmp / "data", "x");
  EXPECT_EQ(SecureFile::ReadAll(tmp / "data" / "client.log").substr(0, 3), "\xEF\xBB\xBF");
}

TEST(ClientLogTest, FailureToLogIsIgnored) {
  test::TempDirectory tmp;
  std::ofstream(tmp / "not-a-folder") << "x";
  ClientLog::Write(tmp / "not-a-folder", "lost");           // the data "directory" is a file
  ClientLog::Write(tmp / "not-a-folder" / "data", "lost");  // cannot be created
  fs::create_directories(tmp / "data" / "client.log");      // the log is a folder
  ClientLog::Write(tmp / "data", "lost");
  EXPECT_EQ(SecureFile::ReadAll(tmp / "not-a-folder"), "x");
}

TEST(ClientLogTest, ConcurrentLinesStayWhole) {
  test::TempDirectory tmp;
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        ClientLog::Write(tmp.Path(), "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                         std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string text = SecureFile::ReadAll(tmp / "client.log");
  std::vector<std::string> lines = Lines(text.substr(3));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::regex line(R"(\S+ \S+ \S+ thread (\d) line (\d+) ([a-h]{200}))");
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // The fill letter belongs to the thread number, such as 'c' for thread 2, so text mixed from
    // two threads shows up.
    EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + std::stoi(m[1]))));
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  // All 2000 thread and line pairs must differ, so a repeated line cannot hide a lost one.
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace morvane::client
