/*
 * Compares capget results with the masks in procfs status files and checks how the two 32-bit
 * records combine.
 */
#include "unix/lowlevel/capabilities/capabilities.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace deep::capabilities {
namespace {

// The Cap* lines of a status file, as masks.
std::map<std::string, uint64_t> StatusCaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, uint64_t> caps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Cap")) {
      const size_t colon = line.find(':');
      // Keys are the names before the colon, such as CapEff; values are parsed as hex.
      caps[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
  }
  return caps;
}

TEST(Capabilities, MasksEqualTheStatusFile) {
  // Pid 1 checks a process other than the test's own.
  for (pid_t pid : {::getpid(), pid_t{1}}) {
    Capabilities c;
    ASSERT_FALSE(Get(pid, c)) << pid;
    auto want = StatusCaps(pid);
    EXPECT_EQ(c.Effective, want["CapEff"]) << pid;
    EXPECT_EQ(c.Permitted, want["CapPrm"]) << pid;
    EXPECT_EQ(c.Inheritable, want["CapInh"]) << pid;
  }
}

TEST(Capabilities, NoSuchProcessIsUnsupported) {
  // The child is reaped before the query, so its pid names no process and both capget tries fail.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  Capabilities c;
  runtime::Error err = Get(child, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "capabilities unsupported");
}

TEST(Capabilities, SecondRecordIsTheHighWord) {
  UserCapData data[2] = {{1, 0xFFFFFFFF, 0}, {2, 0, 0x80000000}};
  Capabilities c = Combine(data);
  // Effective words 1 and 2 put 2 in the high half plus 1 in the low half, that is bit 33 and bit
  // 0.
  EXPECT_EQ(c.Effective, (uint64_t{1} << 33) | 1);
  EXPECT_EQ(c.Permitted, 0xFFFFFFFFu);
  EXPECT_EQ(c.Inheritable, uint64_t{1} << 63);
}

}  // namespace
}  // namespace deep::capabilities
