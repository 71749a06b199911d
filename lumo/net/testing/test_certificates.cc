/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. MakeCertificate
 * fills in a certificate, adds the extensions for a CA or a server, signs it last and writes out
 * certificate and key. An issuer also comes in as PEM and is parsed again for each signature, so
 * callers never hold OpenSSL objects. TestPki::Make chains two such calls, CA before leaf. Checked
 * failures end in Die, which prints OpenSSL's error queue and aborts.
 */
#include "lumo/net/testing/test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lumo::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// BIO_get_mem_data only lends a pointer into the BIO's buffer, so the text must be copied before
// the caller frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The caller owns the returned key and must free it.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) Die("reading a key");
  return key;
}

X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) Die("reading a certificate");
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("an extension");
  // X509_add_ext put a copy into the certificate, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate MakeCertificate(const CertificateSpec& spec,
                                const TestCertificate* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("generating a key");
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls and atomic, so certificates made on different threads still get distinct
  // serials: 1, then 2, and so on.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1,
      0);

  // Without an issuer these alias the new certificate and key, which makes it self-signed. The
  // cleanup below therefore frees them separately only when an issuer was parsed.
  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->cert_pem);
    issuer_key = ReadKey(issuer->key_pem);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (spec.is_ca) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const std::string& dns : spec.dns_names) {
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string& ip : spec.ip_addresses) {
      names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!names.empty()) {
      AddExtension(cert, issuer_cert, NID_subject_alt_name, names);
    }
  }
  // The signature covers the fields and extensions set above, so a change after this point would
  // invalidate it.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) Die("signing");

  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  out.cert_pem = BioText(cert_bio);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(key_bio);
  BIO_free(key_bio);

  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// static
TestPki TestPki::Make() {
  TestPki pki;
  CertificateSpec ca;
  ca.common_name = "lumo test CA";
  ca.is_ca = true;
  pki.ca = MakeCertificate(ca, nullptr);
  CertificateSpec leaf;
  leaf.common_name = "tls.lumo.test";
  leaf.dns_names = {"tls.lumo.test"};
  leaf.ip_addresses = {"127.0.0.1"};
  // is_ca keeps its default of false, so this one gets the server extensions and the names above.
  pki.leaf = MakeCertificate(leaf, &pki.ca);
  return pki;
}

std::string SpkiSha256(const std::string& cert_pem) {
  X509* cert = ReadCert(cert_pem);
  // Starting from null makes i2d_X509_PUBKEY allocate the buffer, which is then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(),
             nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), digest_len);
}

}  // namespace lumo::testing
