#ifndef LUMO_NET_TESTING_TEST_CERTIFICATES_H_
#define LUMO_NET_TESTING_TEST_CERTIFICATES_H_

#include <string>
#include <vector>

// Throwaway certificates for TLS tests, benchmarks and the demo, made with
// OpenSSL alone (no lumo code), so they can check lumo's TLS socket.

namespace lumo::testing {

// A key pair and its certificate, both PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// What a generated certificate says.
struct CertificateSpec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity relative to now, in seconds.
  long not_before = -3600;
  long not_after = 24 * 3600;
  bool is_ca = false;
};

// A certificate for `spec` with a fresh P-256 key, signed by `issuer` (or
// self-signed when `issuer` is null). Aborts the test binary on an OpenSSL
// failure, which only a broken installation causes.
TestCertificate MakeCertificate(const CertificateSpec& spec,
                                const TestCertificate* issuer);

// A CA and a leaf for "tls.lumo.test" and 127.0.0.1, valid now.
struct TestPki {
  TestCertificate ca;
  TestCertificate leaf;
  static TestPki Make();
};

// SHA-256 of the SubjectPublicKeyInfo of the certificate in `cert_pem` (32
// raw bytes).
std::string SpkiSha256(const std::string& cert_pem);

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_TEST_CERTIFICATES_H_
