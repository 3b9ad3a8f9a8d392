/*
 * Gives the JSON keys of a reported LAN interface in the order they are written; the addresses are
 * nested objects with a schema of their own.
 */
#include "policy/lan_interface_report.h"

namespace morvane::policy {

const json::JsonSchema<LanInterfaceReport>& LanInterfaceReport::JsonFields() {
  static const json::JsonSchema<LanInterfaceReport> schema{
      json::JsonField("name", &LanInterfaceReport::Name),
      json::JsonField("description", &LanInterfaceReport::Description),
      json::JsonField("type", &LanInterfaceReport::Type),
      json::JsonField("status", &LanInterfaceReport::Status),
      json::JsonField("addresses", &LanInterfaceReport::Addresses),
  };
  return schema;
}

}  // namespace morvane::policy
