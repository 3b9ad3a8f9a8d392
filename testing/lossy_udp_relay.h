// A real UDP relay on the loopback interface between one client and one
// server, which loses, duplicates, reorders and delays datagrams, for tests
// and benchmarks that need a bad network over real sockets (these machines
// have no netem). The client sends to ClientFacingEndPoint(); the relay
// forwards to the server from ServerFacingEndPoint() and sends the server's
// answers back to the client. The client's address is the source of the
// first datagram that reaches the client-facing port; datagrams from any
// other address are dropped (counted as Foreign).
//
//   LossyUdpRelay::Options options;
//   options.Server = server_socket_end_point;
//   options.LossRate = 0.05;
//   options.Seed = 7;
//   LossyUdpRelay relay(options);
//   client.send_to(buffer, relay.ClientFacingEndPoint());
//   relay.Rebind();   // the client now hears the server from a new port
//
// The faults are drawn per datagram from a random generator seeded with
// Seed, one generator per direction, in this order: loss, duplication,
// reordering. So the same datagrams sent in the same order in one direction
// meet the same fate in every run.
//   - A lost datagram is not forwarded.
//   - A duplicated datagram is sent twice, the copy right after it.
//   - A reordered datagram is held back when it is due and sent after the
//     next ReorderDistance datagrams of its direction have gone out, or
//     after ReorderTimeout at the latest.
//   - Every datagram is due Delay after it arrived (one way, in each
//     direction); equal delays keep the order.
//
// The relay is bounded: it stops by itself when Lifetime has passed since
// it started or when it has received MaxDatagrams datagrams (from the
// client and the server together), and it keeps at most MaxQueued
// datagrams waiting (the rest are dropped and counted as Overflowed). On
// stopping it closes its sockets and discards what was still waiting.
//
// It runs on a thread of its own, so that relaying never competes with the
// process-wide pool it sits between. All methods are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

namespace morvane::test {

class LossyUdpRelay {
 public:
  struct Options {
    // Where the server listens. Its address family decides the relay's:
    // 127.0.0.1 for IPv4, ::1 for IPv6.
    asio::ip::udp::endpoint Server;
    // Probabilities from 0 to 1, applied to both directions.
    double LossRate = 0;
    double DuplicationRate = 0;
    double ReorderRate = 0;
    // One-way delay added to every datagram.
    std::chrono::nanoseconds Delay{0};
    // Datagrams that overtake a reordered one (at least 1).
    int ReorderDistance = 3;
    // Longest time a reordered datagram is held back.
    std::chrono::nanoseconds ReorderTimeout = std::chrono::milliseconds(20);
    std::uint64_t Seed = 1;
    // The relay stops this long after it started.
    std::chrono::nanoseconds Lifetime = std::chrono::seconds(60);
    // The relay stops once it has received this many datagrams.
    std::uint64_t MaxDatagrams = 1'000'000;
    // Datagrams waiting for their time (delayed or held back), both
    // directions together.
    std::size_t MaxQueued = 65536;
    // Receive and send buffer of each relay socket (the system caps it).
    int SocketBufferSize = 4 * 1024 * 1024;
  };

  struct DirectionCounts {
    std::uint64_t Received = 0;
    std::uint64_t Lost = 0;
    std::uint64_t Duplicated = 0;
    std::uint64_t Reordered = 0;
    std::uint64_t Overflowed = 0;
    // Datagrams handed to the socket, copies included.
    std::uint64_t Sent = 0;
  };

  struct Counts {
    DirectionCounts ClientToServer;
    DirectionCounts ServerToClient;
    // Datagrams from an address that is neither the client nor the server.
    std::uint64_t Foreign = 0;
    // Client datagrams that arrived on the newest client-facing port (all of
    // them before the first Rebind).
    std::uint64_t ClientOnCurrentPort = 0;
    std::uint64_t Rebinds = 0;
    // Datagrams still waiting when the relay stopped.
    std::uint64_t Discarded = 0;
  };

  enum class StopReason { Running, Stopped, TimeLimit, DatagramLimit, Failed };

  // Checks the options (ArgumentOutOfRangeError or ArgumentError naming the
  // option), binds both ports and starts relaying. Socket failures raise
  // SystemError.
  explicit LossyUdpRelay(const Options& options);
  // Stops and waits for the relay thread.
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  // Where the client sends; changes with Rebind.
  asio::ip::udp::endpoint ClientFacingEndPoint() const;
  // The source address the server sees.
  asio::ip::udp::endpoint ServerFacingEndPoint() const;

  // Binds a new client-facing port and returns its end point once the relay
  // sends everything for the client from it. The old port keeps forwarding
  // what the client still sends to it, so a client that has not yet noticed
  // the change loses nothing. InvalidOperationError once the relay stopped.
  asio::ip::udp::endpoint Rebind();

  // Stops relaying now (idempotent).
  void Stop();
  // True when the relay stopped within `timeout`.
  bool WaitUntilStopped(std::chrono::nanoseconds timeout) const;
  StopReason Reason() const;

  Counts GetCounts() const;

 private:
  struct Queued {
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point due;
    bool duplicate = false;
    bool reorder = false;
    int remaining = 0;  // held: datagrams still to overtake it
  };
  struct Direction {
    std::mt19937_64 random;
    std::deque<Queued> queued;  // by due time
    std::deque<Queued> held;    // reordered, in the order they were held
  };
  struct AtomicCounts {
    std::atomic<std::uint64_t> received{0}, lost{0}, duplicated{0}, reordered{0}, overflowed{0}, sent{0};
  };

  void Run();
  void Drain(int fd, bool from_server, bool current_client_port);
  void Accept(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& from, bool from_server,
              bool current_client_port);
  void Release(int dir, std::chrono::steady_clock::time_point now);
  void SendOut(int dir, Queued& datagram);
  void SendOne(int dir, const Queued& datagram);
  void Recycle(Queued& datagram);
  std::optional<std::chrono::steady_clock::time_point> NextEvent() const;
  void AdoptRebind();
  void Finish(StopReason reason);
  double Draw(int dir);

  const Options options_;
  const std::chrono::steady_clock::time_point deadline_;
  int wake_fd_ = -1;
  int server_fd_ = -1;
  // Client-facing sockets, the newest last; all of them receive.
  std::vector<int> client_fds_;
  asio::ip::udp::endpoint server_facing_;

  // Relay thread only.
  std::optional<asio::ip::udp::endpoint> client_;
  Direction directions_[2];
  std::size_t queued_total_ = 0;
  std::uint64_t received_total_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::uint8_t> receive_buffers_;

  AtomicCounts counts_[2];
  std::atomic<std::uint64_t> foreign_{0}, client_on_current_{0}, rebinds_{0}, discarded_{0};
  std::atomic<bool> stop_requested_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  asio::ip::udp::endpoint client_facing_;
  int pending_rebind_fd_ = -1;
  std::uint64_t rebinds_requested_ = 0;
  std::uint64_t rebinds_adopted_ = 0;
  StopReason reason_ = StopReason::Running;
  std::mutex rebind_mutex_;  // one Rebind at a time

  std::thread thread_;
};

}  // namespace morvane::test
