#ifndef QRV_ENFORCEMENT_AGENT_COMMON_SIGNATURE_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_SIGNATURE_H_

#include <cstdint>
#include <string>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

// The common name of the cluster's policy-signing certificates.
inline constexpr char kPolicySignerName[] = "qrv-policy-signer";

// 0 when cert_pem chains to the CA file (path used as given) and names the signer; 1 for a
// local failure or another name; else the X.509 verifier's error code.
uint32_t ValidateSigningCert(const std::string& cert_pem, const std::string& ca_file);

// RSA PKCS #1 v1.5 over the SHA-256 of data, with the key of the PEM certificate.
bool VerifyRSASignature(const uint8_t* data, uint32_t data_length, const uint8_t* cert_pem,
                        uint32_t cert_length, const uint8_t* signature, uint32_t signature_length);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_SIGNATURE_H_
