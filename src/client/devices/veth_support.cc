/*
 * Tries out creating and disposing a veth device once, in a detached coroutine on the thread pool,
 * and hands the stored outcome to each caller that awaits it.
 */
#include "client/devices/veth_support.h"

#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "client/devices/linux_veth_device.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

using Answer = std::pair<bool, std::string>;

asio::awaitable<Answer> RunProbe() {
  try {
    auto device =
        co_await LinuxVethDevice::CreateAsync(std::nullopt, 32, 1280, {}, "p2pchk0", "p2pchk1", "morvane-probe");
    co_await device->DisposeAsync();
    co_return Answer{true, ""};
  } catch (const std::exception& error) {
    std::string text = error.what();
    // Cut at 500 characters, never inside one.
    std::size_t count = 0, pos = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the inner loop takes them along
    // with their lead byte: 600 three-byte characters leave pos at 1500.
    while (pos < text.size() && count < 500) {
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      ++count;
    }
    text.resize(pos);
    co_return Answer{false, text};
  }
}

}  // namespace

asio::awaitable<Answer> VethSupport::ProbeAsync() {
  static runtime::OneShot<Answer>* answer = new runtime::OneShot<Answer>();  // lives as long as the process
  static std::once_flag started;
  std::call_once(started, [] {
    // The lambda captures nothing, as answer is static, so the detached coroutine does not depend
    // on the first caller's frame.
    asio::co_spawn(
        runtime::ThreadPool::Instance().Executor(),
        []() -> asio::awaitable<void> { answer->TrySetResult(co_await RunProbe()); }, asio::detached);
  });
  co_return co_await answer->WaitAsync();
}

}  // namespace morvane::client
