/*
 * Tests the proc parsers on fixed text, including the fatal exit on a bad cgroup line, and the
 * readers against this test process's own live /proc.
 */
#include "pkg/sys/proc/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qrvtrace::sys::proc {
namespace {

using namespace std::string_literals;

// 64 hex digits with upper-case ones at the end, so the container tests show that the ID keeps its
// case.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

TEST(ProcTest, CommandLine) {
  // The cases cover the stopping rules: an empty argument or an unterminated last piece ends the
  // list, and a leading NUL gives no arguments.
  const struct {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"ls\0-l\0/tmp\0"s, {"ls", "-l", "/tmp"}},
      {"ls\0\0/tmp\0"s, {"ls"}},
      {"ls\0-l"s, {"ls"}},
      {""s, {}},
      {"\0x\0"s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommandLine(c.data), c.want);
}

TEST(ProcTest, CgroupsAndContainer) {
  auto cg = parseCgroups("4:memory:/docker/" + kHex + "\n0::/\n2:cpu,cpuacct:/user.slice\n");
  ASSERT_EQ(cg.size(), 3u);
  EXPECT_EQ(cg[0].ID, 4);
  EXPECT_EQ(cg[0].Controllers, std::vector<std::string>{"memory"});
  EXPECT_EQ(cg[1].ID, 0);
  // The "0::/" line has no controllers, and they split into one empty name.
  EXPECT_EQ(cg[1].Controllers, std::vector<std::string>{""});
  EXPECT_EQ(cg[1].Path, "/");
  EXPECT_EQ(cg[2].Controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(containerIDFrom(cg), kHex);

  // A shorter run of digits, or one followed by more path, does not match, so those paths give no
  // ID.
  const struct {
    std::string path;
    std::string want;
  } paths[] = {
      {"/system.slice/docker-" + kHex + ".scope", kHex},
      {"/kubepods/burstable/pod1/" + kHex, kHex},
      {"/user.slice", ""},
      {"/docker/" + kHex.substr(1), ""},
      {"/docker/" + kHex + "/more", ""},
  };
  for (const auto& p : paths) EXPECT_EQ(containerIDFrom({Cgroup{1, {"x"}, p.path}}), p.want) << p.path;
}

TEST(ProcDeathTest, BadCgroupLineIsFatal) {
  // The fatal log is expected to end the process with status 255 and to print the offending line.
  EXPECT_EXIT(parseCgroups("x:memory:/\n"), testing::ExitedWithCode(255), "Couldn't parse cgroup line: x:memory:/");
}

struct Status {
  std::string Name;
  std::vector<int64_t> Uid;
  int32_t Tgid = 0;
  uint16_t Small = 0;
  uint64_t Mask = 0;
  bool Flag = false;
  double Ratio = 0;
};

TEST(ProcTest, StatusIntoRecord) {
  Status s;
  const StatusField fields[] = {
      {"Name", &s.Name}, {"Uid", &s.Uid}, {"Tgid", &s.Tgid}, {"Small", &s.Small},
      {"Mask", &s.Mask}, {"Flag", &s.Flag}, {"Ratio", &s.Ratio},
  };
  // Umask has no field and the last line has no colon, so both are skipped. Name keeps its inner
  // space because only the ends of the value are trimmed.
  const std::string text =
      "Name:\tbash -x\nUmask:\t0022\nTgid:\t0x10\nUid:\t1000\t1001\t1002\t1003\nSmall:\t010\n"
      "Mask:\t18446744073709551615\nFlag:\ttrue\nRatio:\t0.25\nno colon line\n";
  ASSERT_FALSE(parseProcessStatus(text, fields));
  EXPECT_EQ(s.Name, "bash -x");
  EXPECT_EQ(s.Uid, (std::vector<int64_t>{1000, 1001, 1002, 1003}));
  // Base 0 reads "0x10" as hex and "010" as octal.
  EXPECT_EQ(s.Tgid, 16);
  EXPECT_EQ(s.Small, 8);
  EXPECT_EQ(s.Mask, UINT64_MAX);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Ratio, 0.25);
}

TEST(ProcTest, StatusErrors) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"Tgid:\tabc\n", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"Small:\t70000\n", "value out of range"},
      {"Uid:\t1\tx\n", "Uid[1]: strconv.ParseInt"},
      {"Flag:\tyes\n", "strconv.ParseBool"},
  };
  for (const auto& c : cases) {
    Status s;
    const StatusField fields[] = {{"Tgid", &s.Tgid}, {"Small", &s.Small}, {"Uid", &s.Uid}, {"Flag", &s.Flag}};
    Error err = parseProcessStatus(c.text, fields);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

TEST(ProcTest, StatLine) {
  // The name "a) b" holds a closing parenthesis. Fields 5 to 30 are ten times their number, so
  // field 22 is 220 and field 28 is 280.
  std::string line = "42 (a) b) S 7";
  for (int i = 5; i <= 30; ++i) line += " " + std::to_string(i * 10);
  ProcessStatus st(statFields(line + "\n"));
  EXPECT_EQ(st.PID(), 42);
  EXPECT_EQ(st.Command(), "a) b");
  EXPECT_EQ(st.ParentPID(), 7);
  EXPECT_EQ(st.StartTime(), 220u);
  EXPECT_EQ(st.StartStack(), 280u);
  // Parentheses in the wrong order, or none at all, give no fields.
  EXPECT_TRUE(statFields("42 a) (b").empty());
  EXPECT_TRUE(statFields("no parens").empty());
}

TEST(ProcTest, LiveProcFS) {
  const FileSystem& fs = FS();
  EXPECT_EQ(fs.MountPoint, "/proc");
  // A path that climbs above the root stays below the mount point.
  EXPECT_EQ(fs.path("/../etc/x"), "/proc/etc/x");
  auto args = fs.CommandLine(getpid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("qrvtrace_proc_test"), std::string::npos);
  auto st = fs.Stat(getpid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->PID(), getpid());
  EXPECT_EQ(st->ParentPID(), getppid());
  EXPECT_EQ(fs.UniqueID(getpid()), DeriveUniqueID(getpid(), getppid()));
  // /proc/-5/stat cannot be opened, so Stat gives nullopt and the ID is empty.
  EXPECT_EQ(fs.UniqueID(-5), "");
  int32_t tgid = 0;
  const StatusField fields[] = {{"Tgid", &tgid}};
  ASSERT_FALSE(fs.ReadProcessStatus(getpid(), gettid(), fields));
  EXPECT_EQ(tgid, getpid());
  EXPECT_TRUE(fs.Cgroups(-5).second);
  auto [cg, err] = fs.Cgroups(getpid());
  EXPECT_FALSE(err);
  EXPECT_FALSE(cg.empty());
}

TEST(ProcTest, UniqueIDDependsOnBoot) {
  const std::string a = deriveUniqueID("boot-a", 10, 1);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, deriveUniqueID("boot-a", 10, 1));
  EXPECT_NE(a, deriveUniqueID("boot-b", 10, 1));
  EXPECT_NE(a, deriveUniqueID("boot-a", 10, 2));
  // SHA-256 of "" followed by the 8 zero bytes of pid 0 and parent 0.
  EXPECT_EQ(deriveUniqueID("", 0, 0), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

}  // namespace
}  // namespace qrvtrace::sys::proc
