#pragma once
// A self-signed TLS certificate made at test time for servers on 127.0.0.1: the certificate is
// its own CA, so pointing SSL_CERT_FILE at it makes clients trust exactly this server. Nothing
// here is a real credential.

#include <filesystem>

namespace plumeroute::fakes {

struct TestTlsFiles {
  std::filesystem::path cert_pem;  // the certificate (subject and SAN: 127.0.0.1 and localhost)
  std::filesystem::path key_pem;   // its private key (P-256, unencrypted PKCS#8)
};

// Writes "cert.pem" and "key.pem" into `dir` (which must exist). Throws on failure.
[[nodiscard]] TestTlsFiles make_test_tls_files(const std::filesystem::path& dir);

}  // namespace plumeroute::fakes
