// Helpers for the option-set tests: a filled-in option set that passes,
// and a matcher for the error a failing Validate throws.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "common/errors.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/security/pre_shared_key_provider.h"

namespace morvane::quic::testing {

inline std::shared_ptr<IQuicKeyProvider> AnyKeyProvider() {
  const Bytes secret(PreSharedKeyProvider::kMinimumSecretLength, 0x42);
  return std::make_shared<PreSharedKeyProvider>(secret);
}

inline asio::ip::udp::endpoint EndPoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

inline QuicServerOptions ValidServerOptions() {
  QuicServerOptions options;
  options.KeyProvider = AnyKeyProvider();
  options.ListenEndPoint = EndPoint("0.0.0.0", 5000);
  return options;
}

inline QuicClientOptions ValidClientOptions() {
  QuicClientOptions options;
  options.KeyProvider = AnyKeyProvider();
  options.RemoteEndPoint = EndPoint("127.0.0.1", 5000);
  options.ServerName = "p2p-coordinator";
  return options;
}

struct ValidationFailure {
  bool out_of_range = false;
  std::string param;
  std::string message;
};

// Runs Validate and reports what it threw; fails the test when it threw
// nothing or something other than an argument error.
template <typename Options>
ValidationFailure FailureOf(const Options& options) {
  try {
    options.Validate();
  } catch (const ArgumentOutOfRangeError& e) {
    return {true, e.ParamName(), e.what()};
  } catch (const ArgumentError& e) {
    return {false, e.ParamName(), e.what()};
  }
  ADD_FAILURE() << "Validate accepted the options";
  return {};
}

}  // namespace morvane::quic::testing
