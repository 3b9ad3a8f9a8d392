// Feeds arbitrary bytes to the JSON reader and the field tables of the
// policy, the policy-sync payloads and the configuration. Whatever reads
// must write back in a form that reads to the same text again, and a
// desired policy that applies must fingerprint as its validated form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/config/client_config.h"
#include "client/config/client_config_store.h"
#include "client/config/client_network_policy.h"
#include "common/errors.h"
#include "json/json_schema.h"
#include "policy/network_policy.h"
#include "policy/policy_json.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  std::optional<T> value;
  try {
    value = morvane::json::Deserialize<T>(text);
  } catch (const morvane::InvalidDataError&) {
    return;
  }
  if (!value) return;
  for (auto style : {morvane::json::JsonStyle::kCompact, morvane::json::JsonStyle::kIndented}) {
    std::string written = morvane::json::Serialize(*value, style);
    std::optional<T> again = morvane::json::Deserialize<T>(written);
    if (!again || morvane::json::Serialize(*again, style) != written) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<morvane::policy::NetworkPolicy>(text);
  RoundTrip<morvane::client::ClientConfig>(text);
  RoundTrip<morvane::policy::PolicyEntry>(text);
  RoundTrip<morvane::policy::PolicyReport>(text);
  try {
    auto entry = morvane::policy::PolicyJson::Deserialize<morvane::policy::PolicyEntry>(text);
    if (entry && entry->Desired) {
      morvane::client::ClientConfig config;
      morvane::client::ClientNetworkPolicy::Apply(config, *entry->Desired, entry->Revision);
      morvane::policy::NetworkPolicy validated = *entry->Desired;
      validated.Validate();
      if (morvane::client::ClientNetworkPolicy::Fingerprint(config) !=
          morvane::policy::PolicyJson::Serialize(validated)) {
        std::abort();
      }
    }
  } catch (const morvane::InvalidDataError&) {
  }
  try {
    if (auto policy = morvane::json::Deserialize<morvane::policy::NetworkPolicy>(text)) {
      policy->Validate();
      policy->Match(morvane::Ipv4Address(10, 1, 2, 3));
    }
  } catch (const morvane::InvalidDataError&) {
  }
  try {
    if (auto config = morvane::json::Deserialize<morvane::client::ClientConfig>(text)) {
      morvane::client::ClientConfigStore::Validate(*config);
    }
  } catch (const morvane::InvalidDataError&) {
  }
  return 0;
}
