// Handshake keys from a secret both peers hold (at least 32 bytes; the
// client passes the SHA-256 of its configured shared secret). Each role's
// key, IV and header key are HMAC-SHA256(secret, label), cut to 16, 12 and
// 16 bytes: the client's set sends with the client-role keys and receives
// with the server-role ones, the server's set is its mirror image.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "runtime/cancellation.h"

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "quic/security/i_quic_key_provider.h"
#include "quic/security/quic_key_set.h"

namespace morvane::quic {

class PreSharedKeyProvider : public IQuicKeyProvider {
 public:
  static constexpr std::size_t kMinimumSecretLength = 32;

  // The handshake of one role: its key set, zeroed by DisposeAsync and on
  // destruction.
  class Handshake : public IQuicHandshake {
   public:
    explicit Handshake(QuicKeySet keys) noexcept : keys_(std::move(keys)) {}
    const QuicKeySet* ApplicationKeys() const noexcept override { return &keys_; }
    asio::awaitable<void> DisposeAsync() override;

   private:
    QuicKeySet keys_;
  };

  // Keeps its own copy of `secret`. ArgumentError naming `secret` below 32
  // bytes.
  explicit PreSharedKeyProvider(ByteSpan secret);
  // The provider of a configured shared secret: over the SHA-256 of its
  // UTF-8 bytes, as every client and coordinator of one deployment derives it.
  static std::shared_ptr<PreSharedKeyProvider> FromSharedSecret(std::string_view shared_secret);
  ~PreSharedKeyProvider() override;
  PreSharedKeyProvider(const PreSharedKeyProvider&) = delete;
  PreSharedKeyProvider& operator=(const PreSharedKeyProvider&) = delete;

  // Complete at once. ObjectDisposedError after Dispose; OperationCanceledError
  // when `cancel` is already signalled. The server name is not used.
  asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateClientAsync(std::string server_name,
                                                                     runtime::CancellationToken cancel) override;
  asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateServerAsync(runtime::CancellationToken cancel) override;

  // The same, without a coroutine frame.
  std::unique_ptr<Handshake> CreateHandshake(bool is_server, const runtime::CancellationToken& cancel = {});

  // Zeroes the secret; later handshakes fail. A second call does nothing.
  void Dispose() noexcept;

 private:
  std::mutex mutex_;  // a handshake being derived never sees the secret wiped
  SecretBytes secret_;
  std::atomic<int> disposed_{0};
};

}  // namespace morvane::quic
