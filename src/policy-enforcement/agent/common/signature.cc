/*
 * Checks a policy signer's certificate, and signatures made with that certificate's key, using
 * OpenSSL. ValidateSigningCert reads a PEM certificate from memory and verifies its chain against
 * a CA file. It then looks for kPolicySignerName among the subject's common names.
 * VerifyRSASignature reads the same kind of certificate and checks an RSA PKCS #1 v1.5 SHA-256
 * signature with its public key. Both entry points run the one-time library setup first, and every
 * OpenSSL object is held in a unique_ptr whose deleter calls the matching free function, so each
 * early return releases what was built.
 */
#include "policy-enforcement/agent/common/signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {
namespace {

// Wraps a free function, given as a non-type template parameter, in a stateless deleter. Each
// pointer alias below is therefore no larger than a raw pointer and frees with the library's own
// routine.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// The library's tables and error texts, loaded once for the process.
void InitCrypto() {
  static std::once_flag once;
  // call_once makes concurrent first calls from both entry points wait on a single initialisation.
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
  });
}

// One diagnostic line on standard output.
void PrintLine(const std::string& line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// Prints and logs the failure, then returns 1, the code ValidateSigningCert reports for any local
// failure.
uint32_t Fail(const char* printed, const char* logged) {
  PrintLine(printed);
  LOG(ERROR) << logged;
  return 1;
}

// A PEM certificate from bytes; null (with the failure logged) when there is none.
X509Ptr ReadCert(const void* pem, size_t length, bool print) {
  constexpr char kNoBio[] = "Unabled to create BIO object to store signing cert";
  constexpr char kNoCert[] = "Error loading cert into memory";
  // BIO_new_mem_buf takes an int length, so a buffer over INT_MAX gets no BIO and takes the same
  // path as an allocation failure.
  BioPtr bio(length <= INT_MAX ? BIO_new_mem_buf(pem, static_cast<int>(length)) : nullptr);
  if (!bio) {
    if (print) PrintLine(kNoBio);
    LOG(ERROR) << kNoBio;
    return nullptr;
  }
  // Only the first PEM certificate block in the buffer is read; anything after it is ignored.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    if (print) PrintLine(kNoCert);
    LOG(ERROR) << kNoCert;
  }
  return cert;
}

// Walks every commonName entry of the subject, not only the first. A certificate with several CNs
// passes when any one of them equals kPolicySignerName exactly. Empty entries are skipped.
bool HasSignerName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    if (data == nullptr || ASN1_STRING_length(data) <= 0) continue;
    // The name is built from pointer and length, so embedded NULs are kept. An entry like
    // "qrv-policy-signer\0x" is 19 bytes and does not equal the 17-byte signer name.
    const std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                           static_cast<size_t>(ASN1_STRING_length(data)));
    VLOG(1) << "Cert's CN: " << name;
    if (name == kPolicySignerName) {
      VLOG(1) << "CN is valid, it matches " << kPolicySignerName;
      return true;
    }
  }
  VLOG(1) << "CN is invalid, cannot find string " << kPolicySignerName;
  return false;
}

// Builds a store from the CA file alone. X509_STORE_CTX_init gets no untrusted chain, so any
// intermediates must be in that file. A chain that verifies still returns 1 unless the signer name
// is found. A verifier failure returns the verifier's own error code.
uint32_t CheckCert(const std::string& cert_pem, const std::string& ca_file) {
  StorePtr store(X509_STORE_new());
  if (!store) return Fail("Error creating X509_STORE object", "Error creating X509_STORE object");
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) {
    return Fail("Error creating X509_STORE_CTX object", "Error creating X509_STORE_CTX object");
  }
  X509Ptr cert = ReadCert(cert_pem.data(), cert_pem.size(), true);
  if (!cert) return 1;
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
    return Fail("Error loading CA cert or chain file", "Error loading CA cert of chain file");
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return Fail("Error creating X509_STORE_CTX object", "Error creating X509_STORE_CTX object");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    // A failure the verifier gave no code for is still a failure.
    if (code == X509_V_OK) code = 1;
    PrintLine(std::string("Verification result text: ") + X509_verify_cert_error_string(code));
    LOG(ERROR) << "Unable to validate the signing cert, ec = " << code;
    return static_cast<uint32_t>(code);
  }
  VLOG(1) << "Cert is valid, now checking CN";
  return HasSignerName(cert.get()) ? 0 : 1;
}

// Requires an RSA key and verifies with SHA-256 and PKCS #1 v1.5 padding in one EVP_DigestVerify
// call. The && chain stops at the first failing step. EVP_DigestVerify returns 1 only for a match,
// so a mismatch and an error both give false.
bool CheckSignature(const uint8_t* data, uint32_t data_length, const uint8_t* cert_pem,
                    uint32_t cert_length, const uint8_t* signature, uint32_t signature_length) {
  X509Ptr cert = ReadCert(cert_pem, cert_length, false);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());  // owned by the certificate
  if (key == nullptr) {
    LOG(ERROR) << "Error extracting the evp_pkey from cert";
    return false;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    LOG(ERROR) << "Error extracting the rsa public key from cert";
    return false;
  }
  // Emptying the error queue first means the error logged below comes from this attempt.
  ERR_clear_error();
  MdCtxPtr md(EVP_MD_CTX_new());
  // EVP_DigestVerifyInit fills pctx with a context owned by md, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(md.get(), signature, signature_length, data, data_length) == 1;
  if (!ok) {
    // Starts empty, so a failure with no queued error logs an empty reason.
    char text[256] = "";
    const unsigned long err = ERR_get_error();
    if (err != 0) ERR_error_string_n(err, text, sizeof text);
    LOG(ERROR) << "Failed to verify the signature, error: " << text;
    ERR_clear_error();
  }
  return ok;
}

}  // namespace

// Logs the result code at verbose level and passes it through unchanged.
uint32_t ValidateSigningCert(const std::string& cert_pem, const std::string& ca_file) {
  InitCrypto();
  const uint32_t code = CheckCert(cert_pem, ca_file);
  VLOG(1) << "Cert verification error code: " << code;
  return code;
}

// Logs the boolean result at verbose level and passes it through unchanged.
bool VerifyRSASignature(const uint8_t* data, uint32_t data_length, const uint8_t* cert_pem,
                        uint32_t cert_length, const uint8_t* signature, uint32_t signature_length) {
  InitCrypto();
  const bool ok =
      CheckSignature(data, data_length, cert_pem, cert_length, signature, signature_length);
  VLOG(1) << "Signature verification result: " << (ok ? "true" : "false");
  return ok;
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
