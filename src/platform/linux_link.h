// Small operations on network interfaces of the calling thread's network
// namespace (rtnetlink and interface ioctls), for the virtual adapter's
// stand-in library. Each raises SystemError with the errno when the kernel
// refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// The index of the interface called `name`; 0 when there is none.
std::uint32_t LinkIndex(std::string_view name) noexcept;
// The name of the interface with `index`; nothing when there is none.
std::optional<std::string> LinkName(std::uint32_t index);
// The interface's alias (empty when none is set); nothing when there is no
// interface with `index`.
std::optional<std::string> GetLinkAlias(std::uint32_t index);
void SetLinkAlias(std::uint32_t index, std::string_view alias);
// Whether the interface is administratively up. SystemError when there is
// no such interface.
bool LinkIsUp(std::string_view name);
// Brings the interface up or down.
void SetLinkUp(std::string_view name, bool up);
// The kernel driver's name ("tun", "veth", ...); empty when there is none.
std::string LinkDriver(std::string_view name);

}  // namespace morvane::platform
