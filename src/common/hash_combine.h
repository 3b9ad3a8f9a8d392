// Combining member hashes into one, for the value records' Hash().
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

inline void HashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A missing text and an empty one hash apart.
inline void HashCombine(std::size_t& seed, const std::optional<std::string>& text) noexcept {
  HashCombine(seed, static_cast<std::size_t>(text.has_value()));
  if (text) HashCombine(seed, std::hash<std::string_view>{}(*text));
}

}  // namespace morvane
