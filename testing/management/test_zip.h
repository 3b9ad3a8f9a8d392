// Builds ZIP archives for update-package tests, hostile ones included:
// entry names are stored exactly as given ("../evil.exe", "/abs"), and an
// entry can be marked as a symbolic link or given Unix permission bits.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::test {

struct TestZipEntry {
  TestZipEntry(std::string entry_name, std::string entry_content, std::optional<unsigned> mode = std::nullopt,
               bool link = false)
      : name(std::move(entry_name)), content(std::move(entry_content)), unix_mode(mode), symbolic_link(link) {}

  std::string name;                   // a name ending in "/" is a folder
  std::string content;                // for a link: its target
  std::optional<unsigned> unix_mode;  // permission bits, e.g. 0755
  bool symbolic_link = false;
};

// The bytes of an archive holding `entries` in that order (deflated).
std::string MakeTestZip(const std::vector<TestZipEntry>& entries);

}  // namespace morvane::test
