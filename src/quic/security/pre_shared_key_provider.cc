/*
 * Expands one stored secret into the six values of a handshake key set and orders them by role.
 * Nothing specific to a connection goes in, so each handshake of a role gets the same keys;
 * telling connections apart is left to ConnectionKeyDerivation::Derive. A mutex and a disposed
 * flag together keep the secret intact while a handshake is being derived.
 */
#include "quic/security/pre_shared_key_provider.h"

#include <openssl/evp.h>

#include "common/errors.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/quic_key_labels.h"

namespace morvane::quic {
namespace {

constexpr std::size_t kKeyLength = 16;
// The header cipher accepts only 16, 24 or 32 bytes, and Expand yields at most 32.
constexpr std::size_t kHeaderKeyLength = 16;

}  // namespace

asio::awaitable<void> PreSharedKeyProvider::Handshake::DisposeAsync() {
  // An asio awaitable starts only when awaited, so a DisposeAsync call that is never awaited
  // leaves the keys in place.
  keys_.Dispose();
  co_return;
}

PreSharedKeyProvider::PreSharedKeyProvider(ByteSpan secret) {
  if (secret.size() < kMinimumSecretLength) {
    throw ArgumentError("The pre-shared secret must contain at least 32 bytes.", "secret");
  }
  secret_ = SecretBytes(secret);
}

std::shared_ptr<PreSharedKeyProvider> PreSharedKeyProvider::FromSharedSecret(std::string_view shared_secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(shared_secret.data(), shared_secret.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw CryptographicError("SHA-256 failed.");
  }
  // SHA-256 yields 32 bytes for input of any length, which exactly meets the constructor's
  // minimum.
  auto provider = std::make_shared<PreSharedKeyProvider>(ByteSpan(digest, length));
  SecureZero(MutableByteSpan(digest, sizeof digest));
  return provider;
}

PreSharedKeyProvider::~PreSharedKeyProvider() { Dispose(); }

std::unique_ptr<PreSharedKeyProvider::Handshake> PreSharedKeyProvider::CreateHandshake(
    bool is_server, const runtime::CancellationToken& cancel) {
  // The flag is read under the lock: a call that gets past it finishes with the secret intact,
  // because Dispose must wait for the lock before clearing.
  std::lock_guard lock(mutex_);
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError("PreSharedKeyProvider");
  if (cancel.IsCancellationRequested()) throw OperationCanceledError();
  const ByteSpan secret = secret_.span();
  const ByteSpan no_context;
  // Expand with an empty context is exactly HMAC(secret, label), cut short;
  // each result zeroes itself when it goes out of scope.
  SecretBytes client_key = ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kClientKey, kKeyLength);
  SecretBytes server_key = ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kServerKey, kKeyLength);
  SecretBytes client_iv =
      ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kClientIv, QuicKeySet::kIvLength);
  SecretBytes server_iv =
      ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kServerIv, QuicKeySet::kIvLength);
  SecretBytes client_hp =
      ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kClientHeaderProtection, kHeaderKeyLength);
  SecretBytes server_hp =
      ConnectionKeyDerivation::Expand(secret, no_context, QuicKeyLabels::kServerHeaderProtection, kHeaderKeyLength);
  // QuicKeySet takes send before receive in each pair. All six arguments have the same type, so a
  // swapped pair would compile and only show up as packets the peer cannot open.
  if (is_server) {
    return std::make_unique<Handshake>(QuicKeySet(server_key.span(), client_key.span(), server_iv.span(),
                                                  client_iv.span(), server_hp.span(), client_hp.span()));
  }
  return std::make_unique<Handshake>(QuicKeySet(client_key.span(), server_key.span(), client_iv.span(),
                                                server_iv.span(), client_hp.span(), server_hp.span()));
}

asio::awaitable<std::unique_ptr<IQuicHandshake>> PreSharedKeyProvider::CreateClientAsync(
    std::string server_name, runtime::CancellationToken cancel) {
  (void)server_name;
  // Runs when awaited, so cancellation and disposal are checked then, not at the call.
  co_return CreateHandshake(false, cancel);
}

asio::awaitable<std::unique_ptr<IQuicHandshake>> PreSharedKeyProvider::CreateServerAsync(
    runtime::CancellationToken cancel) {
  co_return CreateHandshake(true, cancel);
}

void PreSharedKeyProvider::Dispose() noexcept {
  // The flag is set before the lock is taken, so handshakes still waiting for the mutex are
  // refused once they get it. A second caller returns at once, possibly before the first has
  // cleared the secret.
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) return;
  std::lock_guard lock(mutex_);
  secret_.Clear();
}

}  // namespace morvane::quic
