/*
 * Simulates the adapter library, the interface list and netsh over one shared state. CreateAdapter
 * adds an entry to interfaces_, OpenAdapter finds one, and either returns a handle tied to it by
 * LUID; StartSession then adds a packet session. Inbound packets go from PushReceived through a
 * session's ring to ReceivePacket and ReleaseReceivePacket; outbound ones from AllocateSendPacket
 * through send_space to SendPacket and sent_. Netsh commands reach ApplyNetsh through runner_ and
 * edit the same interfaces_ that List reports. mutex_ is not recursive: Log and Live lock it
 * themselves, so they must run before a method takes it, while FindLocked needs it held.
 */
#include "testing/devices/fake_wintun.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace morvane::test {
namespace {

using platform::Guid;

// Hands the device a library whose every call goes to the fake.
class Forwarder final : public platform::IWintunLibrary {
 public:
  // The loader's caller owns and destroys what Load returns, so it gets this thin object rather
  // than the fake itself. It holds only a reference, so the fake must outlive it.
  explicit Forwarder(FakeWintun& fake) : fake_(fake) {}
  bool HasExport(std::string_view name) const override { return fake_.HasExport(name); }
  std::optional<std::string> AdapterNameProblem(std::string_view name) const override {
    return fake_.AdapterNameProblem(name);
  }
  platform::WintunAdapterHandle OpenAdapter(std::string_view name, std::uint32_t& e) override {
    return fake_.OpenAdapter(name, e);
  }
  platform::WintunAdapterHandle CreateAdapter(std::string_view name, std::string_view type, const Guid& guid,
                                              std::uint32_t& e) override {
    return fake_.CreateAdapter(name, type, guid, e);
  }
  void GetAdapterLuid(platform::WintunAdapterHandle a, std::uint64_t& luid, std::uint32_t& e) override {
    fake_.GetAdapterLuid(a, luid, e);
  }
  void CloseAdapter(platform::WintunAdapterHandle a, std::uint32_t& e) override { fake_.CloseAdapter(a, e); }
  platform::WintunSessionHandle StartSession(platform::WintunAdapterHandle a, std::uint32_t c,
                                             std::uint32_t& e) override {
    return fake_.StartSession(a, c, e);
  }
  void EndSession(platform::WintunSessionHandle s, std::uint32_t& e) override { fake_.EndSession(s, e); }
  platform::WintunEventHandle GetReadWaitEvent(platform::WintunSessionHandle s, std::uint32_t& e) override {
    return fake_.GetReadWaitEvent(s, e);
  }
  std::uint8_t* ReceivePacket(platform::WintunSessionHandle s, std::uint32_t& size, std::uint32_t& e) override {
    return fake_.ReceivePacket(s, size, e);
  }
  void ReleaseReceivePacket(platform::WintunSessionHandle s, const std::uint8_t* p, std::uint32_t& e) override {
    fake_.ReleaseReceivePacket(s, p, e);
  }
  std::uint8_t* AllocateSendPacket(platform::WintunSessionHandle s, std::uint32_t size, std::uint32_t& e) override {
    return fake_.AllocateSendPacket(s, size, e);
  }
  void SendPacket(platform::WintunSessionHandle s, const std::uint8_t* p, std::uint32_t& e) override {
    fake_.SendPacket(s, p, e);
  }
  std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid& guid) override {
    return fake_.ConvertInterfaceLuidToGuid(luid, guid);
  }

 private:
  FakeWintun& fake_;
};

// Returns what follows the key, matched by exact case at the start: "name=Morvane" with key
// "name=" gives "Morvane". A bare "name=" gives an empty string, while another key gives nullopt.
std::optional<std::string> Value(const std::string& argument, std::string_view key) {
  if (argument.size() < key.size() || argument.compare(0, key.size(), key) != 0) return std::nullopt;
  return argument.substr(key.size());
}

}  // namespace

struct FakeWintun::Session {
  // Copied from the adapter handle, so the session does not point back to it.
  std::uint64_t luid;
  // An eventfd owned by the session; EndSession or the fake's destructor closes it, not the code
  // that waits on it.
  int event;
  // Grows without limit, because the capacity passed to StartSession is ignored.
  std::deque<Bytes> ring;
  Bytes current;  // the packet handed out and not yet released
  // Buffers allocated but not yet sent. SendPacket finds them by data address, so a buffer must
  // keep its address when the vector grows or erases an element.
  std::vector<Bytes> send_space;
};

FakeWintun::FakeWintun() {
  runner_.SetHandler([this](const platform::ProcessStartInfo& start) { return ApplyNetsh(start); });
}

// Frees the handles a test left open. Leaks therefore have to be checked with OpenSessions() and
// OpenAdapters() before the fake goes away.
FakeWintun::~FakeWintun() {
  for (Session* s : sessions_) {
    ::close(s->event);
    delete s;
  }
  for (Adapter* a : adapters_) delete a;
}

// The environment holds raw pointers to this object and to runner_, so it must not be used after
// the fake is destroyed. Load uses its path only in the error text.
client::WintunDeviceEnvironment FakeWintun::Environment() {
  client::WintunDeviceEnvironment environment;
  environment.library_loader = this;
  environment.library_path = "/nonexistent/wintun.dll";
  environment.interfaces = this;
  environment.process_runner = &runner_;
  environment.netsh_path = "/nonexistent/netsh";
  environment.delay = [this](std::chrono::nanoseconds duration,
                             runtime::CancellationToken token) -> asio::awaitable<void> {
    // Checked before recording, so a delay that is already cancelled throws and leaves no entry in
    // Delays().
    token.ThrowIfCancellationRequested();
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(duration);
    }
    co_return;
  };
  return environment;
}

void FakeWintun::AddInterface(Interface nic) {
  std::lock_guard lock(mutex_);
  // Numbers start at 100, and an explicit LUID does not advance the counter. Tests that set their
  // own should stay below 100 to keep them distinct from assigned ones.
  if (nic.luid == 0) nic.luid = next_luid_++;
  interfaces_.push_back(std::move(nic));
}

// Returns a copy, so later netsh changes do not show in it; call again to see them.
std::optional<FakeWintun::Interface> FakeWintun::FindInterface(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const Interface& nic : interfaces_) {
    if (EqualsIgnoreCase(nic.name, name)) return nic;
  }
  return std::nullopt;
}

std::vector<FakeWintun::Interface> FakeWintun::Interfaces() const {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

// The pointer leads into the interfaces_ vector: it is valid only while mutex_ is held and until
// the next push_back.
FakeWintun::Interface* FakeWintun::FindLocked(std::string_view name) {
  for (Interface& nic : interfaces_) {
    if (EqualsIgnoreCase(nic.name, name)) return &nic;
  }
  return nullptr;
}

void FakeWintun::Log(std::string_view call) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(call);
}

// Looks the handle up by address without dereferencing it, so the memory of an ended session is
// not touched. The lock is released on return, and callers take it again for the session's
// contents.
FakeWintun::Session* FakeWintun::Live(platform::WintunSessionHandle session) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard lock(mutex_);
  if (sessions_.count(s) == 0) {
    misused_.store(true);
    return nullptr;
  }
  return s;
}

// Each open session gets its own copy; with no session open the packet is lost.
void FakeWintun::PushReceived(ByteSpan packet) {
  std::lock_guard lock(mutex_);
  for (Session* s : sessions_) {
    s->ring.emplace_back(packet.begin(), packet.end());
    // Writing adds one to the eventfd counter, which makes it readable. This happens under the
    // same lock as the drain in ReceivePacket, so a wake-up cannot fall between the empty check
    // and the drain.
    std::uint64_t one = 1;
    (void)::write(s->event, &one, sizeof(one));
  }
}

std::vector<Bytes> FakeWintun::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> FakeWintun::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeWintun::OpenAdapters() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(adapters_.size());
}

int FakeWintun::OpenSessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

std::vector<std::chrono::nanoseconds> FakeWintun::Delays() const {
  std::lock_guard lock(mutex_);
  return delays_;
}

std::unique_ptr<platform::IWintunLibrary> FakeWintun::Load(const std::filesystem::path& path) {
  // Counted before the missing check, so Loads() includes failed attempts.
  loads_.fetch_add(1);
  if (library_missing.load()) throw platform::LibraryNotFoundError("Unable to load library '" + path.string() + "'.");
  return std::make_unique<Forwarder>(*this);
}

std::vector<platform::AdapterInterface> FakeWintun::List() const {
  std::lock_guard lock(mutex_);
  std::vector<platform::AdapterInterface> list;
  for (const Interface& nic : interfaces_) {
    list.push_back({nic.name, nic.id, nic.description, nic.ipv4_addresses});
  }
  return list;
}

bool FakeWintun::HasExport(std::string_view name) const { return name != missing_export; }

std::optional<std::string> FakeWintun::AdapterNameProblem(std::string_view) const { return std::nullopt; }

platform::WintunAdapterHandle FakeWintun::OpenAdapter(std::string_view name, std::uint32_t& last_error) {
  Log("WintunOpenAdapter");
  std::lock_guard lock(mutex_);
  Interface* nic = FindLocked(name);
  // An interface without an adapter GUID is a foreign one and is reported as not found even when
  // its name matches.
  if (nic == nullptr || !nic->adapter_guid) {
    last_error = platform::kErrorFileNotFound;
    return nullptr;
  }
  last_error = 0;
  // Every open makes a new handle. It keeps the LUID rather than the name or a pointer, since
  // interfaces get renamed and vector elements move.
  auto* adapter = new Adapter{nic->luid};
  adapters_.insert(adapter);
  return adapter;
}

platform::WintunAdapterHandle FakeWintun::CreateAdapter(std::string_view name, std::string_view tunnel_type,
                                                        const Guid& guid, std::uint32_t& last_error) {
  Log("WintunCreateAdapter");
  // Read without being reset, so creation keeps failing until the test clears it. The attempt is
  // already in Calls().
  if (std::uint32_t error = create_error.load()) {
    last_error = error;
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  Interface nic;
  // As on Windows, a name already taken leaves the new adapter with another.
  bool taken = FindLocked(name) != nullptr;
  // A scripted name wins over both other cases. Otherwise, if "Morvane" was added first and took
  // LUID 100, creating "Morvane" again yields "Local Area Connection 101" with LUID 101, because
  // the name reads next_luid_ before it is advanced.
  nic.name = !created_interface_name.empty() ? created_interface_name
             : taken                         ? "Local Area Connection " + std::to_string(next_luid_)
                                             : std::string(name);
  nic.id = "{" + guid.ToString() + "}";
  nic.description = std::string(tunnel_type) + " Tunnel";
  nic.luid = next_luid_++;
  nic.adapter_guid = guid;
  // The entry stays after CloseAdapter, so a later OpenAdapter can find it by name.
  interfaces_.push_back(nic);
  last_error = 0;
  auto* adapter = new Adapter{nic.luid};
  adapters_.insert(adapter);
  return adapter;
}

void FakeWintun::GetAdapterLuid(platform::WintunAdapterHandle adapter, std::uint64_t& luid, std::uint32_t& last_error) {
  Log("WintunGetAdapterLuid");
  luid = static_cast<Adapter*>(adapter)->luid;
  last_error = 0;
}

void FakeWintun::CloseAdapter(platform::WintunAdapterHandle adapter, std::uint32_t& last_error) {
  Log("WintunCloseAdapter");
  std::lock_guard lock(mutex_);
  auto* a = static_cast<Adapter*>(adapter);
  if (adapters_.erase(a) == 0) misused_.store(true);
  delete a;
  last_error = 0;
}

platform::WintunSessionHandle FakeWintun::StartSession(platform::WintunAdapterHandle adapter, std::uint32_t,
                                                       std::uint32_t& last_error) {
  Log("WintunStartSession");
  if (std::uint32_t error = start_session_error.load()) {
    last_error = error;
    return nullptr;
  }
  // The eventfd must be non-blocking: ReceivePacket reads it while holding mutex_, and with a zero
  // counter a blocking read would stall every other call.
  auto* session =
      new Session{static_cast<Adapter*>(adapter)->luid, ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), {}, {}, {}};
  std::lock_guard lock(mutex_);
  sessions_.insert(session);
  last_error = 0;
  return session;
}

void FakeWintun::EndSession(platform::WintunSessionHandle session, std::uint32_t& last_error) {
  Log("WintunEndSession");
  auto* s = static_cast<Session*>(session);
  {
    std::lock_guard lock(mutex_);
    // Erasing first makes later calls on this handle fail in Live. An unknown handle is noted as
    // misuse and returns before anything is closed or deleted.
    if (sessions_.erase(s) == 0) {
      misused_.store(true);
      return;
    }
  }
  ::close(s->event);
  delete s;
  last_error = 0;
}

platform::WintunEventHandle FakeWintun::GetReadWaitEvent(platform::WintunSessionHandle session,
                                                         std::uint32_t& last_error) {
  Log("WintunGetReadWaitEvent");
  if (read_event_missing.load()) {
    last_error = 6;
    return 0;
  }
  Session* s = Live(session);
  last_error = 0;
  return s == nullptr ? 0 : s->event;
}

// The packet calls are not logged, so Calls() shows the set-up and tear-down sequence without
// traffic.
std::uint8_t* FakeWintun::ReceivePacket(platform::WintunSessionHandle session, std::uint32_t& size,
                                        std::uint32_t& last_error) {
  Session* s = Live(session);
  if (s == nullptr) {
    last_error = 6;
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // The event is drained only once the ring is empty, so it stays readable while packets wait.
  // After two pushes the counter is 2; two receives return packets, and the third reads the 2,
  // resets it to zero and reports no more items.
  if (s->ring.empty()) {
    std::uint64_t drained = 0;
    (void)::read(s->event, &drained, sizeof(drained));
    // The exchange makes the scripted error fire once, and only after the queued packets have been
    // delivered.
    std::uint32_t error = receive_error.exchange(0);
    last_error = error != 0 ? error : platform::kErrorNoMoreItems;
    return nullptr;
  }
  // Moved into the session so the returned pointer stays valid after the ring shrinks. One packet
  // is held at a time; the next successful receive replaces it.
  s->current = std::move(s->ring.front());
  s->ring.pop_front();
  size = static_cast<std::uint32_t>(s->current.size());
  last_error = 0;
  return s->current.data();
}

void FakeWintun::ReleaseReceivePacket(platform::WintunSessionHandle session, const std::uint8_t* packet,
                                      std::uint32_t& last_error) {
  Session* s = Live(session);
  last_error = 0;
  if (s == nullptr) return;
  std::lock_guard lock(mutex_);
  if (packet != s->current.data()) misused_.store(true);
  s->current.clear();
}

std::uint8_t* FakeWintun::AllocateSendPacket(platform::WintunSessionHandle session, std::uint32_t size,
                                             std::uint32_t& last_error) {
  Session* s = Live(session);
  if (s == nullptr) {
    last_error = 6;
    return nullptr;
  }
  // Tested before the ring-full count, so these failures do not use it up.
  if (std::uint32_t error = allocate_error.load()) {
    last_error = error;
    return nullptr;
  }
  int full = send_ring_full.load();
  // Takes one from the count atomically and never goes below zero. A failed exchange reloads full;
  // a successful one leaves the old value in it, which is why full > 0 below means this call was
  // refused. With a count of 2, two calls fail and the third gets a buffer.
  while (full > 0 && !send_ring_full.compare_exchange_weak(full, full - 1)) {
  }
  if (full > 0) {
    last_error = platform::kErrorBufferOverflow;
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  s->send_space.emplace_back(size);
  last_error = 0;
  return s->send_space.back().data();
}

void FakeWintun::SendPacket(platform::WintunSessionHandle session, const std::uint8_t* packet,
                            std::uint32_t& last_error) {
  Session* s = Live(session);
  last_error = 0;
  if (s == nullptr) return;
  std::lock_guard lock(mutex_);
  // Buffers may be sent in another order than they were allocated; sent_ follows the order of the
  // SendPacket calls.
  auto it = std::find_if(s->send_space.begin(), s->send_space.end(),
                         [packet](const Bytes& space) { return space.data() == packet; });
  if (it == s->send_space.end()) {
    misused_.store(true);
    return;
  }
  sent_.push_back(std::move(*it));
  s->send_space.erase(it);
}

std::uint32_t FakeWintun::ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid& guid) {
  Log("ConvertInterfaceLuidToGuid");
  std::lock_guard lock(mutex_);
  for (const Interface& nic : interfaces_) {
    // On failure guid is left untouched; a foreign interface fails even when its LUID matches.
    if (nic.luid == luid && nic.adapter_guid) {
      guid = *nic.adapter_guid;
      return 0;
    }
  }
  return platform::kErrorNotFound;
}

// The netsh forms the device uses, applied to the fake system.
platform::ProcessResult FakeWintun::ApplyNetsh(const platform::ProcessStartInfo& start) {
  const std::vector<std::string>& a = start.arguments;
  std::lock_guard lock(mutex_);
  auto fail = [](std::string text) { return platform::ProcessResult{1, std::nullopt, std::move(text), ""}; };
  if (a.size() >= 5 && a[0] == "interface" && a[1] == "set" && a[2] == "interface") {
    std::optional<std::string> name = Value(a[3], "name=");
    Interface* nic = name ? FindLocked(*name) : nullptr;
    if (nic == nullptr) return fail("找不到接口。");
    if (a[4] == "admin=disabled") {
      // Only recorded for the test to inspect; a disabled interface is still found and listed.
      nic->disabled = true;
      return {};
    }
    if (std::optional<std::string> new_name = Value(a[4], "newname=")) {
      // The lookup ignores case and includes the interface itself, so a rename that changes only
      // letter case fails too.
      if (rename_fails.load() || FindLocked(*new_name) != nullptr) return fail("重命名失败。");
      nic->name = *new_name;
      return {};
    }
  }
  if (a.size() >= 6 && a[0] == "interface" && a[1] == "ipv4") {
    if (a[2] == "set" && a[3] == "address") {
      Interface* nic = FindLocked(Value(a[4], "name=").value_or(""));
      if (nic == nullptr) return fail("找不到接口。");
      // Setting an address replaces the whole list, except for sticky ones. With S sticky and X
      // present, setting Y leaves Y, S. The sticky map is keyed by the current name in exact case,
      // so a rename changes which entry applies.
      nic->ipv4_addresses = sticky_addresses[nic->name];
      nic->ipv4_addresses.insert(nic->ipv4_addresses.begin(),
                                 asio::ip::make_address_v4(Value(a[6], "address=").value_or("0.0.0.0")));
      return {};
    }
    if (a[2] == "delete" && a[3] == "address") {
      Interface* nic = FindLocked(Value(a[4], "name=").value_or(""));
      if (nic == nullptr) return fail("找不到接口。");
      auto gone = asio::ip::make_address_v4(Value(a[5], "address=").value_or("0.0.0.0"));
      const auto& sticky = sticky_addresses[nic->name];
      // A sticky address refuses deletion; deleting one that is not on the interface succeeds and
      // changes nothing.
      if (std::find(sticky.begin(), sticky.end(), gone) != sticky.end()) return fail("无法删除。");
      std::erase(nic->ipv4_addresses, gone);
      return {};
    }
  }
  // Commands that match none of the forms above get a default result and change nothing.
  return {};
}

}  // namespace morvane::test
