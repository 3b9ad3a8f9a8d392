// The fragments a tunnel cuts packets longer than 1200 bytes into, and the
// reassembly of one such packet on the receiving side.
//
// Wire format (16-byte header, then the fragment's bytes; big-endian):
//   0  "VKF2"            magic
//   4  packet id         u32, never 0
//   8  fragment index    u16, below the count
//   10 fragment count    u16, 1 to 64, = ceil(total / 1200)
//   12 total length      u16, 20 to 65535
//   14 fragment length   u16, 1 to 1200; the message is exactly 16 + this
// Every fragment but the last carries 1200 bytes, at offset index x 1200 of
// the packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/bytes.h"
#include "p2p/protocol/p2p_owned_buffer.h"

namespace morvane::p2p {

struct P2PTunFragmentHeader {
  static constexpr std::size_t kSize = 16;
  static constexpr std::int32_t kMaximumFragmentLength = 1200;
  static constexpr std::int32_t kMaximumFragmentCount = 64;
  static constexpr std::int32_t kMinimumTotalLength = 20;
  static constexpr std::int32_t kMaximumTotalLength = 65535;

  std::uint32_t PacketId = 0;
  std::uint16_t FragmentIndex = 0;
  std::uint16_t FragmentCount = 0;
  std::uint16_t TotalLength = 0;
  std::uint16_t FragmentLength = 0;

  friend bool operator==(const P2PTunFragmentHeader&, const P2PTunFragmentHeader&) = default;

  // ceil(total / 1200).
  static std::int32_t CountFor(std::int32_t total_length) noexcept {
    return (total_length + kMaximumFragmentLength - 1) / kMaximumFragmentLength;
  }
  // The length fragment `index` of a packet of `total_length` bytes carries.
  static std::int32_t LengthOf(std::int32_t index, std::int32_t total_length) noexcept;

  // Writes the 16 header bytes to the start of `destination` (at least 16).
  void WriteTo(MutableByteSpan destination) const noexcept;
  // Reads the header of a whole fragment message and checks every rule of
  // the format above, the message length included.
  static bool TryRead(ByteSpan message, P2PTunFragmentHeader& header) noexcept;
};

// (sending peer, packet id).
struct P2PTunAssemblyKey {
  std::uint64_t PeerId = 0;
  std::uint32_t PacketId = 0;

  friend bool operator==(const P2PTunAssemblyKey&, const P2PTunAssemblyKey&) = default;
};

struct P2PTunAssemblyKeyHash {
  std::size_t operator()(const P2PTunAssemblyKey& key) const noexcept {
    return std::hash<std::uint64_t>()(key.PeerId * 0x9E3779B97F4A7C15ull ^ key.PacketId);
  }
};

// One packet being put together. Its buffer (exactly the total length, from
// the shared pool) is returned by Dispose or destruction. Thread-safe: one
// lock over the flags, the buffer and the count.
class P2PTunFragmentAssembly {
 public:
  // `created_at` is a timestamp of the tunnel's clock. `fragment_count` and
  // `total_length` come from a header TryRead accepted.
  P2PTunFragmentAssembly(std::int32_t fragment_count, std::int32_t total_length, std::int64_t created_at);
  P2PTunFragmentAssembly(const P2PTunFragmentAssembly&) = delete;
  P2PTunFragmentAssembly& operator=(const P2PTunFragmentAssembly&) = delete;

  std::int32_t FragmentCount() const noexcept { return fragment_count_; }
  std::int32_t TotalLength() const noexcept { return total_length_; }
  std::int64_t CreatedAt() const noexcept { return created_at_; }

  // Copies the fragment to its place. False (nothing changes) once disposed,
  // for an index out of range or already received, or a length other than
  // the one that index must carry.
  bool TryAdd(std::int32_t index, ByteSpan fragment);
  bool IsComplete() const;
  // The packet's bytes; empty once disposed. Valid until Dispose.
  ByteSpan Packet() const;
  void Dispose() noexcept;
  // Makes a disposed assembly a new, empty one of these figures, as the
  // constructor would, so that an owner can keep a few for reuse instead of
  // allocating one per packet. Only while nothing else uses the assembly.
  void Reopen(std::int32_t fragment_count, std::int32_t total_length, std::int64_t created_at);

 private:
  mutable std::mutex lock_;
  std::uint64_t received_ = 0;  // one bit per fragment index
  P2POwnedBuffer buffer_;
  std::int64_t created_at_;
  std::int32_t total_length_;
  std::int32_t fragment_count_;
  std::int32_t received_count_ = 0;
};

}  // namespace morvane::p2p
