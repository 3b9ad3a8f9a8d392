#!/usr/bin/env python3
"""Known-answer vectors for the transport's keys and packet protection.

An independent reference: everything below is computed with Python's hmac
and hashlib and python3-cryptography straight from the protocol's rules,
not from the C++ code. Writes packet_protection_vectors.h next to this
script (read by the C++ tests and the decode fuzzer) and seed inputs for
the packet fuzzers under fuzz/corpus/.

    python3 tests/quic/vectors/make_vectors.py
"""

import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

# The nine labels (ASCII, no terminator).
L_CLIENT_KEY = b"MorvaneHS client key"
L_SERVER_KEY = b"MorvaneHS server key"
L_CLIENT_IV = b"MorvaneHS client iv"
L_SERVER_IV = b"MorvaneHS server iv"
L_CLIENT_HP = b"MorvaneHS client hp"
L_SERVER_HP = b"MorvaneHS server hp"
L_CONN_AEAD = b"conn aead"
L_CONN_IV = b"conn iv"
L_CONN_HP = b"conn hp"
assert [len(x) for x in (L_CLIENT_KEY, L_SERVER_KEY, L_CLIENT_IV, L_SERVER_IV, L_CLIENT_HP, L_SERVER_HP,
                         L_CONN_AEAD, L_CONN_IV, L_CONN_HP)] == [20, 20, 19, 19, 19, 19, 9, 7, 7]


def hmac_sha256(key, message):
    return hmac.new(key, message, hashlib.sha256).digest()


def expand(key, context, label, length):
    """HMAC-SHA256 keyed with `key` over label || context, first `length` bytes."""
    assert length <= 32
    return hmac_sha256(key, label + context)[:length]


def handshake_sets(secret):
    """(client set, server set); a set is (send key, recv key, send iv, recv iv, send hp, recv hp)."""
    ck = hmac_sha256(secret, L_CLIENT_KEY)[:16]
    sk = hmac_sha256(secret, L_SERVER_KEY)[:16]
    civ = hmac_sha256(secret, L_CLIENT_IV)[:12]
    siv = hmac_sha256(secret, L_SERVER_IV)[:12]
    chp = hmac_sha256(secret, L_CLIENT_HP)[:16]
    shp = hmac_sha256(secret, L_SERVER_HP)[:16]
    return (ck, sk, civ, siv, chp, shp), (sk, ck, siv, civ, shp, chp)


def connection_set(hs, client_cid, server_cid):
    context = bytes([len(client_cid)]) + client_cid + bytes([len(server_cid)]) + server_cid
    send_key, recv_key, send_iv, recv_iv, send_hp, recv_hp = hs
    return (expand(send_key, context, L_CONN_AEAD, len(send_key)),
            expand(recv_key, context, L_CONN_AEAD, len(recv_key)),
            expand(send_iv, context, L_CONN_IV, 12),
            expand(recv_iv, context, L_CONN_IV, 12),
            expand(send_hp, context, L_CONN_HP, len(send_hp)),
            expand(recv_hp, context, L_CONN_HP, len(recv_hp)))


def nonce(iv, pn):
    return iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], pn.to_bytes(8, "big")))


def hp_mask(hp_key, sample):
    enc = Cipher(algorithms.AES(hp_key), modes.ECB()).encryptor()
    return (enc.update(sample) + enc.finalize())[:5]


def varint(value):
    if value < 64:
        return bytes([value])
    if value < 16384:
        return (value | 0x4000).to_bytes(2, "big")
    if value < 2 ** 30:
        return (value | 0x80000000).to_bytes(4, "big")
    return (value | 0xC000000000000000).to_bytes(8, "big")


def protect(header, pn_offset, long_header, payload, pn, key, iv, hp):
    """header: unmasked bytes through the 4 packet-number bytes."""
    sealed = AESGCM(key).encrypt(nonce(iv, pn), payload, header)  # ciphertext || 16-byte tag
    packet = bytearray(header + sealed)
    mask = hp_mask(hp, bytes(packet[pn_offset + 4:pn_offset + 20]))
    packet[0] ^= mask[0] & (0x0F if long_header else 0x1F)
    for i in range(4):
        packet[pn_offset + i] ^= mask[1 + i]
    return bytes(packet)


def one_rtt(dcid, pn, plaintext, key, iv, hp):
    header = bytes([0x43]) + dcid + (pn & 0xFFFFFFFF).to_bytes(4, "big")
    return protect(header, 1 + len(dcid), False, plaintext, pn, key, iv, hp)


def initial(dcid, scid, pn, plaintext, minimum, key, iv, hp):
    d, s = len(dcid), len(scid)
    padded = max(len(plaintext), minimum - (d + s + 10) - 20)
    body = plaintext + bytes(padded - len(plaintext))
    header = (bytes([0xC3]) + (1).to_bytes(4, "big") + bytes([d]) + dcid + bytes([s]) + scid + b"\x00"
              + varint(padded + 20))
    pn_offset = len(header)
    header += (pn & 0xFFFFFFFF).to_bytes(4, "big")
    return protect(header, pn_offset, True, body, pn, key, iv, hp)


def main():
    secret = hashlib.sha256(b"MorvaneClient known-answer vectors").digest()
    client_cid = bytes.fromhex("c1c2c3c4c5c6c7c8")            # the client's own ID (8 bytes)
    server_cid = bytes.fromhex("5e5e01020304050607080910")    # the ID it chose for the server (12 bytes)

    client_hs, server_hs = handshake_sets(secret)
    client_conn = connection_set(client_hs, client_cid, server_cid)
    server_conn = connection_set(server_hs, client_cid, server_cid)
    # Mirrors: what one side sends with, the other receives with.
    for a, b in ((client_hs, server_hs), (client_conn, server_conn)):
        assert a[0] == b[1] and a[1] == b[0] and a[2] == b[3] and a[3] == b[2] and a[4] == b[5] and a[5] == b[4]

    expand_key = bytes(range(1, 17))
    expand_context = bytes.fromhex("0401020304") + bytes.fromhex("02aabb")
    expand_label = b"conn aead"
    expand_out = expand(expand_key, expand_context, expand_label, 32)

    # Client to server: a 1-RTT packet whose number lies above 2^32, and the
    # first Initial.
    one_rtt_pn = 2 ** 32 + 7
    one_rtt_expected = 2 ** 32 + 3
    one_rtt_plain = bytes.fromhex("01") + bytes.fromhex("0f00") + b"tunnelled IPv4 packet"
    one_rtt_packet = one_rtt(server_cid, one_rtt_pn, one_rtt_plain, client_conn[0], client_conn[2], client_conn[4])

    initial_pn = 0
    initial_plain = b"VCH2" + bytes(range(0x20, 0x20 + 36))   # 40 bytes
    initial_min = 1200
    initial_packet = initial(server_cid, client_cid, initial_pn, initial_plain, initial_min,
                             client_conn[0], client_conn[2], client_conn[4])
    assert len(initial_packet) == 1200, len(initial_packet)
    assert len(one_rtt_packet) == len(server_cid) + len(one_rtt_plain) + 21

    # A server-to-client 1-RTT packet, sealed with the server's set.
    reply_pn = 1
    reply_plain = b"\x02reply"
    reply_packet = one_rtt(client_cid, reply_pn, reply_plain, server_conn[0], server_conn[2], server_conn[4])

    # RFC 9001 appendix A.2: the client Initial's header-protection key and
    # sample, and the mask the RFC prints for them.
    rfc_hp = bytes.fromhex("9f50449e04a0e810283a1e9933adedd2")
    rfc_sample = bytes.fromhex("d1b1c98dd7689fb8ec11d242b123dc9b")
    rfc_mask = hp_mask(rfc_hp, rfc_sample)
    assert rfc_mask == bytes.fromhex("437b9aec36"), rfc_mask.hex()

    names = ["SendKey", "ReceiveKey", "SendIv", "ReceiveIv", "SendHeaderKey", "ReceiveHeaderKey"]
    rows = [("Secret", secret), ("ClientConnectionId", client_cid), ("ServerConnectionId", server_cid)]
    rows += [("ClientHandshake" + n, v) for n, v in zip(names, client_hs)]
    rows += [("ServerHandshake" + n, v) for n, v in zip(names, server_hs)]
    rows += [("ClientConnection" + n, v) for n, v in zip(names, client_conn)]
    rows += [("ServerConnection" + n, v) for n, v in zip(names, server_conn)]
    rows += [("ExpandKey", expand_key), ("ExpandContext", expand_context), ("ExpandOutput", expand_out),
             ("OneRttPlaintext", one_rtt_plain), ("OneRttPacket", one_rtt_packet),
             ("InitialPlaintext", initial_plain), ("InitialPacket", initial_packet),
             ("ReplyPlaintext", reply_plain), ("ReplyPacket", reply_packet),
             ("Rfc9001ClientHeaderKey", rfc_hp), ("Rfc9001Sample", rfc_sample), ("Rfc9001Mask", rfc_mask)]

    out = ["// Generated by tests/quic/vectors/make_vectors.py from the protocol's rules; do not edit.",
           "#pragma once", "", "#include <cstdint>", "#include <string_view>", "",
           "namespace morvane::quic::vectors {", ""]
    for name, value in rows:
        h = value.hex()
        chunks = [h[i:i + 96] for i in range(0, len(h), 96)] or [""]
        out.append("inline constexpr std::string_view k%s =" % name)
        out.extend('    "%s"' % c for c in chunks)
        out[-1] += ";"
    out += ["",
            'inline constexpr std::string_view kExpandLabel = "%s";' % expand_label.decode(),
            "inline constexpr std::size_t kExpandLength = 32;",
            "inline constexpr std::uint64_t kOneRttPacketNumber = %dULL;" % one_rtt_pn,
            "inline constexpr std::uint64_t kOneRttExpectedPacketNumber = %dULL;" % one_rtt_expected,
            "inline constexpr std::uint64_t kInitialPacketNumber = %dULL;" % initial_pn,
            "inline constexpr int kInitialMinimumSize = %d;" % initial_min,
            "inline constexpr std::uint64_t kReplyPacketNumber = %dULL;" % reply_pn,
            "", "}  // namespace morvane::quic::vectors", ""]
    with open(os.path.join(HERE, "packet_protection_vectors.h"), "w") as f:
        f.write("\n".join(out))

    # Fuzzer seeds: the real packets, and a few header shapes for the parsers.
    version_negotiation = bytes([0x80]) + bytes(4) + bytes([8]) + client_cid + bytes([12]) + server_cid + \
        bytes.fromhex("00000001ff00001d")
    retry = bytes([0xF0]) + (1).to_bytes(4, "big") + bytes([8]) + client_cid + bytes([12]) + server_cid + \
        b"token" + bytes(16)
    handshake = bytes([0xE3]) + (1).to_bytes(4, "big") + bytes([12]) + server_cid + bytes([8]) + client_cid + \
        varint(24) + bytes(24)
    # The parser fuzzers read the short-header ID length from a first byte.
    sid = bytes([len(server_cid)])
    seeds = {
        "packet_decode": {"initial": initial_packet, "one_rtt": one_rtt_packet},
        "packet_parse": {"initial": sid + initial_packet, "one_rtt": sid + one_rtt_packet,
                         "version_negotiation": sid + version_negotiation, "retry": sid + retry,
                         "handshake": sid + handshake},
        "packet_dcid": {"initial": sid + initial_packet, "one_rtt": sid + one_rtt_packet, "retry": sid + retry},
    }
    for stem, files in seeds.items():
        folder = os.path.join(ROOT, "fuzz", "corpus", stem)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name + ".bin"), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
