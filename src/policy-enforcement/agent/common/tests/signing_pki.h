/*
 * Builds a self-signed RSA certificate authority in memory and issues certificates signed by it,
 * returned as PEM text. Issue and the constructor both build certificates through Make: a null
 * issuer gives a self-signed CA, and any other issuer gives a leaf signed with ca_key_. Every
 * certificate from one instance draws a fresh serial from a shared counter. The free functions
 * create 2048-bit RSA keys and sign bytes, so tests can pair certificates with matching
 * signatures.
 */
#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_SIGNING_PKI_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_SIGNING_PKI_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvalis {
namespace enforcement_agent {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A new 2048-bit RSA key, owned by a KeyPtr that frees it with EVP_PKEY_free.
inline KeyPtr MakeRsaKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }

// An RSA authority of the test's own that issues policy-signing certificates as PEM text.
class SigningPki {
 public:
  // The CA is valid from an hour ago until a day from now. ca_key_ is declared before ca_cert_, so
  // the key already exists when the body runs.
  explicit SigningPki(const std::string& ca_name = "qrv policy test ca") {
    ca_cert_ = Make(ca_key_.get(), {ca_name}, nullptr, -3600, 86400);
  }
  ~SigningPki() { X509_free(ca_cert_); }
  // Copying is deleted because two copies would both free ca_cert_.
  SigningPki(const SigningPki&) = delete;
  SigningPki& operator=(const SigningPki&) = delete;

  std::string ca_pem() const { return Pem(ca_cert_); }
  // A certificate for key with one subject common-name entry per name, valid over the given
  // seconds from now.
  std::string Issue(EVP_PKEY* key, const std::vector<std::string>& names, long not_before = -3600,
                    long not_after = 86400) {
    // The offsets are seconds from now. For example, -7200 and -3600 give a certificate that
    // expired an hour ago.
    X509* cert = Make(key, names, ca_cert_, not_before, not_after);
    std::string pem = Pem(cert);
    // Pem has already copied the text into pem, so freeing the certificate here is fine.
    X509_free(cert);
    return pem;
  }

 private:
  X509* Make(EVP_PKEY* key, const std::vector<std::string>& names, X509* issuer, long not_before,
             long not_after) {
    X509* x = X509_new();
    // Version value 2 means X.509 v3, which extensions such as basic constraints require.
    X509_set_version(x, 2);
    // The CA is made first and gets serial 1; each later Issue call gets the next number.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(x), not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& cn : names) {
      // A length of -1 makes OpenSSL use strlen. A location of -1 appends, so the entries keep the
      // order of names.
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    }
    // With no issuer, the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    // The CA is marked critical CA:TRUE so verifiers accept it as an issuer. Leaves get CA:FALSE.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(
        nullptr, &ctx, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Leaves are signed with the CA key and the CA with its own key, both over SHA-256.
    if (X509_sign(x, issuer != nullptr ? ca_key_.get() : key, EVP_sha256()) <= 0) {
      throw std::runtime_error("cannot sign certificate");
    }
    return x;
  }
  static std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The returned pointer refers to the BIO's own buffer, so the text is copied before BIO_free
    // releases it.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }

  KeyPtr ca_key_ = MakeRsaKey();
  X509* ca_cert_ = nullptr;
  long serial_ = 0;
};

// The RSA PKCS #1 v1.5 signature of data with md (SHA-256 unless named).
inline std::string SignBytes(const std::string& data, EVP_PKEY* key,
                             const EVP_MD* md = EVP_sha256()) {
  // DigestSign is called twice. The first call has a null buffer and only reports the maximum
  // signature size in n. The second call writes the signature and sets n to its real length.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  std::string sig(n, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(n);
  return sig;
}

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_SIGNING_PKI_H_
