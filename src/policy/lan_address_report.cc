/*
 * Maps one reported address and its prefix length to JSON keys through a schema built once, on
 * first use.
 */
#include "policy/lan_address_report.h"

namespace morvane::policy {

const json::JsonSchema<LanAddressReport>& LanAddressReport::JsonFields() {
  static const json::JsonSchema<LanAddressReport> schema{
      json::JsonField("address", &LanAddressReport::Address),
      json::JsonField("prefixLength", &LanAddressReport::PrefixLength),
  };
  return schema;
}

}  // namespace morvane::policy
