#include "client/config/client_update_manifest.h"

#include <string_view>

#include "common/text.h"

namespace morvane::client {
namespace {

void Combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void CombineText(std::size_t& seed, const std::optional<std::string>& text) noexcept {
  Combine(seed, text.has_value());
  if (text) Combine(seed, std::hash<std::string_view>{}(*text));
}

std::string_view BoolText(bool value) { return value ? "True" : "False"; }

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
  std::size_t seed = (Available ? 1 : 0) | (ForceUpdate ? 2 : 0);
  CombineText(seed, Platform);
  CombineText(seed, Version);
  Combine(seed, std::hash<std::int64_t>{}(Size));
  CombineText(seed, Sha256);
  CombineText(seed, DownloadUrl);
  CombineText(seed, Signature);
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
