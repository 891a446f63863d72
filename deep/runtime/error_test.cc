/*
 * Checks the error and string helpers through their public behaviour. An empty Error is false, and
 * wrapping it stays empty. Wrap joins context and cause with ": ", while Root, Cause and Is follow
 * the chain. Sentinels match by identity, and FromErrno appends the system message. Sprintf,
 * FormatFloat32 and Quote are compared against exact expected strings.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace deep::runtime {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(Error::Wrap(e, "ctx"));
}

TEST(Error, WrapReadsContextColonCauseAndKeepsRoot) {
  Error root = Error::New("no such file");
  Error e = Error::Wrap(Error::Wrap(root, "open conf"), "load");
  EXPECT_EQ(e.Text(), "load: open conf: no such file");
  EXPECT_EQ(e.Root().Text(), "no such file");
  EXPECT_EQ(e.Cause().Text(), "open conf: no such file");
  // Is matches anywhere down the wrap chain, never upward: the root does not contain the error
  // built on it.
  EXPECT_TRUE(e.Is(root));
  EXPECT_FALSE(root.Is(e));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error wrapped = Error::Wrap(Eof(), "read");
  EXPECT_TRUE(wrapped.Is(Eof()));
  EXPECT_FALSE(wrapped.Is(UnexpectedEof()));
  // A new error with the same text is a different value, so it does not match the sentinel.
  EXPECT_FALSE(Error::New("EOF").Is(Eof()));
}

TEST(Error, FromErrno) {
  EXPECT_EQ(Error::FromErrno(ENOENT, "open x").Text(), "open x: No such file or directory");
  EXPECT_EQ(Error::FromErrno(EPIPE).Text(), "Broken pipe");
}

}  // namespace
}  // namespace deep::runtime

#include "runtime/strings.h"

namespace deep::runtime {
namespace {

TEST(Strings, Sprintf) {
  EXPECT_EQ(Sprintf("invalid [%d], %s", -5, "x"), "invalid [-5], x");
  std::string big(1000, 'a');
  // A 1000-byte argument checks that the whole 1001-byte result comes back intact.
  EXPECT_EQ(Sprintf("%s!", big.c_str()), big + "!");
}

TEST(Strings, FormatFloat32LikeGo) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {0.0f, "0"},       {1.0f, "1"},          {0.37f, "0.37"},         {1.2e-05f, "1.2e-05"},
      {0.0001f, "0.0001"}, {123456.0f, "123456"}, {1234567.0f, "1.234567e+06"},
      {-2.5f, "-2.5"},   {1.0f / 3, "0.33333334"}, {1e20f, "1e+20"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.v), c.want) << c.want;
}

TEST(Strings, QuoteEscapesAllButPrintableASCII) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  // The length 7 is given so the embedded NUL stays in the string; each non-printable or high byte
  // becomes its own \xNN escape.
  EXPECT_EQ(Quote(std::string("\n\t\r\0\x7f\xc3\xa9", 7)), "\"\\n\\t\\r\\x00\\x7f\\xc3\\xa9\"");
}

}  // namespace
}  // namespace deep::runtime
