/*
 * Builds management requests that carry an HMAC-SHA256 signature in their headers. CreateRequest
 * normalises the address, signs the method, path, query, client id and timestamp, and puts the
 * normalised URL into the request. Signing has to follow normalisation, so that the signature
 * covers the path and query in the form the URL carries. The shared secret serves as the HMAC key
 * and is not put into a header.
 */
#include "client/service/management_request_signer.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "common/text.h"

namespace morvane::client {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Strings from curl_url_get belong to the caller and must be released with curl_free.
struct TextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// The part, or "" when the address has none.
std::string Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, TextDeleter> text(raw);
  return text.get();
}

}  // namespace

ManagementRequestSigner::ManagementRequestSigner(std::string shared_secret, std::string client_id)
    : shared_secret_(std::move(shared_secret)), client_id_(std::move(client_id)) {}

ManagementRequestSigner::Target ManagementRequestSigner::Normalize(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (parsed == nullptr) throw ArgumentError("The address cannot be parsed.", "url");
  const std::string text(url);
  // No default scheme is allowed, so "example.org/a" is rejected. CURLU_URLENCODE encodes
  // characters such as a space in the path before the parts are read back for signing.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    throw ArgumentError("The address '" + EscapeControlCharacters(text) + "' is not an absolute address.", "url");
  }
  const std::string scheme = ToLowerAscii(Part(parsed.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    throw ArgumentError("The address '" + EscapeControlCharacters(text) + "' is not an http or https address.", "url");
  }
  Target target;
  target.path = Part(parsed.get(), CURLUPART_PATH);
  if (target.path.empty()) target.path = "/";
  const std::string query = Part(parsed.get(), CURLUPART_QUERY);
  // libcurl returns the query without its question mark: "/a?x=1" gives the path "/a" and, with
  // the mark restored, the query "?x=1".
  if (!query.empty()) target.query = "?" + query;
  target.url = Part(parsed.get(), CURLUPART_URL);
  return target;
}

std::string ManagementRequestSigner::StringToSign(std::string_view method, std::string_view path,
                                                  std::string_view query, std::string_view client_id,
                                                  std::string_view timestamp) {
  // For get, /a, ?x=1, c1 and 100 the lines are GET, /a, ?x=1, c1 and 100, with no newline after
  // the last. An empty query still takes up its line, so the later fields keep their positions.
  std::string text = ToUpperAscii(method);
  text += '\n';
  text += path;
  text += '\n';
  text += query;
  text += '\n';
  text += client_id;
  text += '\n';
  text += timestamp;
  return text;
}

std::string ManagementRequestSigner::Sign(std::string_view method, std::string_view path, std::string_view query,
                                          std::string_view timestamp) const {
  Bytes mac = HmacSha256(shared_secret_, StringToSign(method, path, query, client_id_, timestamp));
  return ToHex(mac);
}

HttpRequest ManagementRequestSigner::CreateRequest(std::string_view method, std::string_view url,
                                                   std::int64_t unix_seconds) const {
  Target target = Normalize(url);
  // The same string goes into the header and the signature; two separate readings of a clock could
  // differ.
  const std::string timestamp = std::to_string(unix_seconds);
  HttpRequest request;
  request.method = ToUpperAscii(method);
  request.url = target.url;
  // Keeps libcurl from rewriting the path when sending, which would make it differ from the signed
  // one.
  request.path_as_is = true;
  request.headers.emplace_back("X-P2P-Client", client_id_);
  request.headers.emplace_back("X-P2P-Timestamp", timestamp);
  request.headers.emplace_back("X-P2P-Signature", Sign(request.method, target.path, target.query, timestamp));
  return request;
}

Bytes ManagementRequestSigner::HmacSha256(std::string_view key, std::string_view data) {
  // The buffer has room for OpenSSL's largest digest; HMAC reports 32 bytes for SHA-256, and the
  // resize cuts off the unused rest.
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &length) == nullptr) {
    throw CryptographicError("HMAC-SHA256 failed.");
  }
  mac.resize(length);
  return mac;
}

}  // namespace morvane::client
