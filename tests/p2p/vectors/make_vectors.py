#!/usr/bin/env python3
"""Known-answer vectors for the peer-to-peer wire formats.

An independent reference: every byte below is laid out with Python's struct,
hashlib and hmac straight from the protocol's rules, not from the C++ code.
Writes p2p_vectors.h next to this script (read by the C++ tests) and seed
inputs for the peer-to-peer fuzzers under fuzz/corpus/.

    python3 tests/p2p/vectors/make_vectors.py
"""

import hashlib
import hmac
import ipaddress
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def hash_identifier(text):
    """SHA-256 of the UTF-8 text, first eight bytes big-endian, 0 -> 1."""
    value = struct.unpack(">Q", hashlib.sha256(text.encode("utf-8")).digest()[:8])[0]
    return value or 1


# Data frame: magic, version 2, type, mode, class, five u64, i32 length, u32 0.
def data_frame(frame_type, mode, traffic_class, session, source, target, sequence, ack, payload):
    return (b"VKP2" + struct.pack(">BBBBQQQQQiI", 2, frame_type, mode, traffic_class, session, source, target,
                                  sequence, ack, len(payload), 0) + payload)


def relay_datagram(session, source, target, traffic_class, payload):
    return b"VKR2" + struct.pack(">BBHQQQ", 2, traffic_class, 0, session, source, target) + payload


def end_point(ep):
    if ep is None:
        return b"\x00"
    address, port = ep
    raw = ipaddress.ip_address(address).packed
    return struct.pack(">B", len(raw)) + raw + struct.pack(">H", port)


def text(value):
    raw = value.encode("utf-8")
    return struct.pack(">H", len(raw)) + raw


def control_message(msg_type, session_id="", peer_id="", source=0, target=0, public=None, private=None,
                    tcp_public=None, tcp_private=None, token=b"", payload=b"", traffic_class=1, error="",
                    virtual_address=0, prefix=0):
    return (b"VKC2" + struct.pack(">BBHQQIB", 5, msg_type, 0, source, target, virtual_address, prefix)
            + text(session_id) + text(peer_id) + end_point(public) + end_point(private) + end_point(tcp_public)
            + end_point(tcp_private) + struct.pack(">B", len(token)) + token + struct.pack(">B", traffic_class)
            + struct.pack(">i", len(payload)) + payload + text(error))


def observation_request(token):
    return b"VKTO" + struct.pack(">BBH", 1, 0, 0) + token


def observation_response(address, port):
    raw = ipaddress.ip_address(address).packed
    return b"VKTO" + struct.pack(">BBBBHH", 1, 1, len(raw), 0, port, 0) + raw.ljust(16, b"\x00")


# The hello of a direct QUIC stream: magic, version 2, type, 2 reserved, three u64.
def quic_direct_hello(hello_type, session, source, target):
    return b"VKD2" + struct.pack(">BBHQQQ", 2, hello_type, 0, session, source, target)


def direct_hello(source, target, nonce, token):
    head = b"VKTD" + struct.pack(">B3sQQ", 1, b"\x00\x00\x00", source, target) + nonce
    return head + hmac.new(token, head, hashlib.sha256).digest()


SESSION = hash_identifier("group-1")
PEER_A = hash_identifier("node-0123456789abcdef0123456789abcdef")
PEER_B = hash_identifier("node-fedcba9876543210fedcba9876543210")
TOKEN = bytes(range(0xA0, 0xC0))
PAIR_TOKEN = hashlib.sha256(b"pairing token").digest()
NONCE = bytes(range(0x10, 0x20))

HASHES = [("a", hash_identifier("a")),
          ("node-0123456789abcdef0123456789abcdef", PEER_A),
          ("node-fedcba9876543210fedcba9876543210", PEER_B),
          ("group-1", SESSION),
          ("会话", hash_identifier("会话"))]

DATA_FRAME = data_frame(1, 0, 2, SESSION, PEER_A, PEER_B, 1, 0, b"hello")
ACK_FRAME = data_frame(2, 1, 0, SESSION, PEER_B, PEER_A, 0, 7, b"")
RELAY_DATAGRAM = relay_datagram(SESSION, PEER_A, PEER_B, 2, DATA_FRAME)
PING = control_message(7)
REGISTER = control_message(1, session_id="group-1", peer_id="node-0123456789abcdef0123456789abcdef",
                           public=("203.0.113.7", 40000), private=("192.168.1.20", 49000),
                           tcp_public=("2001:db8::7", 40001), tcp_private=("192.168.1.20", 49000),
                           token=TOKEN, payload=b"1.2.3\nwin-x64")
OFFER = control_message(3, peer_id="node-fedcba9876543210fedcba9876543210", source=PEER_B,
                        public=("198.51.100.9", 50000), token=PAIR_TOKEN, payload=b"\x01",
                        virtual_address=0x0A000002)
REGISTERED = control_message(2, source=PEER_A, public=("203.0.113.7", 40000), virtual_address=0x0A000001,
                             prefix=24)
OBSERVATION_REQUEST = observation_request(TOKEN)
OBSERVATION_RESPONSE_V4 = observation_response("203.0.113.7", 40001)
OBSERVATION_RESPONSE_V6 = observation_response("2001:db8::7", 40001)
DIRECT_HELLO = direct_hello(PEER_A, PEER_B, NONCE, PAIR_TOKEN)
QUIC_DIRECT_HELLO = quic_direct_hello(1, SESSION, PEER_A, PEER_B)
QUIC_DIRECT_ACK = quic_direct_hello(2, SESSION, PEER_B, PEER_A)

assert len(PING) == 45 and len(DATA_FRAME) == 61 and len(RELAY_DATAGRAM) == 93
assert len(OBSERVATION_REQUEST) == 40 and len(OBSERVATION_RESPONSE_V4) == 28 and len(DIRECT_HELLO) == 72
assert len(QUIC_DIRECT_HELLO) == 32 and len(QUIC_DIRECT_ACK) == 32


def write_header():
    lines = ["// Generated by tests/p2p/vectors/make_vectors.py from the protocol's rules; do not edit.",
             "#pragma once", "", "#include <cstdint>", "#include <string_view>", "",
             "namespace morvane::p2p::vectors {", ""]

    def u64(name, value):
        lines.append("inline constexpr std::uint64_t %s = 0x%016XULL;" % (name, value))

    def hexed(name, data):
        lines.append("inline constexpr std::string_view %s =" % name)
        h = data.hex()
        chunks = [h[i:i + 96] for i in range(0, len(h), 96)] or [""]
        for i, chunk in enumerate(chunks):
            lines.append('    "%s"%s' % (chunk, ";" if i == len(chunks) - 1 else ""))

    lines.append("struct HashCase {")
    lines.append("  std::string_view text;")
    lines.append("  std::uint64_t id;")
    lines.append("};")
    lines.append("inline constexpr HashCase kHashes[] = {")
    for t, v in HASHES:
        lines.append('    {"%s", 0x%016XULL},' % (t, v))
    lines.append("};")
    lines.append("")
    u64("kSession", SESSION)
    u64("kPeerA", PEER_A)
    u64("kPeerB", PEER_B)
    hexed("kToken", TOKEN)
    hexed("kPairToken", PAIR_TOKEN)
    hexed("kNonce", NONCE)
    lines.append("")
    lines.append("// Reliable Data, class Bulk, sequence 1, A -> B, payload \"hello\".")
    hexed("kDataFrame", DATA_FRAME)
    lines.append("// Ack of 7, class Interactive, B -> A.")
    hexed("kAckFrame", ACK_FRAME)
    lines.append("// kDataFrame relayed A -> B, class Bulk.")
    hexed("kRelayDatagram", RELAY_DATAGRAM)
    lines.append("// A bare Ping.")
    hexed("kPing", PING)
    lines.append("// Register: texts, IPv4 and IPv6 end points, a token and the version payload.")
    hexed("kRegister", REGISTER)
    lines.append("// PeerOffer about B: public end point, pairing token, attempt-now payload, 10.0.0.2.")
    hexed("kPeerOffer", OFFER)
    lines.append("// Registered for A: public end point, 10.0.0.1/24.")
    hexed("kRegistered", REGISTERED)
    lines.append("// Observation request with kToken; responses for 203.0.113.7 and 2001:db8::7, port 40001.")
    hexed("kObservationRequest", OBSERVATION_REQUEST)
    hexed("kObservationResponseV4", OBSERVATION_RESPONSE_V4)
    hexed("kObservationResponseV6", OBSERVATION_RESPONSE_V6)
    lines.append("// Pairing hello A -> B with kNonce under kPairToken.")
    hexed("kDirectHello", DIRECT_HELLO)
    lines.append("// Direct QUIC stream: the hello A -> B and its acknowledgement B -> A.")
    hexed("kQuicDirectHello", QUIC_DIRECT_HELLO)
    hexed("kQuicDirectAcknowledgement", QUIC_DIRECT_ACK)
    lines.append("")
    lines.append("}  // namespace morvane::p2p::vectors")
    with open(os.path.join(HERE, "p2p_vectors.h"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def write_corpus():
    seeds = {
        "p2p_frame": [DATA_FRAME, ACK_FRAME, data_frame(3, 1, 0, SESSION, PEER_A, PEER_B, 0, 0, b"")],
        "relay_datagram": [RELAY_DATAGRAM, relay_datagram(SESSION, PEER_B, PEER_A, 0, b"")],
        "control_message": [PING, REGISTER, OFFER, REGISTERED,
                            control_message(8, error="协调服务器拒绝"),
                            control_message(6, source=PEER_A, target=PEER_B, payload=DATA_FRAME, traffic_class=2)],
        "observation_response": [OBSERVATION_RESPONSE_V4, OBSERVATION_RESPONSE_V6, OBSERVATION_REQUEST],
        "direct_hello": [DIRECT_HELLO],
        "quic_direct_hello": [QUIC_DIRECT_HELLO, QUIC_DIRECT_ACK],
    }
    for name, items in seeds.items():
        folder = os.path.join(ROOT, "fuzz", "corpus", name)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(items):
            with open(os.path.join(folder, "seed-%d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    write_header()
    write_corpus()
