/*
 * Binds the two JSON keys of a policy update to its members, through one schema built on first
 * use.
 */
#include "policy/policy_update.h"

namespace morvane::policy {

const json::JsonSchema<PolicyUpdate>& PolicyUpdate::JsonFields() {
  static const json::JsonSchema<PolicyUpdate> schema{
      json::JsonField("expectedRevision", &PolicyUpdate::ExpectedRevision),
      json::JsonField("desired", &PolicyUpdate::Desired),
  };
  return schema;
}

}  // namespace morvane::policy
