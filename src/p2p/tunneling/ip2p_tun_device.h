// What a tunnel reads IP packets from and writes them to: the virtual
// adapter, the proxy gateway or the veth device.
//
// The tunnel's device-to-session pump is the only reader (one ReadAsync at a
// time); its session-to-device pump and its echo answering write, so
// WriteAsync may run concurrently with ReadAsync and with itself.
//
// Disposal: the tunnel disposes its device and the worker disposes it again
// later, so DisposeAsync must be safe to call twice (and concurrently) and act
// only once; the second call completes at once without error. It may run
// while a read or write is in progress: that operation then ends (with
// OperationCanceledError or ObjectDisposedError) and the device releases
// nothing that operation still uses until it has ended.
#pragma once

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class IP2PTunDevice {
 public:
  virtual ~IP2PTunDevice() = default;

  // Waits for the next IP packet, copies it to the start of `buffer` and
  // returns its length. A result of 0 or less carries no packet: the caller
  // reads again. Ends with OperationCanceledError when `token` fires.
  virtual asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) = 0;

  // The next IP packet if one is queued now, without waiting: its length as
  // ReadAsync returns it, or 0 when none is queued (or the device cannot
  // tell, as by default, or the read failed: ReadAsync then reports it). The
  // tunnel drains what the device has queued with it before it waits, so
  // that the frames of one wake-up leave as one batch. Same single reader.
  virtual int TryRead(MutableByteSpan /*buffer*/) { return 0; }

  // Delivers one IP packet to the host. `packet` need only stay valid until
  // the returned operation completes.
  virtual asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) = 0;

  // Takes a packet to deliver together with the ones after it, when the
  // device can (by default it cannot: false, and the caller writes it with
  // WriteAsync). What it takes goes to the host, in order, by the next
  // FlushWrites or WriteAsync at the latest; `packet` need only stay valid
  // during the call. The session-to-device pump calls it for a burst and
  // flushes before it waits, so nothing is held while no more is coming.
  virtual bool TryWriteLater(ByteSpan /*packet*/) { return false; }
  // Delivers what TryWriteLater took: false when some of it was lost.
  virtual bool FlushWrites() { return true; }

  // Releases the device; see above. Raises nothing.
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace morvane::p2p
