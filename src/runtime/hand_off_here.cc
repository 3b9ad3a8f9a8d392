/*
 * Keeps one flag per thread; a scope saves the outer value and restores it, so scopes must end in
 * reverse order.
 */
#include "runtime/hand_off_here.h"

namespace morvane::runtime {
namespace {

thread_local bool hand_off_here = false;

}  // namespace

HandOffHere::HandOffHere(bool active) noexcept : outer_(hand_off_here) { hand_off_here = outer_ || active; }

HandOffHere::~HandOffHere() { hand_off_here = outer_; }

bool HandOffHere::Active() noexcept { return hand_off_here; }

}  // namespace morvane::runtime
