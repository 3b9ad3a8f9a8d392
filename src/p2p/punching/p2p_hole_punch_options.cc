/*
 * Checks the hole puncher's settings and works out the growing pause between its bursts.
 */
#include "p2p/punching/p2p_hole_punch_options.h"

#include <cmath>
#include <limits>

#include "quic/configuration/option_checks.h"

namespace morvane::p2p {

using quic::option_checks::RequireDurationPositive;
using quic::option_checks::RequireRange;
using quic::option_checks::ThrowOutOfRange;

void P2PHolePunchOptions::Validate() const {
  RequireDurationPositive(Timeout, "Timeout");
  if (InitialRetryInterval < std::chrono::milliseconds(10)) ThrowOutOfRange("InitialRetryInterval");
  // Because the initial interval has passed its check, the maximum is at least 10 ms too. Equal
  // values are allowed and give a constant pause.
  if (MaximumRetryInterval < InitialRetryInterval) ThrowOutOfRange("MaximumRetryInterval");
  RequireRange(PublicPortFanout, 0, kMaximumPublicPortFanout, "PublicPortFanout");
}

TimeSpan P2PHolePunchOptions::NextRetryInterval(TimeSpan interval) const noexcept {
  // An interval this long is past any maximum once grown; checked first so
  // that growing it cannot overflow.
  if (interval.count() > std::numeric_limits<TimeSpan::rep>::max() / 3) return MaximumRetryInterval;
  // With the default settings 40 ms grows to 60, then 90, then 135 ms, and so on until the 500 ms
  // maximum holds it.
  const TimeSpan grown(std::llround(static_cast<double>(interval.count()) * 1.5));
  return grown < MaximumRetryInterval ? grown : MaximumRetryInterval;
}

}  // namespace morvane::p2p
