#include "testing/quic/connection_pair.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "common/errors.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_view.h"
#include "quic/protocol/quic_packet_header.h"
#include "quic/protocol/quic_packet_parser.h"
#include "quic/security/protected_packet_codec.h"
#include "runtime/async_queue.h"
#include "runtime/cleanup.h"
#include "testing/quic/quic_packet_forge.h"

namespace morvane::test {

using asio::ip::udp;
using quic::QuicConnection;
using quic::QuicConnectionId;

namespace {

constexpr std::size_t kMinimumInitialDatagram = 1200;

// Real time allowed for the pool to reach a barrier: a guard against a
// blocked pool thread, never a wait the result depends on.
constexpr std::chrono::seconds kPoolGuard{20};
// Rounds in a row in which nothing visible changed before the pool counts
// as at rest. A datagram taken in goes through a few hand-offs between
// strands (wire, receive queue, process loop, send loop) before anything of
// it shows, and each round lets every queued hand-off run.
constexpr int kQuietRounds = 4;
// Steps onto deadlines that do not move the time, before the run is taken
// for a loop that sets its timer for now again and again.
constexpr int kMaxStepsInPlace = 10000;

asio::awaitable<bool> DisposeAllAsync(std::vector<std::shared_ptr<QuicConnection>> connections) {
  for (auto& connection : connections) co_await connection->DisposeAsync();
  co_return true;
}

// Blocks every pool thread at once in a handler posted behind everything
// queued now, so that when all have arrived, whatever was queued before
// them, on the pool or on a strand of it, has run to its end. False when
// the threads did not all arrive within `guard`.
bool DrainPool(std::chrono::nanoseconds guard) {
  struct Barrier {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
  };
  auto& pool = runtime::ThreadPool::Instance();
  const std::size_t threads = pool.ThreadCount();
  auto barrier = std::make_shared<Barrier>();
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool.Executor(), [barrier, guard] {
      std::unique_lock lock(barrier->mutex);
      ++barrier->arrived;
      barrier->changed.notify_all();
      barrier->changed.wait_for(lock, guard, [&] { return barrier->released; });
    });
  }
  // The pool's second thread serves only while a backlog is noted, and on a
  // loaded machine it may take longer to arrive than it stays without one.
  const auto give_up = std::chrono::steady_clock::now() + guard;
  std::unique_lock lock(barrier->mutex);
  while (barrier->arrived < threads && std::chrono::steady_clock::now() < give_up) {
    pool.NoteBacklog();
    barrier->changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return barrier->arrived == threads; });
  }
  const bool all = barrier->arrived == threads;
  barrier->released = true;
  barrier->changed.notify_all();
  return all;
}

std::shared_ptr<quic::PreSharedKeyProvider> TestKeys() {
  // A fixed secret shared by both sides of every test pair.
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  return std::make_shared<quic::PreSharedKeyProvider>(secret);
}

}  // namespace

// Stands in for the shared endpoint on one port.
struct ConnectionPair::Router : std::enable_shared_from_this<Router> {
  Router(bool accepts_connections, quic::QuicServerOptions options, runtime::TimerSource& connection_timers)
      : accepts(accepts_connections), server_options(std::move(options)), timers(connection_timers) {}

  void OnDatagram(ByteSpan bytes, const udp::endpoint& from) {
    QuicConnectionId destination;
    bool is_initial = false;
    if (!quic::QuicPacketParser::TryReadDestinationConnectionId(bytes, server_options.ConnectionIdLength, destination,
                                                                is_initial)) {
      return;
    }
    quic::PooledDatagram datagram = quic::PooledDatagram::Rent(bytes.size());
    std::memcpy(datagram.WritableMemory().data(), bytes.data(), bytes.size());
    datagram.SetLength(bytes.size());
    datagram.SetRemoteEndPoint(from);
    std::shared_ptr<QuicConnection> connection;
    {
      std::lock_guard lock(mutex);
      auto it = table.find(destination);
      if (it != table.end()) connection = it->second;
    }
    if (connection != nullptr) {
      connection->TryEnqueue(std::move(datagram));
    } else if (accepts) {
      // In order, through the one acceptor.
      pending.TryWrite(std::move(datagram));
    }
  }

  asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<Router> /*self*/) {
    try {
      for (;;) {
        quic::PooledDatagram datagram = co_await pending.ReadAsync();
        const ByteSpan bytes = datagram.Memory();
        QuicConnectionId destination;
        bool is_initial = false;
        quic::QuicPacketParser::TryReadDestinationConnectionId(bytes, server_options.ConnectionIdLength, destination,
                                                               is_initial);
        std::shared_ptr<QuicConnection> connection;
        {
          std::lock_guard lock(mutex);
          auto it = table.find(destination);
          if (it != table.end()) connection = it->second;
        }
        if (connection == nullptr) {
          quic::QuicPacketHeader header;
          if (!is_initial || bytes.size() < kMinimumInitialDatagram ||
              !quic::QuicPacketParser::TryParse(bytes, server_options.ConnectionIdLength, header) ||
              header.Type != quic::QuicPacketType::Initial || !datagram.RemoteEndPoint()) {
            continue;
          }
          auto socket = port.lock();
          if (socket == nullptr) break;
          connection = co_await QuicConnection::CreateServerAsync(server_options, socket, *datagram.RemoteEndPoint(),
                                                                  header.DestinationConnectionId,
                                                                  header.SourceConnectionId, {}, timers);
          std::lock_guard lock(mutex);
          table.emplace(destination, connection);
          accepted.push_back(connection);
          accepted_changed.notify_all();
        }
        connection->TryEnqueue(std::move(datagram));
      }
    } catch (const ChannelClosedError&) {
    }
  }

  bool Register(const QuicConnectionId& id, const std::shared_ptr<QuicConnection>& connection) {
    std::lock_guard lock(mutex);
    return table.emplace(id, connection).second;
  }

  std::vector<std::shared_ptr<QuicConnection>> All() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<QuicConnection>> all;
    for (const auto& [id, connection] : table) all.push_back(connection);
    return all;
  }

  const bool accepts;
  const quic::QuicServerOptions server_options;
  runtime::TimerSource& timers;
  std::weak_ptr<MemoryWire::Port> port;
  std::mutex mutex;
  std::condition_variable accepted_changed;
  std::unordered_map<QuicConnectionId, std::shared_ptr<QuicConnection>> table;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  runtime::AsyncQueue<quic::PooledDatagram> pending;
};

ConnectionPair::Settings ConnectionPair::DefaultSettings() {
  Settings settings;
  for (quic::QuicEndpointOptions* options : {static_cast<quic::QuicEndpointOptions*>(&settings.Client),
                                             static_cast<quic::QuicEndpointOptions*>(&settings.Server)}) {
    options->HandshakeTimeout = std::chrono::seconds(2);
    options->ShutdownTimeout = std::chrono::milliseconds(300);
  }
  settings.Client.ServerName = "p2p-peer-test";
  return settings;
}

ConnectionPair::ConnectionPair(Settings settings) : settings_(std::move(settings)) {
  keys_ = TestKeys();
  if (!settings_.Client.KeyProvider) settings_.Client.KeyProvider = keys_;
  if (!settings_.Server.KeyProvider) settings_.Server.KeyProvider = keys_;
  const udp::endpoint client_address = EndPoint("10.0.0.1", 50000);
  const udp::endpoint server_address = EndPoint("10.0.0.2", 49000);
  if (!settings_.Client.RemoteEndPoint) settings_.Client.RemoteEndPoint = server_address;
  if (!settings_.Server.ListenEndPoint) settings_.Server.ListenEndPoint = server_address;

  runtime::TimerSource* timers = settings_.ConnectionTimers;
  if (settings_.VirtualTime != nullptr) {
    timers = settings_.VirtualTime;
    wire_ = MemoryWire::Create(runtime::ThreadPool::Instance().Executor(), *settings_.VirtualTime, settings_.Seed);
  } else {
    wire_ = MemoryWire::Create(runtime::ThreadPool::Instance().Executor(), settings_.Seed);
  }
  if (timers == nullptr) timers = &runtime::TimerSource::System();
  client_router_ = std::make_shared<Router>(false, settings_.Server, *timers);
  server_router_ = std::make_shared<Router>(true, settings_.Server, *timers);
  client_port_ = wire_->Bind(client_address, [router = client_router_](ByteSpan bytes, const udp::endpoint& from) {
    router->OnDatagram(bytes, from);
  });
  server_port_ = wire_->Bind(server_address, [router = server_router_](ByteSpan bytes, const udp::endpoint& from) {
    router->OnDatagram(bytes, from);
  });
  client_router_->port = client_port_;
  server_router_->port = server_port_;
  asio::co_spawn(runtime::ThreadPool::Instance().MakeStrand(), server_router_->AcceptLoopAsync(server_router_),
                 asio::detached);

  client_id_ = QuicConnectionId::CreateRandom(settings_.Client.ConnectionIdLength);
  server_id_ = QuicConnectionId::CreateRandom(settings_.Client.ConnectionIdLength);
}

ConnectionPair::~ConnectionPair() {
  std::vector<std::shared_ptr<QuicConnection>> all = client_router_->All();
  for (auto& connection : server_router_->All()) all.push_back(std::move(connection));
  {
    std::lock_guard lock(mutex_);
    if (client_ != nullptr) all.push_back(client_);
  }
  // A test that failed may leave a connection that cannot be disposed in
  // time; the process goes on. On virtual time the disposal's time limits
  // are on the test's clock, which moves on here until it has ended.
  runtime::DisposeQuietly([&] {
    asio::awaitable<bool> disposal = DisposeAllAsync(std::move(all));
    if (settings_.VirtualTime == nullptr) {
      Run(std::move(disposal), std::chrono::seconds(10));
      return;
    }
    StartedCoroutine<bool> disposing = StartWithFreshErrors(std::move(disposal));
    RunVirtualUntil([&] { return disposing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    std::chrono::seconds(10));
    if (disposing.wait_for(std::chrono::seconds(10)) == std::future_status::ready) disposing.get();
  });
  server_router_->pending.CompleteWriting();
  client_port_->Close();
  server_port_->Close();
  // A connection that outlives the pair keeps the wire alive through its
  // port, and the test's manual timer source may go first.
  wire_->ReleaseTimers();
}

asio::awaitable<std::shared_ptr<QuicConnection>> ConnectionPair::ConnectAsync(runtime::CancellationToken cancel) {
  auto router = client_router_;
  const QuicConnectionId id = client_id_;
  // Named, not written inside the co_await: g++ 12 destroys a lambda
  // temporary of a co_await expression twice.
  QuicConnection::Registration registration = [router, id](const std::shared_ptr<QuicConnection>& c) {
    return router->Register(id, c);
  };
  std::shared_ptr<QuicConnection> connection;
  connection =
      co_await QuicConnection::CreateClientCoreAsync(settings_.Client, client_port_, client_id_, server_id_,
                                                     std::move(registration), std::move(cancel), router->timers);
  {
    std::lock_guard lock(mutex_);
    client_ = connection;
  }
  co_return connection;
}

void ConnectionPair::Connect() {
  Run(ConnectAsync());
  // The server is connected before it sends the reply that connected the
  // client.
  if (Server() == nullptr) throw InvalidOperationError("The server side did not appear.");
}

std::shared_ptr<QuicConnection> ConnectionPair::Client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::shared_ptr<QuicConnection> ConnectionPair::Server(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_router_->mutex);
  server_router_->accepted_changed.wait_for(lock, timeout, [&] { return !server_router_->accepted.empty(); });
  return server_router_->accepted.empty() ? nullptr : server_router_->accepted.front();
}

std::unique_ptr<quic::AesGcmPacketProtector> ConnectionPair::MakeClientProtector() const {
  return QuicPacketForge::MakeProtector(keys_, client_id_, server_id_, false);
}

std::unique_ptr<quic::AesGcmPacketProtector> ConnectionPair::MakeServerProtector() const {
  return QuicPacketForge::MakeProtector(keys_, client_id_, server_id_, true);
}

Bytes ConnectionPair::SealAsClient(bool initial, std::uint64_t packet_number, ByteSpan plaintext) const {
  const QuicPacketForge forge(keys_, client_id_, server_id_);
  return initial ? forge.SealInitial(packet_number, plaintext) : forge.SealOneRtt(packet_number, plaintext);
}

Bytes ConnectionPair::SealAsServer(std::uint64_t packet_number, ByteSpan plaintext) const {
  auto protector = MakeServerProtector();
  quic::PooledDatagram datagram =
      quic::ProtectedPacketCodec::EncodeOneRtt(client_id_, packet_number, plaintext, *protector);
  const ByteSpan bytes = datagram.Memory();
  return Bytes(bytes.begin(), bytes.end());
}

void ConnectionPair::Inject(MemoryWire::Port& from, ByteSpan datagram, const udp::endpoint& to) {
  const Bytes copy(datagram.begin(), datagram.end());
  Run([](MemoryWire::Port& port, Bytes bytes, udp::endpoint remote) -> asio::awaitable<bool> {
    co_await port.SendToAsync(bytes, remote);
    co_return true;
  }(from, copy, to));
}

void ConnectionPair::Settle() const {
  if (settings_.VirtualTime != nullptr) {
    WaitForRest();
    return;
  }
  for (int i = 0; i < 2000 && wire_->PendingCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ManualTimerSource& ConnectionPair::VirtualTime() const {
  if (settings_.VirtualTime == nullptr) throw InvalidOperationError("The pair does not run on virtual time.");
  return *settings_.VirtualTime;
}

void ConnectionPair::WaitForRest() const {
  const ManualTimerSource& time = VirtualTime();
  // What a round can show: datagrams sent and waiting, timers started and
  // set, and when the next one is due.
  const auto snapshot = [&] {
    return std::make_tuple(wire_->SentCount(), wire_->PendingCount(), wire_->HeldCount(), time.DelaysStarted(),
                           time.PendingDelays(), time.PendingTimeouts(), time.NextDeadline());
  };
  auto last = snapshot();
  for (int quiet = 0; quiet < kQuietRounds;) {
    if (!DrainPool(kPoolGuard)) throw InvalidOperationError("The pool did not come to rest.");
    auto now = snapshot();
    if (now == last) {
      ++quiet;
    } else {
      quiet = 0;
      last = std::move(now);
    }
  }
}

void ConnectionPair::RunVirtualFor(std::chrono::nanoseconds span) { RunVirtualUntil(nullptr, span); }

bool ConnectionPair::RunVirtualUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  ManualTimerSource& time = VirtualTime();
  const std::int64_t end = time.Now() + Clock::ToTicks(limit);
  WaitForRest();
  int in_place = 0;
  for (;;) {
    if (done && done()) return true;
    const std::int64_t now = time.Now();
    const std::optional<std::int64_t> next = time.NextDeadline();
    if (!next || *next > end) {
      // Nothing falls due before the end: one step there fires nothing.
      if (now < end) time.Advance(Clock::FromTicks(end - now));
      return done ? done() : true;
    }
    in_place = *next <= now ? in_place + 1 : 0;
    if (in_place > kMaxStepsInPlace) throw InvalidOperationError("The virtual time does not move on.");
    time.Advance(Clock::FromTicks(std::max<std::int64_t>(0, *next - now)));
    WaitForRest();
  }
}

std::vector<DecodedPacket> ConnectionPair::DecodeCaptured() const {
  auto client_reader = MakeServerProtector();  // opens what the client sent
  auto server_reader = MakeClientProtector();  // opens what the server sent
  const udp::endpoint server_address = server_port_->Address();
  std::int64_t largest[2] = {-1, -1};
  Bytes plaintext(65536);
  std::vector<DecodedPacket> packets;
  for (const WireDatagram& datagram : wire_->Captured()) {
    DecodedPacket packet;
    packet.Sequence = datagram.Sequence;
    packet.FromClient = datagram.To == server_address;
    packet.Action = datagram.Action;
    packet.Size = datagram.Data.size();
    quic::QuicPacketHeader header;
    int length = 0;
    const int side = packet.FromClient ? 0 : 1;
    quic::AesGcmPacketProtector& reader = packet.FromClient ? *client_reader : *server_reader;
    packet.Decoded = quic::ProtectedPacketCodec::TryDecode(datagram.Data, settings_.Server.ConnectionIdLength, reader,
                                                           static_cast<std::uint64_t>(largest[side] + 1), plaintext,
                                                           header, packet.PacketNumber, length);
    if (packet.Decoded) {
      largest[side] = std::max(largest[side], static_cast<std::int64_t>(packet.PacketNumber));
      packet.Type = header.Type;
      packet.DestinationId = header.DestinationConnectionId;
      packet.SourceId = header.SourceConnectionId;
      packet.Plaintext.assign(plaintext.begin(), plaintext.begin() + length);
      quic::QuicFrameReader frames(packet.Plaintext);
      quic::QuicFrameView frame;
      while (frames.TryRead(frame)) packet.Frames.push_back(frame.Type);
    }
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace morvane::test
