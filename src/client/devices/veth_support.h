// Whether this machine can run the "veth" network mode, for the policy
// report: a trial device is created and disposed once per process, and every
// caller gets that one answer.
#pragma once

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

namespace morvane::client {

class VethSupport {
 public:
  // (available, error text): (true, "") or (false, the failure's message cut
  // to 500 characters). Computed on first use, then reused.
  static asio::awaitable<std::pair<bool, std::string>> ProbeAsync();
};

}  // namespace morvane::client
