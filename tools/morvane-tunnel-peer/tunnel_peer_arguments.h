// The command line of morvane-tunnel-peer:
//
//   morvane-tunnel-peer --tun NAME --address VIP/PREFIX --remote-address VIP
//                       --session TEXT --peer-id TEXT --remote-peer-id TEXT
//                       --secret TEXT (--listen ADDR:PORT | --connect ADDR:PORT)
//                       [--links tcp,udp,quic]
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

namespace morvane::tools {

// A command line that cannot be run; what() says why, never quoting the
// secret.
class TunnelPeerUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TunnelPeerArguments {
  std::string tun;
  asio::ip::address_v4 address;
  int prefix = 32;
  asio::ip::address_v4 remote_address;
  std::string session;
  std::string peer_id;
  std::string remote_peer_id;
  std::string secret;
  // --listen: TCP and UDP listen on `end_point` (port 0: the system picks
  // one each). --connect: both links connect to it.
  bool listen = false;
  asio::ip::address end_point_address;
  std::uint16_t end_point_port = 0;
  // The links to keep up. udp and quic both name the datagram link over the
  // shared UDP endpoint (a QUIC connection carrying DATAGRAM frames).
  bool tcp = true;
  bool datagram = true;
};

// Usage text, ending with a line end.
const char* TunnelPeerUsage() noexcept;

// `arguments` excludes the program name. Throws TunnelPeerUsageError.
TunnelPeerArguments ParseTunnelPeerArguments(const std::vector<std::string>& arguments);

}  // namespace morvane::tools
