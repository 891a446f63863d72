/*
 * Exercises io.h on real pipes and socket pairs. It covers ReadFull's three outcomes on one
 * stream, and a blocked FdReader returning Canceled when another thread cancels. It also checks
 * double Close and reading after close, and WriteAll pushing 1 MiB through a small non-blocking
 * socket buffer. Finally it covers EPIPE from a closed peer and the log line layout captured
 * through a sink.
 */
#include "runtime/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

// Owns both pipe ends and closes those still open; a field set to -1 is skipped, letting a test
// hand an end to another owner.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(Io, ReadFullDistinguishesCleanAndTornEnd) {
  Pipe p;
  FdReader r(p.r, Context::Background());
  ASSERT_EQ(::write(p.w, "abcdef", 6), 6);
  p.CloseWrite();
  std::byte buf[4];
  // Six bytes then end of stream: the first call fills 4, the second gets 2 with UnexpectedEof,
  // and the third gets 0 with plain Eof.
  IoResult res = ReadFull(r, buf);
  EXPECT_EQ(res.n, 4u);
  EXPECT_FALSE(res.err);
  res = ReadFull(r, buf);
  EXPECT_EQ(res.n, 2u);
  EXPECT_TRUE(res.err.Is(UnexpectedEof()));
  res = ReadFull(r, buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err.Is(Eof()));
}

TEST(Io, BlockedReadWakesOnCancel) {
  Pipe p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  FdReader r(p.r, ctx);
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::byte buf[8];
  IoResult res = r.Read(buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err.Is(Canceled()));
}

TEST(Io, ReadAfterCloseFails) {
  Pipe p;
  FdReader r(p.r, Context::Background());
  EXPECT_FALSE(r.Close());
  // The reader has already closed this descriptor, so Pipe must not close it again.
  p.r = -1;
  EXPECT_TRUE(r.Close());
  std::byte buf[1];
  EXPECT_TRUE(r.Read(buf).err);
}

TEST(Io, WriteAllCompletesLargeWritesToSlowReader) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);  // forces the EAGAIN path
  std::string data(1 << 20, 'x');
  // Multiplying by 7 gives a varying byte pattern, so dropped or reordered chunks would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::jthread reader([&] {
    char buf[3000];
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  FdWriter w(sv[0]);
  IoResult res = w.Write(AsBytes(data));
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.n, data.size());
  ::close(sv[0]);
  reader.join();
  ::close(sv[1]);
  EXPECT_TRUE(got == data);
}

TEST(Io, WriteToClosedPeerReportsError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  // Ignoring SIGPIPE makes the write fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  IoResult res = WriteAll(sv[0], AsBytes("abc"));
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "write: Broken pipe");
  ::close(sv[0]);
}

TEST(Log, LinePrefixAndShortFile) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Print("first");
  log::SetShortFile(true);
  log::Print("second\n");
  log::SetShortFile(false);
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // "2006/01/02 15:04:05 first\n"
  EXPECT_EQ(lines[0].size(), 20u + 6u);
  // The prefix is 20 bytes, a 19-character stamp plus a space, so positions 4, 7 and 13 are the
  // date and time separators.
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(20), "first\n");
  EXPECT_NE(lines[1].find(" io_test.cc:"), std::string::npos);
  // A message that already ends in a newline gets no second one.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 9), ": second\n");
}

}  // namespace
}  // namespace deep::runtime
