// qrv-sign: signs a network policy and an agent configuration the way the enforcement front end
// does, into one EFEToAgent message (binary) that qrv-efe sends to the agent as it stands.
#include "enforcement_control.pb.h"

#include <google/protobuf/text_format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "whole_file.h"

namespace {

namespace pb = PolicyEnforcementProto;

// Usage always goes to stderr, even for -h, which still exits 0.
void Usage() {
  fprintf(stderr,
          "usage: qrv-sign -k KEY -c CERT [-u UUID] [-p POLICY] [-a AGENT_CONFIG] -o OUT\n"
          "  KEY, CERT     the signer's RSA key and certificate (PEM); the certificate must chain to\n"
          "                the agent's ca_cert_file and have the common name qrv-policy-signer\n"
          "  POLICY        a NetworkPolicyConfig in protobuf text form\n"
          "  AGENT_CONFIG  an AgentConfig (enforcement_enabled, version) in protobuf text form\n"
          "  UUID          the agent's sensor id, set as agent_uuid of both\n"
          "  OUT           the signed EFEToAgent, binary\n");
}

// Adds the program prefix to ReadWhole's reason, giving the exact line "qrv-sign: cannot read
// PATH: REASON".
bool ReadFile(const std::string& path, std::string* out) {
  std::string why;
  if (!qrv_tools::ReadWhole(path, out, &why)) {
    fprintf(stderr, "qrv-sign: cannot read %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

// On a parse failure the message names the expected type through GetTypeName, for example a
// NetworkPolicyConfig.
bool ParseText(const std::string& path, google::protobuf::Message* message) {
  std::string text;
  if (!ReadFile(path, &text)) return false;
  if (!google::protobuf::TextFormat::ParseFromString(text, message)) {
    fprintf(stderr, "qrv-sign: %s is not a %s in text form\n", path.c_str(),
            message->GetTypeName().c_str());
    return false;
  }
  return true;
}

// Only the earliest queued OpenSSL error is formatted. The text is empty when the queue is empty.
std::string OpenSslError() {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// RSA PKCS #1 v1.5 over the SHA-256 of data.
bool Sign(EVP_PKEY* key, const std::string& data, std::string* signature) {
  // The first EVP_DigestSign call, with a null buffer, only yields the maximum signature length;
  // the second writes the signature. The string is then cut to the real length, which is 256 bytes
  // for a 2048-bit key. pctx belongs to md and is freed with it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, bytes, data.size()) != 1) {
    return false;
  }
  signature->resize(length);
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature->data()), &length, bytes,
                     data.size()) != 1) {
    return false;
  }
  signature->resize(length);
  return true;
}

// The message serialized into bytes, and their signature.
bool SignInto(const google::protobuf::Message& message, EVP_PKEY* key, std::string* bytes,
              std::string* signature) {
  *bytes = message.SerializeAsString();
  // The exact bytes that were signed are the ones stored in the message, so a verifier checks
  // those bytes and not a fresh serialization.
  if (Sign(key, *bytes, signature)) return true;
  fprintf(stderr, "qrv-sign: signing failed: %s\n", OpenSslError().c_str());
  return false;
}

// The key, when it is RSA and belongs to the certificate.
KeyPtr LoadSigner(const std::string& key_file, const std::string& cert_pem) {
  // Returns an empty KeyPtr after printing the reason when the file cannot be opened, holds no RSA
  // key, or the certificate is missing or does not match the key.
  KeyPtr none(nullptr, EVP_PKEY_free);
  FILE* f = fopen(key_file.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "qrv-sign: cannot read %s\n", key_file.c_str());
    return none;
  }
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  fclose(f);
  // An EC key or any other non-RSA key stops here, before the certificate is looked at.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    fprintf(stderr, "qrv-sign: %s holds no RSA private key\n", key_file.c_str());
    return none;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) {
    fprintf(stderr, "qrv-sign: the certificate file holds no PEM certificate\n");
    return none;
  }
  // X509_check_private_key compares the key with the public key of the first PEM certificate in
  // the file.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    fprintf(stderr, "qrv-sign: the key does not belong to the certificate\n");
    return none;
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file, cert_file, uuid, policy_file, config_file, out_file;
  for (int c; (c = getopt(argc, argv, "k:c:u:p:a:o:h")) != -1;) {
    switch (c) {
      case 'k': key_file = optarg; break;
      case 'c': cert_file = optarg; break;
      case 'u': uuid = optarg; break;
      case 'p': policy_file = optarg; break;
      case 'a': config_file = optarg; break;
      case 'o': out_file = optarg; break;
      // -h also lands here, so it prints usage and exits 0; every other unknown option or missing
      // argument exits 2.
      default: Usage(); return c == 'h' ? 0 : 2;
    }
  }
  // KEY, CERT and OUT are required, there may be no positional arguments, and at least one of
  // POLICY and AGENT_CONFIG must be given.
  if (key_file.empty() || cert_file.empty() || out_file.empty() || optind != argc ||
      (policy_file.empty() && config_file.empty())) {
    Usage();
    return 2;
  }
  pb::EFEToAgent message;
  std::string cert_pem;
  if (!ReadFile(cert_file, &cert_pem)) return 1;
  KeyPtr key = LoadSigner(key_file, cert_pem);
  if (!key) return 1;
  // The same certificate text that passed the key check is embedded, so the agent verifies with
  // the certificate that matches the signing key.
  message.set_config_signing_cert(cert_pem);
  if (!config_file.empty()) {
    pb::AgentConfig config;
    if (!ParseText(config_file, &config)) return 1;
    // The uuid is set before serialization, so it is covered by the signature.
    if (!uuid.empty()) config.set_agent_uuid(uuid);
    // The version is copied into the envelope next to the signed bytes. qrv-efe logs these
    // envelope copies.
    message.set_agent_config_version(config.version());
    if (!SignInto(config, key.get(), message.mutable_serialized_agent_config(),
                  message.mutable_agent_config_signature())) {
      return 1;
    }
  }
  if (!policy_file.empty()) {
    pb::NetworkPolicyConfig policy;
    if (!ParseText(policy_file, &policy)) return 1;
    if (!uuid.empty()) policy.set_agent_uuid(uuid);
    message.set_network_policy_config_version(policy.version());
    if (!SignInto(policy, key.get(), message.mutable_serialized_network_policy_config(),
                  message.mutable_network_policy_config_signature())) {
      return 1;
    }
  }
  // OUT is opened only after all signing has succeeded, so any earlier failure leaves an existing
  // OUT untouched.
  std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
  // The flush is checked too, so a failed write gives exit 1 rather than a short file.
  if (!out || !message.SerializeToOstream(&out) || !out.flush()) {
    fprintf(stderr, "qrv-sign: cannot write %s\n", out_file.c_str());
    return 1;
  }
  return 0;
}
