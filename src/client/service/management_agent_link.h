// What the VPN worker needs of the management agent: it runs the agent beside
// its own loop, tells it which policy revision a generation applied and why a
// generation failed, forwards traversal events, and disposes it at the end.
// ClientManagementAgent is the real one; tests give the worker a recording
// stand-in.
//
// Threads: MarkPolicyApplied, SetApplyError and Report may be called from any
// thread (the worker's tick, the node's event handlers); they return at once.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "p2p/protocol/p2p_traversal_event.h"
#include "runtime/cancellation.h"

namespace morvane::client {

class ManagementAgentLink {
 public:
  virtual ~ManagementAgentLink() = default;

  // Completes at once when no management server is configured; otherwise
  // when the token is cancelled and the agent's loops have ended.
  virtual asio::awaitable<void> RunAsync(runtime::CancellationToken token) = 0;
  // The revision the running generation has applied; clears the apply error
  // and wakes the policy loop early.
  virtual void MarkPolicyApplied(std::int64_t revision) = 0;
  // The last error of a connection generation ("" once one succeeds).
  virtual void SetApplyError(std::string error) = 0;
  virtual void Report(const p2p::P2PTraversalEvent& traversal_event) = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

// The agent of a run without a management server: it does nothing.
class NoManagementAgent final : public ManagementAgentLink {
 public:
  asio::awaitable<void> RunAsync(runtime::CancellationToken) override { co_return; }
  void MarkPolicyApplied(std::int64_t) override {}
  void SetApplyError(std::string) override {}
  void Report(const p2p::P2PTraversalEvent&) override {}
  asio::awaitable<void> DisposeAsync() override { co_return; }
};

}  // namespace morvane::client
