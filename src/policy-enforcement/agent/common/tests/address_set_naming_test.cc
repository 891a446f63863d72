/*
 * Checks Sha256HexDigest against fixed digests and checks how ConvertAddressSetId names a set:
 * "qz_" followed by the first 28 hex digits of the id's digest. The name is 31 characters for any
 * input, the same on every call, and distinct for each of the listed ids.
 */
#include "policy-enforcement/agent/common/address_set_naming.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

TEST(AddressSetNamingTest, KnownDigests) {
  // FIPS 180-4 test vectors.
  EXPECT_EQ(utils::Sha256HexDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(utils::Sha256HexDigest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(utils::Sha256HexDigest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(AddressSetNamingTest, Names) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"abc", "qz_ba7816bf8f01cfea414140de5dae"},
      {"", "qz_e3b0c44298fc1c149afbf4c8996f"},
      {std::string("a\0b", 3), "qz_" + utils::Sha256HexDigest(std::string("a\0b", 3)).substr(0, 28)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ConvertAddressSetId(c.id), c.name);
  }
}

TEST(AddressSetNamingTest, AlwaysThirtyOneCharactersAndStable) {
  // Includes the empty id and a 5000-character one to show that the name length does not follow
  // the input length.
  const std::string ids[] = {"", "x", std::string(5000, 'k'), "qrv-efe-golden-set", "ABC", "abc"};
  std::set<std::string> names;
  for (const auto& id : ids) {
    const std::string name = utils::ConvertAddressSetId(id);
    EXPECT_EQ(name.size(), 31u);
    // rfind with position 0 yields 0 only when the name starts with the prefix.
    EXPECT_EQ(name.rfind("qz_", 0), 0u);
    EXPECT_EQ(name, utils::ConvertAddressSetId(id));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(ids)) << "case matters and names do not collide here";
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
