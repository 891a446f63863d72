/*
 * Unit tests for the string, file, subnet and rule helpers in utils. Each group of helpers gets
 * its own test, and several tests run a table of cases through one loop. The file tests use the
 * TempDirTest fixture, whose ReadFile and WriteFile helpers set up and check files by relative
 * path. LogCapture records log output, so a test can check which errors were logged and in what
 * order.
 */
#include "policy-enforcement/agent/common/utils.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/ip_literals.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {


// Leading whitespace is skipped and trailing text is ignored. Text with no digits, or a value that
// does not fit T, gives 0. 4294967295 is the largest unsigned int, so one more overflows to 0, and
// 99999999999 does the same for int.
TEST(UtilsTest, StringToNumber) {
  EXPECT_EQ(utils::StringToNumber<unsigned int>(" 42"), 42u);
  EXPECT_EQ(utils::StringToNumber<unsigned int>("12ab"), 12u);
  EXPECT_EQ(utils::StringToNumber<unsigned int>("ab"), 0u);
  EXPECT_EQ(utils::StringToNumber<unsigned int>(""), 0u);
  EXPECT_EQ(utils::StringToNumber<unsigned int>("4294967295"), 4294967295u);
  EXPECT_EQ(utils::StringToNumber<unsigned int>("4294967296"), 0u);
  EXPECT_EQ(utils::StringToNumber<int>("-1"), -1);
  EXPECT_EQ(utils::StringToNumber<int>("99999999999"), 0);
  EXPECT_EQ(utils::StringToNumber<unsigned long>("18446744073709551615"), 18446744073709551615ul);
}

// The output vector starts out as "stale" in each case, to show that it is cleared first. A text
// with n commas yields n+1 pieces with empty pieces kept, so "" gives one empty piece and ","
// gives two.
TEST(UtilsTest, SplitStringByChar) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"NEW,ESTABLISHED", {"NEW", "ESTABLISHED"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"stale"};
    utils::SplitStringByChar(c.text, &out, ',');
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

// StringReplace changes only the first match, which is why the second QZ_TEMP_INPUT survives. An
// empty part is always found. CompareStringVector depends on both order and length.
TEST(UtilsTest, TextHelpers) {
  std::string text = "-A QZ_TEMP_INPUT -j X; -A QZ_TEMP_INPUT";
  EXPECT_TRUE(utils::StringReplace(&text, "QZ_TEMP_INPUT", "QZ_INPUT"));
  EXPECT_EQ(text, "-A QZ_INPUT -j X; -A QZ_TEMP_INPUT");
  EXPECT_FALSE(utils::StringReplace(&text, "absent", "x"));
  EXPECT_TRUE(utils::SubStringExist("abc", ""));
  EXPECT_TRUE(utils::SubStringExist("abc", "bc"));
  EXPECT_FALSE(utils::SubStringExist("abc", "cb"));
  EXPECT_TRUE(utils::CompareStringVector({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(utils::CompareStringVector({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(utils::CompareStringVector({"a"}, {"a", "a"}));
  // Only a final '\n' is stripped, so the second call changes nothing and the '\r' stays.
  std::string id = "abc\r\n";
  utils::RemoveLastCarriageReturn(&id);
  EXPECT_EQ(id, "abc\r");
  utils::RemoveLastCarriageReturn(&id);
  EXPECT_EQ(id, "abc\r");
  std::string empty;
  utils::RemoveLastCarriageReturn(&empty);
  EXPECT_EQ(empty, "");
  // Each set bit is counted once: 0x80000001 has the top bit and the bottom bit set, giving 2.
  EXPECT_EQ(utils::GetBitCount(0), 0u);
  EXPECT_EQ(utils::GetBitCount(0xffffffff), 32u);
  EXPECT_EQ(utils::GetBitCount(0x80000001), 2u);
}

using UtilsFileTest = TempDirTest;

TEST_F(UtilsFileTest, ReadAndWriteText) {
  ASSERT_TRUE(utils::WriteStringToText("hello\n", "/out.txt"));
  // The path "/out.txt" is written below the working directory, so ReadFile finds it at "out.txt".
  EXPECT_EQ(ReadFile("out.txt"), "hello\n") << "an absolute path lands below the working directory";
  ASSERT_TRUE(utils::WriteStringToText("x", "out.txt"));
  EXPECT_EQ(ReadFile("out.txt"), "x") << "earlier content is replaced";
  // An empty path writes nothing, yet the call still reports success.
  EXPECT_TRUE(utils::WriteStringToText("ignored", ""));

  std::string text = "stale";
  // On success the old content of text is replaced in full.
  EXPECT_TRUE(utils::ReadTextToString("out.txt", &text, 0));
  EXPECT_EQ(text, "x");
  WriteFile("big.txt", std::string(5000, 'b'));
  EXPECT_TRUE(utils::ReadTextToString("big.txt", &text, 0)) << "limit 0 reads any size";
  EXPECT_EQ(text.size(), 5000u);
  text = "kept";
  {
    LogCapture logs;
    // A limit of 4999 is one byte below the file size, so the read fails and text keeps "kept".
    EXPECT_FALSE(utils::ReadTextToString("big.txt", &text, 4999));
    EXPECT_TRUE(logs.HasError("File size is too large: 5000"));
  }
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(utils::ReadTextToString("", &text, 0));
  {
    LogCapture logs;
    EXPECT_FALSE(utils::ReadTextToString("none.txt", &text, 0));
    EXPECT_TRUE(logs.HasError("Unable to open file none.txt for reading"));
  }
  std::filesystem::create_directories("adir");
  // A directory opens as a path but is still expected to fail as a text read.
  EXPECT_FALSE(utils::ReadTextToString("adir", &text, 0));
  {
    LogCapture logs;
    EXPECT_FALSE(utils::WriteStringToText("x", "no/such/dir/f"));
    // The error names the resolved path with its "./" prefix, not the path the caller passed.
    EXPECT_TRUE(logs.HasError("Unable to open file ./no/such/dir/f for writing"));
  }
}

TEST_F(UtilsFileTest, ByteArrayAndCompare) {
  WriteFile("a.bin", std::string("a\0b", 3));
  uint8_t* buffer = nullptr;
  int size = 0;
  ASSERT_TRUE(utils::ReadFileToByteArray("a.bin", &buffer, &size, 0));
  ASSERT_EQ(size, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), std::string("a\0b", 3));
  free(buffer);
  buffer = nullptr;
  // The limit of 2 is below the 3-byte file, so the call is rejected before allocation and buffer
  // stays null.
  EXPECT_FALSE(utils::ReadFileToByteArray("a.bin", &buffer, &size, 2));
  EXPECT_EQ(buffer, nullptr);
  WriteFile("empty.bin", "");
  // An empty file fails the read but has already been handed a one-byte buffer, so it is freed
  // here.
  EXPECT_FALSE(utils::ReadFileToByteArray("empty.bin", &buffer, &size, 0));
  free(buffer);
  EXPECT_FALSE(utils::ReadFileToByteArray("", &buffer, &size, 0));

  WriteFile("b.bin", std::string("a\0b", 3));
  WriteFile("c.bin", "a");
  // The comparison is byte-wise and includes the embedded NUL. A missing file makes the result
  // false.
  EXPECT_TRUE(utils::CompareTwoTextFiles("a.bin", "b.bin", 0));
  EXPECT_FALSE(utils::CompareTwoTextFiles("a.bin", "c.bin", 0));
  EXPECT_FALSE(utils::CompareTwoTextFiles("a.bin", "missing", 0));
}

// Only content that begins with "uuid-" is rejected. "uuid" is shorter than the prefix, "xuuid-1"
// does not start with it, and empty or 1024-byte content passes.
TEST_F(UtilsFileTest, SensorId) {
  struct Case {
    std::string content;
    bool valid;
  } cases[] = {
      {"uuid-1234", false}, {"uuid", true}, {"xuuid-1", true}, {"", true},
      {"0123456789abcdef\n", true}, {std::string(1024, 'a'), true},
  };
  for (const auto& c : cases) {
    WriteFile("sensor_id", c.content);
    EXPECT_EQ(utils::ValidateSensorId("sensor_id"), c.valid) << c.content;
  }
  WriteFile("sensor_id", std::string(1025, 'a'));
  LogCapture logs;
  EXPECT_FALSE(utils::ValidateSensorId("sensor_id"));
  // The size error from the read has to come before the sensor_id error, so the test compares the
  // positions of the two log lines.
  const int too_large = logs.Find("File size is too large: 1025");
  const int unable = logs.Find("Unable to read sensor_id from file");
  ASSERT_GE(too_large, 0);
  EXPECT_GT(unable, too_large);
  EXPECT_FALSE(utils::ValidateSensorId("missing_id"));
}

TEST(UtilsTest, SubnetPredicates) {
  // Prefix 0 gives an empty mask, 1 gives only the top bit, and 64 or more gives all ones.
  EXPECT_EQ(utils::BuildNetworkMask64Bit(0), 0u);
  EXPECT_EQ(utils::BuildNetworkMask64Bit(1), 0x8000000000000000u);
  EXPECT_EQ(utils::BuildNetworkMask64Bit(64), ~0ull);
  EXPECT_EQ(utils::BuildNetworkMask64Bit(100), ~0ull);
  const IPAddress a = V4("10.1.2.3");
  const IPAddress b = V4("10.1.9.9");
  EXPECT_TRUE(utils::IsSameSubnet(&a, &b, 16));
  EXPECT_FALSE(utils::IsSameSubnet(&a, &b, 24));
  EXPECT_TRUE(utils::IsSameSubnet(&a, &b, 0));
  const IPAddress c = V6("2001:db8::1");
  const IPAddress d = V6("2001:db8::ff");
  const IPAddress e = V6("2001:db8:0:1::1");
  EXPECT_TRUE(utils::IsSameSubnet(&c, &d, 64));
  // e differs from c in the fourth 16-bit group, which lies inside the first 64 bits.
  EXPECT_FALSE(utils::IsSameSubnet(&c, &e, 64));
  // /120 leaves out the last 8 bits, where ::1 and ::ff differ. /125 keeps bits 3 to 7 of the last
  // byte, and 0x01 and 0xff differ in those bits.
  EXPECT_TRUE(utils::IsSameSubnet(&c, &d, 120));
  EXPECT_FALSE(utils::IsSameSubnet(&c, &d, 121 + 4));
  EXPECT_FALSE(utils::IsSameSubnet(&c, &d, 128));
  EXPECT_TRUE(utils::IsSameSubnet(&c, &c, 128));
  // A prefix above 128 is false even for an address compared with itself.
  EXPECT_FALSE(utils::IsSameSubnet(&c, &c, 129));
  // Overlap is tested at the shorter prefix. /24 against /16 becomes a /16 test and matches, while
  // two /24 prefixes differ. A null address or a prefix above 128 gives false.
  EXPECT_TRUE(utils::IsAddressOverlapped(&a, 24, &b, 16));
  EXPECT_FALSE(utils::IsAddressOverlapped(&a, 24, &b, 24));
  EXPECT_FALSE(utils::IsAddressOverlapped(nullptr, 24, &b, 24));
  EXPECT_FALSE(utils::IsAddressOverlapped(&a, 129, &b, 0));
}

TEST(UtilsTest, RulePredicates) {
  // An empty interface matches any interface, and protocol 0 matches any protocol. Protocol 256 is
  // out of range even against 0, and INVALID does not match even itself.
  EXPECT_TRUE(utils::IsInterfaceOverlapped("", "eth0"));
  EXPECT_TRUE(utils::IsInterfaceOverlapped("eth0", "eth0"));
  EXPECT_FALSE(utils::IsInterfaceOverlapped("eth0", "eth1"));
  EXPECT_TRUE(utils::IsSameIpProtocol(0, 6));
  EXPECT_TRUE(utils::IsSameIpProtocol(17, 17));
  EXPECT_FALSE(utils::IsSameIpProtocol(6, 17));
  EXPECT_FALSE(utils::IsSameIpProtocol(256, 0));
  EXPECT_TRUE(utils::IsSameDirection(Direction::INGRESS, Direction::INGRESS));
  EXPECT_FALSE(utils::IsSameDirection(Direction::INVALID, Direction::INVALID));
  EXPECT_FALSE(utils::IsSameDirection(Direction::INGRESS, Direction::EGRESS));
  // Any difference between two action strings counts as offending.
  EXPECT_TRUE(utils::IsOffendingAction("ACCEPT", "DROP"));
  EXPECT_FALSE(utils::IsOffendingAction("DROP", "DROP"));
}

TEST(UtilsTest, PortRangePredicates) {
  struct Case {
    uint32_t start, end;
    bool valid, any, applicable;
  } cases[] = {
      {0, 0, true, true, false},          {0, 65535, true, true, false},
      {0, 10, true, false, true},         {10, 0, false, false, false},
      {80, 80, true, false, true},        {1, 65536, false, false, false},
      {65535, 65535, true, false, true},  {65536, 65536, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::IsPortRangeValid(c.start, c.end), c.valid) << c.start << "-" << c.end;
    EXPECT_EQ(utils::IsPortRangeAny(c.start, c.end), c.any) << c.start << "-" << c.end;
    EXPECT_EQ(utils::IsPortRangeApplicable(c.start, c.end), c.applicable) << c.start << "-" << c.end;
  }
  // Two ranges overlap when either end falls inside the other range. 80-100 contains 85-90 because
  // 90 lies in [80,100], while 80-90 and 91-100 share no port.
  EXPECT_TRUE(utils::IsPortRangeOverlapped(80, 90, 85, 100));
  EXPECT_TRUE(utils::IsPortRangeOverlapped(85, 100, 80, 90));
  EXPECT_TRUE(utils::IsPortRangeOverlapped(80, 100, 85, 90));
  EXPECT_FALSE(utils::IsPortRangeOverlapped(80, 90, 91, 100));
  // 0-0 means any port and overlaps every valid range. 10-0 is invalid and gives false even
  // against "any".
  EXPECT_TRUE(utils::IsPortRangeOverlapped(0, 0, 5, 6));
  EXPECT_FALSE(utils::IsPortRangeOverlapped(10, 0, 0, 0));
  // 0-0 and 0-65535 are both spellings of "any", so they count as equal.
  EXPECT_TRUE(utils::PortRangeEqual(0, 0, 0, 65535));
  EXPECT_TRUE(utils::PortRangeEqual(5, 6, 5, 6));
  EXPECT_FALSE(utils::PortRangeEqual(5, 6, 5, 7));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
