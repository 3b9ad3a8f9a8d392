// Opens a direct UDP path between two peers behind NATs. Both peers run an
// attempt for each other at about the same time; each attempt sends bursts
// of small authenticated probes from the node's one shared UDP socket to the
// peer's private end point and to ports around its public end point, with
// growing pauses, until a valid probe or acknowledgement comes back from the
// peer. The source address of that packet is the path.
//
//   auto puncher = P2PHolePuncher::Create(endpoint, local_peer_id);
//   std::optional<P2PPunchResult> path = co_await puncher->PunchAsync(candidate, token);
//   co_await puncher->DisposeAsync();
//
// How it works
// ------------
// One receive loop reads the endpoint's raw datagrams (everything that is no
// QUIC connection's) and drops what is not a punch packet for this node from
// a peer it is punching towards, under that attempt's token. A valid probe is
// answered with an acknowledgement; a valid probe or acknowledgement completes
// the attempt. A peer answers probes only while it runs an attempt for the
// sender, so both sides must punch at once; either side's success stands on
// its own. A datagram the loop cannot use, or fails to handle, is dropped and
// the loop goes on; it ends only at disposal or when the raw queue closes.
//
// Attempts live in a table keyed by peer id: callers that punch the same
// peer with the same token share one attempt and its result, and the first
// of them starts its run. Each caller waits at most Timeout; a caller that
// cancels ends the attempt for every caller.
//
// Replays: packet sequence numbers start from the time the puncher was made
// (in microseconds) and then count up, so they grow across the punchers of
// one node; the receive loop remembers the highest sequence it accepted from
// each peer under each token and drops a packet that does not exceed it, so a
// captured probe can neither be answered again nor steer the path elsewhere.
//
// Threads: PunchAsync may be called from any thread, for any number of peers
// at once. The table is under one mutex, never held across a wait; the
// sequence counter is atomic. The receive loop and each attempt's run are
// coroutines on strands of the thread pool, and each holds the puncher
// alive. DisposeAsync ends them and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/clock.h"
#include "p2p/punching/ip2p_punch_datagram_channel.h"
#include "p2p/punching/p2p_hole_punch_options.h"
#include "p2p/punching/p2p_punch_candidate.h"
#include "p2p/punching/p2p_punch_packet.h"
#include "p2p/punching/p2p_punch_result.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class P2PHolePuncher : public std::enable_shared_from_this<P2PHolePuncher> {
 public:
  using PunchPacketType = P2PPunchPacketType;

  // The ports one burst covers around `base_port`, in order: base_port,
  // then for i from 1 to fanout, base_port + i (if at most 65535) and
  // base_port - i (if at least 1). Computed as they are read.
  class CandidatePortRange {
   public:
    class Iterator {
     public:
      using value_type = std::uint16_t;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      std::uint16_t operator*() const noexcept { return static_cast<std::uint16_t>(port_); }
      Iterator& operator++() noexcept;
      Iterator operator++(int) noexcept {
        Iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.step_ == b.step_; }

     private:
      friend class CandidatePortRange;
      Iterator(int base, int fanout, int step) noexcept;
      void Settle() noexcept;

      int base_ = 0;
      int fanout_ = 0;
      int step_ = 0;  // 0: the base; 2i-1: base + i; 2i: base - i; 2 fanout + 1: the end
      int port_ = 0;
    };

    Iterator begin() const noexcept { return Iterator(base_, fanout_, 0); }
    Iterator end() const noexcept { return Iterator(base_, fanout_, 2 * fanout_ + 1); }

   private:
    friend class P2PHolePuncher;
    CandidatePortRange(int base, int fanout) noexcept : base_(base), fanout_(fanout) {}
    int base_;
    int fanout_;
  };

  // ArgumentError naming "endpoint" when it is missing;
  // ArgumentOutOfRangeError naming "localPeerId" when it is 0; the options'
  // Validate errors (missing options are the defaults). Starts the receive
  // loop. The pauses between bursts, the time limits and the attempts'
  // start and round-trip times are on `timers`, which must outlive the
  // puncher.
  static std::shared_ptr<P2PHolePuncher> Create(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint,
                                                std::uint64_t local_peer_id,
                                                std::optional<P2PHolePunchOptions> options = std::nullopt,
                                                runtime::TimerSource& timers = runtime::TimerSource::System());
  // The same over any raw datagram channel (tests inject and capture here).
  static std::shared_ptr<P2PHolePuncher> Create(std::shared_ptr<IP2PPunchDatagramChannel> channel,
                                                std::uint64_t local_peer_id, std::optional<P2PHolePunchOptions> options,
                                                runtime::TimerSource& timers = runtime::TimerSource::System());

  ~P2PHolePuncher();
  P2PHolePuncher(const P2PHolePuncher&) = delete;
  P2PHolePuncher& operator=(const P2PHolePuncher&) = delete;

  // Punches towards `candidate`'s peer, sharing a running attempt for that
  // peer. The result, or none when the attempt ended without one or Timeout
  // passed first. ObjectDisposedError after disposal;
  // ArgumentOutOfRangeError naming "candidate" for a peer id of 0 or this
  // node's; ArgumentError naming "candidate" for a public end point of
  // another address family than the socket's ("对端地址族与共享 UDP
  // 套接字不一致。") or a token that is not 32 bytes ("配对令牌必须包含 32
  // 字节。"); InvalidOperationError "该对端的现有打洞尝试正在使用不同令牌。"
  // while an attempt with another token runs; OperationCanceledError when
  // `cancel` fires (the attempt then ends for every caller) or the puncher
  // is disposed; an error that ended the attempt's run.
  asio::awaitable<std::optional<P2PPunchResult>> PunchAsync(P2PPunchCandidate candidate,
                                                            runtime::CancellationToken cancel = {});

  // ArgumentOutOfRangeError naming "basePort" outside 1 to 65535 or
  // "fanout" outside 0 to 128.
  static CandidatePortRange CandidatePorts(int base_port, int fanout);

  // Stops the receive loop and every attempt (their callers get
  // OperationCanceledError) and waits for them. Later calls return at once.
  asio::awaitable<void> DisposeAsync();

  // Attempts in the table now.
  std::size_t RunningAttemptCount() const;

 private:
  struct Attempt;
  struct Private {};

 public:
  // Use Create.
  P2PHolePuncher(Private, std::shared_ptr<IP2PPunchDatagramChannel> channel, std::uint64_t local_peer_id,
                 P2PHolePunchOptions options, runtime::TimerSource& timers);

 private:
  // What the receive loop remembers of one peer's packets.
  struct ReplayWindow {
    P2PToken token;
    std::uint64_t highest_sequence = 0;
  };

  void ValidateCandidate(const P2PPunchCandidate& candidate) const;
  std::shared_ptr<Attempt> GetOrAddAttempt(const P2PPunchCandidate& candidate);
  std::shared_ptr<Attempt> FindAttempt(std::uint64_t peer_id) const;
  void RemoveAttempt(const std::shared_ptr<Attempt>& attempt);
  std::uint64_t NextSequence() noexcept { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }

  asio::awaitable<void> RunAttemptAsync(std::shared_ptr<P2PHolePuncher> self, std::shared_ptr<Attempt> attempt);
  asio::awaitable<void> SendBurstAsync(const P2PPunchCandidate& candidate, runtime::CancellationToken cancel);

  asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<P2PHolePuncher> self);
  asio::awaitable<void> HandleDatagramAsync(const quic::QuicUdpDatagram& datagram);
  // True when `sequence` is new from `peer_id` under `token`; remembers it.
  bool AcceptSequence(std::uint64_t peer_id, ByteSpan token, std::uint64_t sequence);

  const std::shared_ptr<IP2PPunchDatagramChannel> channel_;
  const P2PHolePunchOptions options_;
  const std::uint64_t local_peer_id_;
  runtime::TimerSource& timers_;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Attempt>> attempts_;

  // Used by the receive loop only.
  std::unordered_map<std::uint64_t, ReplayWindow> replay_windows_;

  std::atomic<std::uint64_t> sequence_;
  runtime::CancellationSource shutdown_;
  const runtime::CancellationToken shutdown_token_;
  runtime::TaskGroup tasks_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
