/*
 * Checks the auxv reader against the values the loader and libc report, and the row decoder
 * against hand-built rows.
 */
#include "unix/lowlevel/auxv/auxv.h"

#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "unix/lowlevel/arch/arch.h"

namespace deep::auxv {
namespace {

std::string Row(uint64_t t, uint64_t v) {
  // Written in host order with memcpy, the same order Parse reads back.
  std::string r(16, '\0');
  std::memcpy(r.data(), &t, 8);
  std::memcpy(r.data() + 8, &v, 8);
  return r;
}

TEST(Auxv, HostIsLittleEndianAndOwnVectorMatchesTheLoader) {
  arch::Init();
  EXPECT_FALSE(arch::bigEndian);
  ASSERT_FALSE(Init());
  EXPECT_EQ(auxVector.at(AT_CLKTCK), getauxval(AT_CLKTCK));
  EXPECT_EQ(auxVector.at(AT_PAGESZ), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

TEST(Auxv, WholeRowsOnlyAndLaterRowsReplace) {
  arch::Init();
  // Type 17 appears twice and the 15 extra bytes make no whole row, so two entries remain and 17
  // holds 250.
  Auxv v = Parse(Row(17, 100) + Row(6, 4096) + Row(17, 250) + std::string(15, 'x'));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at(17), 250u);
  EXPECT_EQ(v.at(6), 4096u);
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse(std::string(15, '\1')).empty());
}

}  // namespace
}  // namespace deep::auxv
