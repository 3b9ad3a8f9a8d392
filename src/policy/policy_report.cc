/*
 * Lists the JSON keys of the policy report in one schema, built on first use and then shared.
 * Renaming a key here changes what the policy sync sends, while renaming a C++ field does not,
 * since each key is spelled out beside its member.
 */
#include "policy/policy_report.h"

namespace morvane::policy {

const json::JsonSchema<PolicyReport>& PolicyReport::JsonFields() {
  static const json::JsonSchema<PolicyReport> schema{
      json::JsonField("networkInterfaces", &PolicyReport::NetworkInterfaces),
      json::JsonField("clientId", &PolicyReport::ClientId),
      json::JsonField("version", &PolicyReport::Version),
      json::JsonField("platform", &PolicyReport::Platform),
      json::JsonField("supportedModes", &PolicyReport::SupportedModes),
      json::JsonField("tunAvailable", &PolicyReport::TunAvailable),
      json::JsonField("vethAvailable", &PolicyReport::VethAvailable),
      json::JsonField("vethError", &PolicyReport::VethError),
      json::JsonField("appliedRevision", &PolicyReport::AppliedRevision),
      json::JsonField("applyError", &PolicyReport::ApplyError),
      json::JsonField("reported", &PolicyReport::Reported),
  };
  return schema;
}

}  // namespace morvane::policy
