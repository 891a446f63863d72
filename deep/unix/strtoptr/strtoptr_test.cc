/*
 * Checks every number conversion against one table of texts, including the value each conversion
 * leaves in `out` when it fails, and checks the quote stripping of PbStr.
 */
#include "unix/strtoptr/strtoptr.h"

#include <gtest/gtest.h>

namespace deep::strtoptr {
namespace {

TEST(Strtoptr, Numbers) {
  // Each row gives, for one text, the value each of the four conversions must leave and whether it
  // must succeed. For example, "4294967296" clamps as uint32 and int32 but reads as 0x4294967296
  // in hexadecimal.
  struct Case {
    const char* text;
    uint64_t u32, u64, hex;
    int32_t i32;
    bool ok_u32, ok_u64, ok_hex, ok_i32;
  } cases[] = {
      {"0", 0, 0, 0, 0, true, true, true, true},
      {"ff", 0, 0, 255, 0, false, false, true, false},
      {"0xff", 0, 0, 0, 0, false, false, false, false},
      {"4294967296", 4294967295u, 4294967296u, 0x4294967296u, 2147483647, false, true, true, false},
      {"-1", 0, 0, 0, -1, false, false, false, true},
      {"+7", 0, 0, 0, 7, false, false, false, true},
      {"-2147483649", 0, 0, 0, -2147483647 - 1, false, false, false, false},
      {"18446744073709551616", 4294967295u, UINT64_MAX, UINT64_MAX, 2147483647, false, false, false, false},
      {"", 0, 0, 0, 0, false, false, false, false},
      {" 1", 0, 0, 0, 0, false, false, false, false},
      {"12x", 0, 0, 0, 0, false, false, false, false},
      {"+-1", 0, 0, 0, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Outputs start at 99, so a conversion that failed to overwrite `out` would fail the value
    // check.
    uint32_t u32 = 99;
    uint64_t u64 = 99, hex = 99;
    int32_t i32 = 99;
    // Success is taken as the negation of the returned error.
    EXPECT_EQ(!PbUint32(c.text, u32), c.ok_u32) << c.text;
    EXPECT_EQ(u32, c.u32) << c.text;
    EXPECT_EQ(!PbUint64(c.text, u64), c.ok_u64) << c.text;
    EXPECT_EQ(u64, c.u64) << c.text;
    EXPECT_EQ(!HexPbUint64(c.text, hex), c.ok_hex) << c.text;
    EXPECT_EQ(hex, c.hex) << c.text;
    EXPECT_EQ(!PbInt32(c.text, i32), c.ok_i32) << c.text;
    EXPECT_EQ(i32, c.i32) << c.text;
  }
  uint32_t v;
  // The out-of-range and bad-syntax failures differ only in their message, so both are checked
  // word for word.
  EXPECT_EQ(PbUint32("4294967296", v).Text(), "parsing \"4294967296\": value out of range");
  EXPECT_EQ(PbUint32("x", v).Text(), "parsing \"x\": invalid syntax");
}

TEST(Strtoptr, Texts) {
  EXPECT_EQ(PbStr("\"abc\""), "abc");
  EXPECT_EQ(PbStr("\"\"abc\"\""), "abc");
  // Quotes are stripped only when the text starts with one, so inner quotes stay, and so does a
  // quote that only trails.
  EXPECT_EQ(PbStr("a\"b"), "a\"b");
  EXPECT_EQ(PbStr("abc\""), "abc\"");
  EXPECT_EQ(PbStr(""), "");
  EXPECT_EQ(PbStr("\"\""), "");
  EXPECT_EQ(PbStr("\"a b"), "a b");
}

}  // namespace
}  // namespace deep::strtoptr
