// Signs the management server's requests with the group's shared secret.
//
//   ManagementRequestSigner signer(config.SharedSecret, client_id);
//   HttpRequest request = signer.CreateRequest("POST", base + "/api/vpn/traversal-report", now_seconds);
//
// The address is normalised once (libcurl's URL parser: "." and ".."
// segments resolved, characters outside the URL set percent-encoded), the
// path and query of that form are signed, and the request carries that
// form with "path as is", so the server sees on the request line exactly
// what was signed. The string to sign is
//
//   METHOD "\n" path "\n" ("?" query, or "") "\n" client id "\n" timestamp
//
// without a line feed at the end; the signature is HMAC-SHA256 keyed with
// the secret's UTF-8 bytes, in lower-case hexadecimal. Immutable; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/service/http_client.h"
#include "common/bytes.h"

namespace morvane::client {

class ManagementRequestSigner {
 public:
  struct Target {
    std::string url;    // the normalised absolute address, sent as it is
    std::string path;   // its path in escaped form, "/" at least
    std::string query;  // "?" and the query, or "" when there is none
  };

  ManagementRequestSigner(std::string shared_secret, std::string client_id);

  // Raises ArgumentError ("url") for an address that is not an absolute
  // http or https address.
  static Target Normalize(std::string_view url);

  static std::string StringToSign(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view client_id, std::string_view timestamp);
  std::string Sign(std::string_view method, std::string_view path, std::string_view query,
                   std::string_view timestamp) const;

  // A request for `method` and `url` with the three signature headers
  // ("X-P2P-Client", "X-P2P-Timestamp", "X-P2P-Signature"), signed at
  // `unix_seconds`.
  HttpRequest CreateRequest(std::string_view method, std::string_view url, std::int64_t unix_seconds) const;

  static Bytes HmacSha256(std::string_view key, std::string_view data);

 private:
  std::string shared_secret_;
  std::string client_id_;
};

}  // namespace morvane::client
