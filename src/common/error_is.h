// Telling what an exception_ptr holds without a try/catch at every caller.
#pragma once

#include <exception>

namespace morvane {

// True if `error` holds an E (or a class derived from E); false for null.
template <typename E>
bool ErrorIs(const std::exception_ptr& error) {
  if (error == nullptr) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace morvane
