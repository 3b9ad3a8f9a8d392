// Error hierarchy shared by every subsystem. what() carries the user-facing
// text exactly; argument errors also carry the name of the parameter.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace morvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class ArgumentError : public Error {
 public:
  ArgumentError(const std::string& message, std::string param_name)
      : Error(message), param_name_(std::move(param_name)) {}
  const std::string& ParamName() const noexcept { return param_name_; }

 private:
  std::string param_name_;
};

class ArgumentOutOfRangeError : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

class InvalidDataError : public Error {
 public:
  using Error::Error;
};

// Configuration and policy checks: one fixed user-facing message each. They
// are invalid-data errors, so callers that catch bad data catch these too.
class ValidationError : public InvalidDataError {
 public:
  using InvalidDataError::InvalidDataError;
};

// A text that is not in the expected form (a server address, a port).
class FormatError : public Error {
 public:
  using Error::Error;
};

class IoError : public Error {
 public:
  using Error::Error;
};

class EndOfStreamError : public IoError {
 public:
  explicit EndOfStreamError(const std::string& message = "Attempted to read past the end of the stream.")
      : IoError(message) {}
};

class FileNotFoundError : public IoError {
 public:
  using IoError::IoError;
};

class InvalidOperationError : public Error {
 public:
  using Error::Error;
};

class ObjectDisposedError : public InvalidOperationError {
 public:
  explicit ObjectDisposedError(std::string object_name)
      : InvalidOperationError("Cannot access a disposed object. Object name: '" + object_name + "'."),
        object_name_(std::move(object_name)) {}
  ObjectDisposedError(std::string object_name, const std::string& message)
      : InvalidOperationError(message), object_name_(std::move(object_name)) {}
  const std::string& ObjectName() const noexcept { return object_name_; }

 private:
  std::string object_name_;
};

// Reading from a queue whose writing side was completed and that is empty,
// or writing to it after completion.
class ChannelClosedError : public InvalidOperationError {
 public:
  explicit ChannelClosedError(const std::string& message = "The channel has been closed.")
      : InvalidOperationError(message) {}
};

// An arithmetic result that does not fit its type (a size beyond what a
// length field can state).
class OverflowError : public Error {
 public:
  explicit OverflowError(const std::string& message = "Arithmetic operation resulted in an overflow.")
      : Error(message) {}
};

class TimeoutError : public Error {
 public:
  explicit TimeoutError(const std::string& message = "The operation has timed out.") : Error(message) {}
};

class AccessDeniedError : public Error {
 public:
  using Error::Error;
};

class PlatformNotSupportedError : public Error {
 public:
  using Error::Error;
};

// An operating-system error with its numeric code.
class SystemError : public Error {
 public:
  SystemError(int code, const std::string& message) : Error(message), code_(code) {}
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

// Socket errors use the Windows socket numbering (10047, 10051, 11001, ...),
// whatever the platform, so callers and messages stay the same everywhere.
class SocketError : public SystemError {
 public:
  SocketError(int code, const std::string& message) : SystemError(code, message) {}

  static constexpr int kAddressFamilyNotSupported = 10047;
  static constexpr int kNetworkUnreachable = 10051;
  static constexpr int kConnectionReset = 10054;
  static constexpr int kTimedOut = 10060;
  static constexpr int kConnectionRefused = 10061;
  static constexpr int kAddressInUse = 10048;
  static constexpr int kHostNotFound = 11001;
};

// A cryptographic primitive failed in a way that is not a verdict on its
// input (an authentication failure is reported as false, not with this).
class CryptographicError : public Error {
 public:
  using Error::Error;
};

// Cooperative cancellation. Never logged as an error.
class OperationCanceledError : public Error {
 public:
  explicit OperationCanceledError(const std::string& message = "The operation was canceled.") : Error(message) {}
};

}  // namespace morvane
