// qrv-sign's output is what the enforcer's verifier accepts; a changed byte is refused.
#include "enforcement_control.pb.h"

#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "temp_dir.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;

// Each test gets a fresh temporary directory holding an RSA signer key, a certificate issued for
// it with the policy signer name, and the CA certificate.
class QrvSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MakeRsaKey();
    WriteKey(key_.get(), "signer.key");
    dir_.Write("signer.crt", pki_.Issue(key_.get(), {utils::kPolicySignerName}));
    dir_.Write("ca.crt", pki_.ca_pem());
  }
  // ASSERT in a void helper ends only the helper, not the calling test.
  void WriteKey(EVP_PKEY* key, const std::string& name) {
    FILE* f = fopen(dir_.File(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    fclose(f);
  }
  // Runs qrv-sign on the shipped examples with the given key and certificate; its exit status.
  int Sign(const std::string& key, const std::string& cert) {
    // The example files are joined as string literals with QRV_CONF_DIR. Stderr is sent to a file
    // so a test can read the refusal text afterwards.
    const std::string command = std::string(QRV_SIGN_BIN) + " -k " + dir_.File(key) + " -c " +
                                dir_.File(cert) + " -u agent-7 -p " QRV_CONF_DIR "/policy.example -a " +
                                QRV_CONF_DIR "/enforcement.example -o " + dir_.File("message.bin") +
                                " 2>" + dir_.File("stderr");
    const int status = system(command.c_str());
    // -1 when qrv-sign did not exit normally, for example when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pb::EFEToAgent Message() {
    pb::EFEToAgent m;
    EXPECT_TRUE(m.ParseFromString(dir_.Read("message.bin")));
    return m;
  }
  // Verifies against the certificate embedded in the message, as the agent does, rather than
  // against the fixture's key.
  static bool Verified(const std::string& data, const pb::EFEToAgent& m, const std::string& signature) {
    return utils::VerifyRSASignature(reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint32_t>(data.size()),
                                     reinterpret_cast<const uint8_t*>(m.config_signing_cert().data()),
                                     static_cast<uint32_t>(m.config_signing_cert().size()),
                                     reinterpret_cast<const uint8_t*>(signature.data()),
                                     static_cast<uint32_t>(signature.size()));
  }

  qrv_test::TempDir dir_;
  SigningPki pki_;
  KeyPtr key_{nullptr, EVP_PKEY_free};
};

TEST_F(QrvSignTest, SignedExamplesPassTheEnforcersChecksAndAChangedByteDoesNot) {
  ASSERT_EQ(Sign("signer.key", "signer.crt"), 0) << dir_.Read("stderr");
  const pb::EFEToAgent m = Message();
  // The test expects 0 from the validator for the embedded certificate checked against ca.crt.
  EXPECT_EQ(utils::ValidateSigningCert(m.config_signing_cert(), dir_.File("ca.crt")), 0u);
  EXPECT_TRUE(Verified(m.serialized_network_policy_config(), m, m.network_policy_config_signature()));
  EXPECT_TRUE(Verified(m.serialized_agent_config(), m, m.agent_config_signature()));

  pb::NetworkPolicyConfig policy;
  ASSERT_TRUE(policy.ParseFromString(m.serialized_network_policy_config()));
  EXPECT_EQ(policy.agent_uuid(), "agent-7");
  EXPECT_EQ(m.network_policy_config_version(), policy.version());
  // The example, as qrv-sign read it, with the agent's uuid.
  pb::NetworkPolicyConfig example;
  std::ifstream in(QRV_CONF_DIR "/policy.example");
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), &example));
  example.set_agent_uuid("agent-7");
  // Comparing DebugString shows that the signed policy is the example with only agent_uuid changed
  // and nothing else added or lost.
  EXPECT_EQ(policy.DebugString(), example.DebugString());
  pb::AgentConfig config;
  ASSERT_TRUE(config.ParseFromString(m.serialized_agent_config()));
  EXPECT_EQ(config.agent_uuid(), "agent-7");
  // Holds only because enforcement.example enables enforcement.
  EXPECT_TRUE(config.enforcement_enabled());
  EXPECT_EQ(m.agent_config_version(), config.version());

  std::string tampered = m.serialized_network_policy_config();
  // Flips the lowest bit of the middle byte; for a 400-byte policy that is byte 200.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(Verified(tampered, m, m.network_policy_config_signature()));
  std::string signature = m.agent_config_signature();
  // Flips one bit of the signature's last byte while the data stays unchanged.
  signature.back() ^= 1;
  EXPECT_FALSE(Verified(m.serialized_agent_config(), m, signature));
}

TEST_F(QrvSignTest, RefusesAKeyThatIsNotTheCertificatesOrNotRsa) {
  KeyPtr other = MakeRsaKey();
  WriteKey(other.get(), "other.key");
  // An RSA key that is not the certificate's passes the RSA check but fails the match, giving
  // "does not belong".
  EXPECT_EQ(Sign("other.key", "signer.crt"), 1);
  EXPECT_NE(dir_.Read("stderr").find("does not belong"), std::string::npos) << dir_.Read("stderr");
  KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  WriteKey(ec.get(), "ec.key");
  // An EC P-256 key is refused before any certificate work, giving "no RSA private key". Each Sign
  // call overwrites the stderr file, so each check reads only its own run.
  EXPECT_EQ(Sign("ec.key", "signer.crt"), 1);
  EXPECT_NE(dir_.Read("stderr").find("no RSA private key"), std::string::npos) << dir_.Read("stderr");
}

// A policy or configuration file it cannot read is refused with the system's reason; a
// directory is no file to sign.
TEST_F(QrvSignTest, FileItCannotReadIsRefusedWithTheReason) {
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir_.File("missing.txt"), "No such file or directory"},
      {dir_.path(), "Is a directory"},
  };
  // Each bad path is tried as -p and as -a with a valid key and certificate. The whole of stderr
  // must be exactly one reason line.
  for (const auto& c : cases) {
    for (const char* option : {"-p", "-a"}) {
      SCOPED_TRACE(std::string(option) + " " + c.path);
      const qrv_test::Finished r =
          qrv_test::RunToEnd({QRV_SIGN_BIN, "-k", dir_.File("signer.key"), "-c", dir_.File("signer.crt"),
                              option, c.path, "-o", dir_.File("message.bin")});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "qrv-sign: cannot read " + c.path + ": " + c.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
