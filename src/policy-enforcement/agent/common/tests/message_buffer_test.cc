/*
 * Checks MessageBuffer framing: a four-byte big-endian header holding the body length, then a copy
 * of the body. It also checks FrameBodyLength, which decodes such a header, and the empty buffer
 * and error log left by refused input. The helpers read b.data directly, so the tests depend on
 * the header sitting at offset 0 and the body starting at offset 4.
 */
#include "policy-enforcement/agent/common/message_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// The casts turn the stored bytes into 0..255 values so they compare against the uint8_t vectors
// in the cases.
std::vector<uint8_t> Header(const MessageBuffer& b) {
  return {static_cast<uint8_t>(b.data[0]), static_cast<uint8_t>(b.data[1]),
          static_cast<uint8_t>(b.data[2]), static_cast<uint8_t>(b.data[3])};
}

TEST(MessageBufferTest, HeaderIsBigEndianBodyLength) {
  // Worked example: 300 is 0x012C, so its header bytes are 0, 0, 1, 0x2C. kMaxMessageLength
  // encodes as 1, 0, 0, 0, which is 16777216, the threshold quoted in the refusal log below.
  struct Case {
    size_t length;
    std::vector<uint8_t> header;
  } cases[] = {
      {1, {0, 0, 0, 1}},
      {300, {0, 0, 1, 0x2C}},
      {kMaxMessageLength, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::string body(c.length, 'x');
    body.back() = 'z';
    MessageBuffer b(body.data(), body.size());
    ASSERT_NE(b.data, nullptr) << c.length;
    EXPECT_EQ(b.length, c.length);
    EXPECT_EQ(Header(b), c.header);
    EXPECT_EQ(std::string(b.data + 4, b.length), body);
    // Decoding the expected header must give back the length, so encoding and decoding agree for
    // every case.
    EXPECT_EQ(FrameBodyLength(c.header.data()), c.length);
  }
}

// Three refusals: a null body, a zero length, and a body one byte over the limit. Each must leave
// data null, length 0 and a specific error in the log.
TEST(MessageBufferTest, RefusedInputLeavesEmptyBuffer) {
  const std::string big(kMaxMessageLength + 1, 'x');
  struct Case {
    const char* body;
    size_t length;
    const char* log;
  } cases[] = {
      {nullptr, 5, "Invalid input data"},
      {"abc", 0, "Invalid input data"},
      {big.data(), big.size(), "Body length exceeded threshold of 16777216"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    MessageBuffer b(c.body, c.length);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_TRUE(logs.HasError(c.log)) << c.log;
  }
}

// FrameBodyLength applies no limit, so any range check on a received header has to happen after
// decoding. Zero decodes as 0, one past the limit as kMaxMessageLength + 1, and all-ones bytes as
// 0xFFFFFFFF.
TEST(MessageBufferTest, HeaderBeyondLimitReadsAsIs) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  const uint8_t over[4] = {1, 0, 0, 1};
  const uint8_t top[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(FrameBodyLength(zero), 0u);
  EXPECT_EQ(FrameBodyLength(over), kMaxMessageLength + 1);
  EXPECT_EQ(FrameBodyLength(top), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
