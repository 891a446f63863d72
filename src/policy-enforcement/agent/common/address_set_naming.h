#ifndef QRV_ENFORCEMENT_AGENT_COMMON_ADDRESS_SET_NAMING_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_ADDRESS_SET_NAMING_H_

#include <string>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

// 64 lowercase hexadecimal digits of the SHA-256 digest of the bytes of text.
std::string Sha256HexDigest(const std::string& text);

// The ipset name of a policy set id: "qz_" and the first 28 digits of its SHA-256 digest
// (31 characters, the longest name ipset takes).
std::string ConvertAddressSetId(const std::string& orig_set_id);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_ADDRESS_SET_NAMING_H_
