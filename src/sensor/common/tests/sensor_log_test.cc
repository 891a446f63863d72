/*
 * Exercises the sensor logging calls by capturing stdout and checking the exact text each call
 * leaves there. The fixture pins the global threshold at warning and the output at stdout before
 * each test, and restores the saved threshold afterwards. IsLine checks the fixed line prefix of a
 * level letter, a clock time and a numeric thread id in front of the message. The tests cover the
 * line format, level filtering, splitting and escaping long or hostile text, parsing level names,
 * verbose output, choosing the output, hex dumps and per-site rate limiting.
 */
#include "sensor/common/sensor_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "stdout_capture.h"

namespace {

using sensor_test::StdoutCapture;

class SensorLogTest : public ::testing::Test {
 protected:
  // Later tests rely on warning as the threshold, so info and debug are dropped unless a test
  // raises it. TearDown does not restore log_output, but each SetUp sets it again.
  void SetUp() override {
    saved_level_ = loglevel;
    loglevel = LOG_LVL_WARN;
    log_output = LOG_OUTPUT_STDOUT;
  }
  void TearDown() override { loglevel = saved_level_; }
  int saved_level_ = 0;
};

// "L hh:mm:ss.mmm TID " followed by `text`.
bool IsLine(const std::string &line, char letter, const std::string &text) {
  // A '0' in the shape marks a slot that must hold a digit, and every other character must match
  // exactly. Indices 1 to 14 cover " hh:mm:ss.mmm ".
  const char *shape = "L 00:00:00.000 ";
  // 16 is the 15 fixed characters plus at least one thread-id digit.
  if (line.size() < 16 || line[0] != letter) return false;
  for (size_t i = 1; i < 15; i++) {
    if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  size_t at = 15;
  while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) at++;
  // At least one thread-id digit is required, then one space and exactly `text` up to the end. The
  // compare must match through npos, so trailing characters also fail the match.
  return at > 15 && line.compare(at, std::string::npos, " " + text) == 0;
}

TEST_F(SensorLogTest, LineFormatHasLetterTimeThreadAndText) {
  StdoutCapture cap;
  pr_level(LOG_LVL_ERR, "disk %s is %d%% full\n", "sda", 93);
  pr_level(LOG_LVL_WARN, "second\n");
  std::string out = cap.Finish();
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_TRUE(IsLine(out.substr(0, nl + 1), 'E', "disk sda is 93% full\n")) << out;
  EXPECT_TRUE(IsLine(out.substr(nl + 1), 'W', "second\n")) << out;
  // This fails at index 3, where ':' sits in a digit slot because the hour has only one digit.
  EXPECT_FALSE(IsLine("E 1:00:00.000 5 x", 'E', "x"));
}

TEST_F(SensorLogTest, ThresholdDropsHigherLevelsAndLevelZeroAlwaysWrites) {
  StdoutCapture cap;
  pr_level(LOG_LVL_INFO, "info %s\n", "hidden");
  pr_level(LOG_LVL_DEBUG, "debug hidden\n");
  pr_level(LOG_LVL_ALWAYS, "always\n");
  // An unnamed level above the threshold is dropped as well.
  pr_level(7, "odd level hidden\n");
  std::string out = cap.Finish();
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  // rfind with position 0 tests only whether the output starts with "A ", the letter for
  // LOG_LVL_ALWAYS.
  EXPECT_EQ(out.rfind("A ", 0), 0u) << out;
  EXPECT_NE(out.find("always\n"), std::string::npos);
}

// Every call is one whole line: a long message is cut to 255 characters with its line end kept, a
// message without one gets it, and a line end or control character inside the data is escaped, so
// no caller's data can glue lines together or forge one.
TEST_F(SensorLogTest, EachCallIsOneWholeLine) {
  StdoutCapture cap;
  // 300 characters plus the line end must come out as 255 characters that still end in "\n".
  pr_level(LOG_LVL_ERR, "%s\n", std::string(300, 'x').c_str());
  pr_level(LOG_LVL_ERR, "one");
  pr_level(LOG_LVL_ERR, "Got collector url: %s:%d\n", "10.0.0.1\nE 00:00:00.000 1 forged", 9);
  pr_level(LOG_LVL_ERR, "config:<%s> not found\n", "k\x1b[2Jey\r");
  // 200 characters of 'y' and then nine line ends, each escaped to four characters, overflow the
  // 255 limit, so the cut has to fall between two escapes.
  pr_level(LOG_LVL_ERR, "cut escapes: %s\n", (std::string(200, 'y') + std::string(9, '\n')).c_str());
  std::string out = cap.Finish();
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << out;
    lines.push_back(out.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "xx\n");
  EXPECT_TRUE(IsLine(lines[1], 'E', "one\n")) << lines[1];
  EXPECT_TRUE(IsLine(lines[2], 'E', "Got collector url: 10.0.0.1\\x0aE 00:00:00.000 1 forged:9\n")) << lines[2];
  EXPECT_TRUE(IsLine(lines[3], 'E', "config:<k\\x1b[2Jey\\x0d> not found\n")) << lines[3];
  // Dropping whole escapes can leave up to 3 characters unused, hence 252..255.
  EXPECT_LE(lines[4].size(), 255u) << lines[4];
  EXPECT_GE(lines[4].size(), 252u) << lines[4];
  std::string tail = lines[4].substr(lines[4].rfind('y') + 1);
  // The tail after the last 'y' is n complete "\x0a" escapes plus the final "\n", so its length is
  // 4n+1.
  EXPECT_EQ(tail.size() % 4, 1u) << "escapes are cut whole: " << tail;
  for (size_t at = 0; at + 4 < tail.size(); at += 4) EXPECT_EQ(tail.substr(at, 4), "\\x0a") << tail;
}

TEST_F(SensorLogTest, SetLoglevelByFirstLetter) {
  struct Case {
    const char *text;
    int level;
    int debug;
  } cases[] = {
      {"err", LOG_LVL_ERR, 0},  {"e", LOG_LVL_ERR, 0},     {"info", LOG_LVL_INFO, 0}, {"debug", LOG_LVL_DEBUG, 1},
      {"warn", LOG_LVL_WARN, 0}, {"wobble", LOG_LVL_WARN, 0}, {"xyz", LOG_LVL_WARN, 0}, {"", LOG_LVL_WARN, 0},
  };
  // Only the first letter decides the level: "e" and "err" both give error, "wobble" gives
  // warning, and unknown or empty text falls back to warning. Only debug sets *debug to 1.
  for (const Case &c : cases) {
    int debug = 0;
    EXPECT_EQ(set_loglevel(c.text, &debug), c.level) << c.text;
    EXPECT_EQ(loglevel, c.level) << c.text;
    EXPECT_EQ(debug, c.debug) << c.text;
  }
}

TEST_F(SensorLogTest, VerboseOnlyAtDebugWithLetterV) {
  {
    StdoutCapture cap;
    pr_verbose(64, "quiet %d\n", 1);
    EXPECT_EQ(cap.Finish(), "");
  }
  // Verbose output needs the debug threshold, and the block above shows it is silent at warning.
  loglevel = LOG_LVL_DEBUG;
  StdoutCapture cap;
  pr_verbose(32, "%s\n", "a verbose message that is longer than the buffer");
  std::string out = cap.Finish();
  EXPECT_EQ(out.rfind("V ", 0), 0u) << out;
  // The first argument bounds the output, so with 32 the long message comes out as exactly 31
  // characters, starting with "V ".
  EXPECT_EQ(out.size(), 31u) << out;
}

TEST_F(SensorLogTest, LogOutputSelection) {
  set_log_output("file");
  EXPECT_EQ(log_output, LOG_OUTPUT_FILE);
  {
    StdoutCapture cap;
    pr_level(LOG_LVL_ERR, "to the hook only\n");
    // With the file output alone, nothing reaches stdout.
    EXPECT_EQ(cap.Finish(), "");
  }
  set_log_output("both");
  EXPECT_EQ(log_output, LOG_OUTPUT_STDOUT | LOG_OUTPUT_FILE);
  set_log_output("console");
  EXPECT_EQ(log_output, LOG_OUTPUT_STDOUT);
}

TEST_F(SensorLogTest, DumpPrintsSixteenBytesPerLine) {
  unsigned char bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = static_cast<unsigned char>(i);
  StdoutCapture cap;
  dump(bytes, 17);
  std::string out = cap.Finish();
  // Each byte prints as "0x%x " with no padding, and a newline ends each run of 16 bytes and the
  // final partial run.
  EXPECT_EQ(out, "0x0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb 0xc 0xd 0xe 0xf \n0x10 \n");
}

// Each limited site writes its first line per interval; lines of disabled levels are not counted.
TEST_F(SensorLogTest, LimitedSitesWriteOncePerInterval) {
  // Starts a fresh interval, so counts left over from earlier calls do not affect this test.
  log_limit_next_interval();
  log_limit a;
  log_limit b;
  EXPECT_TRUE(log_limit_pass(&a, LOG_LVL_WARN));
  EXPECT_FALSE(log_limit_pass(&a, LOG_LVL_WARN));
  EXPECT_FALSE(log_limit_pass(&a, LOG_LVL_WARN));
  EXPECT_TRUE(log_limit_pass(&b, LOG_LVL_ERR));  // sites are independent
  EXPECT_FALSE(log_limit_pass(&b, LOG_LVL_DEBUG));  // above the threshold: neither written nor counted
  // It returns the number of lines held back in the interval that just ended: two from site a,
  // while the debug call is not counted.
  EXPECT_EQ(log_limit_next_interval(), 2u);
  EXPECT_TRUE(log_limit_pass(&a, LOG_LVL_WARN));
  // In the second interval site a only wrote its first line, so nothing was held back.
  EXPECT_EQ(log_limit_next_interval(), 0u);
}

}  // namespace
