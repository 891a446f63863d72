/*
 * Checks utils::ValidateSigningCert and utils::VerifyRSASignature against certificates that
 * SigningPki issues. Each check runs from a table of cases. Every case starts a fresh LogCapture,
 * and the certificate checks also start a StdoutCapture. The test then compares the return value,
 * what was printed and what was logged, and requires the summary line that the function logs for
 * every input. The fixture writes the trusted CA to ca.pem during SetUp, so every case can
 * validate against ca_path().
 */
#include "policy-enforcement/agent/common/signature.h"

#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "stdout_capture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// Each test gets its own CA from pki_ and one RSA key, key_, which serves as the subject key for
// most issued certificates.
class SignatureTest : public TempDirTest {
 protected:
  // The base SetUp has to run first because it creates dir_ and moves into it. Only then does the
  // relative name "ca.pem" land inside dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    WriteFile("ca.pem", pki_.ca_pem());
  }
  // The CA file by absolute path: no "./" may be put in front of it.
  std::string ca_path() const { return (dir_ / "ca.pem").string(); }

  SigningPki pki_;
  KeyPtr key_ = MakeRsaKey();
};

// Return code 0 means the certificate is accepted. Code 1 covers a missing signer name or an
// unloadable PEM. Chain failures return the OpenSSL verify error itself, and the log shows that
// number (20 and 10 here).
TEST_F(SignatureTest, SigningCertificateCodes) {
  // This CA issues a certificate with the right name but signs it with a key the trusted CA file
  // does not hold. The chain therefore cannot be built.
  SigningPki other("another ca");
  struct Case {
    const char* what;
    std::string pem;
    uint32_t code;
    const char* printed;  // on standard output, "" for none
    // A text that must appear somewhere in the captured log.
    const char* logged;
  } cases[] = {
      {"signer name", pki_.Issue(key_.get(), {utils::kPolicySignerName}), 0, "",
       "CN is valid, it matches qrv-policy-signer"},
      {"another name", pki_.Issue(key_.get(), {"qrv-policy-signer2"}), 1, "",
       "CN is invalid, cannot find string qrv-policy-signer"},
      {"name differing in case", pki_.Issue(key_.get(), {"QRV-policy-signer"}), 1, "",
       "CN is invalid, cannot find string qrv-policy-signer"},
      {"second name matches", pki_.Issue(key_.get(), {"first", utils::kPolicySignerName}), 0, "",
       "Cert's CN: first"},
      {"another CA", other.Issue(key_.get(), {utils::kPolicySignerName}),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "Verification result text: ",
       "Unable to validate the signing cert, ec = 20"},
      {"expired", pki_.Issue(key_.get(), {utils::kPolicySignerName}, -7200, -3600),
       X509_V_ERR_CERT_HAS_EXPIRED, "Verification result text: certificate has expired",
       "Unable to validate the signing cert, ec = 10"},
      {"empty PEM", "", 1, "Error loading cert into memory\n", "Error loading cert into memory"},
      {"not PEM", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 1,
       "Error loading cert into memory\n", "Error loading cert into memory"},
  };
  // Fresh captures for each case, so that output from one case cannot satisfy the checks of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    sensor_test::StdoutCapture out;
    EXPECT_EQ(utils::ValidateSigningCert(c.pem, ca_path()), c.code);
    const std::string printed = out.Finish();
    // An empty expectation means nothing may be printed at all. A substring search for "" would
    // match any output.
    if (*c.printed == '\0') {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    EXPECT_TRUE(log.Contains(c.logged));
    // The summary line is logged for every outcome, including 0 for an accepted certificate.
    EXPECT_TRUE(log.Contains("Cert verification error code: " + std::to_string(c.code)));
  }
}

// A CA path that does not exist gives 1, the same code as a bad PEM. The printed line
// distinguishes the two cases, so it is compared exactly.
TEST_F(SignatureTest, MissingCaFileIsALocalFailure) {
  LogCapture log;
  sensor_test::StdoutCapture out;
  EXPECT_EQ(utils::ValidateSigningCert(pki_.Issue(key_.get(), {utils::kPolicySignerName}),
                                       (dir_ / "none.pem").string()),
            1u);
  EXPECT_EQ(out.Finish(), "Error loading CA cert or chain file\n");
  EXPECT_TRUE(log.HasError("Error loading CA cert of chain file"));
}

TEST_F(SignatureTest, SignatureChecks) {
  const std::string cert = pki_.Issue(key_.get(), {utils::kPolicySignerName});
  // A 100000-byte payload. Flipping the low bit of byte 5000 gives a copy that differs by a single
  // bit.
  const std::string data(100000, 'p');
  const std::string good = SignBytes(data, key_.get());
  std::string changed = data;
  changed[5000] ^= 1;
  KeyPtr other_key = MakeRsaKey();
  // A P-256 key, used to issue a certificate whose public key is not RSA.
  KeyPtr ec_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    const char* what;
    std::string data, cert, signature;
    bool ok;
    const char* logged;
  } cases[] = {
      {"good", data, cert, good, true, "Signature verification result: true"},
      {"empty payload", "", cert, SignBytes("", key_.get()), true, ""},
      {"one changed byte", changed, cert, good, false, "Failed to verify the signature, error: "},
      {"SHA-1 signature", data, cert, SignBytes(data, key_.get(), EVP_sha1()), false,
       "Failed to verify the signature, error: "},
      {"another key", data, cert, SignBytes(data, other_key.get()), false,
       "Failed to verify the signature, error: "},
      {"empty signature", data, cert, "", false, "Failed to verify the signature, error: "},
      {"no certificate", data, "", good, false, "Error loading cert into memory"},
      {"not an RSA key", data, pki_.Issue(ec_key.get(), {utils::kPolicySignerName}), good, false,
       "Error extracting the rsa public key from cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Every case is verified the same way; the verifier must return true only for a good signature
    // over the exact bytes.
    EXPECT_EQ(utils::VerifyRSASignature(
                  reinterpret_cast<const uint8_t*>(c.data.data()),
                  static_cast<uint32_t>(c.data.size()),
                  reinterpret_cast<const uint8_t*>(c.cert.data()),
                  static_cast<uint32_t>(c.cert.size()),
                  reinterpret_cast<const uint8_t*>(c.signature.data()),
                  static_cast<uint32_t>(c.signature.size())),
              c.ok);
    // Successful cases only need the text somewhere in the log. Failing cases must log it at error
    // level.
    EXPECT_TRUE(c.ok ? log.Contains(c.logged) : log.HasError(c.logged));
    // Every case logs the boolean result, whether it passed or failed.
    EXPECT_TRUE(log.Contains(std::string("Signature verification result: ") +
                             (c.ok ? "true" : "false")));
  }
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
