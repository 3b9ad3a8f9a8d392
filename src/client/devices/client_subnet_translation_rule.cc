/*
 * Renders a translation rule as one line of text; the stream operator goes through ToString, so
 * streamed and direct output show the same fields in the same form.
 */
#include "client/devices/client_subnet_translation_rule.h"

#include <sstream>

namespace morvane::client {

std::string ClientSubnetTranslationRule::ToString() const {
  std::ostringstream os;
  os << "ClientSubnetTranslationRule { ExposedNetwork = " << ExposedNetwork.to_string()
     << ", DestinationNetwork = " << DestinationNetwork.to_string() << ", PrefixLength = " << PrefixLength
     << ", PeerId = " << PeerId << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ClientSubnetTranslationRule& rule) { return os << rule.ToString(); }

}  // namespace morvane::client
