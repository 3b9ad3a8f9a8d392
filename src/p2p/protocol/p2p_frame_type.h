// The kind of a data frame (one byte on the wire).
#pragma once

#include <cstdint>

namespace morvane::p2p {

enum class P2PFrameType : std::uint8_t {
  Data = 1,       // application payload
  Ack = 2,        // acknowledges one reliable sequence number
  KeepAlive = 3,  // empty frame on an idle link
  Close = 4,      // the receiver retires the link; never sent by this client
};

}  // namespace morvane::p2p
