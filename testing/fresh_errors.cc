/*
 * Turns an exception into plain values and back, so an error can cross threads without its
 * exception object. From rethrows the captured pointer and lets the matching handler copy out the
 * kind, text, name and code. ThrowIfAny later maps that kind back to a type and throws a newly
 * built exception on the calling thread. The two functions must agree on the kind numbers.
 */
#include "testing/fresh_errors.h"

#include "common/errors.h"

namespace morvane::test {
namespace {

// Numbering starts at 0, which keeps -1 free to mean that no error was captured.
enum ErrorKind : int {
  kArgumentOutOfRange,
  kArgument,
  kObjectDisposed,
  kChannelClosed,
  kInvalidOperation,
  kTimeout,
  kIo,
  kInvalidData,
  kSystem,
  kCanceled,
  kOther,
};

}  // namespace

ErrorCopy ErrorCopy::From(std::exception_ptr error) {
  ErrorCopy copy;
  // Handlers are tried from top to bottom, so a derived type must stand above its base, or the
  // base's handler would take it.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const ArgumentOutOfRangeError& e) {
    copy = {kArgumentOutOfRange, e.what(), e.ParamName()};
  } catch (const ArgumentError& e) {
    copy = {kArgument, e.what(), e.ParamName()};
  } catch (const ObjectDisposedError& e) {
    copy = {kObjectDisposed, e.what(), e.ObjectName()};
  } catch (const ChannelClosedError& e) {
    copy = {kChannelClosed, e.what(), {}};
  } catch (const InvalidOperationError& e) {
    copy = {kInvalidOperation, e.what(), {}};
  } catch (const TimeoutError& e) {
    copy = {kTimeout, e.what(), {}};
  } catch (const IoError& e) {
    copy = {kIo, e.what(), {}};
  } catch (const InvalidDataError& e) {
    copy = {kInvalidData, e.what(), {}};
  } catch (const SystemError& e) {
    copy = {kSystem, e.what(), {}, e.Code()};
  } catch (const OperationCanceledError& e) {
    copy = {kCanceled, e.what(), {}};
  } catch (const std::exception& e) {
    copy = {kOther, e.what(), {}};
  } catch (...) {
    copy = {kOther, "unknown error", {}};
  }
  return copy;
}

void ErrorCopy::ThrowIfAny() const {
  switch (kind) {
    case -1:
      return;
    case kArgumentOutOfRange:
      throw ArgumentOutOfRangeError(message, param);
    case kArgument:
      throw ArgumentError(message, param);
    case kObjectDisposed:
      // The name comes first here, unlike in the argument errors.
      throw ObjectDisposedError(param, message);
    case kChannelClosed:
      throw ChannelClosedError(message);
    case kInvalidOperation:
      throw InvalidOperationError(message);
    case kTimeout:
      throw TimeoutError(message);
    case kIo:
      throw IoError(message);
    case kInvalidData:
      throw InvalidDataError(message);
    case kSystem:
      throw SystemError(code, message);
    case kCanceled:
      throw OperationCanceledError(message);
    default:
      throw Error(message);
  }
}

}  // namespace morvane::test
