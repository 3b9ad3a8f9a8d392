// The lease's renewal loop on virtual time, against fake network operations.
#include "client/service/client_upnp_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "testing/manual_timer.h"

namespace morvane::client::client_upnp_lease_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lease = ClientUpnpMapper::ClientUpnpLease;
using UdpEndPoint = std::optional<asio::ip::udp::endpoint>;
using TcpEndPoint = std::optional<asio::ip::tcp::endpoint>;
using namespace std::chrono_literals;

// Limits how long a test waits in real time for the io thread. The lease's own waits run on
// virtual time and do not count against it.
constexpr auto kRealTimeout = std::chrono::seconds(20);
const asio::ip::address kLocal = asio::ip::make_address("192.168.77.10");
const ClientUpnpMapper::ServiceControl kControl{"http://192.168.77.1:5000/ctl/IPConn",
                                                "urn:schemas-upnp-org:service:WANIPConnection:1"};

UdpEndPoint Udp(const char* address, int port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
}
TcpEndPoint Tcp(const char* address, int port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
}

// Answers like one gateway at location "L", and records every call.
class FakeOperations final : public UpnpLeaseOperations {
 public:
  // Returns a copy made under the lock, because the io thread may be adding calls while the test
  // reads.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The list is empty until this is called, which the lease sees as no gateway found.
  void SetLocations(std::vector<std::string> locations) {
    Locked([&] { locations_ = std::move(locations); });
  }
  void SetExternal(std::string text) {
    Locked([&] { external_ = std::move(text); });
  }
  void SetGatewayAddress(std::string text) {
    Locked([&] { gateway_address_ = std::move(text); });
  }
  // The error stays in force until it is replaced by nullptr. It affects AddMappingAsync, which
  // refreshes use, but not AddAvailableMappingAsync, so a recovery still succeeds while every
  // refresh fails.
  void FailAdd(std::exception_ptr error) {
    Locked([&] { add_error_ = std::move(error); });
  }
  void HangDeletes(bool on) {
    Locked([&] { hang_deletes_ = on; });
  }

  asio::awaitable<std::vector<std::string>> DiscoverAsync(asio::ip::address, runtime::CancellationToken) override {
    Record("Discover");
    std::lock_guard lock(mutex_);
    co_return locations_;
  }
  asio::awaitable<std::optional<Gateway>> LoadGatewayAsync(std::string location, runtime::CancellationToken) override {
    Record("Load " + location);
    std::lock_guard lock(mutex_);
    co_return Gateway{kControl, asio::ip::make_address_v4(gateway_address_), "Router"};
  }
  asio::awaitable<std::optional<int>> AddAvailableMappingAsync(ServiceControl, asio::ip::address, int,
                                                               std::string protocol, std::int32_t,
                                                               runtime::CancellationToken) override {
    Record("AddAvailable " + protocol);
    // Fixed ports per protocol give the expected events and log lines known numbers.
    co_return protocol == "UDP" ? 40000 : 40001;
  }
  asio::awaitable<void> AddMappingAsync(ServiceControl, asio::ip::address, int, int external_port, std::string protocol,
                                        std::int32_t, runtime::CancellationToken) override {
    Record("Add " + protocol + " " + std::to_string(external_port));
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      error = add_error_;
    }
    if (error) std::rethrow_exception(error);
    co_return;
  }
  asio::awaitable<std::string> GetExternalAddressAsync(ServiceControl, runtime::CancellationToken) override {
    Record("GetExternal");
    std::lock_guard lock(mutex_);
    co_return external_;
  }
  asio::awaitable<void> DeleteMappingAsync(ServiceControl, int external_port, std::string protocol,
                                           runtime::CancellationToken token) override {
    Record("Delete " + protocol + " " + std::to_string(external_port));
    bool hang = false;
    {
      // The lock has to end before the co_await below. A suspended coroutine would keep the mutex,
      // and every other call that records itself would block.
      std::lock_guard lock(mutex_);
      hang = hang_deletes_;
    }
    if (hang) {
      // Nothing ever sets this, so the wait can end only through the token, like a request to a
      // router that has stopped answering.
      runtime::OneShot<void> never;
      co_await never.WaitAsync(token);
    }
  }

 private:
  template <typename F>
  void Locked(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> locations_;
  // A refresh reports this address, while a rebuild reports gateway_address_. Tests can therefore
  // spoil the one and still see a rebuild succeed with the other.
  std::string external_ = "198.51.100.1";
  std::string gateway_address_ = "198.51.100.1";
  std::exception_ptr add_error_;
  bool hang_deletes_ = false;
};

// Runs the lease's coroutines on one io thread while the test body runs on its own. Log lines and
// events are collected on the way and read under mutex_. Time moves only when a test advances it.
class UpnpLeaseTest : public ::testing::Test {
 protected:
  UpnpLeaseTest() {
    ClientUpnpMapper::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. Leases are disposed while the io thread still runs, because Dispose blocks
  // on its result. Dropping the guard then lets run return, and the log sink, which captures this
  // fixture, is removed once the thread can no longer log.
  ~UpnpLeaseTest() override {
    for (auto& lease : leases_) Dispose(*lease);
    guard_.reset();
    thread_.join();
    ClientUpnpMapper::SetLogSink(nullptr);
  }

  // A lease works with the operations_ object that is current when it is created, so a test that
  // wants a fresh fake must swap it before making the lease.
  Lease::Environment Environment() {
    return Lease::Environment{operations_, &clock_, [this](std::chrono::nanoseconds d, runtime::CancellationToken t) {
                                return timers_.DelayAsync(d, std::move(t));
                              }};
  }

  std::shared_ptr<Lease> Empty(std::int32_t lease_seconds = 3600) {
    return Track(std::make_shared<Lease>(kLocal, 5000, lease_seconds, Environment()));
  }
  // A lease that already holds a mapping; a port left empty means that protocol is not mapped.
  std::shared_ptr<Lease> Filled(std::optional<int> udp, std::optional<int> tcp, std::int32_t lease_seconds = 3600) {
    return Track(std::make_shared<Lease>(kControl, asio::ip::make_address_v4("198.51.100.1"), kLocal, 5000, udp, tcp,
                                         lease_seconds, Environment()));
  }

  // Subscribes before the lease is handed out, so no change is missed, and keeps it so that the
  // destructor can dispose it.
  std::shared_ptr<Lease> Track(std::shared_ptr<Lease> lease) {
    lease->MappingChanged.Subscribe([this](UdpEndPoint udp, TcpEndPoint tcp) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(udp, tcp);
    });
    leases_.push_back(lease);
    return lease;
  }

  // Returns once the loop is in its first wait, so that a later Advance cannot run ahead of it.
  void Start(Lease& lease) {
    lease.StartRenewal(io_.get_executor(), stop_.Token());
    ASSERT_TRUE(timers_.WaitForWaiting(1, kRealTimeout));
  }

  // Moves virtual time to the next cycle and waits until the loop waits again.
  void NextCycle(std::chrono::seconds expected_wait) {
    ASSERT_TRUE(timers_.WaitForWaiting(1, kRealTimeout));
    // The nearest timer must be due in exactly this time, so each call also checks the wait that
    // the loop chose.
    ASSERT_EQ(timers_.NextDue(), std::optional<std::chrono::nanoseconds>(expected_wait));
    timers_.Advance(expected_wait);
    ASSERT_TRUE(timers_.WaitForWaiting(1, kRealTimeout));
  }

  // Blocks until the io thread has finished the disposal, so it must not be called on that thread,
  // which would wait for itself.
  void Dispose(Lease& lease) { asio::co_spawn(io_, lease.DisposeAsync(), asio::use_future).get(); }

  // Empties the list as it returns it, so each expectation sees only what came after the previous
  // one. TakeEvents works the same way.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }
  std::vector<std::pair<UdpEndPoint, TcpEndPoint>> TakeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Members are initialised in the order of declaration: timers_ is built on clock_ and guard_ on
  // io_, so neither pair may be swapped.
  ManualClock clock_;
  test::ManualTimers timers_{clock_};
  std::shared_ptr<FakeOperations> operations_ = std::make_shared<FakeOperations>();
  runtime::CancellationSource stop_;
  asio::io_context io_;
  // Keeps run from returning while no coroutine has work queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<Lease>> leases_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::pair<UdpEndPoint, TcpEndPoint>> events_;
};

TEST(UpnpLeaseRulesTest, RenewalWaitAndUsableAddresses) {
  // The wait is half the lease but at least 120 s: 3600 gives 1800 and 300 gives 150, while 200
  // would give 100 and is raised to 120.
  const std::pair<std::int32_t, std::chrono::seconds> waits[] = {{3600, 1800s}, {86400, 43200s}, {300, 150s},
                                                                 {200, 120s},   {0, 120s},       {241, 120s}};
  for (const auto& [lease_seconds, wait] : waits) {
    SCOPED_TRACE(lease_seconds);
    Lease filled(kControl, asio::ip::make_address_v4("198.51.100.1"), kLocal, 5000, 1, std::nullopt, lease_seconds);
    EXPECT_EQ(filled.NextWait(), wait);
    // Without a mapping there is nothing to renew, so the wait is 15 s whatever the lease length.
    Lease empty(kLocal, 5000, lease_seconds);
    EXPECT_EQ(empty.NextWait(), 15s);
  }
  const std::pair<const char*, bool> addresses[] = {
      {"198.51.100.1", true},  {"10.1.2.3", true},   {"100.64.0.1", true},       {"1.0.0.0", true},
      {"223.255.255.1", true}, {"0.0.0.0", false},   {"255.255.255.255", false}, {"127.0.0.1", false},
      {"224.0.0.1", false},    {"240.0.0.1", false}, {"0.1.2.3", false},         {"2001:db8::1", false},
  };
  for (const auto& [text, usable] : addresses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Lease::IsUsableExternalAddress(asio::ip::make_address(text)), usable);
  }
}

// With nothing mapped, each cycle does one search and logs two lines, and the wait stays at 15 s.
// No event is raised, because the endpoints were empty before and remain so.
TEST_F(UpnpLeaseTest, WithoutAGatewayEveryCycleSearchesAgainAfter15Seconds) {
  auto lease = Empty();
  Start(*lease);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    NextCycle(15s);
    EXPECT_THAT(TakeLog(),
                ElementsAre("UPnP 映射检查或续租失败：需要重新发现 UPnP 路由器。；正在重新发现路由器并创建映射。",
                            "UPnP 映射重建失败：没有发现可重新创建端口映射的 UPnP IGD 路由器。；稍后自动重试。"));
  }
  EXPECT_THAT(operations_->Calls(), ElementsAre("Discover", "Discover", "Discover"));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_FALSE(lease->UdpEndPoint());
}

TEST_F(UpnpLeaseTest, RecoveryThenRefreshesReportEachChangeOnce) {
  operations_->SetLocations({"L"});
  auto lease = Empty();
  Start(*lease);
  NextCycle(15s);
  // One event carries both endpoints; there is no separate one for each protocol.
  EXPECT_THAT(TakeEvents(), ElementsAre(std::pair(Udp("198.51.100.1", 40000), Tcp("198.51.100.1", 40001))));
  EXPECT_THAT(TakeLog(),
              ElementsAre(HasSubstr("需要重新发现 UPnP 路由器。"),
                          "UPnP 映射已自动重建：路由器=Router，UDP=198.51.100.1:40000，TCP=198.51.100.1:40001。"));
  EXPECT_EQ(lease->UdpEndPoint(), Udp("198.51.100.1", 40000));
  EXPECT_EQ(lease->GatewayControl(), kControl);

  // Same address and ports: renewed, nothing reported.
  NextCycle(1800s);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_THAT(TakeLog(), ElementsAre("UPnP VPN 映射与公网地址检查完成，租约已续期。"));

  // A new external address keeps the ports.
  operations_->SetExternal("10.1.2.3");
  NextCycle(1800s);
  EXPECT_THAT(TakeEvents(), ElementsAre(std::pair(Udp("10.1.2.3", 40000), Tcp("10.1.2.3", 40001))));

  // An unusable address is a failure: cleared, then rebuilt at once.
  for (const char* bad : {"0.0.0.0", "127.0.0.1", "garbage"}) {
    SCOPED_TRACE(bad);
    TakeLog();
    // The first two texts are addresses that the rules refuse, and the third is no address at all;
    // all three must take the same path.
    operations_->SetExternal(bad);
    NextCycle(1800s);
    // Two events come from a single cycle, the clearing and the rebuilt mapping. The new address
    // comes from the gateway description and not from the spoiled external text, so the next round
    // starts from a good mapping again.
    EXPECT_THAT(TakeEvents(), ElementsAre(std::pair(UdpEndPoint(), TcpEndPoint()),
                                          std::pair(Udp("198.51.100.1", 40000), Tcp("198.51.100.1", 40001))));
    EXPECT_THAT(TakeLog(), ElementsAre("UPnP 映射检查或续租失败：UPnP 路由器没有返回有效公网 IPv4 地址。；"
                                       "正在重新发现路由器并创建映射。",
                                       HasSubstr("UPnP 映射已自动重建")));
  }
  const auto calls = operations_->Calls();
  // Four calls belong to the recovery, three to the first refresh and the eighth opens the second
  // refresh. A refresh adds the ports it already has and does not pick new ones.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 8),
              ElementsAre("Discover", "Load L", "AddAvailable UDP", "AddAvailable TCP", "Add UDP 40000",
                          "Add TCP 40001", "GetExternal", "Add UDP 40000"));
}

TEST_F(UpnpLeaseTest, ATimeOutDuringARefreshLeadsToRecoveryAndTheLoopGoesOn) {
  operations_->SetLocations({"L"});
  auto lease = Filled(40000, 40001);
  Start(*lease);
  // The error is still set when the recovery runs, but the recovery maps through the other call
  // and succeeds within the same cycle.
  operations_->FailAdd(std::make_exception_ptr(TimeoutError("The HTTP request to http://192.168.77.1 timed out.")));
  NextCycle(1800s);
  EXPECT_THAT(TakeLog(), ElementsAre("UPnP 映射检查或续租失败：The HTTP request to http://192.168.77.1 timed out.；"
                                     "正在重新发现路由器并创建映射。",
                                     HasSubstr("UPnP 映射已自动重建")));
  // A cancellation that is not the lease's own stop counts as a failure too.
  operations_->FailAdd(std::make_exception_ptr(OperationCanceledError()));
  // The token given to the loop has not been cancelled. Taking this exception for a stop would end
  // the renewals without a word.
  NextCycle(1800s);
  EXPECT_THAT(TakeLog(), ElementsAre(HasSubstr("UPnP 映射检查或续租失败：The operation was canceled."),
                                     HasSubstr("UPnP 映射已自动重建")));
  // With the error gone, a plain refresh of the rebuilt mapping shows that the loop survived both
  // failures.
  operations_->FailAdd(nullptr);
  NextCycle(1800s);
  EXPECT_THAT(TakeLog(), ElementsAre("UPnP VPN 映射与公网地址检查完成，租约已续期。"));
}

TEST_F(UpnpLeaseTest, RebuildIsAcceptedAtMostOncePerFiveMinutes) {
  operations_->SetLocations({});
  auto lease = Filled(40000, 40001);
  Start(*lease);
  // Peer A is accepted at 0 s, B at the same moment and C at 299 s are dropped without a log line,
  // and D at exactly 300 s is accepted again.
  lease->RequestRebuild("peer A");
  lease->RequestRebuild("peer B");
  // Moves the clock without reaching the loop's timer. Together with the later second, 300 s of
  // the 1800 s wait are used up, so the next cycle is due in 1500 s.
  clock_.Advance(299s);
  lease->RequestRebuild("peer C");
  EXPECT_THAT(TakeLog(), ElementsAre("检测到 UPnP 公网候选可能不可达：peer A；将在本轮巡检中强制重新映射。"));
  clock_.Advance(1s);
  lease->RequestRebuild("peer D");
  EXPECT_THAT(TakeLog(), ElementsAre(HasSubstr("peer D")));

  // The next cycle skips the refresh: clears, then rediscovers; finding no
  // gateway it rediscovers once more in the same cycle.
  NextCycle(1500s);
  // Only the clearing is reported, since no new mapping was made.
  EXPECT_THAT(TakeEvents(), ElementsAre(std::pair(UdpEndPoint(), TcpEndPoint())));
  EXPECT_THAT(operations_->Calls(), ElementsAre("Discover", "Discover"));
  EXPECT_THAT(TakeLog(),
              ElementsAre("UPnP 映射检查或续租失败：没有发现可重新创建端口映射的 UPnP IGD 路由器。；"
                          "正在重新发现路由器并创建映射。",
                          "UPnP 映射重建失败：没有发现可重新创建端口映射的 UPnP IGD 路由器。；稍后自动重试。"));
  // Clearing drops the gateway as well, so the lease counts as empty and the next wait is 15 s.
  // That cycle searches once, which brings the calls from 2 to 3.
  EXPECT_FALSE(lease->GatewayControl());
  NextCycle(15s);
  EXPECT_EQ(operations_->Calls().size(), 3u);
}

// Only ports that are mapped are deleted. A second disposal must send nothing; the fixture relies
// on this, because its destructor disposes every tracked lease again.
TEST_F(UpnpLeaseTest, DisposalDeletesWhatIsMappedUdpThenTcp) {
  struct Case {
    const char* name;
    std::optional<int> udp;
    std::optional<int> tcp;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"both", 40000, 40001, {"Delete UDP 40000", "Delete TCP 40001"}},
      {"TCP only", std::nullopt, 40001, {"Delete TCP 40001"}},
      {"nothing mapped", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake gives each case an empty call list. It has to be in place before Filled hands it
    // to the lease.
    operations_ = std::make_shared<FakeOperations>();
    auto lease = Filled(c.udp, c.tcp);
    Dispose(*lease);
    EXPECT_EQ(operations_->Calls(), c.calls);
    Dispose(*lease);  // once only
    EXPECT_EQ(operations_->Calls(), c.calls);
  }
  // A lease that never found a gateway sends nothing.
  operations_ = std::make_shared<FakeOperations>();
  auto empty = Empty();
  Start(*empty);
  Dispose(*empty);
  // The lease was stopped during its first wait, so not even a search was sent.
  EXPECT_TRUE(operations_->Calls().empty());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(UpnpLeaseTest, DisposalAbandonsHangingDeletesAfterThreeSeconds) {
  auto lease = Filled(40000, 40001);
  Start(*lease);
  operations_->HangDeletes(true);
  // The result is not awaited here, because the disposal cannot finish until the test moves
  // virtual time.
  auto disposed = asio::co_spawn(io_, lease->DisposeAsync(), asio::use_future);
  // The renewal wait goes away; the budget's wait is then the one pending.
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
  // The io thread replaces the renewal wait by the 3 s one at its own pace, so the test polls for
  // the change. The real-time deadline keeps it from spinning forever.
  while (timers_.NextDue() != std::optional<std::chrono::nanoseconds>(3s)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no 3 s budget wait";
    std::this_thread::yield();
  }
  EXPECT_EQ(timers_.Waiting(), 1u);
  EXPECT_EQ(disposed.wait_for(0s), std::future_status::timeout);
  timers_.Advance(2999ms);
  // One virtual millisecond is still missing. The 100 ms of real time give the io thread a chance
  // to finish too early, which would be the error.
  EXPECT_EQ(disposed.wait_for(100ms), std::future_status::timeout);
  timers_.Advance(1ms);
  ASSERT_EQ(disposed.wait_for(kRealTimeout), std::future_status::ready);
  disposed.get();
  // Both deletes were issued although neither ever completes, and one budget of 3 s covers the
  // two.
  EXPECT_THAT(operations_->Calls(), ElementsAre("Delete UDP 40000", "Delete TCP 40001"));
  EXPECT_TRUE(TakeLog().empty());
}

// A second thread reads the endpoints while the loop clears and replaces them. The ports are the
// same in every mapping, so any other number would be a half-written value.
TEST_F(UpnpLeaseTest, EndPointsCanBeReadWhileTheLoopReplacesThem) {
  operations_->SetLocations({"L"});
  auto lease = Empty();
  Start(*lease);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // These are two separate reads and may fall on either side of a change, so one can be empty
      // while the other is set. Each is therefore checked by itself.
      const auto udp = lease->UdpEndPoint();
      const auto tcp = lease->TcpEndPoint();
      if (udp) {
        EXPECT_EQ(udp->port(), 40000);
      }
      if (tcp) {
        EXPECT_EQ(tcp->port(), 40001);
      }
    }
  });
  NextCycle(15s);
  for (int i = 0; i < 5; ++i) {
    // Rounds 0, 2 and 4 return an unusable address and force a clear and a rebuild; rounds 1 and 3
    // only change the address.
    operations_->SetExternal(i % 2 == 0 ? "0.0.0.0" : "198.51.100.9");
    NextCycle(1800s);
  }
  done.store(true);
  reader.join();
  EXPECT_FALSE(TakeEvents().empty());
}

}  // namespace
}  // namespace morvane::client::client_upnp_lease_test
