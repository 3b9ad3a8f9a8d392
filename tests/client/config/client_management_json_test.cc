/*
 * Pins the JSON form of the update manifest and the traversal report, along with their equality,
 * hash and text form. The tests compare serialized records with exact strings, then feed JSON back
 * through the typed reader. Reading is lenient about key case, unknown keys and missing members,
 * but strict about value types.
 */
#include "client/config/client_management_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

#include "common/errors.h"

namespace morvane::client {
namespace {

// Fills each member the tests compare with a value unlike its default. The ampersand in the
// address exercises escaping.
ClientUpdateManifest FullManifest() {
  ClientUpdateManifest m;
  m.Available = true;
  m.ForceUpdate = true;
  m.Platform = "linux-x64";
  m.Version = "1.3.0";
  m.Size = 1234;
  m.Sha256 = "abcdef";
  m.DownloadUrl = "https://h.example/pkg/a.zip?x=1&y=2";
  m.Signature = "00ff";
  return m;
}

TEST(ClientManagementJsonTest, ManifestIsWrittenCompactInMemberOrderWithTheWritersEscaping) {
  EXPECT_EQ(ClientManagementJson::Serialize(FullManifest()),
            "{\"available\":true,\"forceUpdate\":true,\"platform\":\"linux-x64\",\"version\":\"1.3.0\","
            "\"size\":1234,\"sha256\":\"abcdef\",\"downloadUrl\":\"https://h.example/pkg/a.zip?x=1\\u0026y=2\","
            "\"signature\":\"00ff\"}");
  // Absent texts are written as null and not left out, so the set of keys stays the same.
  EXPECT_EQ(ClientManagementJson::Serialize(ClientUpdateManifest{}),
            "{\"available\":false,\"forceUpdate\":false,\"platform\":null,\"version\":null,\"size\":0,"
            "\"sha256\":null,\"downloadUrl\":null,\"signature\":null}");
}

TEST(ClientManagementJsonTest, ManifestRoundTripsAndReadsKeysInAnyCase) {
  const ClientUpdateManifest m = FullManifest();
  EXPECT_EQ(ClientManagementJson::Deserialize<ClientUpdateManifest>(ClientManagementJson::Serialize(m)), m);
  auto read = ClientManagementJson::Deserialize<ClientUpdateManifest>(
      R"({"Available":true,"FORCEUPDATE":true,"SHA256":"AB","Size":7,"extra":[1,2],"DownloadURL":"u"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->Available);
  EXPECT_TRUE(read->ForceUpdate);
  EXPECT_EQ(read->Sha256, "AB");
  EXPECT_EQ(read->Size, 7);
  EXPECT_EQ(read->DownloadUrl, "u");
  EXPECT_FALSE(read->Platform.has_value());
}

TEST(ClientManagementJsonTest, AbsentForceUpdateReadsAsFalseAndNullAsNoManifest) {
  auto read = ClientManagementJson::Deserialize<ClientUpdateManifest>(R"({"available":true})");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->Available);
  EXPECT_FALSE(read->ForceUpdate);
  // A JSON null is a valid answer meaning no manifest, so it gives an empty result where malformed
  // text throws.
  EXPECT_FALSE(ClientManagementJson::Deserialize<ClientUpdateManifest>("null").has_value());
}

TEST(ClientManagementJsonTest, MalformedOrWronglyTypedManifestsAreRefused) {
  // Beyond broken syntax, these cover a text for a boolean, a fraction or quoted number for the
  // integer size, and an array for the object.
  for (const char* text : {"not json", "{\"available\":\"yes\"}", "{\"size\":1.5}", "[1]", "{\"size\":\"1\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ClientManagementJson::Deserialize<ClientUpdateManifest>(text), InvalidDataError);
  }
}

TEST(ClientManagementJsonTest, TraversalReportCarriesEmptyDetailAndUtcTimestamp) {
  ClientTraversalReport r;
  r.ClientId = "node-1";
  r.PeerId = "node-<2>";
  r.Kind = "QuicDirectSucceeded";
  r.Transport = "Quic";
  r.Succeeded = true;
  r.AttemptNumber = 3;
  r.Detail = "";
  r.Timestamp = DateTimeOffset::FromTimePoint(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)), 0);
  EXPECT_EQ(ClientManagementJson::Serialize(r),
            "{\"clientId\":\"node-1\",\"peerId\":\"node-\\u003C2\\u003E\",\"kind\":\"QuicDirectSucceeded\","
            "\"transport\":\"Quic\",\"succeeded\":true,\"attemptNumber\":3,\"detail\":\"\","
            "\"timestamp\":\"2023-11-14T22:13:20.25\\u002B00:00\"}");
  EXPECT_EQ(ClientManagementJson::Deserialize<ClientTraversalReport>(ClientManagementJson::Serialize(r)), r);
}

TEST(ClientManagementJsonTest, RecordsHaveValueEqualityHashAndText) {
  ClientUpdateManifest a = FullManifest();
  ClientUpdateManifest b = FullManifest();
  EXPECT_EQ(a, b);
  // Equal records must hash alike, or the unordered set below could keep both copies of the same
  // manifest.
  EXPECT_EQ(std::hash<ClientUpdateManifest>{}(a), std::hash<ClientUpdateManifest>{}(b));
  b.Size = 1235;
  EXPECT_NE(a, b);
  // The third element equals a, while b differs in size, so two remain.
  std::unordered_set<ClientUpdateManifest> set{a, b, FullManifest()};
  EXPECT_EQ(set.size(), 2u);
  // The text form writes booleans as True and leaves the ampersand unescaped, unlike the JSON.
  EXPECT_EQ(a.ToString(),
            "ClientUpdateManifest { Available = True, ForceUpdate = True, Platform = linux-x64, Version = 1.3.0, "
            "Size = 1234, Sha256 = abcdef, DownloadUrl = https://h.example/pkg/a.zip?x=1&y=2, Signature = 00ff }");

  ClientTraversalReport r;
  r.PeerId = "evil\r\nline";
  ClientTraversalReport s = r;
  EXPECT_EQ(r, s);
  EXPECT_EQ(r.Hash(), s.Hash());
  s.AttemptNumber = 1;
  EXPECT_NE(r, s);
  // A line feed inside a value must not reach the text form, so one record cannot spread over
  // several lines.
  EXPECT_EQ(r.ToString().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace morvane::client
