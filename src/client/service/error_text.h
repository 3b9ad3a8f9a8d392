// The complete text form of an error for the log: its kind and its message.
#pragma once

#include <exception>
#include <string>

namespace morvane::client {

// "<kind>: <message>", control characters escaped (the message may carry
// text from the configuration or the network).
std::string ErrorFullText(const std::exception_ptr& error);
// The message alone ("Unknown error." for something that is no exception).
std::string ErrorMessage(const std::exception_ptr& error);
// Whether the error is an operation's cancellation.
bool IsCancellation(const std::exception_ptr& error);

}  // namespace morvane::client
