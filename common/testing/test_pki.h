// A certificate authority of the test's own for TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qrv_test {

// A certificate authority of the test's own that issues PEM files into a directory:
// <dir>/<name>.crt and <dir>/<name>.key, and the authority's <dir>/ca.crt.
class TestPki {
 public:
  // Makes the authority at once: a P-256 key and a self-signed certificate valid from an hour ago
  // to a day ahead, written to ca.crt. The key stays in memory to sign every certificate Issue
  // makes.
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {
    ca_key_.reset(EVP_EC_gen("P-256"));
    ca_cert_.reset(MakeCert(ca_key_.get(), "qrv test ca", nullptr, "", -3600, 86400));
    WriteCert(ca_cert_.get(), ca_file());
  }
  // san as OpenSSL writes it, e.g. "IP:127.0.0.1" or "DNS:efe.test"; valid over the given
  // seconds from now.
  void Issue(const std::string& name, const std::string& san, long not_before = -3600,
             long not_after = 86400) {
    // Each issued certificate gets a fresh key of its own.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        MakeCert(key.get(), name, ca_cert_.get(), san, not_before, not_after), X509_free);
    WriteCert(cert.get(), cert_file(name));
    // The key is written after the certificate, so a failure here leaves name.crt without its key.
    FILE* f = fopen(key_file(name).c_str(), "w");
    if (f == nullptr || PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot write key " + key_file(name));
    }
    fclose(f);
  }
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  std::string cert_file(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string key_file(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  // With a null issuer this makes the self-signed authority: its issuer name is its own subject,
  // it carries CA:TRUE and keyCertSign, and it is signed by its own key. Otherwise it makes a leaf
  // signed with ca_key_. The caller owns the result.
  X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, const std::string& san,
                 long not_before, long not_after) {
    X509* x = X509_new();
    // Version numbers count from zero, so 2 is an X.509 v3 certificate, which the extensions below
    // need.
    X509_set_version(x, 2);
    // Serials rise per instance: the authority gets 1, the first issued certificate 2, the next 3.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(x), not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // When self-signed, the certificate is its own issuer, so the key identifier is taken from
    // itself.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    AddExt(x, &ctx, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
    AddExt(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) AddExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!san.empty()) AddExt(x, &ctx, NID_subject_alt_name, san);
    X509_sign(x, issuer != nullptr ? ca_key_.get() : key, EVP_sha256());
    return x;
  }
  // Throws when OpenSSL cannot parse the value, e.g. a malformed san string.
  static void AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static void WriteCert(X509* cert, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) != 1) throw std::runtime_error("cannot write " + path);
    fclose(f);
  }

  std::string dir_;
  long serial_ = 0;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> ca_cert_{nullptr, X509_free};
};

}  // namespace qrv_test
