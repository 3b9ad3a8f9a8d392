// The transport settings of morvane-quic-bench: the key provider over the
// SHA-256 of the secret's UTF-8 bytes, as the client's worker makes it, and
// the option sets of the client's coordinator connection.
#pragma once

#include <memory>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/security/pre_shared_key_provider.h"

namespace morvane::tools {

std::shared_ptr<quic::PreSharedKeyProvider> MakeQuicBenchKeyProvider(std::string_view secret);

// The shared endpoint's options for a socket bound to `bound`.
std::shared_ptr<quic::QuicServerOptions> MakeQuicBenchServerOptions(
    std::shared_ptr<quic::PreSharedKeyProvider> key_provider, const asio::ip::udp::endpoint& bound);

std::shared_ptr<quic::QuicClientOptions> MakeQuicBenchClientOptions(
    std::shared_ptr<quic::PreSharedKeyProvider> key_provider, const asio::ip::udp::endpoint& remote);

// A UDP socket of `local`'s family on the process-wide pool, with the
// coordinator connection's 8 MiB buffers (the system may grant less), bound
// to `local`.
std::shared_ptr<asio::ip::udp::socket> OpenQuicBenchSocket(const asio::ip::udp::endpoint& local);

}  // namespace morvane::tools
