/*
 * Builds a semaphore on a shared core, rejecting bad counts before that core is constructed.
 */
#include "runtime/async_semaphore.h"

#include "common/errors.h"

namespace morvane::runtime {
namespace {

// The maximum is checked first, so a maximum of 0 is the error reported whatever the initial
// count.
int CheckedInitial(int initial_count, int max_count) {
  if (max_count < 1) throw ArgumentOutOfRangeError("The maximum count must be at least 1.", "max_count");
  if (initial_count < 0 || initial_count > max_count) {
    throw ArgumentOutOfRangeError("The initial count must be between 0 and the maximum count.", "initial_count");
  }
  return initial_count;
}

}  // namespace

AsyncSemaphore::AsyncSemaphore(int initial_count, int max_count)
    : core_(CheckedInitial(initial_count, max_count), max_count, "AsyncSemaphore") {}

}  // namespace morvane::runtime
