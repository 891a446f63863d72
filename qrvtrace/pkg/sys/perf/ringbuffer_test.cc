/*
 * Exercises ringBuffer::read over a fake mapping in ordinary memory and, where perf_event_open is
 * permitted, over a real dummy-event mapping. The fake fixture fills the data area with each
 * byte's offset mod 256, so a delivered byte shows where it was read from. Drain sets both
 * counters and collects each callback's bytes and the last view pointer. The live test enables a
 * task and comm event on this process, forks a child that execs /bin/true, and renames the process
 * and back. It then parses the ring's records with the event's own attribute.
 */
#include "pkg/sys/perf/ringbuffer.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/sys/perf/attr.h"
#include "pkg/sys/perf/record.h"

namespace qrvtrace::sys::perf {
namespace {

constexpr size_t kPage = 4096;

// A control page and one 4096-byte data area in ordinary memory, standing in for the mapping.
class FakeRing : public ::testing::Test {
 protected:
  FakeRing() : mem_(2 * kPage) {
    rb_.memory = std::span<std::byte>(mem_);
    rb_.meta = reinterpret_cast<metadata*>(mem_.data());
    rb_.data = rb_.memory.subspan(kPage);
    for (size_t i = 0; i < kPage; ++i) rb_.data[i] = std::byte(i & 0xFF);
  }
  std::vector<std::vector<std::byte>> Drain(uint64_t tail, uint64_t head) {
    rb_.meta->DataTail = tail;
    rb_.meta->DataHead = head;
    std::vector<std::vector<std::byte>> got;
    rb_.read([&](std::span<const std::byte> b) {
      got.emplace_back(b.begin(), b.end());
      // Kept to tell a view into data apart from a copy.
      last_view_ = b.data();
    });
    return got;
  }
  std::vector<std::byte> mem_;
  ringBuffer rb_;
  const std::byte* last_view_ = nullptr;
};

TEST_F(FakeRing, WrappedBytesAreCopiedOnce) {
  // Offsets 4088 to 8 cross the end: 8 bytes from offset 4088, then 8 from offset 0.
  auto got = Drain(4088, 4104);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 16u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[0][i], std::byte((4088 + i) & 0xFF)) << i;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[0][8 + i], std::byte(i)) << i;
  EXPECT_EQ(rb_.meta->DataTail, 4104u);
}

TEST_F(FakeRing, UnwrappedBytesAreAView) {
  // Counters two laps in still reduce to offsets 16 and 48, so the bytes are delivered as a view
  // with no copy.
  auto got = Drain(8192 + 16, 8192 + 48);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 32u);
  EXPECT_EQ(last_view_, rb_.data.data() + 16);
  EXPECT_EQ(rb_.meta->DataTail, 8192u + 48);
}

TEST_F(FakeRing, NothingUnread) {
  EXPECT_TRUE(Drain(100, 100).empty());
  EXPECT_EQ(rb_.meta->DataTail, 100u);
}

TEST_F(FakeRing, FullAreaIsDelivered) {
  // Head a whole area ahead of tail: both wrap to one offset, yet every byte is unread.
  auto got = Drain(40, 40 + kPage);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kPage);
  // The first byte comes from offset 40, so the copy starts at the tail, not at offset 0.
  EXPECT_EQ(got[0][0], std::byte(40));
  EXPECT_EQ(rb_.meta->DataTail, 40u + kPage);
}

TEST_F(FakeRing, VersionChecked) {
  // The zeroed fixture page passes, and a nonzero compat version is refused.
  EXPECT_FALSE(checkVersion(rb_.meta));
  rb_.meta->CompatVersion = 1;
  EXPECT_EQ(checkVersion(rb_.meta).Text(), "Incompatible ring buffer memory layout version");
}

// A software dummy event on this process: the FORK of a child and the COMM of a rename come
// through a real mapping and parse with the event's attribute.
TEST(RingBufferTest, LiveTaskRecords) {
  EventAttr attr;
  attr.Type = PERF_TYPE_SOFTWARE;
  attr.Config = 9;  // PERF_COUNT_SW_DUMMY
  // The event starts disabled and is enabled only after the mapping and its ID are in place.
  attr.Disabled = true;
  attr.Task = true;
  attr.Comm = true;
  attr.SampleIDAll = true;
  attr.SampleType = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_IDENTIFIER;
  attr.WakeupEvents = 1;
  auto [fd, err] = open(attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (err) GTEST_SKIP() << "perf_event_open not available: " << err.Text();
  auto [rb, merr] = newRingBuffer(fd, 1);
  ASSERT_FALSE(merr) << merr.Text();
  auto [id, iderr] = eventID(fd);
  ASSERT_FALSE(iderr) << iderr.Text();
  ASSERT_FALSE(enable(fd));
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/true", "true", nullptr);
    // Reached only if exec fails.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status;
  waitpid(child, &status, 0);
  char old_name[16] = {};
  prctl(PR_GET_NAME, old_name);
  prctl(PR_SET_NAME, "ringtest");
  // Renaming and restoring the name each produce a COMM record, and the first one carries the new
  // name.
  prctl(PR_SET_NAME, old_name);
  ASSERT_FALSE(disable(fd));
  bool fork_seen = false;
  std::string comm;
  rb.read([&](std::span<const std::byte> bytes) {
    byteReader r{bytes};
    while (r.left() > 0) {
      Sample s;
      Error e = s.read(r, &attr, {});
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(s.ID.ID, id);
      if (s.Header.Type == PERF_RECORD_FORK && std::get<ExitRecord>(s.Record).Pid == uint32_t(child)) fork_seen = true;
      if (s.Header.Type == PERF_RECORD_COMM && comm.empty()) comm = std::get<CommRecord>(s.Record).Comm;
    }
  });
  EXPECT_TRUE(fork_seen);
  EXPECT_EQ(comm, "ringtest");
  EXPECT_FALSE(rb.unmap());
  EXPECT_TRUE(rb.memory.empty());
  EXPECT_FALSE(rb.unmap());
  close(fd);
}

}  // namespace
}  // namespace qrvtrace::sys::perf
