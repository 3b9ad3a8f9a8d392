// Collects the UPnP mapper's log lines while it lives (the mapper's log sink
// is process-wide: one capture at a time).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/client_upnp_mapper.h"

namespace morvane::test {

class UpnpLogCapture {
 public:
  UpnpLogCapture() {
    client::ClientUpnpMapper::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~UpnpLogCapture() { client::ClientUpnpMapper::SetLogSink(nullptr); }
  UpnpLogCapture(const UpnpLogCapture&) = delete;
  UpnpLogCapture& operator=(const UpnpLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace morvane::test
