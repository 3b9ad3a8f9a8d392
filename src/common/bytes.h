// Byte spans, big-endian access and hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Builds the value with shifts, so neither the host's byte order nor the alignment of p matters.
// The caller must guarantee two readable bytes: {0x12, 0x34} gives 0x1234.
inline std::uint16_t ReadU16BE(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t ReadU32BE(const std::uint8_t* p) noexcept {
  // Each shifted byte is widened to unsigned 32 bits first; as a plain int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t ReadU64BE(const std::uint8_t* p) noexcept {
  // The high word must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (std::uint64_t{ReadU32BE(p)} << 32) | ReadU32BE(p + 4);
}
inline void WriteU16BE(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  // The cast keeps just the low eight bits: 0x1234 is stored as 0x12, 0x34.
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteU32BE(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void WriteU64BE(std::uint8_t* p, std::uint64_t v) noexcept {
  WriteU32BE(p, static_cast<std::uint32_t>(v >> 32));
  WriteU32BE(p + 4, static_cast<std::uint32_t>(v));
}

// Bounds-checked big-endian reader over a span. Every Read* returns false
// (and leaves the position) when the bytes run out; it never throws.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) noexcept : data_(data) {}

  std::size_t Position() const noexcept { return pos_; }
  // Cannot wrap below zero, because pos_ never passes the size: each method that advances it
  // compares the wanted length with this count first.
  std::size_t Remaining() const noexcept { return data_.size() - pos_; }
  bool AtEnd() const noexcept { return pos_ == data_.size(); }
  ByteSpan Rest() const noexcept { return data_.subspan(pos_); }

  bool ReadU8(std::uint8_t& v) noexcept {
    if (Remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool ReadU16(std::uint16_t& v) noexcept {
    if (Remaining() < 2) return false;
    v = ReadU16BE(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool ReadU32(std::uint32_t& v) noexcept {
    if (Remaining() < 4) return false;
    v = ReadU32BE(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool ReadU64(std::uint64_t& v) noexcept {
    if (Remaining() < 8) return false;
    v = ReadU64BE(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // The result is a view into the reader's input, not a copy, so it is valid only while that
  // memory is. Comparing n with Remaining() instead of adding it to pos_ keeps a huge n from
  // overflowing the check.
  bool ReadBytes(std::size_t n, ByteSpan& out) noexcept {
    if (Remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) noexcept {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  // Not owned: the bytes must outlive the reader and the spans it hands out.
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Big-endian writer into a caller's buffer. Write* returns false when the
// buffer is too small and writes nothing in that case.
class ByteWriter {
 public:
  explicit ByteWriter(MutableByteSpan out) noexcept : out_(out) {}

  std::size_t Position() const noexcept { return pos_; }
  std::size_t Remaining() const noexcept { return out_.size() - pos_; }
  // The prefix filled so far, as a view of the caller's buffer; later writes don't extend a span
  // already taken.
  MutableByteSpan Written() const noexcept { return out_.first(pos_); }

  bool WriteU8(std::uint8_t v) noexcept {
    if (Remaining() < 1) return false;
    out_[pos_++] = v;
    return true;
  }
  bool WriteU16(std::uint16_t v) noexcept {
    if (Remaining() < 2) return false;
    WriteU16BE(out_.data() + pos_, v);
    pos_ += 2;
    return true;
  }
  bool WriteU32(std::uint32_t v) noexcept {
    if (Remaining() < 4) return false;
    WriteU32BE(out_.data() + pos_, v);
    pos_ += 4;
    return true;
  }
  bool WriteU64(std::uint64_t v) noexcept {
    if (Remaining() < 8) return false;
    WriteU64BE(out_.data() + pos_, v);
    pos_ += 8;
    return true;
  }
  bool WriteBytes(ByteSpan data) noexcept {
    if (Remaining() < data.size()) return false;
    // An empty span may have a null data pointer, which memcpy should not be given even for a
    // length of zero. The source must not overlap the free part of the buffer.
    if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    return true;
  }
  bool WriteZeros(std::size_t n) noexcept {
    if (Remaining() < n) return false;
    if (n) std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
    return true;
  }

 private:
  MutableByteSpan out_;
  std::size_t pos_ = 0;
};

// Lower-case hexadecimal text of the bytes.
std::string ToHex(ByteSpan data);
// Parses hexadecimal text (either case, even length). False on anything else.
bool TryParseHex(std::string_view text, Bytes& out);

// Views the characters in place, so the result must not outlive the storage behind s.
inline ByteSpan AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace morvane
