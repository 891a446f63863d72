// The file channel when a write falls short (a full disk) while the file's reader truncates the
// file. The program is linked with --wrap=write: every write of the channel's file goes through the
// stand-in below, which does at each write what the case's next step says.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "export_peers.h"
#include "temp_dir.h"
#include "sensor/common/transport.h"

extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);

namespace {

constexpr char kFile[] = "flows_out";

// One write of the file: the reader first truncates it to `truncate_to` bytes (-1: it does not),
// then the write takes `bytes` of what it is given, or fails with ENOSPC when `bytes` is 0.
struct Step {
  off_t truncate_to;
  size_t bytes;
};
std::vector<Step> g_steps;
size_t g_next = 0;
ino_t g_file = 0;

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
  struct stat st{};
  if (g_next >= g_steps.size() || fstat(fd, &st) != 0 || st.st_ino != g_file) {
    return __real_write(fd, buf, count);
  }
  const Step step = g_steps[g_next++];
  if (step.truncate_to >= 0 && truncate(kFile, step.truncate_to) != 0) {
    return -1;
  }
  if (step.bytes == 0) {
    errno = ENOSPC;
    return -1;
  }
  return __real_write(fd, buf, std::min(count, step.bytes));
}

namespace {

std::string framed(const std::string &body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char *>(&n), 4) + body;
}

// A frame that does not get through, or gets through in parts that a truncation in between put
// apart, leaves the file a sequence of whole frames, wherever the reader truncated it meanwhile,
// and the next frame follows them. Parts that lie end to end make a frame that got through.
TEST(FileChannelFaultTest, AFrameThatFallsShortIsCutFromWhereItLanded) {
  const std::string earlier = framed("one") + framed("two");
  const off_t at = static_cast<off_t>(earlier.size());
  const std::string frame = framed(std::string(96, 'f')), next = framed("next");
  const long whole = static_cast<long>(frame.size());
  struct {
    const char *what;
    std::vector<Step> steps;
    long sent;
    std::string left;
  } cases[] = {
      {"not truncated", {{-1, 50}, {-1, 0}}, 0, earlier},
      {"truncated before the write", {{0, 50}, {-1, 0}}, 0, ""},
      {"truncated between two parts", {{-1, 50}, {0, 25}, {-1, 0}}, 0, ""},
      {"truncated into the frame's first part", {{-1, 50}, {at + 20, 25}, {-1, 0}}, 0, earlier},
      {"truncated after the part", {{-1, 50}, {0, 0}}, 0, ""},
      {"truncated and nothing written", {{0, 0}}, 0, ""},
      {"the rest gets through after a truncation to 0", {{-1, 50}, {0, 100}}, 0, ""},
      {"the rest gets through after a truncation to the frame's start", {{-1, 50}, {at, 100}}, 0, earlier},
      {"the rest gets through after a truncation into the first part", {{-1, 50}, {at + 20, 100}}, 0, earlier},
      {"a truncation between the second and third part", {{-1, 50}, {-1, 25}, {at + 60, 100}}, 0, earlier},
      {"three parts end to end", {{-1, 50}, {-1, 25}, {-1, 100}}, whole, earlier + frame},
      {"truncated to where the part ended", {{-1, 50}, {at + 50, 100}}, whole, earlier + frame},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    qrv_test::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    channel *ch = open_transport("file");
    ASSERT_EQ(transport_connect(ch, "flows", "out", 0), 1);
    ASSERT_EQ(transport_send(ch, earlier.data(), earlier.size(), 10000), static_cast<long>(earlier.size()));
    struct stat st{};
    ASSERT_EQ(stat(kFile, &st), 0);
    g_file = st.st_ino;
    g_steps = c.steps;
    g_next = 0;
    EXPECT_EQ(transport_send(ch, frame.data(), frame.size(), 10000), c.sent);
    EXPECT_EQ(g_next, c.steps.size());
    g_steps.clear();
    EXPECT_EQ(export_test::read_file(kFile), c.left);
    EXPECT_EQ(ch->state, TRANSPORT_STATE_CONNECTED);
    EXPECT_EQ(transport_send(ch, next.data(), next.size(), 10000), static_cast<long>(next.size()));
    EXPECT_EQ(close_transport(ch), 0);
    EXPECT_EQ(export_test::read_file(kFile), c.left + next);
    ASSERT_EQ(chdir("/"), 0);
  }
}

}  // namespace
