// A certificate authority made for one test, and a server certificate it
// issued for 127.0.0.1 and "localhost", so a client can be pointed at the
// CA file and check the test server's certificate the ordinary way.
//
//   TestCertificates certificates(temp / "pki");
//   server_options.certificates = &certificates;
//   http_options.ca_file = certificates.CaFile();
//
// Keys are P-256, the certificates valid from an hour ago for a day.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::test {

class TestCertificates {
 public:
  // Writes "ca.pem" into `folder`, which is created when missing.
  explicit TestCertificates(const std::filesystem::path& folder);

  const std::filesystem::path& CaFile() const noexcept { return ca_file_; }
  const std::string& CaPem() const noexcept { return ca_pem_; }
  const std::string& ServerCertificatePem() const noexcept { return server_certificate_pem_; }
  const std::string& ServerKeyPem() const noexcept { return server_key_pem_; }

 private:
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  std::string server_certificate_pem_;
  std::string server_key_pem_;
};

}  // namespace morvane::test
