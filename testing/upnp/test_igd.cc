/*
 * Runs a fake Internet gateway on one io_context and one background thread. AcceptNext reads each
 * HTTP request and passes it to Handle, which answers GETs with the device description and sends
 * other methods to Control, the SOAP parser with the port-mapping table; ServeSsdp answers
 * searches with the URL of that description. Test threads change switches and read recordings
 * while the server runs, so both sides share that state under lock_. Start comes first, since it
 * picks the port that Url and the SSDP answers contain.
 */
#include "testing/upnp/test_igd.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <pugixml.hpp>

namespace morvane::test {

namespace {

constexpr char kMulticastGroup[] = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Returns "" for blank text. Header values need this because std::getline stops at '\n' and leaves
// the '\r': " text/xml\r" becomes "text/xml".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Drops the namespace prefix, since each client picks its own: "u:AddPortMapping" gives
// "AddPortMapping". The view points into name, so it must not outlive the XML document behind it.
std::string_view LocalName(const char* name) {
  std::string_view text(name);
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Covers element content only; quotes pass unchanged, so the result does not suit an attribute
// value. "a<b&c" becomes "a&lt;b&amp;c".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SoapBody(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// UPnP reports a failed action as HTTP 500 with the real code in the SOAP detail, so a client must
// read the body to tell 718 from 725.
TestIgd::RawReply Fault(int code, const std::string& description) {
  return {500,
          SoapBody("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                   "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                   std::to_string(code) + "</errorCode><errorDescription>" + Escape(description) +
                   "</errorDescription></UPnPError></detail></s:Fault>"),
          ""};
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Shared by the coroutine that reads the request and the one that writes the reply; the socket
// closes when the last of them lets go.
struct TestIgd::Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
};

TestIgd::TestIgd(Options options) : options_(options), acceptor_(io_), services_{Service{kWanIp1, "/ctl/IPConn"}} {}

// Stopping first makes run() return even with timers and reads pending; after the join no handler
// can touch the members being destroyed. The joinable check covers an object whose Start was not
// called or threw.
TestIgd::~TestIgd() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestIgd::Start() {
  // Port 0 lets the system choose a free port. It is read back before the thread starts, so the
  // server thread can use http_port_ without lock_.
  const asio::ip::tcp::endpoint http(options_.address, 0);
  acceptor_.open(http.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(http);
  acceptor_.listen();
  http_port_ = acceptor_.local_endpoint().port();
  // Queued before run() starts: without pending work run() would return at once and the server
  // would end.
  AcceptNext();
  if (options_.ssdp) {
    const auto group = asio::ip::make_address_v4(kMulticastGroup);
    ssdp_multicast_.emplace(io_);
    ssdp_multicast_->open(asio::ip::udp::v4());
    ssdp_multicast_->set_option(asio::socket_base::reuse_address(true));
    // On Linux, binding to the group address instead of the wildcard keeps unicast datagrams off
    // this socket, so the multicast flag stored with a Search is right.
    ssdp_multicast_->bind(asio::ip::udp::endpoint(group, kSsdpPort));
    ssdp_multicast_->set_option(asio::ip::multicast::join_group(group, options_.address));
    ssdp_unicast_.emplace(io_);
    ssdp_unicast_->open(asio::ip::udp::v4());
    ssdp_unicast_->set_option(asio::socket_base::reuse_address(true));
    ssdp_unicast_->bind(asio::ip::udp::endpoint(options_.address, kSsdpPort));
    ServeSsdp(*ssdp_multicast_, true);
    ServeSsdp(*ssdp_unicast_, false);
  }
  thread_ = std::thread([this] { io_.run(); });
}

std::string TestIgd::DescriptionUrl() const { return Url(kDescriptionPath); }

std::string TestIgd::Url(const std::string& path) const {
  return "http://" + options_.address.to_string() + ":" + std::to_string(http_port_) + path;
}

void TestIgd::SetServices(std::vector<Service> services) {
  std::lock_guard lock(lock_);
  services_ = std::move(services);
}
void TestIgd::SetFriendlyName(std::string name) {
  std::lock_guard lock(lock_);
  friendly_name_ = std::move(name);
}
void TestIgd::SetRawDescription(std::optional<RawReply> reply) {
  std::lock_guard lock(lock_);
  raw_description_ = std::move(reply);
}
void TestIgd::SetExternalAddress(std::string text) {
  std::lock_guard lock(lock_);
  external_address_ = std::move(text);
}
void TestIgd::TakePort(int port, const std::string& protocol) {
  std::lock_guard lock(lock_);
  taken_.emplace_back(port, protocol);
}
void TestIgd::TakeAllPorts(bool on, const std::string& protocol) {
  std::lock_guard lock(lock_);
  if (on) {
    take_all_ = protocol;
  } else {
    take_all_.reset();
  }
}
void TestIgd::SetPermanentLeasesOnly(bool on) {
  std::lock_guard lock(lock_);
  permanent_only_ = on;
}
void TestIgd::FailAction(const std::string& action, int code, const std::string& description, int count) {
  std::lock_guard lock(lock_);
  // Replaces an earlier entry for the same action, so counts do not add up: 3 followed by 1 leaves
  // one failure.
  failures_[action] = Failure{code, description, count};
}
void TestIgd::SetRawControlReply(std::optional<RawReply> reply) {
  std::lock_guard lock(lock_);
  raw_control_reply_ = std::move(reply);
}
void TestIgd::SetControlDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(lock_);
  control_delay_ = delay;
}
void TestIgd::SetDescriptionDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(lock_);
  description_delay_ = delay;
}
void TestIgd::SetMappings(std::map<std::pair<int, std::string>, Mapping> mappings) {
  std::lock_guard lock(lock_);
  mappings_ = std::move(mappings);
}
void TestIgd::SetSsdpAnswers(bool multicast, std::vector<std::string> datagrams) {
  std::lock_guard lock(lock_);
  // An empty vector still sets the optional and so silences the channel; only an untouched slot
  // gives the default answer.
  answers_[multicast ? 1 : 0] = std::move(datagrams);
}

std::string TestIgd::SsdpAnswer(const std::vector<std::string>& header_lines) {
  std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n";
  for (const auto& line : header_lines) answer += line + "\r\n";
  return answer + "\r\n";
}

std::vector<TestIgd::HttpExchange> TestIgd::Requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<TestIgd::HttpExchange> TestIgd::ControlCalls(const std::string& action) const {
  std::lock_guard lock(lock_);
  std::vector<HttpExchange> calls;
  for (const auto& r : requests_) {
    if (r.action == action) calls.push_back(r);
  }
  return calls;
}

std::vector<TestIgd::Search> TestIgd::Searches() const {
  std::lock_guard lock(lock_);
  return searches_;
}

std::map<std::pair<int, std::string>, TestIgd::Mapping> TestIgd::Mappings() const {
  std::lock_guard lock(lock_);
  return mappings_;
}

bool TestIgd::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  // SSDP searches notify too, so the predicate checks the count again. Requests are never removed,
  // so count is the total since construction, and a total already reached returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Loops until a receive fails; that error leaves the coroutine as an exception, which detached
// drops. Every datagram is recorded and answered, whatever it contains. The socket is held by
// reference, so it must stay in place while io_ runs.
void TestIgd::ServeSsdp(asio::ip::udp::socket& socket, bool multicast) {
  asio::co_spawn(
      io_,
      [this, &socket, multicast]() -> asio::awaitable<void> {
        std::vector<char> buffer(8192);
        for (;;) {
          asio::ip::udp::endpoint sender;
          std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
          std::vector<std::string> answers;
          {
            std::lock_guard lock(lock_);
            searches_.push_back(Search{std::string(buffer.data(), n), multicast, sender});
            if (answers_[multicast ? 1 : 0]) {
              answers = *answers_[multicast ? 1 : 0];
            } else {
              answers.push_back(SsdpAnswer(
                  {"ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1", "LOCATION: " + Url(kDescriptionPath)}));
            }
            changed_.notify_all();
          }
          // Answers go out from the unicast socket, as devices do.
          asio::ip::udp::socket& out = ssdp_unicast_ ? *ssdp_unicast_ : socket;
          for (const auto& answer : answers) {
            asio::error_code ignored;
            out.send_to(asio::buffer(answer), sender, 0, ignored);
          }
        }
      },
      asio::detached);
}

// Keeps one accept pending and renews it as soon as the connection has its own coroutine, so a
// delayed reply does not hold up other clients. A failed accept ends the chain.
void TestIgd::AcceptNext() {
  acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(
        io_,
        [this, connection]() -> asio::awaitable<void> {
          std::string data;
          // The result counts the bytes up to and including the blank line, but the read may have
          // fetched part of the body as well. If the peer closes early, the await throws and the
          // request is not recorded.
          const std::size_t header_end = co_await asio::async_read_until(connection->socket, asio::dynamic_buffer(data),
                                                                         "\r\n\r\n", asio::use_awaitable);
          HttpExchange exchange;
          std::istringstream head(data.substr(0, header_end));
          std::string line;
          std::getline(head, line);
          std::istringstream request_line(line);
          request_line >> exchange.method >> exchange.target;
          while (std::getline(head, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            exchange.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
          }
          std::size_t length = 0;
          if (auto it = exchange.headers.find("content-length"); it != exchange.headers.end()) {
            length = std::stoul(it->second);
          }
          exchange.body = data.substr(header_end);
          if (exchange.body.size() < length) {
            // Reads just the remainder: with a Content-Length of 80 and 30 bytes already fetched,
            // 50 are missing. Asking for more would wait for bytes the client does not send.
            const std::size_t missing = length - exchange.body.size();
            std::string rest(missing, '\0');
            co_await asio::async_read(connection->socket, asio::buffer(rest), asio::use_awaitable);
            exchange.body += rest;
          }
          Handle(connection, std::move(exchange));
        },
        asio::detached);
    AcceptNext();
  });
}

// Builds the reply before any delay, so a switch changed while a reply is held back does not alter
// it.
void TestIgd::Handle(std::shared_ptr<Connection> connection, HttpExchange exchange) {
  RawReply reply;
  std::chrono::milliseconds delay{0};
  if (exchange.method == "GET") {
    std::lock_guard lock(lock_);
    delay = description_delay_;
    if (exchange.target == kDescriptionPath) {
      reply = raw_description_ ? *raw_description_ : RawReply{200, Description(), ""};
    } else {
      reply = {404, "not found", ""};
    }
  } else {
    // Must run before this branch locks: Control takes lock_ itself, and std::mutex is not
    // recursive. Any method but GET comes here whatever its target, so control URLs set with
    // SetServices need no routing.
    reply = Control(exchange);
    std::lock_guard lock(lock_);
    delay = control_delay_;
  }
  {
    // Recorded after Control has filled in the action and updated the table, and before the reply
    // is sent. A test woken by WaitForRequests therefore finds the mapping change already made.
    std::lock_guard lock(lock_);
    requests_.push_back(exchange);
    changed_.notify_all();
  }
  asio::co_spawn(
      io_,
      [connection, reply, delay]() -> asio::awaitable<void> {
        if (delay.count() > 0) {
          asio::steady_timer timer(connection->socket.get_executor(), delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\n" + reply.extra_headers + "Connection: close\r\n\r\n" + reply.body;
        co_await asio::async_write(connection->socket, asio::buffer(response), asio::use_awaitable);
        asio::error_code ignored;
        connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      },
      asio::detached);
}

// Writes the parsed action and arguments back into exchange, which Handle then records. The order
// of checks matters: a raw reply wins and does not use up a FailAction count, and an injected
// failure returns before the table changes.
TestIgd::RawReply TestIgd::Control(HttpExchange& exchange) {
  pugi::xml_document document;
  if (document.load_buffer(exchange.body.data(), exchange.body.size())) {
    pugi::xml_node body;
    for (pugi::xml_node n = document.first_child().first_child(); n; n = n.next_sibling()) {
      if (LocalName(n.name()) == "Body") body = n;
    }
    pugi::xml_node call = body.first_child();
    if (call) {
      exchange.action = std::string(LocalName(call.name()));
      for (pugi::xml_node a = call.first_child(); a; a = a.next_sibling()) {
        exchange.arguments[std::string(LocalName(a.name()))] = a.text().get();
      }
    }
  }
  std::lock_guard lock(lock_);
  if (raw_control_reply_) return *raw_control_reply_;
  if (auto it = failures_.find(exchange.action); it != failures_.end() && it->second.count > 0) {
    --it->second.count;
    return Fault(it->second.code, it->second.description);
  }
  const std::string& action = exchange.action;
  // A missing argument reads as "", and operator[] also adds it to the recorded arguments.
  auto arg = [&](const char* name) { return exchange.arguments[name]; };
  const std::string response_open = "<u:" + action + "Response xmlns:u=\"" + kWanIp1 + "\">";
  const std::string response_close = "</u:" + action + "Response>";
  if (action == "GetExternalIPAddress") {
    return {200,
            SoapBody(response_open + "<NewExternalIPAddress>" + Escape(external_address_) + "</NewExternalIPAddress>" +
                     response_close),
            ""};
  }
  if (action == "AddPortMapping") {
    const auto key = std::make_pair(std::atoi(arg("NewExternalPort").c_str()), arg("NewProtocol"));
    // Checked before the conflict rules, so 725 wins over 718. The comparison is on text: only "0"
    // counts as permanent.
    if (permanent_only_ && arg("NewLeaseDuration") != "0") return Fault(725, "OnlyPermanentLeasesSupported");
    // With take_all_ "UDP", 3478/UDP conflicts and 3478/TCP does not; with "" both do.
    const bool taken = (take_all_ && (take_all_->empty() || *take_all_ == key.second)) ||
                       std::find(taken_.begin(), taken_.end(), key) != taken_.end();
    auto existing = mappings_.find(key);
    // The same client may add its mapping again, which refreshes the entry; a port mapped for
    // another client answers 718.
    if (taken || (existing != mappings_.end() && existing->second.internal_client != arg("NewInternalClient"))) {
      return Fault(718, "ConflictInMappingEntry");
    }
    mappings_[key] = Mapping{std::atoi(arg("NewInternalPort").c_str()), arg("NewInternalClient"),
                             arg("NewLeaseDuration"), arg("NewPortMappingDescription")};
    return {200, SoapBody(response_open + response_close), ""};
  }
  if (action == "DeletePortMapping") {
    const auto key = std::make_pair(std::atoi(arg("NewExternalPort").c_str()), arg("NewProtocol"));
    if (mappings_.erase(key) == 0) return Fault(714, "NoSuchEntryInArray");
    return {200, SoapBody(response_open + response_close), ""};
  }
  return Fault(401, "Invalid Action");
}

// Reads services_ and friendly_name_ without locking, so the caller must hold lock_, as Handle
// does. The services sit at the bottom of three nested devices, so a client must walk down the
// tree to find them.
std::string TestIgd::Description() const {
  std::string services;
  for (const auto& s : services_) {
    services += "<service><serviceType>" + Escape(s.type) +
                "</serviceType><serviceId>urn:upnp-org:serviceId:" + "WANConn</serviceId><controlURL>" +
                Escape(s.control_url) +
                "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
  }
  std::string name;
  if (!friendly_name_.empty()) name = "<friendlyName>" + Escape(friendly_name_) + "</friendlyName>";
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
         "</deviceType>" +
         name +
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

}  // namespace morvane::test
