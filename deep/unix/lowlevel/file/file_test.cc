/*
 * Tests the file wrappers against a temporary file with a set mode, modification time and size,
 * read through an open descriptor and through a symlink, plus owner lookups under /proc.
 */
#include "unix/lowlevel/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace deep::file {
namespace {

namespace fs = std::filesystem;

// The open file's status, and the same through a link to it.
TEST(File, StatusOfAFileTheTestWrites) {
  // The process id in the name keeps concurrent runs from sharing one file.
  const fs::path p = fs::temp_directory_path() / ("deep_file_test." + std::to_string(getpid()));
  const fs::path link = p.string() + ".link";
  std::ofstream(p) << "twelve bytes";
  fs::create_symlink(p, link);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  timespec times[2] = {{1000, 5}, {1700000000, 123456789}};  // access, modification
  // The nonzero nanosecond part checks that Mtime keeps sub-second precision rather than whole
  // seconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Stat opened, via_link;
  ASSERT_FALSE(Fstat(fd, opened));
  ASSERT_FALSE(StatPath(link.string(), via_link));
  struct stat raw;
  ASSERT_EQ(::fstat(fd, &raw), 0);
  ::close(fd);
  // The file goes before the checks so the link dangles for the failure case below; the raw fstat
  // values were taken while it still existed.
  fs::remove(p);
  for (const Stat& st : {opened, via_link}) {
    EXPECT_EQ(st.Size, 12u);
    EXPECT_EQ(st.Mode, S_IFREG | 0640u);
    EXPECT_EQ(st.Mtime, 1700000000123456789ULL);
    EXPECT_EQ(st.Ctime, static_cast<uint64_t>(raw.st_ctim.tv_sec) * 1000000000ULL + raw.st_ctim.tv_nsec);
    EXPECT_EQ(st.Inode, raw.st_ino);
    EXPECT_EQ(st.Dev, raw.st_dev);
  }
  EXPECT_TRUE(Fstat(-1, opened));
  EXPECT_TRUE(StatPath(link.string(), via_link));  // dangling now
  fs::remove(link);
}

TEST(File, OwnerOfPaths) {
  uint32_t uid = 12345;
  // /proc/1 is owned by root and /proc/self resolves to this process's own directory, owned by the
  // effective uid, so both owners are known in advance.
  ASSERT_FALSE(GetUID("/proc/1", uid));
  EXPECT_EQ(uid, 0u);
  ASSERT_FALSE(GetUID("/proc/self", uid));  // a link: its target's owner
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_TRUE(GetUID("/nonexistent/path", uid));
}

}  // namespace
}  // namespace deep::file
