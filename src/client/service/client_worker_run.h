// What the service host and the "run" command start: the VPN worker's run
// loop until the token fires (VpnClientWorker::RunAsync). Kept as a plain
// function so both can be driven by a stand-in worker.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"

namespace morvane::client {

using ClientWorkerRun = std::function<asio::awaitable<void>(runtime::CancellationToken)>;

}  // namespace morvane::client
