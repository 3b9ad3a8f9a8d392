/*
 * Drives WintunDevice against a FakeWintun that stands in for the native library, the network
 * interfaces and the command runner. A test arranges the fake first, then creates the device
 * through the fake's environment, and judges the result by what the fake recorded: commands,
 * library calls, delays, sent packets, and open sessions and adapters. The tests follow a device's
 * life from argument checks through adapter selection, configuration, reading and writing to
 * disposal. The fake holds the state that outlives a device, so an adapter left by one device can
 * be found by the next. It has to outlive the devices and coroutines that use its environment.
 */
#include "client/devices/wintun_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "client/devices/client_tun_device.h"
#include "common/errors.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "testing/devices/fake_wintun.h"
#include "testing/fresh_errors.h"

namespace morvane::client::wintun_device_test {
namespace {

using platform::Guid;
using test::FakeWintun;
using test::RunWithFreshErrors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Limit handed to the blocking runs, so that an operation which hangs fails its test instead of
// stalling the whole suite.
constexpr auto kLimit = std::chrono::seconds(20);
const asio::ip::address kAddress = asio::ip::make_address("10.8.0.5");

// The defaults belong together with the expected commands below: name Morvane, prefix 24 and MTU
// 1200 appear there in their final form, so a change here needs the same change there.
std::shared_ptr<WintunDevice> Create(FakeWintun& wintun, std::string name = "Morvane", int prefix_length = 24,
                                     int mtu = 1200) {
  return RunWithFreshErrors(
      WintunDevice::CreateAsync(std::move(name), kAddress, prefix_length, mtu, {}, wintun.Environment()), kLimit);
}

// The exception a creation raises, rethrown for EXPECT_THROW-like checks.
template <typename F>
std::exception_ptr Capture(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  // A null result means that f returned normally.
  return nullptr;
}

// Without adapter_guid the interface carries no adapter GUID, which is how the legacy holder of
// the name is set up.
FakeWintun::Interface Nic(std::string name, std::string id, std::string description,
                          std::optional<Guid> adapter_guid = std::nullopt) {
  FakeWintun::Interface nic;
  nic.name = std::move(name);
  nic.id = std::move(id);
  nic.description = std::move(description);
  nic.adapter_guid = adapter_guid;
  return nic;
}

// Lists are compared argument by argument, so both spelling and order count. The mask is derived
// from the prefix length: 24 leading one bits give 255.255.255.0.
const Args kSetAddress = {"interface",
                          "ipv4",
                          "set",
                          "address",
                          "name=Morvane",
                          "source=static",
                          "address=10.8.0.5",
                          "mask=255.255.255.0",
                          "gateway=none",
                          "store=persistent"};
const Args kSetMtu = {"interface", "ipv4", "set", "subinterface", "Morvane", "mtu=1200", "store=persistent"};
// The rule is deleted by name before it is added, because netsh accepts several rules of the same
// name and repeated starts would otherwise pile them up.
const Args kDropRule = {"advfirewall", "firewall", "delete", "rule", "name=Morvane 虚拟网络入站"};
const Args kAddRule = {"advfirewall",
                       "firewall",
                       "add",
                       "rule",
                       "name=Morvane 虚拟网络入站",
                       "dir=in",
                       "action=allow",
                       "enable=yes",
                       "profile=any",
                       "localip=10.8.0.5",
                       "remoteip=10.8.0.0/24"};

TEST(WintunDeviceTest, BadArgumentsAreRefusedBeforeTheLibraryIsTouched) {
  struct Case {
    std::string name;
    std::optional<asio::ip::address> address;
    int prefix;
    int mtu;
    std::string param;
    std::string message;  // empty: any
  };
  // A row breaks one argument and keeps the others valid, so the reported parameter name is
  // unambiguous. The numbers sit just outside the accepted ranges: 0 and 33 around 1 to 32 for the
  // prefix, 575 and 65536 around 576 to 65535 for the MTU.
  const Case cases[] = {
      {"", kAddress, 24, 1200, "name", ""},
      {" \t", kAddress, 24, 1200, "name", ""},
      {"Morvane", std::nullopt, 24, 1200, "address", ""},
      {"Morvane", asio::ip::make_address("fd00::5"), 24, 1200, "address", "本示例当前只配置 IPv4 TUN 地址。"},
      {"Morvane", kAddress, 0, 1200, "prefixLength", ""},
      {"Morvane", kAddress, 33, 1200, "prefixLength", ""},
      {"Morvane", kAddress, 24, 575, "mtu", ""},
      {"Morvane", kAddress, 24, 65536, "mtu", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " /" + std::to_string(c.prefix) + " mtu " + std::to_string(c.mtu));
    FakeWintun wintun;
    // Both the call and the run of the returned operation are inside the capture, so the check
    // holds whether the error is raised at the call or once the operation runs.
    std::exception_ptr error = Capture([&] {
      RunWithFreshErrors(WintunDevice::CreateAsync(c.name, c.address, c.prefix, c.mtu, {}, wintun.Environment()),
                         kLimit);
    });
    try {
      std::rethrow_exception(error);
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), c.param);
      if (!c.message.empty()) {
        EXPECT_STREQ(e.what(), c.message.c_str());
      }
    } catch (...) {
      ADD_FAILURE() << "not an argument error";
    }
    // Zero loads and an empty call list show that validation comes ahead of any work that would
    // need cleaning up.
    EXPECT_EQ(wintun.Loads(), 0);
    EXPECT_TRUE(wintun.Calls().empty());
  }
  // The edges are accepted.
  for (auto [prefix, mtu] : {std::pair{1, 576}, std::pair{32, 65535}}) {
    FakeWintun wintun;
    auto device = Create(wintun, "Morvane", prefix, mtu);
    EXPECT_EQ(device->InterfaceName(), "Morvane");
    RunWithFreshErrors(device->DisposeAsync(), kLimit);
  }
}

TEST(WintunDeviceTest, NewAdapterIsCreatedAndConfiguredWithTheExactCommands) {
  FakeWintun wintun;
  auto device = Create(wintun);
  EXPECT_EQ(device->InterfaceName(), "Morvane");
  // ElementsAre fixes the number of commands as well as their order: address, MTU, removal of the
  // old rule, new rule. An extra rename or disable on a fresh system would fail here.
  EXPECT_THAT(wintun.Runner().Arguments(), ElementsAre(kSetAddress, kSetMtu, kDropRule, kAddRule));
  EXPECT_EQ(wintun.Runner().Starts()[0].program, "/nonexistent/netsh");
  ASSERT_TRUE(wintun.Runner().Starts()[0].time_limit.has_value());
  EXPECT_EQ(*wintun.Runner().Starts()[0].time_limit, std::chrono::seconds(15));
  std::optional<FakeWintun::Interface> nic = wintun.FindInterface("Morvane");
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->adapter_guid, WintunDevice::kAdapterGuid);
  EXPECT_EQ(nic->ipv4_addresses, std::vector{kAddress.to_v4()});
  EXPECT_EQ(wintun.OpenSessions(), 1);

  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  // The second disposal must be harmless; the count of one WintunEndSession below shows that it
  // does not end the session again.
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  EXPECT_EQ(wintun.OpenSessions(), 0);
  EXPECT_EQ(wintun.OpenAdapters(), 0);
  EXPECT_TRUE(wintun.FindInterface("Morvane").has_value());  // never deleted
  auto calls = wintun.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunEndSession"), 1);
  EXPECT_FALSE(wintun.SessionMisused());
}

TEST(WintunDeviceTest, ForeignAdapterOfTheSameNameIsNeverUsed) {
  FakeWintun wintun;
  Guid other = *Guid::TryParse("11111111-2222-3333-4444-555555555555");
  // This holder differs from the device's own adapter in both GUID and description, and shares
  // just the name.
  wintun.AddInterface(Nic("Morvane", "{" + other.ToString() + "}", "OtherVpn Tunnel", other));
  auto device = Create(wintun);
  // Ours got a name of the system's choosing; the holder is not ours and not
  // one of our kind, so it keeps its name and the rename back fails.
  EXPECT_THAT(device->InterfaceName(), StartsWith("Local Area Connection"));
  // The holder must come through untouched: same GUID, still enabled, and without the address that
  // was configured on the new adapter.
  std::optional<FakeWintun::Interface> foreign = wintun.FindInterface("Morvane");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->adapter_guid, other);
  EXPECT_FALSE(foreign->disabled);
  EXPECT_TRUE(foreign->ipv4_addresses.empty());
  auto calls = wintun.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunCreateAdapter"), 1);
  EXPECT_EQ(wintun.OpenAdapters(), 1);  // only ours stays open
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

TEST(WintunDeviceTest, LegacyHolderOfTheNameIsDisabledAndMovedAside) {
  FakeWintun wintun;
  // The name is taken by an interface with a Wintun description but no adapter GUID, so it cannot
  // be recognised by GUID as the device's own.
  wintun.AddInterface(Nic("Morvane", "{aaaaaaaa-2222-3333-4444-555555555555}", "Wintun Userspace Tunnel"));
  auto device = Create(wintun);
  EXPECT_EQ(device->InterfaceName(), "Morvane");
  auto args = wintun.Runner().Arguments();
  ASSERT_GE(args.size(), 2u);
  // Disabling comes first because the command addresses the interface by name, and after the
  // rename nothing would answer to Morvane.
  EXPECT_EQ(args[0], (Args{"interface", "set", "interface", "name=Morvane", "admin=disabled"}));
  // The size is asserted before index 4 is used, since a shorter command would make the access
  // below undefined.
  ASSERT_EQ(args[1].size(), 5u);
  EXPECT_THAT(args[1][4], ::testing::MatchesRegex("newname=Morvane 旧设备 [0-9a-f]{8}"));
  bool moved = false;
  // The search goes by id because the name is what changed. The prefix "newname=" is 8 characters
  // long, so substr(8) leaves the bare new name to compare.
  for (const auto& nic : wintun.Interfaces()) {
    if (nic.id == "{aaaaaaaa-2222-3333-4444-555555555555}") {
      moved = nic.disabled && nic.name == args[1][4].substr(8);
    }
  }
  EXPECT_TRUE(moved);
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

TEST(WintunDeviceTest, AdapterFromAnEarlierRunIsFoundByItsGuidAndRenamedBack) {
  FakeWintun wintun;
  // The name differs from the requested one while the GUID is the device's own, so a lookup by
  // name alone would miss this adapter and create a second one.
  wintun.AddInterface(Nic("Renamed by user", "{" + WintunDevice::kAdapterGuid.ToString() + "}", "Morvane Tunnel",
                          WintunDevice::kAdapterGuid));
  auto device = Create(wintun);
  EXPECT_EQ(device->InterfaceName(), "Morvane");
  auto calls = wintun.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunCreateAdapter"), 0);
  // The rename has to precede the configuration, because the later commands address the interface
  // by its final name.
  EXPECT_EQ(wintun.Runner().Arguments()[0],
            (Args{"interface", "set", "interface", "name=Renamed by user", "newname=Morvane"}));
  RunWithFreshErrors(device->DisposeAsync(), kLimit);

  // When the rename fails the device works under the name it found.
  wintun.rename_fails = true;
  // Disposal left the adapter in the fake under the name Morvane. Asking for Other finds it by
  // GUID and needs a rename, which now fails, so the reported name must be the real one and not
  // the requested one.
  auto again =
      RunWithFreshErrors(WintunDevice::CreateAsync("Other", kAddress, 24, 1200, {}, wintun.Environment()), kLimit);
  EXPECT_EQ(again->InterfaceName(), "Morvane");
  auto wrapped = ClientTunDevice::WindowsTunDevice(again);
  EXPECT_EQ(wrapped.Name(), "Morvane");
  RunWithFreshErrors(wrapped.DisposeAsync(), kLimit);
}

TEST(WintunDeviceTest, FailuresAfterTheAdapterExistsCloseWhatWasOpened) {
  struct Case {
    std::string label;
    std::function<void(FakeWintun&)> arrange;
    std::string message;
    int code;  // -1: not a system error
    int sessions_ended;
  };
  // The rows follow the order of creation. A failure to create the adapter or start the session
  // leaves no session to end, hence 0; once the session runs, a missing event or a failed command
  // must end it exactly once, hence 1.
  const Case cases[] = {
      {"create", [](FakeWintun& w) { w.create_error = 5; }, "创建 Wintun 适配器失败", 5, 0},
      {"session", [](FakeWintun& w) { w.start_session_error = 1450; }, "启动 Wintun 收发会话失败", 1450, 0},
      {"event", [](FakeWintun& w) { w.read_event_missing = true; }, "获取 Wintun 可读事件失败", 6, 1},
      {"configure",
       [](FakeWintun& w) {
         // The output is appended after the colon and the finished message is trimmed: the two
         // leading spaces are then in the middle and survive, while the trailing line break is
         // lost.
         w.Runner().SetHandler([](const platform::ProcessStartInfo&) {
           return platform::ProcessResult{1, std::nullopt, "  元素未找到。\r\n", ""};
         });
       },
       "配置 Wintun 接口失败（netsh=1）：  元素未找到。", -1, 1},  // trimmed as a whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWintun wintun;
    c.arrange(wintun);
    std::exception_ptr error = Capture([&] { Create(wintun); });
    // Rethrowing a null exception_ptr is undefined, so a creation that unexpectedly succeeds has
    // to stop the test here.
    ASSERT_NE(error, nullptr);
    try {
      std::rethrow_exception(error);
    } catch (const SystemError& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.Code(), c.code);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(c.code, -1);
    }
    // The caller got no device and so has nothing to dispose; creation itself must release the
    // adapter and session before its error gets out.
    EXPECT_EQ(wintun.OpenAdapters(), 0);
    EXPECT_EQ(wintun.OpenSessions(), 0);
    auto calls = wintun.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WintunEndSession"), c.sessions_ended);
    EXPECT_FALSE(wintun.SessionMisused());
  }
}

TEST(WintunDeviceTest, LibraryChecksNameTheMissingExport) {
  FakeWintun wintun;
  wintun.library_missing = true;
  EXPECT_THROW(WintunDevice::ValidateNativeLibrary(wintun.Environment()), platform::LibraryNotFoundError);
  // The factory fails its operation with the library's error and touches no adapter.
  auto created = ClientTunDevice::CreateAsync("Morvane", kAddress, 24, 1200, {}, wintun.Environment());
  // The factory call above stands outside this check, so the error must surface when the operation
  // runs and not from the call.
  EXPECT_THROW(runtime::RunSync(std::move(created), kLimit), platform::LibraryNotFoundError);
  EXPECT_TRUE(wintun.Calls().empty());

  for (std::string name : {"WintunOpenAdapter", "WintunSendPacket", "WintunGetAdapterLuid"}) {
    SCOPED_TRACE(name);
    FakeWintun partial;
    partial.missing_export = name;
    try {
      WintunDevice::ValidateNativeLibrary(partial.Environment());
      ADD_FAILURE() << "no error";
    } catch (const platform::EntryPointNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "wintun.dll 缺少导出函数 " + name + "。");
    }
  }
}

TEST(WintunDeviceTest, ReadsPacketsAndReportsOversizeOnce) {
  FakeWintun wintun;
  auto device = Create(wintun);
  // Against the 1200-byte buffer the first packet is too long and the second fits. Their fill
  // bytes differ, so buffer[0] tells which one was copied.
  Bytes big(1500, 0x45), small(60, 0x46);
  wintun.PushReceived(big);
  wintun.PushReceived(small);
  Bytes buffer(1200);
  try {
    RunWithFreshErrors(device->ReadAsync(buffer, {}), kLimit);
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "Wintun 包 1500 字节超过接收缓冲区。");
  }
  // The oversized packet must have been taken off the ring by the failed read; if it stayed at the
  // head, this read would fail the same way and the device would be stuck.
  EXPECT_EQ(RunWithFreshErrors(device->ReadAsync(buffer, {}), kLimit), 60);
  EXPECT_EQ(buffer[0], 0x46);

  // An empty ring waits for the signal; a packet pushed later is read.
  std::thread pusher([&] {
    // The pause makes it likely that the read is already waiting when the packet arrives. The
    // result is the same if the push wins the race.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wintun.PushReceived(small);
  });
  EXPECT_EQ(RunWithFreshErrors(device->ReadAsync(buffer, {}), kLimit), 60);
  pusher.join();

  wintun.receive_error = 1234;
  try {
    RunWithFreshErrors(device->ReadAsync(buffer, {}), kLimit);
    ADD_FAILURE() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.Code(), 1234);
    EXPECT_STREQ(e.what(), "从 Wintun 收包环读取失败。");
  }
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
}

// What the tunnel's pump does after each wake-up: it takes what the ring
// holds, one packet per call, without waiting, through the device contract.
TEST(WintunDeviceTest, TryReadTakesWhatTheRingHoldsInOrderAndNeverWaits) {
  FakeWintun wintun;
  auto device = Create(wintun);
  ClientTunDevice::WindowsTunDevice adapter(device);
  p2p::IP2PTunDevice& tun = adapter;
  const Bytes first(60, 0x45), oversized(1500, 0x46), last(80, 0x47);
  for (const Bytes* packet : {&first, &oversized, &last}) wintun.PushReceived(*packet);

  // The fake records the delays it is asked for; an unchanged count after the reads shows that
  // TryRead did not wait, even on the empty ring.
  const std::size_t delays = wintun.Delays().size();
  Bytes buffer(1200, 0);
  EXPECT_EQ(tun.TryRead(buffer), 60);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
  // Longer than the buffer: its full length, nothing copied, and it is gone.
  EXPECT_EQ(tun.TryRead(buffer), 1500);
  // 0x45 is left over from the first packet; a partial copy of the oversized one would have put
  // 0x46 here.
  EXPECT_EQ(buffer[0], 0x45);
  EXPECT_EQ(tun.TryRead(buffer), 80);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), buffer.begin()));
  EXPECT_EQ(tun.TryRead(buffer), 0) << "an empty ring answers at once";
  EXPECT_EQ(wintun.Delays().size(), delays);

  // A packet that comes after an empty answer is still there for the read
  // that waits.
  wintun.PushReceived(first);
  EXPECT_EQ(RunWithFreshErrors(tun.ReadAsync(buffer, {}), kLimit), 60);

  // A failing ring is not a packet: the read that waits reports it.
  wintun.receive_error = 1234;
  EXPECT_EQ(tun.TryRead(buffer), 0);
  // The error is armed again so that the waiting read meets one even if TryRead has used up the
  // first.
  wintun.receive_error = 1234;
  EXPECT_THROW(RunWithFreshErrors(tun.ReadAsync(buffer, {}), kLimit), SystemError);

  // A packet is queued before disposal so that the 0 below cannot be explained by an empty ring.
  wintun.PushReceived(last);
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  EXPECT_EQ(tun.TryRead(buffer), 0) << "a disposed device reads nothing";
  EXPECT_FALSE(wintun.SessionMisused());
}

TEST(WintunDeviceTest, WritesWithinTheSizeLimitsAndWaitsOutAFullRing) {
  FakeWintun wintun;
  auto device = Create(wintun);
  // Both sizes lie just outside the accepted range of 1 to 65535 bytes; the largest valid packet
  // is written afterwards.
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}}) {
    Bytes packet(size);
    try {
      RunWithFreshErrors(device->WriteAsync(packet, {}), kLimit);
      ADD_FAILURE() << size;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "packet");
    }
  }
  Bytes largest(65535, 7);
  RunWithFreshErrors(device->WriteAsync(largest, {}), kLimit);

  std::size_t delays_before = wintun.Delays().size();
  // Three full-ring answers must cost exactly three delays, the last of them 1 ms, after which the
  // same write succeeds without an error to the caller.
  wintun.send_ring_full = 3;
  Bytes packet{1, 2, 3};
  RunWithFreshErrors(device->WriteAsync(packet, {}), kLimit);
  auto delays = wintun.Delays();
  ASSERT_EQ(delays.size(), delays_before + 3);
  EXPECT_EQ(delays.back(), std::chrono::milliseconds(1));
  // The list also proves that the two refused sizes left nothing in the send ring.
  EXPECT_EQ(wintun.Sent(), (std::vector<Bytes>{largest, packet}));

  wintun.allocate_error = 8;
  try {
    RunWithFreshErrors(device->WriteAsync(packet, {}), kLimit);
    ADD_FAILURE();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.Code(), 8);
    EXPECT_STREQ(e.what(), "向 Wintun 发包环分配空间失败。");
  }
  RunWithFreshErrors(device->DisposeAsync(), kLimit);
  EXPECT_THROW(RunWithFreshErrors(device->WriteAsync(packet, {}), kLimit), ObjectDisposedError);
  EXPECT_THROW(RunWithFreshErrors(device->ReadAsync(packet, {}), kLimit), ObjectDisposedError);
}

// Disposal while reads and writes run on pool threads: the session is ended
// only after all of them left the library (ASan and TSan watch this).
TEST(WintunDeviceTest, DisposeDuringReadsAndWritesNeverEndsASessionInUse) {
  // Repeated rounds let the disposal meet the two loops at different points of their calls.
  for (int round = 0; round < 20; ++round) {
    FakeWintun wintun;
    auto device = Create(wintun);
    auto reader_done = std::make_shared<runtime::OneShot<void>>();
    auto writer_done = std::make_shared<runtime::OneShot<void>>();
    auto executor = runtime::ThreadPool::Instance().Executor();
    // The coroutine takes the device and the signal as parameters, which are copied into its
    // frame. Captures would live in the temporary lambda, which is gone once this statement ends
    // while the coroutine still runs.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<WintunDevice> d, std::shared_ptr<runtime::OneShot<void>> done) -> asio::awaitable<void> {
          Bytes buffer(2048);
          try {
            // The loop has no exit of its own: after disposal TryRead returns 0, which ends the
            // inner loop, and ReadAsync then throws, which leads to the signal below.
            for (;;) {
              // The loops never yield while the fake has room: the pool's
              // second thread must serve for the disposal to run beside them.
              runtime::ThreadPool::Instance().NoteBacklog();
              // The tunnel's way: what the ring holds first, then a wait.
              while (d->TryRead(buffer) > 0) {
              }
              co_await d->ReadAsync(buffer, {});
            }
          } catch (...) {
          }
          done->TrySetResult();
        }(device, reader_done),
        asio::detached);
    asio::co_spawn(
        executor,
        [](std::shared_ptr<WintunDevice> d, std::shared_ptr<runtime::OneShot<void>> done) -> asio::awaitable<void> {
          Bytes packet(100, 1);
          try {
            for (;;) {
              runtime::ThreadPool::Instance().NoteBacklog();
              // The writer likewise leaves by the exception that WriteAsync raises on a disposed
              // device.
              co_await d->WriteAsync(packet, {});
            }
          } catch (...) {
          }
          done->TrySetResult();
        }(device, writer_done),
        asio::detached);
    Bytes packet(80, 2);
    // Queued packets keep the reader busy inside the library, so that disposal has calls in
    // progress to wait for.
    for (int i = 0; i < 50; ++i) wintun.PushReceived(packet);
    RunWithFreshErrors(device->DisposeAsync(), kLimit);
    EXPECT_EQ(wintun.OpenSessions(), 0);
    // Both loops must have finished before the round ends, because the fake they reach through the
    // device is destroyed with this scope.
    RunWithFreshErrors(reader_done->WaitAsync(), kLimit);
    RunWithFreshErrors(writer_done->WaitAsync(), kLimit);
    RunWithFreshErrors(device->DisposeAsync(), kLimit);
    EXPECT_FALSE(wintun.SessionMisused());
  }
}

}  // namespace
}  // namespace morvane::client::wintun_device_test
