/*
 * Tests the mount-table parser and the directory lookups over hand-built mountinfo text, then the
 * live host queries: the tracing directory in a private namespace, the kernel version, the raw
 * monotonic clock, the host proc file system and unmounting. The parsing tests pass text straight
 * to parseMounts and tracingDirFrom/perfEventDirFrom, so they need nothing from the host. The live
 * tests skip, or accept an absent result, when the host lacks what they need. Death tests check
 * that a number that does not parse ends the process with exit code 255 and a message naming the
 * field.
 */
#include "pkg/sys/sys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "private_tracefs.h"

namespace qrvtrace::sys {
namespace {

// One mountinfo line: mount ID id, parent 1, device 0:id, root "/", options "rw,nosuid" plus opt,
// no optional fields and source "none". A non-empty opt must start with a comma to add options.
// For example, Line(9, "/ok", "", "proc", "rw") gives "9 1 0:9 / /ok rw,nosuid - proc none rw\n".
std::string Line(int id, const std::string& point, const std::string& opt, const std::string& type,
                 const std::string& super) {
  return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point + " rw,nosuid" + opt + " - " + type +
         " none " + super + "\n";
}

TEST(MountsTest, ParsesFields) {
  // The first line has three optional fields before "-": "master:1" and "shared:2" split at the
  // colon, and "unbindable" has no colon, so its value is empty. Super options split at commas and
  // "=".
  auto m = parseMounts("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:2 unbindable - ext3 /dev/root rw,errors=continue,mode=755\n"
                       "37 36 0:5 / /proc rw - proc proc rw\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].MountID, 36u);
  EXPECT_EQ(m[0].ParentID, 35u);
  EXPECT_EQ(m[0].Major, 98u);
  EXPECT_EQ(m[0].Minor, 0u);
  EXPECT_EQ(m[0].Root, "/mnt1");
  EXPECT_EQ(m[0].MountPoint, "/mnt2");
  EXPECT_EQ(m[0].MountOptions, (std::vector<std::string>{"rw", "noatime"}));
  EXPECT_EQ(m[0].OptionalFields, (std::map<std::string, std::string>{{"master", "1"}, {"shared", "2"}, {"unbindable", ""}}));
  EXPECT_EQ(m[0].FilesystemType, "ext3");
  EXPECT_EQ(m[0].MountSource, "/dev/root");
  EXPECT_EQ(m[0].SuperOptions,
            (std::map<std::string, std::string>{{"rw", ""}, {"errors", "continue"}, {"mode", "755"}}));
  EXPECT_TRUE(m[1].OptionalFields.empty());
}

TEST(MountsTest, ShortLinesAreSkipped) {
  // The first line has no "-" separator, the second ends at the filesystem type, and the third has
  // a device with no colon. Each is skipped rather than fatal, so only the Line-built mount
  // remains.
  auto m = parseMounts("1 2 0:1 / /a rw\n1 2 0:1 / /b rw - ext4\n1 2 01 / /c rw - ext4 x rw\n" + Line(9, "/ok", "", "proc", "rw"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].MountPoint, "/ok");
}

TEST(MountsDeathTest, BadNumbersAreFatal) {
  // A field that is present but not a number is fatal, unlike a line of the wrong shape.
  EXPECT_EXIT(parseMounts("x 1 0:1 / /a rw - ext4 s rw\n"), testing::ExitedWithCode(255), "Couldn't parse mountID x");
  EXPECT_EXIT(parseMounts("1 1 0:y / /a rw - ext4 s rw\n"), testing::ExitedWithCode(255), "Couldn't parse minor y");
}

TEST(MountsTest, TracingAndPerfEventDirs) {
  const std::string tracefs = Line(1, "/sys/kernel/tracing", "", "tracefs", "rw");
  const std::string debugfs = Line(2, "/sys/kernel/debug", "", "debugfs", "rw");
  // tracefs wins over debugfs whichever of the two comes first in the table.
  EXPECT_EQ(tracingDirFrom(parseMounts(tracefs + debugfs)), "/sys/kernel/tracing");
  EXPECT_EQ(tracingDirFrom(parseMounts(debugfs + tracefs)), "/sys/kernel/tracing");
  EXPECT_EQ(tracingDirFrom(parseMounts(Line(3, "/", "", "ext4", "rw"))), "");

  // A debugfs with tracing/events, made in a temporary directory.
  char tmpl[] = "/tmp/qrvtrace_sys_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/with/tracing/events");
  std::filesystem::create_directories(dir + "/without");
  // A debugfs mount gives its tracing subdirectory only when tracing/events exists under it;
  // otherwise it gives the mount point itself.
  EXPECT_EQ(tracingDirFrom(parseMounts(Line(2, dir + "/with", "", "debugfs", "rw"))), dir + "/with/tracing");
  EXPECT_EQ(tracingDirFrom(parseMounts(Line(2, dir + "/without", "", "debugfs", "rw"))), dir + "/without");
  // The first debugfs in the table is taken, even when a later one has tracing/events.
  EXPECT_EQ(tracingDirFrom(parseMounts(Line(2, dir + "/without", "", "debugfs", "rw") +
                                       Line(3, dir + "/with", "", "debugfs", "rw"))),
            dir + "/without");
  std::filesystem::remove_all(dir);

  // The cgroup mount whose super options name perf_event is chosen; cpu,cpuacct alone gives empty.
  EXPECT_EQ(perfEventDirFrom(parseMounts(Line(4, "/sys/fs/cgroup/cpu", "", "cgroup", "rw,cpu,cpuacct") +
                                         Line(5, "/sys/fs/cgroup/perf_event", "", "cgroup", "rw,perf_event"))),
            "/sys/fs/cgroup/perf_event");
  EXPECT_EQ(perfEventDirFrom(parseMounts(Line(4, "/sys/fs/cgroup/cpu", "", "cgroup", "rw,cpu,cpuacct"))), "");
}

TEST(MountsTest, LiveTableInPrivateNamespace) {
  // A non-empty reason means the private tracefs could not be set up, so the live checks are
  // skipped.
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(TracingDir(), qrv::testing::kPrivateTracefsDir);
  EXPECT_FALSE(Mounts().empty());
}

TEST(SysTest, KernelVersion) {
  const struct {
    const char* release;
    int a, b, c;
  } cases[] = {{"4.15.0-20-generic", 4, 15, 0}, {"3.10.0", 3, 10, 0}, {"5.4", 5, 4, 0}, {"6.1.2.3", 6, 1, 2}, {"", 0, 0, 0}};
  // The cases show that text after the patch number is ignored, a missing patch is 0, a fourth
  // component is dropped, and an empty release gives zeros.
  for (const auto& c : cases) EXPECT_EQ(parseKernelVersion(c.release), std::make_tuple(c.a, c.b, c.c)) << c.release;
  auto [major, minor, patch] = KernelVersion();
  EXPECT_GE(major, 3);
}

TEST(SysTest, MonotonicRawAdvances) {
  int64_t a = CurrentMonotonicRaw();
  // A 1 ms sleep makes a strictly larger reading required, not merely an equal one.
  usleep(1000);
  EXPECT_GT(CurrentMonotonicRaw(), a);
}

TEST(SysTest, HostProcFS) {
  // pid 1's cgroups through /proc decide; a host without "/" for pid 1 may have none.
  const auto& host = HostProcFS();
  if (host) {
    EXPECT_FALSE(host->MountPoint.empty());
  }
  // A second call returns the same object, so the lookup is made once and kept.
  EXPECT_EQ(&HostProcFS(), &host);
}

TEST(SysTest, UnmountTempFS) {
  char tmpl[] = "/tmp/qrvtrace_unmount_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Not a mount point: the unmount fails and the directory stays.
  EXPECT_TRUE(UnmountTempFS(tmpl, "tmpfs"));
  EXPECT_TRUE(std::filesystem::exists(tmpl));
  // The directory was left in place by the failed unmount, so it is still empty and rmdir removes
  // it.
  rmdir(tmpl);
}

}  // namespace
}  // namespace qrvtrace::sys
