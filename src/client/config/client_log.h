// The client's one logger: one line per message in "client.log" in the data
// directory, "yyyy-MM-dd HH:mm:ss.fff zzz" local time, a space, the message
// and CR LF, appended in UTF-8 (a new file first gets the byte-order mark).
// Lines from concurrent callers never interleave. Logging never fails: a
// line that cannot be written is lost.
//
// Messages are written as given; callers escape text that came from outside
// (EscapeControlCharacters) so that it cannot forge lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::client {

class ClientLog {
 public:
  static constexpr char kFileName[] = "client.log";

  static void Write(std::string_view message) noexcept;
  // The same, into the data directory `data_directory`.
  static void Write(const std::filesystem::path& data_directory, std::string_view message) noexcept;

  // "2024-01-31 09:05:03.250 +08:00": `time` in local time with its offset.
  static std::string FormatTimestamp(std::chrono::system_clock::time_point time);
  // The same for a given offset from UTC.
  static std::string FormatTimestamp(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset);
};

}  // namespace morvane::client
