/*
 * Carries out each HTTP request on a detached thread with its own libcurl handle and hands the
 * result to the awaiting coroutine. SendAsync fills a shared Transfer, registers for cancellation,
 * starts the thread and waits on the one-shot. Perform configures and runs the handle, then
 * completes the one-shot with an Outcome, which SendAsync turns into a response or an exception.
 * The thread shares ownership of the Transfer, so the data outlives a caller that has already
 * left. A process-wide count of running threads serves WaitForRequestThreads.
 */
#include "client/service/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "runtime/one_shot.h"

namespace morvane::client {

namespace {

// `mutex` guards `running`; `idle` is notified when the count falls back to zero.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

ThreadCount& RequestThreads() {
  static ThreadCount* count = new ThreadCount();  // never released: threads may outlive statics
  return *count;
}

// libcurl's global setup has to finish before any handle is created; call_once makes concurrent
// constructors wait for it.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How a request ended, as plain data: the error object is made on the
// caller's thread, so no exception object is shared between threads.
struct Outcome {
  enum Kind { kResponse, kTimeout, kHttpError, kCancelled } kind = kResponse;
  HttpResponse response;
  std::string message;
};

// One request and what its thread hands back.
struct Transfer {
  HttpRequest request;
  HttpClientOptions options;
  std::atomic<bool> cancelled{false};
  // Both the request thread and the cancellation callback try to complete this, in either order,
  // hence TrySetResult at each place.
  runtime::OneShot<Outcome> done;

  // Filled by the request thread only.
  HttpResponse response;
  // Counts body bytes accepted so far, including those that go to a sink or are dropped.
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool sink_failed = false;
  // Borrowed from the unique_ptr in Perform so that OnBody can ask for the status; valid only
  // while Perform runs.
  CURL* easy = nullptr;
};

// Returning a count other than `bytes` makes libcurl abort the transfer, so each refusal first
// sets a flag that tells Perform the reason.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // With a cap of 1000 and 900 bytes received, a chunk of 100 is accepted and one of 101 fails.
  // This also catches a body whose length was not announced.
  if (transfer.received + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  transfer.received += bytes;
  if (transfer.request.body_sink) {
    // Only a success's body goes to the sink; another status's is dropped.
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // Reporting the bytes as consumed lets an error page be read to its end, so the caller still
    // gets the response with its status.
    if (status < 200 || status > 299) return bytes;
    if (!transfer.request.body_sink(std::string_view(data, bytes))) {
      transfer.sink_failed = true;
      return 0;
    }
    return bytes;
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal
// Server Error"); an interim 1xx response is replaced by the final one.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    transfer.response.reason.clear();
    const std::size_t first = line.find(' ');
    if (first != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "Not Found"; without
      // a second space the reason stays empty.
      const std::size_t second = line.find(' ', first + 1);
      if (second != std::string_view::npos) transfer.response.reason = std::string(Trim(line.substr(second + 1)));
    }
  }
  return bytes;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled.load(std::memory_order_acquire) ? 1 : 0;
}

// Runs the transfer on the request thread. Each return path completes `done`; otherwise SendAsync
// would stay suspended until its token fires.
void Perform(Transfer& transfer) {
  struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) {
    transfer.done.TrySetResult(Outcome{Outcome::kHttpError, {}, "Cannot create an HTTP request."});
    return;
  }
  CURL* h = easy.get();
  transfer.easy = h;
  const HttpRequest& request = transfer.request;
  const HttpClientOptions& options = transfer.options;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // Appending to a non-empty list returns the same head pointer, so ownership is released before
    // the reset; resetting directly would free the list just extended. On null the old list is
    // still valid and stays owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(std::string(name).append(": ").append(value));
  // No "Expect: 100-continue" round trip for request bodies.
  add_header("Expect:");

  // libcurl writes into this buffer during the transfer, so it has to live until curl_easy_perform
  // returns.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_bytes));
  if (!options.use_environment_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (options.max_connection_lifetime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(options.max_connection_lifetime.count()));
  }
  if (options.max_connection_idle.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_connection_idle.count()));
  }
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // libcurl calls OnProgress only with this set to 0; without it, cancellation would not stop the
  // transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // This replaces only the method word; the POSTFIELDS options below make libcurl send the
      // body as it does for POST.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl does not copy this data, so the body must stay unchanged in the Transfer until the
    // request ends. The explicit size allows zero bytes inside it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode result = curl_easy_perform(h);
  // CURLE_OK means that the exchange completed, whatever the status: a 404 or 500 also ends here
  // as a response.
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    transfer.done.TrySetResult(Outcome{Outcome::kResponse, std::move(transfer.response), {}});
    return;
  }
  Outcome outcome;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    outcome = Outcome{Outcome::kTimeout, {}, "The HTTP request to " + request.url + " timed out."};
  } else if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    outcome = Outcome{
        Outcome::kHttpError, {}, "The HTTP response is larger than " + std::to_string(transfer.max_bytes) + " bytes."};
  } else if (transfer.sink_failed) {
    outcome = Outcome{Outcome::kHttpError, {}, "The HTTP response body from " + request.url + " could not be stored."};
  } else if (result == CURLE_ABORTED_BY_CALLBACK) {
    outcome = Outcome{Outcome::kCancelled, {}, {}};
  } else {
    // The buffer can stay empty on failure; the general text for the code then stands in.
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    outcome = Outcome{Outcome::kHttpError, {}, "The HTTP request to " + request.url + " failed: " + detail};
  }
  transfer.done.TrySetResult(std::move(outcome));
}

}  // namespace

HttpClientOptions HttpClientOptions::Management() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::minutes(5);
  options.max_connection_lifetime = std::chrono::minutes(2);
  options.max_connection_idle = std::chrono::minutes(1);
  return options;
}

HttpError HttpError::ForStatus(const HttpResponse& response) {
  std::string message = "Response status code does not indicate success: " + std::to_string(response.status);
  if (!response.reason.empty()) message += " (" + response.reason + ")";
  message += ".";
  return HttpError(message, response.status);
}

bool HttpClient::WaitForRequestThreads(std::chrono::milliseconds timeout) {
  ThreadCount& count = RequestThreads();
  std::unique_lock lock(count.mutex);
  // False means that the timeout passed while at least one request thread was still counted.
  return count.idle.wait_for(lock, timeout, [&] { return count.running == 0; });
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { InitializeCurlOnce(); }

asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request, runtime::CancellationToken token) const {
  token.ThrowIfCancellationRequested();
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->options = options_;
  transfer->max_bytes = transfer->request.max_response_bytes.value_or(options_.max_response_bytes);
  // The caller resumes as soon as the token fires; the request thread sees
  // the flag at its next progress call and ends on its own.
  runtime::CancellationRegistration registration = token.Register([transfer] {
    transfer->cancelled.store(true, std::memory_order_release);
    transfer->done.TrySetResult(Outcome{Outcome::kCancelled, {}, {}});
  });
  {
    std::lock_guard lock(RequestThreads().mutex);
    // Counted before the thread starts, so a waiter cannot see zero while a new thread has yet to
    // run.
    ++RequestThreads().running;
  }
  std::thread([transfer] {
    Perform(*transfer);
    // The count drops only after Perform has handed over its result, so a finished wait means no
    // request thread is still inside TrySetResult.
    ThreadCount& count = RequestThreads();
    std::lock_guard lock(count.mutex);
    if (--count.running == 0) count.idle.notify_all();
  }).detach();
  Outcome outcome = co_await transfer->done.WaitAsync();
  switch (outcome.kind) {
    case Outcome::kResponse:
      co_return std::move(outcome.response);
    case Outcome::kTimeout:
      throw TimeoutError(outcome.message);
    case Outcome::kHttpError:
      throw HttpError(outcome.message);
    case Outcome::kCancelled:
      break;
  }
  throw OperationCanceledError();
}

}  // namespace morvane::client
