// The command line of morvane-quic-bench:
//
//   morvane-quic-bench server --listen ADDR:PORT --secret TEXT
//   morvane-quic-bench client --connect ADDR:PORT --secret TEXT
//                             --mode stream|datagram --seconds N --size BYTES
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

namespace morvane::tools {

// A command line that cannot be run; what() says why, never quoting the
// secret.
class QuicBenchUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QuicBenchArguments {
  enum class Role { kServer, kClient };
  enum class Mode { kStream, kDatagram };

  // The largest --size accepted (one stream write).
  static constexpr std::size_t kMaximumSize = 16 * 1024 * 1024;
  static constexpr double kMaximumSeconds = 3600;

  Role role = Role::kServer;
  // --listen for the server, --connect for the client.
  asio::ip::udp::endpoint end_point;
  std::string secret;
  Mode mode = Mode::kStream;
  double seconds = 0;
  std::size_t size = 0;
};

// Usage text, ending with a line end.
const char* QuicBenchUsage() noexcept;

// `arguments` excludes the program name. Throws QuicBenchUsageError.
QuicBenchArguments ParseQuicBenchArguments(const std::vector<std::string>& arguments);

}  // namespace morvane::tools
