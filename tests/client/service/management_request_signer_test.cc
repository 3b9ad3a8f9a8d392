/*
 * Checks how management requests are signed, against fixed vectors and through the headers of the
 * finished request. An address is first normalised into path and query, these go with method,
 * client and timestamp into the text to sign, and the signature ends up in a header. The tests
 * follow that path step by step and then compare it with CreateRequest, which does it all in one
 * call.
 */
#include "client/service/management_request_signer.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/client/service/vectors/management_vectors.h"

namespace morvane::client::management_request_signer_test {
namespace {

// Returns the first header with exactly this name, letter case included. The fallback text keeps a
// missing header apart from an empty one.
std::string HeaderOf(const HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(ManagementRequestSignerTest, KnownAnswerVectorsFromTheIndependentScript) {
  for (const auto& v : vectors::kRequests) {
    SCOPED_TRACE(v.name);
    const ManagementRequestSigner::Target target = ManagementRequestSigner::Normalize(v.url);
    EXPECT_EQ(target.path, v.path);
    EXPECT_EQ(target.query, v.query);
    EXPECT_EQ(ManagementRequestSigner::StringToSign(v.method, target.path, target.query, v.client_id, v.timestamp),
              v.string_to_sign);
    ManagementRequestSigner signer(v.secret, v.client_id);
    EXPECT_EQ(signer.Sign(v.method, target.path, target.query, v.timestamp), v.signature);

    const HttpRequest request = signer.CreateRequest(v.method, v.url, std::stoll(v.timestamp));
    EXPECT_EQ(request.method, v.method);
    // The path must go out without being rewritten, for example by resolving dot segments;
    // otherwise the receiver would compute the signature over a different path.
    EXPECT_TRUE(request.path_as_is);
    EXPECT_EQ(HeaderOf(request, "X-P2P-Client"), v.client_id);
    EXPECT_EQ(HeaderOf(request, "X-P2P-Timestamp"), v.timestamp);
    EXPECT_EQ(HeaderOf(request, "X-P2P-Signature"), v.signature);
    // What is sent is what was signed: the normalised address holds the
    // signed path and query verbatim.
    EXPECT_NE(request.url.find(std::string(v.path) + v.query), std::string::npos) << request.url;
  }
}

TEST(ManagementRequestSignerTest, MethodIsSignedInUpperCase) {
  ManagementRequestSigner signer("group-secret-123", "node-1");
  const HttpRequest request = signer.CreateRequest("get", "http://h.example/x", 5);
  EXPECT_EQ(request.method, "GET");
  // Signing again with the upper-case method, an empty query and the timestamp as text must give
  // the same value as the request made from "get".
  EXPECT_EQ(HeaderOf(request, "X-P2P-Signature"), signer.Sign("GET", "/x", "", "5"));
}

TEST(ManagementRequestSignerTest, AddressesThatAreNotAbsoluteHttpAreRefused) {
  ManagementRequestSigner signer("group-secret-123", "node-1");
  // Covers an empty address, a path alone, two other schemes and a host without a scheme. Each is
  // refused with an exception before a request object exists.
  for (const char* url : {"", "/api/vpn/client-update", "ftp://h.example/x", "file:///etc/passwd", "h.example/x"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(signer.CreateRequest("GET", url, 0), ArgumentError);
  }
}

}  // namespace
}  // namespace morvane::client::management_request_signer_test
