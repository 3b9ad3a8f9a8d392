// A management server for tests, over http or https (with a certificate
// from TestCertificates), that checks the signature of every request, keeps
// every request, and answers as the test scripts it: per path a fixed
// reply or a handler; 404 for any other path.
//
//   TestManagementServer server({.shared_secret = "group-secret-123"});
//   server.Start();
//   server.SetReply("/api/vpn/client-update", {200, manifest_json});
//   server.SetReply("/pkg/update.zip", {200, zip, "application/zip"});
//   ... the agent talks to server.BaseUrl() ...
//   ASSERT_TRUE(server.WaitForRequests("/pkg/update.zip", 1, 10s));
//   EXPECT_EQ(server.InvalidSignatures(), 0u);
//
// One server thread serves every connection, one request per connection.
// A stalled reply is held until the server is destroyed. Thread-safe.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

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

#include "testing/management/test_certificates.h"

namespace morvane::test {

class TestManagementServer {
 public:
  struct Options {
    // The secret signatures are checked with.
    std::string shared_secret;
    // Serve https with this server certificate; http when null.
    const TestCertificates* certificates = nullptr;
    // A signature's timestamp may be this far from the server's clock.
    std::chrono::seconds timestamp_window{300};
  };

  struct Request {
    std::string method;
    std::string target;                          // as on the request line
    std::string path;                            // the target before "?"
    std::string query;                           // "?" and what follows, or ""
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool signature_valid = false;
    std::string signature_problem;  // why not, when not

    std::string Header(const std::string& lower_name) const;
  };

  struct Reply {
    Reply() = default;
    Reply(int reply_status, std::string reply_body = "", std::string type = "application/json")
        : status(reply_status), body(std::move(reply_body)), content_type(std::move(type)) {}
    // A reply that never comes.
    static Reply Stalled() {
      Reply reply;
      reply.stall = true;
      return reply;
    }

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string extra_headers;  // whole lines, each ended by "\r\n"
    // Never answer: the request waits until the client gives up.
    bool stall = false;
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit TestManagementServer(Options options);
  ~TestManagementServer();
  TestManagementServer(const TestManagementServer&) = delete;
  TestManagementServer& operator=(const TestManagementServer&) = delete;

  // Listens on 127.0.0.1 at a free port and starts the server thread.
  void Start();

  std::uint16_t Port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;

  // Answers every request to `path` (without its query).
  void SetReply(const std::string& path, Reply reply);
  void SetHandler(const std::string& path, Handler handler);

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;
  std::size_t InvalidSignatures() const;
  // Waits (real time, at most `timeout`) until `count` requests to `path` came.
  bool WaitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

  // HMAC-SHA256 in lower-case hex of the request's string to sign.
  static std::string ExpectedSignature(const std::string& secret, const Request& request);

 private:
  void AcceptNext();
  Reply Answer(Request& request);
  void Check(Request& request) const;

  const Options options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
};

}  // namespace morvane::test
