/*
 * Turns a policy set id into a fixed-length ipset name by hashing it with OpenSSL's SHA-256,
 * writing the digest as lowercase hex and keeping a prefix of it.
 */
#include "policy-enforcement/agent/common/address_set_naming.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

namespace {
constexpr char kSetNamePrefix[] = "qz_";
// 28 hex digits keep 112 of the digest's 256 bits.
constexpr size_t kSetNameDigits = 28;
}  // namespace

std::string Sha256HexDigest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The deleter frees the context on every return path, including the throw below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
    // Only an allocation failure inside the library gets here; a name cannot be made without it.
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_length * 2);
  for (unsigned int i = 0; i < digest_length; ++i) {
    // High nibble first, so byte 0x3f becomes "3f"; a 32-byte digest gives 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string ConvertAddressSetId(const std::string& orig_set_id) {
  return kSetNamePrefix + Sha256HexDigest(orig_set_id).substr(0, kSetNameDigits);
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
