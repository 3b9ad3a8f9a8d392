/*
 * Gives an update manifest its text form, its hash and its JSON field table. All three name the
 * members one by one, so a new member has to be added to each, while the defaulted equality picks
 * it up unaided.
 */
#include "client/config/client_update_manifest.h"

#include <string_view>

#include "common/hash_combine.h"
#include "common/text.h"

namespace morvane::client {
namespace {

std::string_view BoolText(bool value) { return value ? "True" : "False"; }

// Control characters are escaped, so a line break in a received text cannot split the printed
// line. A missing text becomes an empty one.
std::string Text(const std::optional<std::string>& text) { return text ? EscapeControlCharacters(*text) : ""; }

}  // namespace

std::string ClientUpdateManifest::ToString() const {
  std::string text = "ClientUpdateManifest { Available = ";
  text += BoolText(Available);
  text += ", ForceUpdate = ";
  text += BoolText(ForceUpdate);
  text += ", Platform = " + Text(Platform);
  text += ", Version = " + Text(Version);
  text += ", Size = " + std::to_string(Size);
  text += ", Sha256 = " + Text(Sha256);
  text += ", DownloadUrl = " + Text(DownloadUrl);
  text += ", Signature = " + Text(Signature);
  text += " }";
  return text;
}

std::size_t ClientUpdateManifest::Hash() const noexcept {
  // Each flag has its own bit, so the four combinations start from different seeds: 0, 1, 2 and 3,
  // the last when both are set.
  std::size_t seed = (Available ? 1 : 0) | (ForceUpdate ? 2 : 0);
  HashCombine(seed, Platform);
  HashCombine(seed, Version);
  HashCombine(seed, std::hash<std::int64_t>{}(Size));
  // Hashed as spelled, like the defaulted equality: manifests whose digests differ only in letter
  // case are different values here.
  HashCombine(seed, Sha256);
  HashCombine(seed, DownloadUrl);
  HashCombine(seed, Signature);
  return seed;
}

const json::JsonSchema<ClientUpdateManifest>& ClientUpdateManifest::JsonFields() {
  static const json::JsonSchema<ClientUpdateManifest> schema{
      json::JsonField("available", &ClientUpdateManifest::Available),
      json::JsonField("forceUpdate", &ClientUpdateManifest::ForceUpdate),
      json::JsonField("platform", &ClientUpdateManifest::Platform),
      json::JsonField("version", &ClientUpdateManifest::Version),
      json::JsonField("size", &ClientUpdateManifest::Size),
      json::JsonField("sha256", &ClientUpdateManifest::Sha256),
      json::JsonField("downloadUrl", &ClientUpdateManifest::DownloadUrl),
      json::JsonField("signature", &ClientUpdateManifest::Signature),
  };
  return schema;
}

}  // namespace morvane::client
