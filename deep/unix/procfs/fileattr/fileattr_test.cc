/*
 * Tests Get with and without a Cache. The file is written in a per-process temporary directory and
 * reached through an absolute symbolic link. The tests check the recorded status and digest, when
 * entries are reused, replaced or flushed, and what failures return. The hit and hash counters are
 * process-wide, so each test compares them with values captured when its fixture was built.
 */
#include "unix/procfs/fileattr/fileattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sensorstats/stats.h"
#include "sha256sum.h"

namespace deep::fileattr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run in parallel apart.
    dir_ = fs::temp_directory_path() / ("deep_fileattr_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    exe_ = dir_ / "prog";
    // 100000 bytes of 'x' and the 7 bytes of "the end": 100007 bytes in all.
    std::ofstream(exe_) << std::string(100000, 'x') << "the end";
    // The link text is the absolute path of prog, which is what r.link must equal.
    fs::create_symlink(exe_, dir_ / "exe");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counter changes since the test began.
  int64_t Hits() { return sensorstats::Current.Platform.ProcFileAttrCacheHit.load() - hits0_; }
  int64_t Hashes() { return sensorstats::Current.Platform.ProcFileAttrHashCompute.load() - hashes0_; }
  std::string Link() { return (dir_ / "exe").string(); }

  fs::path dir_, exe_;
  // Member initializers run when the fixture is constructed, before SetUp, so the baselines leave
  // out this test's own calls.
  int64_t hits0_ = sensorstats::Current.Platform.ProcFileAttrCacheHit.load();
  int64_t hashes0_ = sensorstats::Current.Platform.ProcFileAttrHashCompute.load();
};

TEST_F(FileAttrTest, DigestEqualsSha256sumAndStatusComesFromTheFile) {
  Result r = Get(nullptr, Link(), true);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.attr);
  EXPECT_EQ(r.link, exe_.string());
  // The hex form of a 32-byte digest is 64 characters.
  const std::string want = qrv_test::Sha256sum(exe_.string());
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(qrv_test::Hex(r.attr->hash()), want);
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(r.attr->size(), 100007u);
  EXPECT_EQ(r.attr->mode(), st.st_mode);
  // Times are nanoseconds: the seconds times 10^9 plus the nanosecond field.
  EXPECT_EQ(r.attr->mtime(), static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec);
  EXPECT_EQ(r.attr->ctime(), static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + st.st_ctim.tv_nsec);
  // Get sets no name on the record.
  EXPECT_FALSE(r.attr->has_name());
  // No cache: nothing is kept, the digest is computed again.
  EXPECT_TRUE(Get(nullptr, Link(), true).attr->has_hash());
  EXPECT_EQ(Hashes(), 2);
  EXPECT_EQ(Hits(), 0);
}

TEST_F(FileAttrTest, CacheHitsDigestAddedLaterAndCtimeChange) {
  // With a zero interval this cache never flushes.
  Cache cache(0ns);
  Result plain = Get(&cache, Link(), false);
  ASSERT_TRUE(plain.attr);
  EXPECT_FALSE(plain.attr->has_hash());
  EXPECT_EQ(Get(&cache, Link(), false).attr, plain.attr);  // hit
  // The stored entry holds no digest, so both lookups in Get miss, and the hashed record is
  // computed and stored in its place.
  Result hashed = Get(&cache, Link(), true);                // the digest is missing: a miss
  ASSERT_TRUE(hashed.attr);
  EXPECT_TRUE(hashed.attr->has_hash());
  EXPECT_NE(hashed.attr, plain.attr);
  EXPECT_EQ(Get(&cache, Link(), true).attr, hashed.attr);  // hit
  EXPECT_EQ(Get(&cache, Link(), false).attr, hashed.attr);  // hit: a digest does no harm
  // Three hits: the repeated plain call and the two calls after the digest was stored. Misses
  // count nothing, even though find runs twice on each.
  EXPECT_EQ(Hits(), 3);
  EXPECT_EQ(Hashes(), 1);
  cache.PollFlush();  // never flushes
  EXPECT_EQ(Get(&cache, Link(), true).attr, hashed.attr);

  // The change is made until the file system gives it a ctime of its own: the clock it stamps
  // with may not have moved since the file was written.
  struct stat before, after;
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  for (const auto end = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(1ms)) {
    // chmod changes the inode's status, so the kernel stamps a new ctime.
    ASSERT_EQ(::chmod(exe_.c_str(), 0700), 0);
    ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
    ASSERT_TRUE(std::chrono::steady_clock::now() < end) << "the ctime never changed";
  }
  // find sees a ctime that differs from the cached entry's, drops the entry, and the digest is
  // computed again.
  Result fresh = Get(&cache, Link(), true);
  ASSERT_TRUE(fresh.attr);
  EXPECT_NE(fresh.attr, hashed.attr);
  EXPECT_EQ(fresh.attr->mode() & 0777, 0700u);
  EXPECT_EQ(Hashes(), 2);
}

// A new file renamed over the old name is another file behind the same link text: a miss.
TEST_F(FileAttrTest, ReplacedFileIsNotTheCachedOne) {
  Cache cache(0ns);
  Result old = Get(&cache, Link(), true);
  ASSERT_TRUE(old.attr);
  std::ofstream(dir_ / "prog.new") << "replaced";
  // The rename gives the name a new inode while the link text stays the same.
  fs::rename(dir_ / "prog.new", exe_);
  Result now = Get(&cache, Link(), true);
  ASSERT_TRUE(now.attr);
  EXPECT_NE(now.attr, old.attr);
  // "replaced" is 8 bytes.
  EXPECT_EQ(now.attr->size(), 8u);
  EXPECT_EQ(qrv_test::Hex(now.attr->hash()), qrv_test::Sha256sum(exe_.string()));
  EXPECT_EQ(Get(&cache, Link(), true).attr, now.attr);
  // Only the last call hits; the old entry stays stored under the old inode's key and is never
  // looked up.
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(Hashes(), 2);
}

TEST_F(FileAttrTest, TwoLinkTextsAreTwoEntriesAndFlushEmpties) {
  // The hard link shares the inode, so only the link text tells the two keys apart.
  fs::create_hard_link(exe_, dir_ / "prog2");
  fs::create_symlink(dir_ / "prog2", dir_ / "exe2");
  Cache cache(20ms);
  Result a = Get(&cache, Link(), true);
  Result b = Get(&cache, (dir_ / "exe2").string(), true);
  ASSERT_TRUE(a.attr && b.attr);
  EXPECT_NE(a.attr, b.attr);
  // The content is the same, so the digests are equal, yet there are two records and two hash
  // computations.
  EXPECT_EQ(a.attr->hash(), b.attr->hash());
  EXPECT_EQ(Hashes(), 2);
  // This waits past the 20ms interval, so the next PollFlush empties the cache.
  std::this_thread::sleep_for(30ms);
  cache.PollFlush();
  EXPECT_NE(Get(&cache, Link(), true).attr, a.attr);
  EXPECT_EQ(Hashes(), 3);
}

TEST_F(FileAttrTest, FailuresReturnNoRecord) {
  Cache cache(0ns);
  // The status query fails first, before any link text is read, so the link stays empty.
  Result r = Get(&cache, (dir_ / "missing").string(), true);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.attr);
  EXPECT_EQ(r.link, "");
  // A path that is no link: opened and stated, but its link text cannot be read.
  r = Get(&cache, exe_.string(), true);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.attr);
  EXPECT_EQ(Hashes(), 0);
}

TEST(FileAttr, OwnExecutableThroughProc) {
  // No cache here; the link of the running process leads to its own binary.
  Result r = Get(nullptr, "/proc/self/exe", true);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.link, fs::read_symlink("/proc/self/exe").string());
  // 32 raw bytes, the size of a SHA-256 digest.
  EXPECT_EQ(r.attr->hash().size(), 32u);
}

}  // namespace
}  // namespace deep::fileattr
