/*
 * Walks UTF-8 text one code point at a time for trimming, searching, measuring, repairing and
 * escaping. DecodeUtf8 is the shared step: loops pass it a position below the text's length and it
 * moves that position on by at least one byte, so they end on malformed input too. Case folding
 * works on single bytes instead and touches ASCII letters only.
 */
#include "common/text.h"

#include <cstdio>

namespace morvane {

// The caller must ensure pos < s.size(), since the first byte is read unchecked. Bytes E2 82 AC
// start with cp = 2, then 0x82, then 0x20AC, and pos moves by 3. A truncated E2 82 gives two
// replacements, one for each byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& pos) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and UTF-16 surrogates. C0 80 decodes to
  // 0, below the two-byte minimum of 0x80, so it can't pass for a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

// Picks the shortest form by range, the inverse of DecodeUtf8 for code points it accepts. The
// value itself isn't checked, so a surrogate would come out as three bytes that DecodeUtf8
// refuses.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = DecodeUtf8(text, pos);
    // A real U+FFFD in the input is three bytes; a replacement advanced one.
    if (c == 0xFFFD && pos - start != 3) {
      AppendUtf8(out, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// A malformed byte counts as one unit, the same as the U+FFFD that ReplaceInvalidUtf8 would put in
// its place.
std::size_t Utf16Length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    n += DecodeUtf8(s, pos) > 0xFFFF ? 2 : 1;
  }
  return n;
}

bool IsUnicodeWhiteSpace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsControlCharacter(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view TrimStart(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decode on a copy of the position, so that the first non-space character stays in the result.
    std::size_t next = pos;
    if (!IsUnicodeWhiteSpace(DecodeUtf8(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Text that is all white space leaves end at 0 and gives an empty view. Malformed bytes decode to
// U+FFFD, which isn't white space, so they are kept.
std::string_view TrimEnd(std::string_view s) noexcept {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = DecodeUtf8(s, pos);
    if (!IsUnicodeWhiteSpace(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s) noexcept { return TrimEnd(TrimStart(s)); }

bool IsNullOrWhiteSpace(std::string_view s) noexcept { return TrimStart(s).empty(); }

bool ContainsControlCharacter(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    if (IsControlCharacter(DecodeUtf8(s, pos))) return true;
  }
  return false;
}

bool ContainsWhiteSpace(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    if (IsUnicodeWhiteSpace(DecodeUtf8(s, pos))) return true;
  }
  return false;
}

namespace {
char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // ASCII folding never changes the length, so unequal sizes settle it. Bytes of non-ASCII
  // characters must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string EscapeControlCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = DecodeUtf8(s, pos);
    if (IsControlCharacter(c)) {
      // Control characters end at U+009F, so the escape is six characters and a terminator, within
      // the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Copies the source bytes rather than re-encoding c, so malformed sequences pass through
      // unchanged.
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace morvane
