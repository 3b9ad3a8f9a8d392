// P2PControlChannel's message encoding (see the header for the layout).
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/text.h"
#include "p2p/signaling/p2p_control_channel.h"

namespace morvane::p2p {
namespace {

// The fields before the first text: 4 magic, 1 version, 1 type, 2 reserved, 8 + 8 peer ids, 4
// virtual address, 1 prefix length.
constexpr std::size_t kFixedHeaderSize = 29;

// Must match WriteEndPoint byte for byte, because the buffer is sized from it: 1 for none, 7 for
// IPv4, 19 for IPv6.
std::size_t EndPointSize(const std::optional<IpEndPoint>& end_point) noexcept {
  if (!end_point) return 1;
  return end_point->address().is_v4() ? 1 + 4 + 2 : 1 + 16 + 2;
}

// The cast cannot cut the count: EncodedSize has already held texts to 1024 or 4096 bytes.
void WriteText(ByteWriter& out, std::string_view text) noexcept {
  out.WriteU16(static_cast<std::uint16_t>(text.size()));
  out.WriteBytes(AsBytes(text));
}

void WriteEndPoint(ByteWriter& out, const std::optional<IpEndPoint>& end_point) noexcept {
  if (!end_point) {
    out.WriteU8(0);
    return;
  }
  const asio::ip::address address = end_point->address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    out.WriteU8(4);
    out.WriteBytes(bytes);
  } else {
    // The scope is not carried.
    const auto bytes = address.to_v6().to_bytes();
    out.WriteU8(16);
    out.WriteBytes(bytes);
  }
  out.WriteU16(end_point->port());
}

// `max` bounds the bytes on the wire, not the result. Replacing one bad byte with U+FFFD takes
// three, so a decoded text can be longer than `max` and then fail EncodedSize if it is sent on.
bool ReadText(ByteReader& in, std::size_t max, std::string& text) {
  std::uint16_t count = 0;
  ByteSpan bytes;
  if (!in.ReadU16(count) || count > max || !in.ReadBytes(count, bytes)) return false;
  text = ReplaceInvalidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return true;
}

bool ReadEndPoint(ByteReader& in, std::optional<IpEndPoint>& end_point) {
  std::uint8_t length = 0;
  if (!in.ReadU8(length)) return false;
  if (length == 0) {
    end_point.reset();
    return true;
  }
  ByteSpan bytes;
  std::uint16_t port = 0;
  if ((length != 4 && length != 16) || !in.ReadBytes(length, bytes) || !in.ReadU16(port) || port == 0) return false;
  if (length == 4) {
    // The wire and asio's bytes_type both hold the address in network order, so the bytes are
    // copied without swapping.
    asio::ip::address_v4::bytes_type raw;
    std::memcpy(raw.data(), bytes.data(), 4);
    end_point.emplace(asio::ip::address_v4(raw), port);
  } else {
    asio::ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), bytes.data(), 16);
    end_point.emplace(asio::ip::address_v6(raw), port);
  }
  return true;
}

// Fills `m` field by field in wire order and stops at the first error, so after false it may be
// half filled; TryDecode clears it.
bool DecodeInto(ByteSpan bytes, P2PControlMessage& m) {
  // 43 bytes cover the magic and the rest of the 29-byte header, which is why the reads up to the
  // prefix length go unchecked. The true minimum of 45 comes out of the checked reads after them.
  if (bytes.size() < 43) return false;
  if (std::memcmp(bytes.data(), P2PControlChannel::kMagic, 4) != 0) return false;
  ByteReader in(bytes.subspan(4));
  std::uint8_t version = 0, type = 0, prefix = 0;
  std::uint16_t reserved = 0;
  in.ReadU8(version);
  in.ReadU8(type);
  in.ReadU16(reserved);
  if (version != P2PControlChannel::kVersion || type < 1 || type > 8 || reserved != 0) return false;
  in.ReadU64(m.SourcePeerId);
  in.ReadU64(m.TargetPeerId);
  in.ReadU32(m.VirtualAddress);
  in.ReadU8(prefix);
  if (prefix != 0 && (prefix < 8 || prefix > 30)) return false;
  m.Type = static_cast<P2PControlType>(type);
  m.VirtualPrefixLength = prefix;
  if (!ReadText(in, P2PControlChannel::kMaximumIdentifierBytes, m.SessionId) ||
      !ReadText(in, P2PControlChannel::kMaximumIdentifierBytes, m.PeerId)) {
    return false;
  }
  if (!ReadEndPoint(in, m.PublicEndPoint) || !ReadEndPoint(in, m.PrivateEndPoint) ||
      !ReadEndPoint(in, m.TcpPublicEndPoint) || !ReadEndPoint(in, m.TcpPrivateEndPoint)) {
    return false;
  }
  std::uint8_t token_length = 0;
  ByteSpan token;
  if (!in.ReadU8(token_length) || (token_length != 0 && token_length != P2PToken::kSize) ||
      !in.ReadBytes(token_length, token)) {
    return false;
  }
  if (token_length != 0) m.Token = P2PToken(token);
  // One test covers the class byte and the four-byte count, so the two reads below need none of
  // their own.
  if (in.Remaining() < 5) return false;
  std::uint8_t traffic_class = 0;
  std::uint32_t payload_count = 0;
  in.ReadU8(traffic_class);
  in.ReadU32(payload_count);
  if (traffic_class > kMaxTrafficClass) return false;
  m.TrafficClass = static_cast<P2PTrafficClass>(traffic_class);
  ByteSpan payload;
  // The count is signed on the wire, so 0x80000000 and above are negative and refused. The copy is
  // made only after ReadBytes has found that many bytes in the input.
  if (static_cast<std::int32_t>(payload_count) < 0 || !in.ReadBytes(payload_count, payload)) return false;
  m.Payload.assign(payload.begin(), payload.end());
  if (!ReadText(in, P2PControlChannel::kMaximumErrorBytes, m.Error)) return false;
  return in.AtEnd();
}

}  // namespace

// The total needs its own test, as fields within their bounds can still add up to too much. A full
// payload of 33554304 leaves 128 bytes of the frame limit; the fixed parts take 45, so without
// token or end points the three texts may share 83 bytes.
std::size_t P2PControlChannel::EncodedSize(const P2PControlMessage& m) noexcept {
  if (m.SessionId.size() > kMaximumIdentifierBytes || m.PeerId.size() > kMaximumIdentifierBytes ||
      m.Error.size() > kMaximumErrorBytes || (m.Token.HasValue() && m.Token.size() != P2PToken::kSize) ||
      m.Payload.size() > kMaximumPayloadBytes) {
    return 0;
  }
  const std::size_t size = kFixedHeaderSize + 2 + m.SessionId.size() + 2 + m.PeerId.size() +
                           EndPointSize(m.PublicEndPoint) + EndPointSize(m.PrivateEndPoint) +
                           EndPointSize(m.TcpPublicEndPoint) + EndPointSize(m.TcpPrivateEndPoint) + 1 + m.Token.size() +
                           1 + 4 + m.Payload.size() + 2 + m.Error.size();
  return size > kMaximumFrameLength ? 0 : size;
}

// Writes in the order DecodeInto reads and exactly the bytes EncodedSize counts; a new field has
// to go into all three. It cannot report an error, so callers test EncodedSize first.
void P2PControlChannel::WriteMessage(const P2PControlMessage& m, MutableByteSpan destination) noexcept {
  ByteWriter out(destination);
  out.WriteBytes(AsBytes(std::string_view(kMagic, 4)));
  out.WriteU8(kVersion);
  out.WriteU8(static_cast<std::uint8_t>(m.Type));
  out.WriteU16(0);
  out.WriteU64(m.SourcePeerId);
  out.WriteU64(m.TargetPeerId);
  out.WriteU32(m.VirtualAddress);
  out.WriteU8(m.VirtualPrefixLength);
  WriteText(out, m.SessionId);
  WriteText(out, m.PeerId);
  WriteEndPoint(out, m.PublicEndPoint);
  WriteEndPoint(out, m.PrivateEndPoint);
  WriteEndPoint(out, m.TcpPublicEndPoint);
  WriteEndPoint(out, m.TcpPrivateEndPoint);
  out.WriteU8(static_cast<std::uint8_t>(m.Token.size()));
  out.WriteBytes(m.Token.span());
  out.WriteU8(static_cast<std::uint8_t>(m.TrafficClass));
  out.WriteU32(static_cast<std::uint32_t>(m.Payload.size()));
  out.WriteBytes(m.Payload);
  WriteText(out, m.Error);
}

P2POwnedBuffer P2PControlChannel::Encode(const P2PControlMessage& message) {
  const std::size_t size = EncodedSize(message);
  if (size == 0) throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "message");
  // The cast holds, as EncodedSize never returns more than 33554432.
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(static_cast<std::int32_t>(size));
  WriteMessage(message, buffer.Memory());
  return buffer;
}

bool P2PControlChannel::TryDecode(ByteSpan bytes, P2PControlMessage& message) {
  // DecodeInto leaves the token alone when the input has none, so without this reset a reused
  // message would keep its old one.
  message = P2PControlMessage{};
  if (DecodeInto(bytes, message)) return true;
  message = P2PControlMessage{};
  return false;
}

}  // namespace morvane::p2p
