// Culture-invariant text helpers over UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Decodes one code point at `pos`, advancing it. Malformed sequences yield
// U+FFFD and advance by one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) noexcept;
void AppendUtf8(std::string& out, char32_t code_point);
// The text with every malformed UTF-8 sequence replaced by U+FFFD, as a
// decoder of untrusted bytes must hand them on.
std::string ReplaceInvalidUtf8(std::string_view text);

// Length in UTF-16 code units (code points above U+FFFF count two).
std::size_t Utf16Length(std::string_view utf8) noexcept;

// The Unicode white-space set (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeWhiteSpace(char32_t c) noexcept;
// Control characters: U+0000..U+001F and U+007F..U+009F.
bool IsControlCharacter(char32_t c) noexcept;

std::string_view Trim(std::string_view text) noexcept;
std::string_view TrimStart(std::string_view text) noexcept;
std::string_view TrimEnd(std::string_view text) noexcept;
bool IsNullOrWhiteSpace(std::string_view text) noexcept;
bool ContainsControlCharacter(std::string_view text) noexcept;
bool ContainsWhiteSpace(std::string_view text) noexcept;

// Ordinal comparisons that ignore ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// Replaces every control character with a visible \uXXXX escape, so that
// text that came from outside cannot forge log lines.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace morvane
