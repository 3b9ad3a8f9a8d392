// The direct TCP path of the signalling client.
#include "p2p/signaling/p2p_signaling_client.h"

namespace morvane::p2p {

// Not built yet: the TCP path finds nothing and reports nothing, so an
// attempt rests on its UDP path alone.
asio::awaitable<void> P2PSignalingClient::EstablishTcpDirectAsync(std::shared_ptr<PeerState> entry,
                                                                  std::int32_t attempt,
                                                                  runtime::CancellationToken cancel) {
  (void)entry;
  (void)attempt;
  (void)cancel;
  co_return;
}

}  // namespace morvane::p2p
