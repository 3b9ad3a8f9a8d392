// The packet socket on the namespace end of the veth pair: raw Ethernet
// frames in and out. Reads and writes count as operations in progress;
// disposal marks the object disposed, cancels a read that waits, and closes
// the socket only once the last operation in progress has ended.
//
// One reader at a time; writers may run concurrently with it and with each
// other. Owned by shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "platform/read_wait_object.h"
#include "runtime/cancellation.h"
#include "runtime/in_flight_gate.h"

namespace morvane::client {

class LinuxTunIo : public std::enable_shared_from_this<LinuxTunIo> {
 public:
  // Takes ownership of a bound, non-blocking packet socket.
  static std::shared_ptr<LinuxTunIo> Adopt(int socket);
  ~LinuxTunIo();
  LinuxTunIo(const LinuxTunIo&) = delete;
  LinuxTunIo& operator=(const LinuxTunIo&) = delete;

  struct Frame {
    std::size_t length = 0;  // the frame's full length (may exceed the buffer)
    bool outgoing = false;   // a frame this end sent itself
  };
  // Waits for the next frame and copies it to `buffer`.
  asio::awaitable<Frame> ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token);
  asio::awaitable<void> SendAsync(ByteSpan frame, runtime::CancellationToken token);
  asio::awaitable<void> DisposeAsync();

 private:
  explicit LinuxTunIo(int socket);

  int socket_;
  std::optional<platform::ReadWaitObject> read_wait_;
  std::atomic<bool> disposed_{false};
  runtime::InFlightGate gate_;
  runtime::CancellationSource disposing_;
};

}  // namespace morvane::client
