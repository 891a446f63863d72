/*
 * Table tests for ParseInt covering prefixes, signs, malformed input and the bounds of 8-, 32- and
 * 64-bit results, plus checks of ParseUint, ParseBool and their exact error texts.
 */
#include "runtime/strconv.h"

#include <gtest/gtest.h>

namespace deep::runtime {
namespace {

TEST(StrconvTest, ParseInt) {
  const struct {
    const char* in;
    int base, bits;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0x10", 0, 64, true, 16},   {"010", 0, 64, true, 8},     {"010", 10, 64, true, 10},
      {"-0X1f", 0, 64, true, -31}, {"+7", 0, 64, true, 7},      {"08", 0, 64, false, 0},
      {"0x", 0, 64, false, 0},     {"", 0, 64, false, 0},       {" 1", 0, 64, false, 0},
      {"0x1f", 10, 64, false, 0},  {"2147483647", 0, 32, true, INT32_MAX},
      {"2147483648", 0, 32, false, 0}, {"-2147483648", 0, 32, true, INT32_MIN},
      {"-9223372036854775808", 0, 64, true, INT64_MIN}, {"9223372036854775808", 0, 64, false, 0},
      {"-129", 10, 8, false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    Error err = ParseInt(c.in, c.base, c.bits, v);
    // An Error is false when it holds no error, so !err is true on success.
    EXPECT_EQ(!err, c.ok) << c.in << " " << err.Text();
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  int64_t v;
  EXPECT_EQ(ParseInt("1k", 0, 64, v).Text(), "strconv.ParseInt: parsing \"1k\": invalid syntax");
  // Twenty digits exceed 2^63 - 1. The digits are valid, so this is a range error, not a syntax
  // error.
  EXPECT_EQ(ParseInt("99999999999999999999", 0, 64, v).Text(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST(StrconvTest, ParseUintAndBool) {
  uint64_t u = 0;
  EXPECT_FALSE(ParseUint("18446744073709551615", 0, 64, u));
  EXPECT_EQ(u, UINT64_MAX);
  // ParseUint takes no sign, so "-1" fails on its '-'.
  EXPECT_TRUE(ParseUint("-1", 0, 64, u));
  EXPECT_TRUE(ParseUint("256", 0, 8, u));
  // Octal 0377 is 255, the largest value of 8 bits.
  EXPECT_FALSE(ParseUint("0377", 0, 8, u));
  EXPECT_EQ(u, 255u);
  bool b = false;
  EXPECT_FALSE(ParseBool("True", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ParseBool("F", b));
  EXPECT_FALSE(b);
  EXPECT_EQ(ParseBool("yes", b).Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace deep::runtime
