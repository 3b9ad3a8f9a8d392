/*
 * Ties the server's record to its JSON keys; report and desired are nested objects with schemas of
 * their own, and either may be null.
 */
#include "policy/policy_entry.h"

namespace morvane::policy {

const json::JsonSchema<PolicyEntry>& PolicyEntry::JsonFields() {
  static const json::JsonSchema<PolicyEntry> schema{
      json::JsonField("clientId", &PolicyEntry::ClientId), json::JsonField("report", &PolicyEntry::Report),
      json::JsonField("desired", &PolicyEntry::Desired),   json::JsonField("revision", &PolicyEntry::Revision),
      json::JsonField("lastSeen", &PolicyEntry::LastSeen),
  };
  return schema;
}

}  // namespace morvane::policy
