// A coordinator for tests and the namespace lab: the server side of the
// control protocol, the relays and the TCP observation, on our own transport.
//
//   TestCoordinatorOptions options;
//   options.Secret = "lab secret";
//   auto coordinator = TestCoordinator::Start(options);   // binds UDP and TCP
//   coordinator->SetFaults(2, {.Refusal = "group closed"});
//   ... clients connect to coordinator->EndPoint() ...
//   coordinator->Dispose();
//
// What it does
// ------------
// One shared UDP endpoint (key provider over the SHA-256 of the secret,
// 1400-byte payloads, connection IDs of 12 bytes) accepts the clients'
// connections; each connection gets a number in accept order (1, 2, ...),
// the key of its fault knobs. A session accepts the client's first
// bidirectional stream, frames it with P2PControlChannel and expects
// `Register` first. It answers `Registered` (the observed QUIC source, a
// virtual address from its group's pool, sticky per peer id), then offers
// every other member of the group to the newcomer and the newcomer to them,
// with one random 32-byte pair token per pair, the same both ways and
// renewed whenever either side registers again. A second registration of a
// member (a reconnect) replaces the old session at once: the others get
// `PeerGone` and then offers with new tokens.
//
// Afterwards: `PunchRequest` from A for B makes B an offer about A with the
// unchanged token and the payload [0x01] (at most once per
// PunchRequestInterval per pair); `RelayReliable` goes to its target when
// its source is the sender and the target is in the sender's group; relay
// datagrams are checked (session hash of the sender's group, source = the
// sender, target in the group) and forwarded with TrySendDatagram, so a
// slow peer never holds anyone up (too large, or a full queue: dropped);
// `Ping` is logged. Anything else, a message over MaxControlMessageSize or
// a second `Register` ends that client's session with `Error` and closes
// its connection; other clients never notice. When a session ends, the
// others get `PeerGone`.
//
// The TCP observation listens on the same address and port number. It reads
// the 40-byte request within ObservationTimeout, matches its token against
// the registrations in constant time (each token matches once), records the
// connection's source as that member's TCP public end point, writes the
// 28-byte answer and closes first (linger 0 is the client's side; here the
// close is an orderly one, so TIME_WAIT stays with the coordinator), then
// re-offers the member to its group with the same token.
//
// Stopping (DisposeAsync, or SIGTERM to the lab tool) first closes every
// client connection with a CONNECTION_CLOSE frame, so that clients notice at
// once and reconnect to a coordinator started again on the same address,
// rather than after their idle time-out.
//
// Memory: each session reads one message at a time; its outbound messages
// wait in a queue bounded in count and bytes. A reliable relay that does not
// fit its target's queue is dropped and counted; any other message that does
// not fit ends the target's session (it is hopelessly behind).
//
// Threads: everything runs on the process-wide pool. One mutex guards the
// member table, the pools, the pair tokens, the knobs, the open connections
// and the log; it is never held across a suspension. Each session has one
// writer task, the only code that writes its control stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/clock.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_control_message.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "runtime/cancellation.h"
#include "runtime/change_notifier.h"
#include "runtime/task_group.h"

namespace morvane::test {

// How a `Registered` answer is spoiled.
enum class BadRegistered {
  kNone,
  kPrefixTooShort,    // prefix length 7
  kPrefixTooLong,     // prefix length 31
  kWrongPeerId,       // SourcePeerId of another peer
  kNoPublicEndPoint,  // PublicEndPoint absent
  kNoVirtualAddress,  // VirtualAddress 0
  kNotRegistered,     // a `Ping` in its place
};

// Damage to the control stream after `Registered`.
enum class MalformedControl {
  kNone,
  kUndecodable,     // a well-framed message of 8 bytes that does not decode
  kOversizedFrame,  // a length prefix of 33554433
};

// What happens to relayed traffic addressed to the connection.
enum class RelayFault {
  kNone,
  kWithheld,   // dropped (both relay kinds)
  kCorrupted,  // the last byte of each relayed frame inverted (both kinds)
};

// Fault knobs of one connection (by its number). All off by default.
struct CoordinatorFaults {
  // Answer `Register` with `Error` carrying this text.
  std::optional<std::string> Refusal;
  BadRegistered Registration = BadRegistered::kNone;
  // Send a `PeerOffer` about an unknown peer before `Registered`.
  bool OfferBeforeRegistered = false;
  // Read `Register` and never answer.
  bool Silent = false;
  // Close the connection this long after `Registered`.
  std::optional<std::chrono::nanoseconds> DropAfter;
  MalformedControl Malformed = MalformedControl::kNone;
  // Match the observation request but never answer it (the socket is held
  // until the client closes it or ObservationTimeout passes).
  bool WithholdObservation = false;
  RelayFault Relays = RelayFault::kNone;
};

struct TestCoordinatorOptions {
  // UDP and TCP, same address and port number; port 0 picks a free one.
  p2p::IpEndPoint ListenEndPoint{asio::ip::address_v4::loopback(), 0};
  // The shared secret as configured (its SHA-256 keys the transport).
  std::string Secret;
  // The virtual network every group's pool takes addresses from.
  asio::ip::address_v4 Network = asio::ip::make_address_v4("10.77.0.0");
  int PrefixLength = 24;  // 8 to 30
  // The DATAGRAM payload limit advertised to every client; 0 advertises the
  // transport's own (1400 - 64). A small one makes the clients' datagram
  // relay links small.
  int DatagramLimit = 0;
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(2);
  // Time for a new connection to open its control stream and register.
  std::chrono::nanoseconds RegisterTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ObservationTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds PunchRequestInterval = std::chrono::seconds(1);
  // Inbound control messages above this size end the session.
  std::size_t MaxControlMessageSize = 256 * 1024;
  // Outbound queue of one session.
  std::size_t OutboundQueueMessages = 4096;
  std::size_t OutboundQueueBytes = 8 * 1024 * 1024;
  // How many log entries are kept (the oldest go first).
  std::size_t LogCapacity = 20000;
  // Time of the log and the punch-request limit; waits of DropAfter.
  const Clock* TimeSource = &Clock::System();
  std::function<asio::awaitable<void>(std::chrono::nanoseconds, runtime::CancellationToken)> Delay;
  // Called with every log line as it is written (the lab tool prints them).
  std::function<void(const std::string&)> LogSink;
};

struct CoordinatorLogEntry {
  std::int64_t Timestamp = 0;  // TimeSource ticks
  int Connection = 0;          // 0: not about one connection
  std::string Text;            // "< Register ...", "> PeerOffer ...", "* ..."
};

struct CoordinatorCounters {
  std::uint64_t Connections = 0;
  std::uint64_t Registrations = 0;
  std::uint64_t ReliableRelayed = 0;
  std::uint64_t ReliableDropped = 0;
  std::uint64_t DatagramsRelayed = 0;
  std::uint64_t DatagramsDropped = 0;
  std::uint64_t PunchRequestsForwarded = 0;
  std::uint64_t PunchRequestsLimited = 0;
  std::uint64_t Observations = 0;
  std::uint64_t SessionsEndedForBadInput = 0;
};

// A registered member as the coordinator sees it.
struct CoordinatorMember {
  int Connection = 0;
  std::string SessionId;
  std::string PeerId;
  std::uint64_t NumericPeerId = 0;
  std::uint32_t VirtualAddress = 0;
  p2p::IpEndPoint ObservedEndPoint;
  std::optional<p2p::IpEndPoint> ObservedTcpEndPoint;
};

class TestCoordinator : public std::enable_shared_from_this<TestCoordinator> {
 public:
  // The close code of a connection the coordinator ends.
  static constexpr std::uint64_t kSessionEndedCode = 0x301;
  // The reason of the close frames sent when the coordinator stops.
  static constexpr char kStoppingReason[] = "coordinator stopping";

  // Binds both sockets and starts accepting. Throws for bad options
  // (ArgumentOutOfRangeError naming the option) and socket errors.
  static std::shared_ptr<TestCoordinator> Start(TestCoordinatorOptions options);
  ~TestCoordinator();
  TestCoordinator(const TestCoordinator&) = delete;
  TestCoordinator& operator=(const TestCoordinator&) = delete;

  // The bound UDP end point (TCP has the same port number).
  p2p::IpEndPoint EndPoint() const noexcept { return end_point_; }

  // Knobs for the connection with this number; set before it arrives.
  void SetFaults(int connection, CoordinatorFaults faults);

  // Sends `message` to the member as it stands (for tests that script
  // offers, `PeerGone` or an `Error` mid-session). False when no such
  // member is registered or its queue is full.
  bool SendToMember(const std::string& session_id, const std::string& peer_id, p2p::P2PControlMessage message);
  // Closes a member's connection as a coordinator that drops it would; the
  // others get `PeerGone`. False when there is no such member.
  bool DropMember(const std::string& session_id, const std::string& peer_id);

  std::vector<CoordinatorMember> Members() const;
  std::vector<CoordinatorLogEntry> Log() const;
  CoordinatorCounters Counters() const;
  // Blocks until `ready()` holds, checking it now and each time a counter or
  // the log changes (the coordinator's own threads make both change); false
  // when `timeout` of real time passed first. Not on a thread of the pool.
  bool WaitFor(const std::function<bool()>& ready, std::chrono::nanoseconds timeout);

  // Closes every client connection with a CONNECTION_CLOSE (code
  // kSessionEndedCode, reason kStoppingReason; at most ShutdownTimeout for
  // the frames to leave), then stops accepting, ends every session and
  // closes both sockets; waits at most ShutdownTimeout for the tasks. A
  // second call does nothing.
  asio::awaitable<void> DisposeAsync();
  // The same from a thread outside the pool.
  void Dispose();

 private:
  struct Member;
  struct Group;
  struct Outbound;
  class Session;
  struct Private {};

 public:
  TestCoordinator(Private, TestCoordinatorOptions options);

 private:
  void Open();
  asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<TestCoordinator> self);
  asio::awaitable<void> TcpAcceptLoopAsync(std::shared_ptr<TestCoordinator> self);
  asio::awaitable<void> ObservationAsync(std::shared_ptr<TestCoordinator> self, asio::ip::tcp::socket socket);

  void WriteLog(int connection, std::string text);
  // Adds one to a field of counters_ and tells the waiters; under mutex_.
  void CountLocked(std::uint64_t& counter);
  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken cancel);
  asio::awaitable<void> CloseWithFrameAsync(std::shared_ptr<quic::QuicConnection> connection);
  CoordinatorFaults FaultsOf(int connection) const;

  // All under mutex_.
  std::shared_ptr<Member> FindLocked(const std::string& session_id, const std::string& peer_id) const;
  std::shared_ptr<Member> FindByIdLocked(const Group& group, std::uint64_t id) const;
  bool EnqueueLocked(Member& target, p2p::P2PControlMessage message, bool droppable);
  p2p::P2PControlMessage OfferLocked(const Member& about, const Member& to, bool attempt_now) const;
  void RemoveLocked(const std::shared_ptr<Member>& member, bool tell_others);

  TestCoordinatorOptions options_;
  p2p::IpEndPoint end_point_;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  runtime::CancellationSource stop_;
  runtime::TaskGroup tasks_;
  std::atomic<bool> disposed_{false};

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Group>> groups_;
  std::map<int, CoordinatorFaults> faults_;
  std::vector<CoordinatorLogEntry> log_;
  std::size_t log_start_ = 0;  // ring start once log_ is full
  CoordinatorCounters counters_;
  runtime::ChangeNotifier changed_;  // told after each counter or log change
  int next_connection_ = 0;
  // Every connection whose session runs, by number; none is added once
  // closing_ is set by disposal.
  std::map<int, std::shared_ptr<quic::QuicConnection>> connections_;
  bool closing_ = false;
};

}  // namespace morvane::test
