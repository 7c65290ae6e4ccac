#include "test_ca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // Setting both issuer and subject lets values such as "hash" and "keyid:always" read the key
  // identifiers they need, and the nodb call supplies an empty config database. X509_add_ext
  // stores a copy, so the built extension is freed in either case.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Version value 2 means an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  // Validity starts a day back, so a client clock running a little behind still accepts it, and
  // lasts 3650 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvane test services"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names and signs itself with its own key, which is how the CA is
  // made.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier is added first, on every certificate. The server's authority key
  // identifier reads it from the CA with "keyid:always", and fails without it.
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    // pathlen:0 lets the CA sign only end certificates, not further CAs.
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Any extension failure or signing failure returns null, so no half-built certificate reaches
  // disk.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool WritePem(const fs::path& path, mode_t mode, X509* cert, EVP_PKEY* key) {
  fs::path tmp = path;
  tmp += ".tmp";
  // The mode applies only when open creates the ".tmp" file, so 0600 protects a new key file. A
  // leftover temporary file keeps its old mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  // Exactly one of cert and key is given: a certificate is written when present, else the private
  // key without encryption.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

std::optional<TestCertificates> EnsureTestCertificates(const fs::path& state_dir, std::string* error) {
  TestCertificates certs{state_dir / "ca.pem", state_dir / "server.pem", state_dir / "server.key"};
  const fs::path ca_key_path = state_dir / "ca.key";
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) {
    *error = "cannot create " + state_dir.string() + ": " + ec.message();
    return std::nullopt;
  }
  int lock = ::open((state_dir / ".certificates.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock " + state_dir.string();
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  // The destructor closes the lock descriptor on every return below, which releases the flock.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  // Only the three files in TestCertificates are checked, so a missing ca.key alone does not cause
  // new certificates.
  if (fs::exists(certs.ca_file) && fs::exists(certs.server_cert) && fs::exists(certs.server_key)) return certs;

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    *error = "key generation failed";
    return std::nullopt;
  }
  Cert ca = MakeCertificate(ca_key.get(), "Kelvane Services Test CA", nullptr, nullptr, true);
  Cert server = ca ? MakeCertificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false) : nullptr;
  if (!ca || !server) {
    *error = "certificate creation failed";
    return std::nullopt;
  }
  // Keys are written before certificates and ca.pem last. A start interrupted midway lacks ca.pem
  // or another checked file, so the next start generates a complete new set.
  if (!WritePem(ca_key_path, 0600, nullptr, ca_key.get()) || !WritePem(certs.server_key, 0600, nullptr, server_key.get()) ||
      !WritePem(certs.server_cert, 0644, server.get(), nullptr) || !WritePem(certs.ca_file, 0644, ca.get(), nullptr)) {
    *error = "cannot write certificates to " + state_dir.string();
    return std::nullopt;
  }
  return certs;
}
