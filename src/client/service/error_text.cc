/*
 * Turns an exception_ptr into text or a yes/no answer for callers that hold an error outside its
 * catch block. The two text functions rethrow it and catch it by type, because the pointer itself
 * gives no access to the object.
 */
#include "client/service/error_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/error_is.h"
#include "common/errors.h"
#include "common/text.h"

namespace morvane::client {

namespace {

constexpr char kUnknown[] = "Unknown error.";

// __cxa_demangle allocates its result with malloc, hence the std::free deleter; if it fails, the
// mangled name is returned.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

// `error` must not be null, since std::rethrow_exception requires an exception to throw.
std::string ErrorFullText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return EscapeControlCharacters(TypeName(typeid(e)) + ": " + e.what());
  } catch (...) {
    return kUnknown;
  }
}

std::string ErrorMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknown;
  }
}

bool IsCancellation(const std::exception_ptr& error) { return ErrorIs<OperationCanceledError>(error); }

}  // namespace morvane::client
