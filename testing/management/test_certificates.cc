/*
 * Creates a throwaway certificate authority and a server certificate signed by it, for TLS tests
 * on the local machine. The constructor generates a key pair for each, has Issue build and sign
 * the authority first and the server certificate second, and turns the results into PEM text. The
 * authority's certificate is also written to a file, while the server's key and certificate stay
 * in memory. OpenSSL objects are held in owning pointers, and failures reported through Check
 * become exceptions.
 */
#include "testing/management/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace morvane::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Test certificate: ") + what + " failed.");
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  // The context gives OpenSSL both certificates, which the values \"hash\" and \"keyid\" need to
  // compute their identifiers.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the original is still owned here.
  X509_EXTENSION_free(extension);
}

// Passing no issuer makes the certificate self-signed; issuer_key must then be the key that
// belongs to subject_key.
Certificate Issue(EVP_PKEY* subject_key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                  bool authority) {
  Certificate certificate(X509_new(), &X509_free);
  Check(certificate != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from an hour ago until a day from now, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (authority) {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key, so the key must already be set. The server certificate's authority
    // identifier is taken from this one.
    AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    // Host checks use these names, so clients may connect by address or by name.
    AddExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  Check(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return certificate;
}

std::string Pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  Check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and goes away with it, so the text is copied out.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the key is written unencrypted.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder) {
  Key ca_key = NewKey();
  Certificate ca = Issue(ca_key.get(), "Morvane Test CA", 1, nullptr, ca_key.get(), true);
  Key server_key = NewKey();
  Certificate server = Issue(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  ca_pem_ = Pem(ca.get());
  server_certificate_pem_ = Pem(server.get());
  server_key_pem_ = Pem(server_key.get());
  std::filesystem::create_directories(folder);
  ca_file_ = folder / "ca.pem";
  // The temporary stream closes at the end of the statement, so the file is flushed before the
  // constructor returns.
  std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
}

}  // namespace morvane::test
