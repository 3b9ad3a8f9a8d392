// An HTTP client over libcurl for the client's own requests (UPnP device
// descriptions and control calls, the management server's API and the
// update package).
//
//   HttpClient client(HttpClientOptions{});
//   HttpResponse response = co_await client.SendAsync({"GET", url}, token);
//
// Each request runs on a thread of its own, started by the calling thread, so
// the request never blocks an executor thread and its socket is opened in the
// network namespace of the caller. A token that fires resumes the caller at
// once with OperationCanceledError; the request thread then stops within
// about a second and drops the response. The client itself holds no per-
// request state and serves any number of concurrent requests.
//
// Redirects are never followed (a 3xx is handed back as it is); only http
// and https are spoken; a body larger than the cap fails the request. A
// request that runs past its connect or total time limit fails with
// TimeoutError, never with a cancellation, so callers can tell a slow peer
// from their own cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"

namespace morvane::client {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{6000};
  // False: no proxy at all, whatever the environment says.
  bool use_environment_proxy = false;
  std::size_t max_response_bytes = 1024 * 1024;
  // Pooled connections are closed after this long in all, or this long
  // idle; zero keeps libcurl's own limits.
  std::chrono::seconds max_connection_lifetime{0};
  std::chrono::seconds max_connection_idle{0};
  // Certificates to trust for https in place of the system's store (a test
  // CA); empty for the system's store. Host names are always verified.
  std::filesystem::path ca_file;

  // The management server's profile: connect within 15 s, a whole request
  // within 5 minutes, connections kept at most 2 minutes and 1 minute idle.
  static HttpClientOptions Management();
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the path exactly as `url` has it (no removal of "." and ".."
  // segments, no re-escaping): for a request whose path was signed.
  bool path_as_is = false;
  // When set, the response body goes here as it arrives (on the request's
  // own thread) instead of into HttpResponse::body; false fails the
  // request. Nothing arrives before the status line has been read.
  std::function<bool(std::string_view)> body_sink;
  // In place of the client's max_response_bytes, for this request.
  std::optional<std::size_t> max_response_bytes;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the reason phrase of the status line, trimmed
  std::string body;
};

// A request that could not be completed (connection refused, reset, a body
// over the cap) or, where the caller asks for it, a status outside 200..299.
class HttpError : public IoError {
 public:
  explicit HttpError(const std::string& message, std::optional<int> status = std::nullopt)
      : IoError(message), status_(status) {}
  std::optional<int> Status() const noexcept { return status_; }

  // "Response status code does not indicate success: 404 (Not Found)."
  static HttpError ForStatus(const HttpResponse& response);

 private:
  std::optional<int> status_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  const HttpClientOptions& Options() const noexcept { return options_; }

  // Sends the request and returns the response, whatever its status.
  // HttpError when no response came, TimeoutError past a time limit,
  // OperationCanceledError when `token` fires first.
  asio::awaitable<HttpResponse> SendAsync(HttpRequest request, runtime::CancellationToken token) const;

  // Waits, at most `timeout`, until no request thread of any client runs.
  // For owners that destroy the executor requests resume on (a test's own
  // io_context): a thread that has just handed over its result may still be
  // inside that executor's post.
  static bool WaitForRequestThreads(std::chrono::milliseconds timeout);

 private:
  HttpClientOptions options_;
};

}  // namespace morvane::client
