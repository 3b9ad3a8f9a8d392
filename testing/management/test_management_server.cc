/*
 * Runs a small HTTP/1.1 server on one io_context thread: an accepted connection gets a coroutine
 * that reads one request, checks its HMAC signature, logs it, finds a handler by path and writes
 * the reply or holds it back. Test threads share the handlers and the request log with the server
 * thread under lock_, and changed_ wakes waiters when the log grows. A bad signature is noted in
 * the log but does not alter the answer. Start has to come before BaseUrl, because the port is
 * known only once the acceptor is bound.
 */
#include "testing/management/test_management_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/cleanup.h"

namespace morvane::test {
namespace {

// 4 MiB (4194304 bytes), applied twice: as the cap on the buffer searched for the end of the
// headers, and as the largest Content-Length accepted.
constexpr std::size_t kMaxRequestBytes = 4 << 20;

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace ends here, so the last-character search below is sure to find
  // something.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first, so 0xAF becomes "af".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Reads one request from `stream` into `request`; false when the client
// sent nothing usable.
template <typename Stream>
asio::awaitable<bool> ReadRequest(Stream& stream, TestManagementServer::Request& request) {
  std::string data;
  std::size_t header_end = 0;
  try {
    // May read past the blank line: header_end is the count of bytes up to and including it, and
    // whatever follows in `data` is the start of the body.
    header_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(data, kMaxRequestBytes), "\r\n\r\n",
                                                 asio::use_awaitable);
  } catch (const std::exception&) {
    co_return false;
  }
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  // A request line needs two spaces, as in "GET /a?x=1 HTTP/1.1", which gives the target "/a?x=1",
  // the path "/a" and the query "?x=1".
  if (first == std::string::npos || second == std::string::npos) co_return false;
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    // This also passes over the empty line that closes the head, after which `pos` equals
    // head.size() and the loop ends.
    if (colon == std::string::npos) continue;
    // Names are lowered here so that Header can look them up directly. When a name is repeated,
    // the last value stays.
    request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    // A value that is not a number gives 0, and the request is then taken to have no body.
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  // Must come before `rest` is allocated, since its size is taken from the client's number.
  if (length > kMaxRequestBytes) co_return false;
  std::string body = data.substr(header_end);
  if (body.size() < length) {
    // Only the missing part is read: with a length of 10 and 4 bytes already in `data`, this waits
    // for 6 more.
    std::string rest(length - body.size(), '\0');
    try {
      co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
    } catch (const std::exception&) {
      co_return false;
    }
    body += rest;
  }
  request.body = body.substr(0, length);
  co_return true;
}

template <typename Stream>
asio::awaitable<void> WriteReply(Stream& stream, const TestManagementServer::Reply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  text += "Content-Type: " + reply.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  text += "Connection: close\r\n";
  // Goes in before the blank line, so a line without its "\r\n" would run into the end of the
  // headers.
  text += reply.extra_headers;
  text += "\r\n";
  text += reply.body;
  // `text` lives in this coroutine's frame and the write is awaited here, so the buffer stays
  // valid until the write has ended.
  co_await runtime::DisposeQuietlyAsync(
      [&] { return asio::async_write(stream, asio::buffer(text), asio::use_awaitable); });
}

}  // namespace

std::string TestManagementServer::Request::Header(const std::string& lower_name) const {
  // A header that is absent and one that is empty look the same to the caller. The lookup is
  // exact, so a name with capitals finds nothing.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

TestManagementServer::TestManagementServer(Options options) : options_(std::move(options)), acceptor_(io_) {
  if (options_.certificates != nullptr) {
    // Whether tls_ holds a value is what later selects https, both in BaseUrl and for each
    // accepted connection.
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(options_.certificates->ServerCertificatePem()));
    tls_->use_private_key(asio::buffer(options_.certificates->ServerKeyPem()), asio::ssl::context::pem);
  }
}

TestManagementServer::~TestManagementServer() {
  // The pending accept, or a stalled reply, keeps run() from returning by itself, so the context
  // is stopped before the join. The thread has to be gone before the members it uses are
  // destroyed; it is not joinable when Start was never called.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestManagementServer::Start() {
  // Port 0 lets the system choose a free port, which is read back below once the bind is done.
  const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(local.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(local);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  // Setting port_ before the thread exists also lets it be read without the lock.
  AcceptNext();
  thread_ = std::thread([this] { io_.run(); });
}

std::string TestManagementServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestManagementServer::SetReply(const std::string& path, Reply reply) {
  SetHandler(path, [reply](const Request&) { return reply; });
}

void TestManagementServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(lock_);
  // Replaces an earlier handler for the same path, and may be called while the server is running.
  handlers_[path] = std::move(handler);
}

std::vector<TestManagementServer::Request> TestManagementServer::Requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<TestManagementServer::Request> TestManagementServer::RequestsTo(const std::string& path) const {
  std::lock_guard lock(lock_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t TestManagementServer::InvalidSignatures() const {
  std::lock_guard lock(lock_);
  // Counts requests without signature headers too, since signature_valid starts out false and only
  // Check sets it.
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [](const Request& r) { return !r.signature_valid; }));
}

bool TestManagementServer::WaitForRequests(const std::string& path, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  // Counts the whole log, which is never cleared, so requests that came before this call count
  // towards `count`.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= count;
  });
}

std::string TestManagementServer::ExpectedSignature(const std::string& secret, const Request& request) {
  // Five fields joined by newlines, with none at the end: "GET\n/a\n?x=1\nc1\n100" for client "c1"
  // at timestamp 100. An empty query still leaves its empty line, so the client must build the
  // text the same way.
  const std::string text = request.method + "\n" + request.path + "\n" + request.query + "\n" +
                           request.Header("x-p2p-client") + "\n" + request.Header("x-p2p-timestamp");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return Hex(mac, length);
}

// Tests run from missing headers to timestamp to signature, and the first failure is the one
// recorded. It needs no lock, as it touches just this request and the constant options_.
void TestManagementServer::Check(Request& request) const {
  const std::string client = request.Header("x-p2p-client");
  const std::string timestamp = request.Header("x-p2p-timestamp");
  const std::string signature = request.Header("x-p2p-signature");
  if (client.empty() || timestamp.empty() || signature.empty()) {
    request.signature_problem = "a signature header is missing";
    return;
  }
  const long long seconds = std::strtoll(timestamp.c_str(), nullptr, 10);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window reaches both ways and includes its edge: with 300 seconds, a difference of 300
  // passes and 301 does not. A timestamp that is not a number reads as 0 and falls outside.
  if (std::llabs(now - seconds) > options_.timestamp_window.count()) {
    request.signature_problem = "the timestamp is outside the window";
    return;
  }
  if (signature != ExpectedSignature(options_.shared_secret, request)) {
    request.signature_problem = "the signature does not match";
    return;
  }
  request.signature_valid = true;
}

TestManagementServer::Reply TestManagementServer::Answer(Request& request) {
  Check(request);
  Handler handler;
  {
    std::lock_guard lock(lock_);
    auto it = handlers_.find(request.path);
    // Copied so that it can be called without lock_; a handler may then call SetReply or Requests
    // on this server without a deadlock. It runs on the server thread, so one that blocks holds up
    // other connections as well.
    if (it != handlers_.end()) handler = it->second;
  }
  // Logged before the handler runs, so a test can see a request that its
  // handler holds back.
  {
    std::lock_guard lock(lock_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  return handler ? handler(request) : Reply(404, "", "text/plain");
}

void TestManagementServer::AcceptNext() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    // No new accept is queued after an error, so the server takes no further connections.
    if (ec) return;
    // Queued again before this connection is served, so that a slow or stalled client does not
    // keep others from connecting.
    AcceptNext();
    // Generic over the stream type, so plain and TLS connections share the same steps. The
    // coroutines below capture it by value because they outlive this callback.
    auto serve = [this](auto& stream) -> asio::awaitable<void> {
      Request request;
      if (!co_await ReadRequest(stream, request)) co_return;
      Reply reply = Answer(request);
      if (reply.stall) {
        // Awaiting a timer keeps the connection open without blocking the server thread.
        asio::steady_timer hold(io_, std::chrono::hours(1));
        co_await hold.async_wait(asio::use_awaitable);
        co_return;
      }
      co_await WriteReply(stream, reply);
    };
    if (tls_) {
      auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls_);
      asio::co_spawn(
          io_,
          [stream, serve]() -> asio::awaitable<void> {
            try {
              co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            } catch (const std::exception&) {
              // A failed handshake ends the connection before a request is read, so it leaves
              // nothing in the log.
              co_return;
            }
            co_await serve(*stream);
            std::error_code ignored;
            stream->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
          },
          asio::detached);
    } else {
      auto stream = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      asio::co_spawn(
          io_,
          [stream, serve]() -> asio::awaitable<void> {
            co_await serve(*stream);
            // The client may already have closed its end, so the result of the shutdown is
            // dropped.
            std::error_code ignored;
            stream->shutdown(asio::socket_base::shutdown_both, ignored);
          },
          asio::detached);
    }
  });
}

}  // namespace morvane::test
