/*
 * Runs a coordinator for tests: clients connect over QUIC, register into groups, learn of each
 * other through offers and have messages and datagrams relayed. Each connection gets a Session
 * that reads control messages, a writer task that drains the member's queue and, once registered,
 * a datagram loop. Groups, members' registration data, counters and the log are guarded by mutex_;
 * functions ending in Locked expect it held. Replies and notices go through the queues, so no
 * client's slow stream holds up another. Faults chosen per connection spoil single steps, and
 * shutdown closes connections first, then cancels the tasks.
 */
#include "testing/coordinator/test_coordinator.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/protocol/p2p_relay_datagram_codec.h"
#include "p2p/protocol/p2p_tcp_byte_stream.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/async_queue.h"
#include "runtime/cleanup.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"

namespace morvane::test {

using p2p::IpEndPoint;
using p2p::P2PControlChannel;
using p2p::P2PControlMessage;
using p2p::P2PControlType;

namespace {

constexpr std::size_t kPrefixSize = 4;
// How long a session that ends for bad input lingers after its `Error`, so
// that the message reaches the client before the connection closes.
constexpr auto kErrorLinger = std::chrono::milliseconds(300);
// One byte over what the channel accepts, so the prefix alone is enough to be refused.
constexpr std::uint32_t kOversizedFrameLength = P2PControlChannel::kMaximumFrameLength + 1;

// Reads through to the inner stream and watches the length prefixes go by:
// a prefix announcing more than `limit` bytes fails the read before the
// channel rents a buffer for it, so one client cannot make the coordinator
// hold 32 MiB per message.
class FrameLimitStream final : public p2p::IP2PByteStream {
 public:
  FrameLimitStream(std::shared_ptr<p2p::IP2PByteStream> inner, std::size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  bool CanRead() const noexcept override { return inner_->CanRead(); }
  bool CanWrite() const noexcept override { return inner_->CanWrite(); }
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel) override {
    const std::size_t n = co_await inner_->ReadAsync(destination, std::move(cancel));
    // Checked after the inner read but before the bytes are handed on, so the exception replaces
    // the read that completed a bad prefix.
    Watch(destination.first(n));
    co_return n;
  }
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel) override {
    return inner_->WriteAsync(data, std::move(cancel));
  }
  asio::awaitable<void> DisposeAsync() override { return inner_->DisposeAsync(); }

 private:
  // The position survives between calls, as reads end anywhere. With bytes 00 00, then 00 05 and
  // three more, the second call completes the prefix as 5, skips three bytes and leaves remaining_
  // at 2 for the next call.
  void Watch(ByteSpan bytes) {
    while (!bytes.empty()) {
      if (remaining_ > 0) {
        const std::size_t skip = std::min<std::size_t>(remaining_, bytes.size());
        remaining_ -= skip;
        bytes = bytes.subspan(skip);
        continue;
      }
      prefix_[prefix_bytes_++] = bytes[0];
      bytes = bytes.subspan(1);
      if (prefix_bytes_ < kPrefixSize) continue;
      prefix_bytes_ = 0;
      const std::uint32_t length = ReadU32BE(prefix_);
      if (length > limit_) {
        throw InvalidDataError("control message of " + std::to_string(length) + " bytes is over the limit of " +
                               std::to_string(limit_));
      }
      // A length of 0 is fine: the next byte then starts a new prefix.
      remaining_ = length;
    }
  }

  const std::shared_ptr<p2p::IP2PByteStream> inner_;
  const std::size_t limit_;
  std::uint8_t prefix_[kPrefixSize] = {};
  std::size_t prefix_bytes_ = 0;
  std::uint64_t remaining_ = 0;  // one reader at a time
};

std::string DatagramDrop(const char* why) { return std::string("* datagram dropped: ") + why; }

}  // namespace

// One message waiting for a session's writer: a control message, or raw
// bytes written as they are (the malformed-stream knobs).
struct TestCoordinator::Outbound {
  P2PControlMessage Message;
  // The writer looks at this first: when it is not empty, Message is ignored.
  Bytes Raw;
  // What the entry counts for in QueuedBytes. It travels with the entry so that the writer can
  // give it back.
  std::size_t Cost = 0;
};

// Shared by the group's map, the session and its tasks, so it outlives its removal from the group;
// Current tells whether it still speaks for its id.
struct TestCoordinator::Member {
  Member(int number, std::size_t queue_capacity) : Connection(number), Queue(queue_capacity) {}

  const int Connection;
  // Copied when the connection arrives; a later SetFaults does not reach it.
  CoordinatorFaults Faults;
  std::shared_ptr<quic::QuicConnection> Quic;
  std::shared_ptr<p2p::IP2PByteStream> Stream;  // under Channel; for the raw knobs
  std::shared_ptr<P2PControlChannel> Channel;
  runtime::AsyncQueue<Outbound> Queue;
  runtime::CancellationSource Cancel;
  // Set by the writer as its last act. Teardown waits for it before the channel goes.
  runtime::OneShot<void> WriterDone;

  // Under the coordinator's mutex from here on.
  std::size_t QueuedBytes = 0;
  // Stays true after the member left, which keeps an ended registration from being held open like
  // a refused one.
  bool Registered = false;
  bool Current = false;  // the group's member for its id
  std::string SessionId;
  std::string PeerId;
  std::uint64_t Id = 0;
  std::uint64_t SessionHash = 0;
  std::uint32_t VirtualAddress = 0;
  IpEndPoint Observed;
  std::optional<IpEndPoint> AdvertisedUdp;
  std::optional<IpEndPoint> PrivateUdp;
  std::optional<IpEndPoint> AdvertisedTcp;
  std::optional<IpEndPoint> PrivateTcp;
  std::optional<IpEndPoint> ObservedTcp;
  SecretBytes RegistrationToken;                         // cleared once an observation matched it
  // An entry appears with the first punch request to that target.
  std::map<std::uint64_t, std::int64_t> PunchNotBefore;  // target id -> timestamp
};

// Stays in place when its last member leaves and goes only at shutdown, so a peer that returns
// finds its old address.
struct TestCoordinator::Group {
  std::uint64_t Hash = 0;
  std::map<std::uint64_t, std::shared_ptr<Member>> Members;
  std::map<std::string, std::uint32_t> Addresses;  // sticky per peer id
  // Starts at 1 because host 0 is the network address. It only grows: addresses of departed peers
  // are not given to others.
  std::uint32_t NextHost = 1;
  // Keyed through PairKey, so both directions of a pair find the same token.
  std::map<std::pair<std::uint64_t, std::uint64_t>, SecretBytes> PairTokens;
};

namespace {
// Puts the smaller id first: (7, 3) and (3, 7) both give (3, 7).
std::pair<std::uint64_t, std::uint64_t> PairKey(std::uint64_t a, std::uint64_t b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}
}  // namespace

// The per-connection code: a class of its own so that the coordinator's
// header stays about what tests use.
class TestCoordinator::Session {
 public:
  static asio::awaitable<void> RunAsync(std::shared_ptr<TestCoordinator> self,
                                        std::shared_ptr<quic::QuicConnection> connection);

 private:
  Session(std::shared_ptr<TestCoordinator> owner, std::shared_ptr<Member> member)
      : owner_(std::move(owner)), member_(std::move(member)) {}

  asio::awaitable<void> RunInnerAsync();
  asio::awaitable<void> HoldAsync();
  // True when the message was acceptable; false ends the session with an
  // `Error` whose text is `failure`.
  bool Handle(const P2PControlMessage& message, std::string& failure);
  bool Register(const P2PControlMessage& message, std::string& failure);
  void Enqueue(P2PControlMessage message);
  void EnqueueRaw(Bytes raw);
  asio::awaitable<void> EndWithErrorAsync(std::string text);

  static asio::awaitable<void> WriterAsync(std::shared_ptr<TestCoordinator> owner, std::shared_ptr<Member> member);
  static asio::awaitable<void> DatagramLoopAsync(std::shared_ptr<TestCoordinator> owner,
                                                 std::shared_ptr<Member> member);
  static asio::awaitable<void> DropLaterAsync(std::shared_ptr<TestCoordinator> owner, std::shared_ptr<Member> member,
                                              std::chrono::nanoseconds after);

  const std::shared_ptr<TestCoordinator> owner_;
  const std::shared_ptr<Member> member_;
};

// Two steps, because Open needs shared_from_this, which works only once a shared_ptr owns the
// object.
std::shared_ptr<TestCoordinator> TestCoordinator::Start(TestCoordinatorOptions options) {
  // The upper bound of 30 still leaves two host addresses; the bounds also keep the shifts by 32
  // minus the length well defined.
  if (options.PrefixLength < 8 || options.PrefixLength > 30) {
    throw ArgumentOutOfRangeError("The prefix length must be 8 to 30.", "PrefixLength");
  }
  if (options.DatagramLimit < 0 || options.DatagramLimit > 1336) {
    throw ArgumentOutOfRangeError("The datagram limit must be 0 to 1336.", "DatagramLimit");
  }
  if (options.OutboundQueueMessages == 0) {
    throw ArgumentOutOfRangeError("The queue needs room for one message.", "OutboundQueueMessages");
  }
  if (options.TimeSource == nullptr) options.TimeSource = &Clock::System();
  auto coordinator = std::make_shared<TestCoordinator>(Private{}, std::move(options));
  coordinator->Open();
  return coordinator;
}

TestCoordinator::TestCoordinator(Private, TestCoordinatorOptions options) : options_(std::move(options)) {
  // The network address itself, host bits cleared.
  const std::uint32_t mask = 0xFFFFFFFFu << (32 - options_.PrefixLength);
  options_.Network = asio::ip::address_v4(options_.Network.to_uint() & mask);
}

TestCoordinator::~TestCoordinator() { stop_.Cancel(); }

void TestCoordinator::Open() {
  auto& pool = runtime::ThreadPool::Instance();
  std::shared_ptr<asio::ip::udp::socket> socket;
  // TCP listens on the port UDP got. With an ephemeral port that TCP port can
  // belong to somebody else (tests run side by side): then both try again.
  const bool ephemeral = options_.ListenEndPoint.port() == 0;
  // Suppose UDP gets 50123 and TCP finds it taken: both sockets are closed and the next round asks
  // for port 0 again. A fixed port fails at once, as does any other error, and the sixteenth round
  // is the last.
  for (int attempt = 1;; ++attempt) {
    socket = std::make_shared<asio::ip::udp::socket>(pool.Executor());
    socket->open(options_.ListenEndPoint.protocol());
    socket->set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024));
    socket->set_option(asio::socket_base::send_buffer_size(8 * 1024 * 1024));
    socket->bind(options_.ListenEndPoint);
    end_point_ = socket->local_endpoint();

    acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(pool.Executor());
    acceptor_->open(p2p::ToTcp(end_point_).protocol());
    // Lets the port be bound again while old connections sit in TIME_WAIT, which they do on this
    // side because the coordinator closes observations first.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    std::error_code error;
    acceptor_->bind(p2p::ToTcp(end_point_), error);
    if (!error) break;
    if (!ephemeral || error != asio::error::address_in_use || attempt == 16) {
      throw std::system_error(error, "bind");
    }
    acceptor_->close();
    socket->close();
  }
  acceptor_->listen(256);

  auto server = std::make_shared<quic::QuicServerOptions>();
  server->KeyProvider = quic::PreSharedKeyProvider::FromSharedSecret(options_.Secret);
  // The clients' size: more would overflow their receive buffers.
  server->MaxUdpPayloadSize = 1400;
  server->AdvertisedMaxDatagramPayloadSize = options_.DatagramLimit;
  server->ConnectionQueueCapacity = 2048;
  server->PacketReceiveQueueCapacity = 8192;
  server->StreamAcceptQueueCapacity = 64;
  server->DatagramQueueCapacity = 8192;
  server->MaxBidirectionalStreams = 16;
  server->IdleTimeout = std::chrono::duration_cast<TimeSpan>(options_.IdleTimeout);
  server->ShutdownTimeout = std::chrono::duration_cast<TimeSpan>(options_.ShutdownTimeout);
  server->ListenEndPoint = end_point_;
  server->MaxPendingHandshakes = 1024;
  // The transport keeps real time whatever the log and the limits use.
  endpoint_ = quic::QuicSharedUdpEndpoint::Create(socket, server, /*owns_socket=*/true);

  // Both loops own a reference to the coordinator, so letting go of the last outside pointer does
  // not end it; DisposeAsync does.
  tasks_.Spawn(AcceptLoopAsync(shared_from_this()));
  tasks_.Spawn(TcpAcceptLoopAsync(shared_from_this()));
  WriteLog(0, "* listening on " + p2p::FormatEndPoint(end_point_) + " (UDP and TCP)");
}

// Has to be called before the connection with this number is accepted, since RunAsync takes its
// copy then.
void TestCoordinator::SetFaults(int connection, CoordinatorFaults faults) {
  std::lock_guard lock(mutex_);
  faults_[connection] = std::move(faults);
}

CoordinatorFaults TestCoordinator::FaultsOf(int connection) const {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(connection);
  // A connection nobody prepared gets default faults.
  return it == faults_.end() ? CoordinatorFaults() : it->second;
}

// Takes mutex_ itself, so callers log outside their own locked sections. Stamping, the sink and
// the store share one lock, which keeps sink lines and stored entries in the same order.
void TestCoordinator::WriteLog(int connection, std::string text) {
  std::lock_guard lock(mutex_);
  CoordinatorLogEntry entry{options_.TimeSource->GetTimestamp(), connection, std::move(text)};
  if (options_.LogSink) {
    const double seconds = static_cast<double>(entry.Timestamp) / Clock::kTimestampFrequency;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%.6f #%d ", seconds, connection);
    // Must come before the entry is stored, as storing moves its text away.
    options_.LogSink(stamp + entry.Text);
  }
  if (options_.LogCapacity != 0 && log_.size() < options_.LogCapacity) {
    log_.push_back(std::move(entry));
  } else if (options_.LogCapacity != 0) {
    // When full, the oldest entry is overwritten. With capacity 3 and A, B, C stored, D takes slot
    // 0 and log_start_ becomes 1, so Log() reads B, C, D. Capacity 0 stores nothing, though the
    // sink still gets each line.
    log_[log_start_] = std::move(entry);
    log_start_ = (log_start_ + 1) % log_.size();
  }
  changed_.Notify();
}

// Needs mutex_ held. The notification makes WaitFor look at its condition again.
void TestCoordinator::CountLocked(std::uint64_t& counter) {
  ++counter;
  changed_.Notify();
}

// mutex_ is not taken here, which leaves `ready` free to call Counters(), Log() or Members().
bool TestCoordinator::WaitFor(const std::function<bool()>& ready, std::chrono::nanoseconds timeout) {
  return changed_.WaitFor(ready, timeout);
}

std::vector<CoordinatorLogEntry> TestCoordinator::Log() const {
  std::lock_guard lock(mutex_);
  std::vector<CoordinatorLogEntry> out;
  out.reserve(log_.size());
  // Starts at the oldest entry and wraps. An empty log does not enter the loop, so there is no
  // division by zero.
  for (std::size_t i = 0; i < log_.size(); ++i) out.push_back(log_[(log_start_ + i) % log_.size()]);
  return out;
}

CoordinatorCounters TestCoordinator::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<CoordinatorMember> TestCoordinator::Members() const {
  std::lock_guard lock(mutex_);
  std::vector<CoordinatorMember> out;
  for (const auto& [name, group] : groups_) {
    // Only members currently in a group are listed; refused, held and replaced sessions do not
    // appear.
    for (const auto& [id, m] : group->Members) {
      out.push_back({m->Connection, m->SessionId, m->PeerId, m->Id, m->VirtualAddress, m->Observed, m->ObservedTcp});
    }
  }
  return out;
}

asio::awaitable<void> TestCoordinator::DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken cancel) {
  // A test that supplies its own delay decides when the drop fault fires.
  if (options_.Delay) {
    co_await options_.Delay(delay, std::move(cancel));
  } else {
    co_await runtime::Delay(delay, std::move(cancel));
  }
}

std::shared_ptr<TestCoordinator::Member> TestCoordinator::FindLocked(const std::string& session_id,
                                                                     const std::string& peer_id) const {
  const auto group = groups_.find(session_id);
  if (group == groups_.end()) return nullptr;
  // Groups are found by their text id, members by the hash of theirs.
  return FindByIdLocked(*group->second, p2p::P2PFrameCodec::HashIdentifier(peer_id));
}

std::shared_ptr<TestCoordinator::Member> TestCoordinator::FindByIdLocked(const Group& group, std::uint64_t id) const {
  const auto it = group.Members.find(id);
  return it == group.Members.end() ? nullptr : it->second;
}

// Refuses a message when the byte budget or the message count is used up. With a budget of 1,000
// and 990 bytes queued, a message costing 16 is refused. `droppable` decides what a refusal means:
// a lost relay is tolerated, a lost notice ends the target's session.
bool TestCoordinator::EnqueueLocked(Member& target, P2PControlMessage message, bool droppable) {
  // The length prefix is counted too, as it goes out on the stream with the message.
  const std::size_t cost = P2PControlChannel::EncodedSize(message) + kPrefixSize;
  if (target.QueuedBytes + cost > options_.OutboundQueueBytes ||
      !target.Queue.TryWrite(Outbound{std::move(message), {}, cost})) {
    if (!droppable) {
      // A member that cannot take its offers or departures any more has
      // fallen hopelessly behind: end its session rather than let it miss one.
      target.Cancel.Cancel();
    }
    return false;
  }
  // Added after the write without a race: the writer needs mutex_, held here, before it can
  // subtract the same cost.
  target.QueuedBytes += cost;
  return true;
}

// Describes `about` to `to`. The pair token must be in the group before this is called; without
// one the offer goes out with no token.
P2PControlMessage TestCoordinator::OfferLocked(const Member& about, const Member& to, bool attempt_now) const {
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = about.Id;
  offer.PeerId = about.PeerId;
  // An end point the client named itself goes before the one its connection came from. TCP below
  // follows the same rule, but may end up with none until an observation succeeds.
  offer.PublicEndPoint = about.AdvertisedUdp ? about.AdvertisedUdp : std::optional<IpEndPoint>(about.Observed);
  offer.PrivateEndPoint = about.PrivateUdp;
  offer.TcpPublicEndPoint = about.AdvertisedTcp ? about.AdvertisedTcp : about.ObservedTcp;
  offer.TcpPrivateEndPoint = about.PrivateTcp;
  offer.VirtualAddress = about.VirtualAddress;
  const auto group = groups_.find(about.SessionId);
  if (group != groups_.end()) {
    const auto token = group->second->PairTokens.find(PairKey(about.Id, to.Id));
    if (token != group->second->PairTokens.end()) offer.Token = p2p::P2PToken(token->second.span());
  }
  // This one byte sets a forwarded punch request apart from an ordinary offer.
  if (attempt_now) offer.Payload = {0x01};
  return offer;
}

// Leaving happens once: later calls return at the Current check, so the others get one PeerGone.
// `member` must not refer to the map's own entry, because the erase destroys that while the id is
// still needed.
void TestCoordinator::RemoveLocked(const std::shared_ptr<Member>& member, bool tell_others) {
  if (!member->Current) return;
  member->Current = false;
  const auto found = groups_.find(member->SessionId);
  if (found == groups_.end()) return;
  Group& group = *found->second;
  group.Members.erase(member->Id);
  // All tokens of this id go, so a peer that comes back shares new ones with everybody.
  for (auto it = group.PairTokens.begin(); it != group.PairTokens.end();) {
    if (it->first.first == member->Id || it->first.second == member->Id) {
      it = group.PairTokens.erase(it);
    } else {
      ++it;
    }
  }
  if (!tell_others) return;
  // The leaving member is out of the map already and gets no notice about itself.
  for (const auto& [id, other] : group.Members) {
    P2PControlMessage gone;
    gone.Type = P2PControlType::PeerGone;
    gone.SourcePeerId = member->Id;
    EnqueueLocked(*other, std::move(gone), /*droppable=*/false);
  }
}

bool TestCoordinator::SendToMember(const std::string& session_id, const std::string& peer_id,
                                   P2PControlMessage message) {
  std::lock_guard lock(mutex_);
  const auto member = FindLocked(session_id, peer_id);
  // A full queue only gives false here and leaves the target's session running.
  return member != nullptr && EnqueueLocked(*member, std::move(message), /*droppable=*/true);
}

bool TestCoordinator::DropMember(const std::string& session_id, const std::string& peer_id) {
  std::shared_ptr<quic::QuicConnection> connection;
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    const auto member = FindLocked(session_id, peer_id);
    if (member == nullptr) return false;
    // Copied under the lock and closed outside it, since closing has to be awaited. The call
    // returns before the close is done.
    connection = member->Quic;
    number = member->Connection;
  }
  WriteLog(number, "* dropping the session on request");
  // The connection is a parameter, not a capture: parameters are kept in the coroutine's frame,
  // while captures would die with the temporary lambda at the first suspension.
  tasks_.Spawn([](std::shared_ptr<quic::QuicConnection> c) -> asio::awaitable<void> {
    co_await c->CloseAsync(kSessionEndedCode, "session dropped");
  }(std::move(connection)));
  return true;
}

asio::awaitable<void> TestCoordinator::AcceptLoopAsync(std::shared_ptr<TestCoordinator> self) {
  const runtime::CancellationToken stop = stop_.Token();
  while (!stop.IsCancellationRequested()) {
    std::shared_ptr<quic::QuicConnection> connection;
    try {
      connection = co_await endpoint_->AcceptAsync(stop);
    } catch (const std::exception&) {
      co_return;  // the endpoint is closing
    }
    // Each session is a task of its own, so one client that is slow to register does not delay the
    // next accept.
    tasks_.Spawn(Session::RunAsync(self, std::move(connection)));
  }
}

asio::awaitable<void> TestCoordinator::TcpAcceptLoopAsync(std::shared_ptr<TestCoordinator> self) {
  const runtime::CancellationToken stop = stop_.Token();
  while (!stop.IsCancellationRequested()) {
    // A strand of its own, since the observation's writes are composed
    // operations that a time-out may cancel from another thread.
    asio::ip::tcp::socket socket(runtime::ThreadPool::Instance().MakeStrand());
    try {
      co_await acceptor_->async_accept(socket, runtime::WithCancellation(stop));
    } catch (const OperationCanceledError&) {
      co_return;
    } catch (const std::exception& error) {
      // Shutdown closes the acceptor, and that ends the loop; any other failure concerns one
      // client and is logged.
      if (!acceptor_->is_open()) co_return;
      WriteLog(0, std::string("* TCP accept failed: ") + error.what());
      continue;
    }
    tasks_.Spawn(ObservationAsync(self, std::move(socket)));
  }
}

// Tells a client which TCP address its connection appears to come from. The one-time token links
// the connection to a registration; after the answer the address is stored and the member is
// offered again to its group.
asio::awaitable<void> TestCoordinator::ObservationAsync(std::shared_ptr<TestCoordinator> self,
                                                        asio::ip::tcp::socket socket) {
  (void)self;  // keeps the coordinator alive while the exchange runs
  std::error_code ignored;
  const IpEndPoint remote = p2p::FromTcp(socket.remote_endpoint(ignored));
  auto stream = std::make_shared<p2p::P2PTcpByteStream>(std::move(socket));
  runtime::CancellationSource limit = runtime::CancellationSource::CreateLinked(stop_.Token());
  // One limit covers the request, the answer and the withheld wait, so a silent client cannot keep
  // this task.
  limit.CancelAfter(options_.ObservationTimeout);
  std::shared_ptr<Member> member;
  bool withheld = false;
  try {
    std::uint8_t request[p2p::P2PTcpProtocol::kObservationRequestSize];
    co_await p2p::P2PTcpProtocol::ReadExactlyAsync(*stream, request, limit.Token());
    ByteSpan token;
    if (!p2p::P2PTcpProtocol::TryReadObservationRequest(request, token)) {
      WriteLog(0, "* observation from " + p2p::FormatEndPoint(remote) + ": malformed request");
    } else {
      std::lock_guard lock(mutex_);
      // Every registration is compared, so the time taken says nothing
      // about which token came close.
      for (const auto& [name, group] : groups_) {
        for (const auto& [id, m] : group->Members) {
          // The null check stands last on purpose: placed first, it would skip the comparison for
          // every member after a match.
          if (!m->RegistrationToken.empty() && ConstantTimeEquals(m->RegistrationToken.span(), token) &&
              member == nullptr) {
            member = m;
          }
        }
      }
      if (member != nullptr) {
        member->RegistrationToken.Clear();  // matches once
        withheld = member->Faults.WithholdObservation;
      }
    }
    // The request held the token, and `token` is a view into it, so neither can be used below this
    // line.
    SecureZero(MutableByteSpan(request, sizeof request));
    if (member == nullptr) {
      WriteLog(0, "* observation from " + p2p::FormatEndPoint(remote) + ": no registration has its token");
    } else if (withheld) {
      WriteLog(member->Connection, "* observation from " + p2p::FormatEndPoint(remote) + " withheld");
      std::uint8_t rest[1];
      // If the limit ends this read, the handler below logs it as a failure and lets go of the
      // member.
      co_await stream->ReadAsync(rest, limit.Token());  // until the client gives up
    } else {
      std::uint8_t response[p2p::P2PTcpProtocol::kObservationResponseSize];
      p2p::P2PTcpProtocol::WriteObservationResponse(response, remote);
      co_await stream->WriteAsync(response, limit.Token());
      WriteLog(member->Connection, "> observation " + p2p::FormatEndPoint(remote));
    }
  } catch (const std::exception& error) {
    WriteLog(member ? member->Connection : 0,
             "* observation from " + p2p::FormatEndPoint(remote) + " failed: " + error.what());
    // With no member the code below stops, so a failed exchange records no address, even though a
    // matched token is already used up.
    member.reset();
  }
  // The coordinator closes first: TIME_WAIT stays here, and the client can
  // bind the same port again at once.
  co_await stream->DisposeAsync();
  if (member == nullptr || withheld) co_return;
  std::lock_guard lock(mutex_);
  CountLocked(counters_.Observations);
  member->ObservedTcp = remote;
  // The member may have left or been replaced during the exchange; its address is kept, but nobody
  // is told.
  if (!member->Current) co_return;
  const auto group = groups_.find(member->SessionId);
  if (group == groups_.end()) co_return;
  // Same tokens, new end points: the others only restart their attempts.
  for (const auto& [id, other] : group->second->Members) {
    if (other != member) EnqueueLocked(*other, OfferLocked(*member, *other, false), /*droppable=*/false);
  }
}

// Ends one connection with a reason the client can read, within the shutdown time-out. Failures
// are swallowed, because the endpoint closes what remains.
asio::awaitable<void> TestCoordinator::CloseWithFrameAsync(std::shared_ptr<quic::QuicConnection> connection) {
  runtime::CancellationSource limit;
  limit.CancelAfter(options_.ShutdownTimeout);
  // Not sent in time: the connection is closed all the same.
  co_await runtime::DisposeQuietlyAsync(
      [&] { return connection->CloseAsync(kSessionEndedCode, kStoppingReason, limit.Token()); });
}

asio::awaitable<void> TestCoordinator::DisposeAsync() {
  // Only the first call does the work; a second one returns at once, without waiting for the first
  // to finish.
  if (disposed_.exchange(true)) co_return;
  auto self = shared_from_this();
  WriteLog(0, "* stopping");
  // Every client hears that the coordinator goes (a CONNECTION_CLOSE before
  // the endpoint closes the connections silently), so it reconnects at once
  // instead of at its idle time-out. A connection accepted from here on is
  // closed the same way by its session.
  std::vector<std::shared_ptr<quic::QuicConnection>> open;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the copy below. RunAsync checks it under that lock too, so a
    // connection is either in the copy or sees the flag and closes itself.
    closing_ = true;
    for (const auto& [number, connection] : connections_) open.push_back(connection);
  }
  {
    runtime::TaskGroup closes;
    for (auto& connection : open) closes.Spawn(CloseWithFrameAsync(std::move(connection)));
    co_await closes.WaitAsync(options_.ShutdownTimeout);
  }
  // Comes after the closing frames: the token cancels every session, and a session that ends
  // closes its connection abruptly.
  stop_.Cancel();
  std::error_code ignored;
  acceptor_->close(ignored);
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, group] : groups_) {
      for (const auto& [id, m] : group->Members) members.push_back(m);
    }
  }
  for (const auto& m : members) m->Cancel.Cancel();
  // This also releases sessions parked in HoldAsync, so it has to precede the wait for the tasks.
  co_await endpoint_->DisposeAsync();
  co_await tasks_.WaitAsync(options_.ShutdownTimeout);
  std::lock_guard lock(mutex_);
  groups_.clear();
}

// Blocks the calling thread until shutdown is done.
void TestCoordinator::Dispose() { runtime::RunSync(DisposeAsync()); }

// ---------------------------------------------------------------------------
// Sessions

asio::awaitable<void> TestCoordinator::Session::RunAsync(std::shared_ptr<TestCoordinator> self,
                                                         std::shared_ptr<quic::QuicConnection> connection) {
  int number = 0;
  {
    std::lock_guard lock(self->mutex_);
    // This number picks the connection's faults and marks its log lines; the coordinator's own
    // lines use 0.
    number = ++self->next_connection_;
    self->CountLocked(self->counters_.Connections);
  }
  auto member = std::make_shared<Member>(number, self->options_.OutboundQueueMessages);
  member->Faults = self->FaultsOf(number);
  member->Quic = connection;
  self->WriteLog(number, "* connection from " + p2p::FormatEndPoint(connection->RemoteEndPoint()));
  bool closing = false;
  {
    // Checking the flag and entering the connection are one step, so shutdown cannot miss a
    // connection in between.
    std::lock_guard lock(self->mutex_);
    closing = self->closing_;
    if (!closing) self->connections_[number] = connection;
  }
  if (closing) {
    co_await self->CloseWithFrameAsync(std::move(connection));
    co_return;
  }
  Session session(self, member);
  co_await session.RunInnerAsync();
  std::lock_guard lock(self->mutex_);
  // Removed only when the session is over; until then shutdown can find the connection here.
  self->connections_.erase(number);
}

// Takes one connection from its first stream to teardown. A non-empty `failure` means the client
// sent something unacceptable and is told so; an empty one without a registration means the
// connection is held open; otherwise the session simply ends.
asio::awaitable<void> TestCoordinator::Session::RunInnerAsync() {
  TestCoordinator& owner = *owner_;
  Member& member = *member_;
  // Shutdown reaches the session through its own cancel source. The callback owns the member, so
  // it cannot outlive what it cancels.
  runtime::CancellationRegistration stop_link = owner.stop_.Token().Register([m = member_] { m->Cancel.Cancel(); });
  const runtime::CancellationToken token = member.Cancel.Token();
  std::string failure;
  bool writer_started = false;
  try {
    runtime::CancellationSource first = runtime::CancellationSource::CreateLinked(token);
    // One time-out spans both opening the stream and sending Register; after that, reads wait only
    // for the session's own token.
    first.CancelAfter(owner.options_.RegisterTimeout);
    std::shared_ptr<quic::QuicStream> stream = co_await member.Quic->AcceptStreamAsync(first.Token());
    auto quic_stream = std::make_shared<p2p::P2PQuicByteStream>(std::move(stream));
    member.Stream = std::make_shared<FrameLimitStream>(std::move(quic_stream), owner.options_.MaxControlMessageSize);
    member.Channel = P2PControlChannel::Create(member.Stream);
    // Started once the channel exists, which the writer uses, and before Register, whose answers
    // it has to send.
    owner.tasks_.Spawn(WriterAsync(owner_, member_));
    writer_started = true;

    std::optional<P2PControlMessage> message = co_await member.Channel->ReceiveAsync(first.Token());
    if (!message) {
      owner.WriteLog(member.Connection, "* the control stream ended before Register");
    } else {
      owner.WriteLog(member.Connection, "< " + message->ToString());
      // False with an empty `failure` is a deliberate refusal or silence and leads to the hold
      // below.
      if (Register(*message, failure)) {
        bool ok = true;
        while (ok) {
          message = co_await member.Channel->ReceiveAsync(token);
          if (!message) {
            owner.WriteLog(member.Connection, "* the control stream ended");
            break;
          }
          owner.WriteLog(member.Connection, "< " + message->ToString());
          ok = Handle(*message, failure);
        }
      }
    }
  } catch (const OperationCanceledError&) {
    // The registration time-out ends up here as well. The session token has not fired then, so the
    // connection is held, not closed.
    owner.WriteLog(member.Connection, "* session ended");
  } catch (const InvalidDataError& error) {
    // The over-long prefixes FrameLimitStream rejects have this type, so their text goes to the
    // client as an Error.
    failure = error.what();
  } catch (const EndOfStreamError& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    owner.WriteLog(member.Connection, std::string("* session ended: ") + error.what());
  }
  if (!failure.empty()) {
    co_await EndWithErrorAsync(failure);
  } else if (!token.IsCancellationRequested() && member.Quic->IsConnected() && !member.Registered) {
    // Refused, silent or spoilt on purpose: keep the connection as it is
    // until the client or the coordinator ends it.
    co_await HoldAsync();
  }
  {
    std::lock_guard lock(owner.mutex_);
    // Does nothing when EndWithErrorAsync or a newer registration has already removed the member.
    owner.RemoveLocked(member_, /*tell_others=*/true);
  }
  member.Cancel.Cancel();
  // Cancelling and completing the queue both get the writer out of its read. The wait below comes
  // before the channel's disposal because the writer may still be using it.
  member.Queue.CompleteWriting();
  // Without a writer WriterDone would not be set, and the wait would not end.
  if (writer_started) {
    co_await runtime::DisposeQuietlyAsync([&] { return member.WriterDone.WaitAsync(); });
  }
  if (member.Channel) co_await member.Channel->DisposeAsync();
  member.Quic->CloseNow(kSessionEndedCode);
  co_await member.Quic->DisposeAsync();
}

asio::awaitable<void> TestCoordinator::Session::HoldAsync() {
  // Closed() has no cancellation of its own; disposal of the endpoint
  // closes the connection, so the wait ends then at the latest.
  co_await member_->Quic->Closed();
}

// Locks mutex_ itself, so Register uses it only above its own lock and EnqueueLocked below it.
void TestCoordinator::Session::Enqueue(P2PControlMessage message) {
  std::lock_guard lock(owner_->mutex_);
  owner_->EnqueueLocked(*member_, std::move(message), /*droppable=*/false);
}

void TestCoordinator::Session::EnqueueRaw(Bytes raw) {
  const std::size_t cost = raw.size();
  std::lock_guard lock(owner_->mutex_);
  if (member_->Queue.TryWrite(Outbound{{}, std::move(raw), cost})) member_->QueuedBytes += cost;
}

// The member leaves its group first, so nothing more is relayed to it. Then the Error is queued
// last, the queue is completed, and the writer's end shows that everything was written before the
// connection closes.
asio::awaitable<void> TestCoordinator::Session::EndWithErrorAsync(std::string text) {
  TestCoordinator& owner = *owner_;
  {
    std::lock_guard lock(owner.mutex_);
    owner.CountLocked(owner.counters_.SessionsEndedForBadInput);
    owner.RemoveLocked(member_, /*tell_others=*/true);
  }
  owner.WriteLog(member_->Connection, "* ending the session: " + text);
  // No channel means that no stream was opened, so there is nowhere to write the text.
  if (member_->Channel == nullptr || !member_->Quic->IsConnected()) co_return;
  P2PControlMessage error;
  error.Type = P2PControlType::Error;
  error.Error = std::move(text);
  Enqueue(std::move(error));
  // The writer still sends what is queued, then finds the queue closed and sets WriterDone.
  member_->Queue.CompleteWriting();
  runtime::CancellationSource limit = runtime::CancellationSource::CreateLinked(owner.stop_.Token());
  // The time-out covers writing and lingering together, so a client that stops reading cannot
  // delay the close any longer.
  limit.CancelAfter(owner.options_.ShutdownTimeout);
  co_await runtime::DisposeQuietlyAsync([&]() -> asio::awaitable<void> {
    co_await member_->WriterDone.WaitAsync(limit.Token());
    co_await runtime::Delay(kErrorLinger, limit.Token());
  });
  co_await member_->Quic->CloseAsync(kSessionEndedCode, "session ended");
}

// Admits a client to its group or plays one of the registration faults. Returns true only for a
// real member. On false, a filled `failure` becomes an Error that ends the session, while an empty
// one leaves the connection held.
bool TestCoordinator::Session::Register(const P2PControlMessage& message, std::string& failure) {
  TestCoordinator& owner = *owner_;
  Member& member = *member_;
  const CoordinatorFaults& faults = member.Faults;
  if (message.Type != P2PControlType::Register) {
    failure = "Register expected first";
    return false;
  }
  if (message.SessionId.empty() || message.PeerId.empty()) {
    failure = "Register needs a session id and a peer id";
    return false;
  }
  const std::uint64_t id = p2p::P2PFrameCodec::HashIdentifier(message.PeerId);
  if (faults.Refusal) {
    P2PControlMessage error;
    error.Type = P2PControlType::Error;
    error.Error = *faults.Refusal;
    // The refusal is sent as an ordinary message, and `failure` stays empty so that the connection
    // remains open behind it.
    Enqueue(std::move(error));
    return false;
  }
  if (faults.Silent) {
    owner.WriteLog(member.Connection, "* silent: Register not answered");
    return false;
  }
  if (faults.OfferBeforeRegistered) {
    P2PControlMessage offer;
    offer.Type = P2PControlType::PeerOffer;
    // Flipping some bits gives an id that differs from the client's own.
    offer.SourcePeerId = id ^ 0x5A5A5A5A5A5A5A5AULL;
    offer.PeerId = "node-early";
    offer.PublicEndPoint = member.Quic->RemoteEndPoint();
    offer.Token = p2p::P2PToken(SecretBytes::Random(p2p::P2PToken::kSize).span());
    offer.VirtualAddress = owner.options_.Network.to_uint() + 200;
    Enqueue(std::move(offer));
  }

  // Held to the end of the function, so others see the member either not at all or with all its
  // fields, tokens and offers in place.
  std::lock_guard lock(owner.mutex_);
  auto& group_slot = owner.groups_[message.SessionId];
  if (group_slot == nullptr) {
    group_slot = std::make_shared<Group>();
    group_slot->Hash = p2p::P2PFrameCodec::HashIdentifier(message.SessionId);
  }
  Group& group = *group_slot;
  std::uint32_t address = 0;
  if (const auto sticky = group.Addresses.find(message.PeerId); sticky != group.Addresses.end()) {
    address = sticky->second;
  } else {
    // A /24 has 256 - 2 = 254 hosts, .1 to .254, and a /30 has two. The last address of the range,
    // used for broadcast, is not given out.
    const std::uint32_t hosts = (1u << (32 - owner.options_.PrefixLength)) - 2;
    if (group.NextHost > hosts) {
      failure = "the address pool of the group is exhausted";
      return false;
    }
    address = owner.options_.Network.to_uint() + group.NextHost++;
    // Kept under the peer's text id before the faults below apply, so a spoilt registration also
    // fixes the address.
    group.Addresses[message.PeerId] = address;
  }

  P2PControlMessage answer;
  answer.Type = P2PControlType::Registered;
  answer.SourcePeerId = id;
  answer.PublicEndPoint = member.Quic->RemoteEndPoint();
  answer.VirtualAddress = address;
  answer.VirtualPrefixLength = static_cast<std::uint8_t>(owner.options_.PrefixLength);
  // Each case spoils one thing in an otherwise correct answer. The lengths 7 and 31 lie just
  // outside the 8 to 30 that Start accepts.
  switch (faults.Registration) {
    case BadRegistered::kNone:
      break;
    case BadRegistered::kPrefixTooShort:
      answer.VirtualPrefixLength = 7;
      break;
    case BadRegistered::kPrefixTooLong:
      answer.VirtualPrefixLength = 31;
      break;
    case BadRegistered::kWrongPeerId:
      answer.SourcePeerId = id + 1;
      break;
    case BadRegistered::kNoPublicEndPoint:
      answer.PublicEndPoint.reset();
      break;
    case BadRegistered::kNoVirtualAddress:
      answer.VirtualAddress = 0;
      break;
    case BadRegistered::kNotRegistered:
      answer = P2PControlMessage();
      answer.Type = P2PControlType::Ping;
      break;
  }
  // A client given a spoilt answer does not join the group, and with `failure` empty its
  // connection is held for it to react.
  if (faults.Registration != BadRegistered::kNone) {
    owner.EnqueueLocked(member, std::move(answer), /*droppable=*/false);
    return false;
  }

  // A second registration of the same member replaces the first at once.
  if (const auto old = owner.FindByIdLocked(group, id)) {
    // Done before the new member joins, so the others hear PeerGone before the new offer. It also
    // clears Current, without which the old session's own teardown would later erase its
    // successor, both having the same id.
    owner.RemoveLocked(old, /*tell_others=*/true);
    old->Cancel.Cancel();
  }
  member.SessionId = message.SessionId;
  member.PeerId = message.PeerId;
  member.Id = id;
  member.SessionHash = group.Hash;
  member.VirtualAddress = address;
  member.Observed = member.Quic->RemoteEndPoint();
  member.AdvertisedUdp = message.PublicEndPoint;
  member.PrivateUdp = message.PrivateEndPoint;
  member.AdvertisedTcp = message.TcpPublicEndPoint;
  member.PrivateTcp = message.TcpPrivateEndPoint;
  // Without a token the field stays empty, and observations skip this member.
  if (message.Token.HasValue()) member.RegistrationToken = SecretBytes(message.Token.span());
  member.Registered = true;
  member.Current = true;
  owner.CountLocked(owner.counters_.Registrations);
  // Queued before any offer. Other members' offers cannot get ahead of it either, as the member
  // joins the map later under this same lock.
  owner.EnqueueLocked(member, std::move(answer), /*droppable=*/false);
  switch (faults.Malformed) {
    case MalformedControl::kNone:
      break;
    case MalformedControl::kUndecodable: {
      // A consistent frame of 4 + 8 = 12 bytes: the prefix announces 8 bytes and eight zero bytes
      // follow.
      Bytes raw(kPrefixSize + 8, 0);
      WriteU32BE(raw.data(), 8);
      member.Queue.TryWrite(Outbound{{}, std::move(raw), 12});
      break;
    }
    case MalformedControl::kOversizedFrame: {
      // Only the prefix is sent; no body follows it.
      Bytes raw(kPrefixSize, 0);
      WriteU32BE(raw.data(), kOversizedFrameLength);
      member.Queue.TryWrite(Outbound{{}, std::move(raw), 4});
      break;
    }
  }
  for (const auto& [other_id, other] : group.Members) {
    if (other_id == id) continue;
    // The token has to be stored before the two offers are built, since OfferLocked looks it up.
    // Both sides thus receive the same one.
    group.PairTokens[PairKey(id, other_id)] = SecretBytes::Random(p2p::P2PToken::kSize);
    owner.EnqueueLocked(member, owner.OfferLocked(*other, member, false), /*droppable=*/false);
    owner.EnqueueLocked(*other, owner.OfferLocked(member, *other, false), /*droppable=*/false);
  }
  // Entered after the loop, so the member is not paired with itself.
  group.Members[id] = member_;
  // The loop compares datagrams with the member's id and session hash, so it can start only now
  // that they are set.
  owner.tasks_.Spawn(DatagramLoopAsync(owner_, member_));
  if (faults.DropAfter) owner.tasks_.Spawn(DropLaterAsync(owner_, member_, *faults.DropAfter));
  return true;
}

// Handles messages after Register. Requests that cannot be met, such as an unknown target, are
// ignored and return true; only a message type that a client may not send here returns false and
// ends the session.
bool TestCoordinator::Session::Handle(const P2PControlMessage& message, std::string& failure) {
  TestCoordinator& owner = *owner_;
  Member& member = *member_;
  switch (message.Type) {
    case P2PControlType::Ping:
      return true;
    case P2PControlType::PunchRequest: {
      std::lock_guard lock(owner.mutex_);
      // A replaced session can still have messages in flight; they are passed over without an
      // error.
      if (!member.Current) return true;
      const auto group = owner.groups_.find(member.SessionId);
      const auto target = owner.FindByIdLocked(*group->second, message.TargetPeerId);
      if (target == nullptr || target.get() == &member) return true;
      const std::int64_t now = owner.options_.TimeSource->GetTimestamp();
      // A target asked for the first time starts at 0. With an interval of 1 s, a request at 10.0
      // is forwarded, one at 10.4 is counted as limited, and one at 11.0 is forwarded again. A
      // limited request does not extend the wait, and each target has its own limit.
      std::int64_t& not_before = member.PunchNotBefore[target->Id];
      if (now < not_before) {
        owner.CountLocked(owner.counters_.PunchRequestsLimited);
        return true;
      }
      not_before = now + Clock::ToTicks(owner.options_.PunchRequestInterval);
      owner.CountLocked(owner.counters_.PunchRequestsForwarded);
      // The target receives the requester's current offer again, marked to be attempted now.
      owner.EnqueueLocked(*target, owner.OfferLocked(member, *target, /*attempt_now=*/true), /*droppable=*/false);
      return true;
    }
    case P2PControlType::RelayReliable: {
      std::lock_guard lock(owner.mutex_);
      if (!member.Current) return true;
      const auto group = owner.groups_.find(member.SessionId);
      const auto target = owner.FindByIdLocked(*group->second, message.TargetPeerId);
      // The source must be the sender itself, the target a member of its
      // group: a client can neither pose as another nor reach another group.
      if (message.SourcePeerId != member.Id || target == nullptr || target.get() == &member ||
          message.Payload.empty() || target->Faults.Relays == RelayFault::kWithheld) {
        // The sender is not told; the counter is the only trace of the drop.
        owner.CountLocked(owner.counters_.ReliableDropped);
        return true;
      }
      P2PControlMessage relay;
      relay.Type = P2PControlType::RelayReliable;
      // Both ids come from the coordinator's own records; only the payload and traffic class are
      // taken from the sender.
      relay.SourcePeerId = member.Id;
      relay.TargetPeerId = target->Id;
      relay.Payload = message.Payload;
      relay.TrafficClass = message.TrafficClass;
      // Flips every bit of the last byte, so 0x12 becomes 0xED. The check above has ruled out an
      // empty payload, which back() needs.
      if (target->Faults.Relays == RelayFault::kCorrupted) relay.Payload.back() ^= 0xFF;
      // A relay that meets a full queue is lost, but the target keeps its session.
      if (owner.EnqueueLocked(*target, std::move(relay), /*droppable=*/true)) {
        owner.CountLocked(owner.counters_.ReliableRelayed);
      } else {
        owner.CountLocked(owner.counters_.ReliableDropped);
      }
      return true;
    }
    case P2PControlType::Register:
      failure = "Register received twice";
      return false;
    default:
      failure = "a client does not send " + std::string(p2p::P2PControlTypeName(message.Type));
      return false;
  }
}

// The one task that writes to a client. It takes entries in order until the queue is completed and
// empty, or until a write fails or the session is cancelled.
asio::awaitable<void> TestCoordinator::Session::WriterAsync(std::shared_ptr<TestCoordinator> owner,
                                                            std::shared_ptr<Member> member) {
  try {
    while (true) {
      Outbound item = co_await member->Queue.ReadAsync(member->Cancel.Token());
      {
        std::lock_guard lock(owner->mutex_);
        // Given back on removal from the queue, so the budget does not cover the message being
        // written. Register queues its malformed frames without adding their cost; the minimum
        // keeps the unsigned count from wrapping below zero.
        member->QueuedBytes -= std::min(member->QueuedBytes, item.Cost);
      }
      if (!item.Raw.empty()) {
        // Written past the channel on purpose; this task is the channel's
        // only writer, so nothing interleaves.
        owner->WriteLog(member->Connection, "> raw " + ToHex(item.Raw));
        co_await member->Stream->WriteAsync(item.Raw, member->Cancel.Token());
        continue;
      }
      owner->WriteLog(member->Connection, "> " + item.Message.ToString());
      co_await member->Channel->SendAsync(item.Message, member->Cancel.Token());
    }
  } catch (const ChannelClosedError&) {
    // writing completed and the queue drained
  } catch (const std::exception& error) {
    // After a cancellation the failure is expected and not logged.
    if (!member->Cancel.Token().IsCancellationRequested()) {
      owner->WriteLog(member->Connection, std::string("* write failed: ") + error.what());
    }
    // Ends the session's reading side too, as a client that can no longer be written to gets no
    // answers.
    member->Cancel.Cancel();
  }
  // Reached after a normal end and after a failure alike, since both handlers fall through to it.
  member->WriterDone.TrySetResult();
}

// Relays one member's datagrams to others of its group. Checks and lookup happen under the lock;
// logging and sending happen outside it, with `target` keeping the receiver alive should it leave
// meanwhile.
asio::awaitable<void> TestCoordinator::Session::DatagramLoopAsync(std::shared_ptr<TestCoordinator> owner,
                                                                  std::shared_ptr<Member> member) {
  const runtime::CancellationToken token = member->Cancel.Token();
  const std::shared_ptr<quic::QuicConnection> connection = member->Quic;
  Bytes scratch;
  while (!token.IsCancellationRequested()) {
    quic::QuicDatagram datagram;
    try {
      datagram = co_await connection->ReceiveDatagramAsync(token);
    } catch (const std::exception&) {
      co_return;
    }
    ByteSpan bytes = datagram.Memory();
    std::uint64_t session = 0;
    std::uint64_t source = 0;
    std::uint64_t target_id = 0;
    p2p::P2PTrafficClass traffic_class{};
    ByteSpan payload;
    std::shared_ptr<Member> target;
    const char* drop = nullptr;
    {
      std::lock_guard lock(owner->mutex_);
      // The first check that fails names the reason. The session and source are compared with what
      // was registered, so a datagram cannot claim another sender or group.
      if (!p2p::P2PRelayDatagramCodec::TryRead(bytes, session, source, target_id, traffic_class, payload)) {
        drop = "malformed";
      } else if (session != member->SessionHash) {
        drop = "wrong session";
      } else if (source != member->Id) {
        drop = "source is not the sender";
      } else if (!member->Current) {
        drop = "sender left";
      } else {
        const auto group = owner->groups_.find(member->SessionId);
        target = owner->FindByIdLocked(*group->second, target_id);
        if (target == nullptr || target == member) {
          drop = "target not in the group";
        } else if (target->Faults.Relays == RelayFault::kWithheld) {
          drop = "withheld";
        }
      }
      if (drop != nullptr) owner->CountLocked(owner->counters_.DatagramsDropped);
    }
    // Logged here and not above because WriteLog takes the same mutex.
    if (drop != nullptr) {
      owner->WriteLog(member->Connection, DatagramDrop(drop));
      continue;
    }
    // The received bytes are a read-only view, so the change is made in a copy; `scratch` keeps
    // its storage from one datagram to the next. An empty payload has no byte to spoil and goes
    // through unchanged.
    if (target->Faults.Relays == RelayFault::kCorrupted && !payload.empty()) {
      scratch.assign(bytes.begin(), bytes.end());
      scratch.back() ^= 0xFF;
      bytes = scratch;
    }
    // The datagram goes on with its header as received. It must fit the target's own size limit,
    // which can differ from the sender's; one that is too large or cannot be queued counts as
    // dropped, without a log line.
    const std::shared_ptr<quic::QuicConnection> out = target->Quic;
    const auto priority = traffic_class == p2p::P2PTrafficClass::Interactive ? quic::QuicDatagramPriority::High
                                                                             : quic::QuicDatagramPriority::Normal;
    // Never waits: a slow peer loses its own datagrams and holds up no one.
    const bool sent =
        out != nullptr && bytes.size() <= out->MaximumDatagramPayloadSize() && out->TrySendDatagram(bytes, priority);
    std::lock_guard lock(owner->mutex_);
    owner->CountLocked(sent ? owner->counters_.DatagramsRelayed : owner->counters_.DatagramsDropped);
  }
}

// The delay runs from the moment of registration.
asio::awaitable<void> TestCoordinator::Session::DropLaterAsync(std::shared_ptr<TestCoordinator> owner,
                                                               std::shared_ptr<Member> member,
                                                               std::chrono::nanoseconds after) {
  try {
    // If the session ends first, its token cancels the delay and there is nothing left to drop.
    co_await owner->DelayAsync(after, member->Cancel.Token());
  } catch (const std::exception&) {
    co_return;
  }
  owner->WriteLog(member->Connection, "* dropping the session");
  co_await member->Quic->CloseAsync(kSessionEndedCode, "session dropped");
}

}  // namespace morvane::test
