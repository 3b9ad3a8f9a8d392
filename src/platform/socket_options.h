// Socket options whose names and meaning differ between Windows and Linux,
// for sockets that share one local port (a TCP listener and the outgoing
// connections of simultaneous open) and for sockets given up half-way.
//
// Linux stand-ins: exclusive address use does not exist (a no-op); the
// Windows option that lets several sockets share one unicast port is
// SO_REUSEPORT, without which Linux refuses to bind a socket beside a
// listener.
#pragma once

namespace morvane::platform {

// Turns exclusive address use off (Windows); nothing on Linux. Raises
// std::system_error.
void DisableExclusiveAddressUse(int socket);
// SO_REUSEADDR. Raises std::system_error.
void EnableAddressReuse(int socket);
// Lets further sockets bind the same unicast port. False when the platform
// lacks the option or refuses it.
bool TryEnableSharedUnicastPort(int socket) noexcept;
// SO_LINGER with a zero time-out: closing the socket then resets the
// connection at once instead of leaving it in TIME_WAIT, so a new attempt
// between the same two end points is not refused. Errors are ignored.
void SetAbortiveClose(int socket) noexcept;

// Raises this process's soft limit of open descriptors to its hard limit
// (once; later calls only report) and returns the soft limit in force.
long RaiseOpenFileLimit() noexcept;

}  // namespace morvane::platform
