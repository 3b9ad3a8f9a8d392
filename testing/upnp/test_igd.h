// A small Internet gateway device for tests: an SSDP responder, a device
// description and a SOAP control point with a port-mapping table, plus
// switches for the ways real gateways misbehave.
//
//   TestIgd igd({.address = asio::ip::make_address_v4("192.168.77.1"), .ssdp = true});
//   gateway_namespace.Run([&] { igd.Start(); });   // sockets live in that namespace
//   igd.TakePort(3478, "UDP");                      // another host holds it: 718
//   ... the client under test talks to igd.DescriptionUrl() ...
//   EXPECT_EQ(igd.Mappings().size(), 2u);
//
// Start opens every socket on the calling thread, so they belong to that
// thread's network namespace, and starts one server thread. Switches and
// observations are thread-safe. Each HTTP connection serves one request and
// is closed. The destructor stops the server; a reply held back by a delay is
// never sent.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::test {

class TestIgd {
 public:
  struct Options {
    // Where the HTTP server listens and, with ssdp, which interface joins
    // the SSDP group and where the unicast search is answered.
    asio::ip::address_v4 address = asio::ip::address_v4::loopback();
    bool ssdp = false;
  };

  struct Service {
    std::string type;
    std::string control_url;  // as written in the description: relative or absolute
  };

  struct HttpExchange {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string action;  // the SOAP action element's name, for control calls
    std::map<std::string, std::string> arguments;
  };

  struct Search {
    std::string bytes;
    bool multicast = false;  // sent to the group, else to the unicast address
    asio::ip::udp::endpoint sender;
  };

  struct Mapping {
    int internal_port = 0;
    std::string internal_client;
    std::string lease_duration;
    std::string description;
  };

  // A fixed reply to every control call instead of the SOAP handling.
  struct RawReply {
    int status = 200;
    std::string body;
    std::string extra_headers;  // whole lines, each ended by "\r\n"
  };

  static constexpr char kDescriptionPath[] = "/desc.xml";
  static constexpr char kWanIp1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
  static constexpr char kWanIp2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
  static constexpr char kWanPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

  explicit TestIgd(Options options);
  ~TestIgd();
  TestIgd(const TestIgd&) = delete;
  TestIgd& operator=(const TestIgd&) = delete;

  void Start();

  std::uint16_t HttpPort() const noexcept { return http_port_; }
  // "http://<address>:<port>/desc.xml"
  std::string DescriptionUrl() const;
  // "http://<address>:<port>" + path
  std::string Url(const std::string& path) const;

  // --- description ---
  // Default: one WANIPConnection:1 service at "/ctl/IPConn".
  void SetServices(std::vector<Service> services);
  void SetFriendlyName(std::string name);  // default "Test IGD"; empty: no element
  // A raw description reply instead of the one built from the services.
  void SetRawDescription(std::optional<RawReply> reply);

  // --- control ---
  void SetExternalAddress(std::string text);  // default "203.0.113.7"
  // Mapped by another host: AddPortMapping answers 718.
  void TakePort(int port, const std::string& protocol);
  // Every external port is taken, for one protocol or (empty) for both.
  void TakeAllPorts(bool on, const std::string& protocol = "");
  // AddPortMapping with a lease other than 0 answers 725.
  void SetPermanentLeasesOnly(bool on);
  // The next `count` calls of `action` answer this fault.
  void FailAction(const std::string& action, int code, const std::string& description, int count = 1);
  void SetRawControlReply(std::optional<RawReply> reply);
  // Holds back every reply to a control call (description: to a GET).
  void SetControlDelay(std::chrono::milliseconds delay);
  void SetDescriptionDelay(std::chrono::milliseconds delay);
  void SetMappings(std::map<std::pair<int, std::string>, Mapping> mappings);

  // --- SSDP ---
  // Datagrams sent back for each search on that channel. Default: one answer
  // with "LOCATION: " + DescriptionUrl() on both channels.
  void SetSsdpAnswers(bool multicast, std::vector<std::string> datagrams);
  // "HTTP/1.1 200 OK\r\n" + the header lines + an empty line.
  static std::string SsdpAnswer(const std::vector<std::string>& header_lines);

  // --- observations ---
  std::vector<HttpExchange> Requests() const;
  std::vector<HttpExchange> ControlCalls(const std::string& action) const;
  std::vector<Search> Searches() const;
  std::map<std::pair<int, std::string>, Mapping> Mappings() const;
  // Waits (real time, at most `timeout`) until at least `count` requests came.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;

  void AcceptNext();
  void ServeSsdp(asio::ip::udp::socket& socket, bool multicast);
  void Handle(std::shared_ptr<Connection> connection, HttpExchange exchange);
  RawReply Control(HttpExchange& exchange);
  std::string Description() const;

  const Options options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::udp::socket> ssdp_multicast_;
  std::optional<asio::ip::udp::socket> ssdp_unicast_;
  std::uint16_t http_port_ = 0;
  std::thread thread_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Service> services_;
  std::string friendly_name_ = "Test IGD";
  std::optional<RawReply> raw_description_;
  std::string external_address_ = "203.0.113.7";
  std::vector<std::pair<int, std::string>> taken_;
  std::optional<std::string> take_all_;  // "" for both protocols
  bool permanent_only_ = false;
  struct Failure {
    int code;
    std::string description;
    int count;
  };
  std::map<std::string, Failure> failures_;
  std::optional<RawReply> raw_control_reply_;
  std::chrono::milliseconds control_delay_{0};
  std::chrono::milliseconds description_delay_{0};
  std::map<std::pair<int, std::string>, Mapping> mappings_;
  std::optional<std::vector<std::string>> answers_[2];  // [unicast, multicast]
  std::vector<HttpExchange> requests_;
  std::vector<Search> searches_;
};

}  // namespace morvane::test
