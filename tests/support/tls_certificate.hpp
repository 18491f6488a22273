// A self-signed certificate for loopback TLS servers in tests, made with OpenSSL at run time.
//
//   test_support::TempDir dir;
//   auto cert = test_support::make_self_signed_certificate(dir.path());
//   ssl_context.use_certificate_chain_file(cert.certificate_file.string());
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

struct SelfSignedCertificate {
  std::filesystem::path certificate_file;  // PEM X.509
  std::filesystem::path key_file;          // PEM private key (P-256)
};

// Writes a new key and a certificate signed by it into `directory`, valid from an hour ago
// for a day, for the names and addresses in `subject_alt_names` (OpenSSL's
// "DNS:name,IP:address" form). Throws std::runtime_error when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate(
    const std::filesystem::path& directory,
    const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace test_support
