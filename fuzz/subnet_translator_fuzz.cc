// Translates arbitrary bytes both ways through a translator with
// overlapping rules for two peers. The first input byte picks the peer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/devices/client_subnet_packet_translator.h"
#include "fuzz/packet_checks.h"

using morvane::Bytes;
using morvane::ByteSpan;
using morvane::client::ClientSubnetPacketTranslator;
using morvane::client::ClientSubnetTranslationRule;

namespace {

ClientSubnetPacketTranslator& Translator() {
  static ClientSubnetPacketTranslator* translator = [] {
    auto* t = new ClientSubnetPacketTranslator();
    auto ip = [](const char* s) { return asio::ip::make_address(s); };
    const std::vector<ClientSubnetTranslationRule> rules = {
        {ip("10.20.0.0"), ip("192.168.0.0"), 16, 1}, {ip("10.20.3.0"), ip("172.16.3.0"), 24, 1},
        {ip("10.30.0.0"), ip("10.30.0.0"), 16, 1},   {ip("0.0.0.0"), ip("128.0.0.0"), 1, 2},
        {ip("10.40.0.7"), ip("10.41.0.9"), 32, 2},
    };
    t->ReplaceRules(rules);
    return t;
  }();
  return *translator;
}

// Accepts two outcomes: the input view handed back, or a same-sized packet held in the caller's
// copy, which then has its checksums and changed bytes verified.
void Check(ByteSpan packet, ByteSpan out, const Bytes& copy) {
  if (out.size() != packet.size()) std::abort();
  if (out.data() == packet.data()) return;
  if (out.data() != copy.data()) std::abort();
  if (!morvane::fuzz::Ipv4HeaderChecksumValid(out)) std::abort();
  // A transport checksum is demanded of the output only if the input's was verifiable and correct,
  // since a rewrite need not repair one that was already wrong.
  if (morvane::fuzz::HasCheckableTransport(packet) && morvane::fuzz::TransportChecksumValid(packet) &&
      !morvane::fuzz::TransportChecksumValid(out)) {
    std::abort();
  }
  // Only the two addresses and the checksums may differ.
  const std::size_t header_length = morvane::Ipv4HeaderLength(packet);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == packet[i]) continue;
    // Bytes 10 to 19 are the header checksum and both addresses. The others are the UDP and TCP
    // checksum fields: 26, 27, 36 and 37 with a 20-byte header.
    const bool allowed = (i >= 10 && i < 20) || i == header_length + 6 || i == header_length + 7 ||
                         i == header_length + 16 || i == header_length + 17;
    if (!allowed) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t peer = data[0] % 3;
  const ByteSpan packet(data + 1, size - 1);
  // A snapshot, to prove at the end that neither direction wrote into the input.
  const Bytes before(packet.begin(), packet.end());
  Bytes copy;
  // The copy is passed by reference, so Check sees it as translation left it, whatever the
  // argument order.
  Check(packet, Translator().TranslateOutbound(packet, peer, copy), copy);
  Bytes copy2;
  Check(packet, Translator().TranslateInbound(packet, peer, copy2), copy2);
  if (!packet.empty() && std::memcmp(before.data(), packet.data(), packet.size()) != 0) std::abort();
  return 0;
}
