#include "unix/tail/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "temp_dir.h"

namespace deep::tail {
namespace {

using namespace std::chrono_literals;

// Whether `done` comes true within a minute.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return false;
}

// The follower's thread (named "tail"; one at a time here), 0 while there is none.
pid_t FollowerTid() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == "tail") return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// How often the thread `tid` has gone to sleep, -1 when that cannot be read.
long Sleeps(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The read offset of the descriptor this process holds on `path`, -1 when it holds none.
off_t Offset(const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("pos:")) return static_cast<off_t>(std::stoll(line.substr(4)));
    }
  }
  return -1;
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
    runtime::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    cancel_();
    if (t_.task.joinable()) t_.task.join();
    runtime::log::SetSink(nullptr);
  }

  // Log lines holding `part`.
  int Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits up to a minute for a log line holding `part`.
  bool WaitLogged(const std::string& part) {
    return Eventually([&] { return Logged(part) > 0; });
  }

  // Waits up to a minute until the follower has made `n` whole polls since the call. Between
  // polls it sleeps and nowhere else while it has nothing to hand on, so n + 1 more sleeps hold n
  // polls that began after the call (the first may end one begun before).
  bool WaitPolls(int n) {
    pid_t tid = 0;
    if (!Eventually([&] { return (tid = FollowerTid()) != 0; })) return false;
    const long start = Sleeps(tid);
    return start >= 0 && Eventually([&] { return Sleeps(tid) >= start + n + 1; });
  }

  // Waits up to a minute until the follower's read offset in `path` is `offset`.
  bool WaitOffset(const std::string& path, off_t offset) {
    return Eventually([&] { return Offset(path) == offset; });
  }

  void Start(const std::string& path) { ASSERT_FALSE(TailFile(ctx_, path, t_)); }

  void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }

  // The next `n` lines, waiting up to a minute for them.
  std::vector<std::string> Next(size_t n) {
    auto [wait, stop] = runtime::WithTimeout(ctx_, 60s);
    while (got_.size() < n) {
      std::optional<std::string> block = t_.Lines->Recv(wait.Token());
      if (!block) break;
      EXPECT_EQ(block->back(), '\n');
      ForEachLine(*block, [&](std::string_view l) { got_.emplace_back(l); });
    }
    stop();
    std::vector<std::string> out(got_.begin(), got_.begin() + std::min(n, got_.size()));
    got_.erase(got_.begin(), got_.begin() + static_cast<long>(out.size()));
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
  qrv_test::TempDir dir_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  Tail t_;
  std::vector<std::string> got_;
};

TEST_F(TailTest, ReadsFromTheStartAndFollowsGrowth) {
  std::string f = dir_.Write("log", "one\ntwo\n");
  Start(f);
  EXPECT_EQ(Next(2), (std::vector<std::string>{"one", "two"}));
  Append(f, "three\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"three"}));
}

TEST_F(TailTest, HoldsAPartialLineUntilItsEnd) {
  std::string f = dir_.Write("log", "first\nhal");
  Start(f);
  EXPECT_EQ(Next(1), (std::vector<std::string>{"first"}));
  // The partial line is read, and held over a few polls, before it is completed.
  ASSERT_TRUE(WaitOffset(f, 9));
  ASSERT_TRUE(WaitPolls(3));
  Append(f, "f done\nnext\n");
  EXPECT_EQ(Next(2), (std::vector<std::string>{"half done", "next"}));
}

TEST_F(TailTest, RotationByRename) {
  std::string f = dir_.Write("log", "a\n");
  Start(f);
  EXPECT_EQ(Next(1), (std::vector<std::string>{"a"}));
  // The writer still adds to the old file after the rename: the follower, having seen the path
  // empty, stays with the old file and reads it.
  ASSERT_EQ(::rename(f.c_str(), dir_.File("log.1").c_str()), 0);
  ASSERT_TRUE(WaitPolls(1));
  Append(dir_.File("log.1"), "b\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"b"}));
  // A line added there just before a new file takes the path is not lost either.
  Append(dir_.File("log.1"), "c\n");
  dir_.Write("log", "d\n");
  EXPECT_EQ(Next(2), (std::vector<std::string>{"c", "d"}));
  Append(f, "e\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"e"}));
}

// Whether this process still holds `path` open after its deletion.
bool HoldsDeleted(const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == path + " (deleted)") return true;
  }
  return false;
}

// A deleted file is let go before anything takes its path (its space is freed), and the file
// later made there is read.
TEST_F(TailTest, DeletedFileIsLetGo) {
  std::string f = dir_.Write("log", "a\n");
  Start(f);
  EXPECT_EQ(Next(1), (std::vector<std::string>{"a"}));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return !HoldsDeleted(f); })) << "the deleted file is still open";
  dir_.Write("log", "b\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"b"}));
}

TEST_F(TailTest, RotationByCopyTruncate) {
  std::string f = dir_.Write("log", "old line one\nold line two\n");
  Start(f);
  EXPECT_EQ(Next(2), (std::vector<std::string>{"old line one", "old line two"}));
  ASSERT_EQ(::truncate(f.c_str(), 0), 0);
  // The truncation is seen before anything new is written: the follower starts over.
  ASSERT_TRUE(WaitOffset(f, 0));
  Append(f, "new\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"new"}));
}

// Truncated and written past the old end between two polls (one write): the file's start has
// changed, so it is read again from its first line.
TEST_F(TailTest, CopyTruncateThatOutgrowsTheOldFile) {
  std::string old;
  for (int i = 0; i < 50; ++i) old += "old " + std::to_string(i) + "\n";
  std::string f = dir_.Write("log", old);
  Start(f);
  ASSERT_EQ(Next(50).size(), 50u);
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    want.push_back("new line " + std::to_string(i));
    text += want.back() + "\n";
  }
  int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  EXPECT_EQ(Next(250), want);
}

// A line longer than the bound is skipped whole and said; the lines around it arrive.
TEST_F(TailTest, OverlongLineIsSkipped) {
  for (size_t len : {kMaxLineBytes + 1, 3 * kMaxLineBytes}) {
    SCOPED_TRACE(len);
    std::string f = dir_.Write("log" + std::to_string(len), "before\n" + std::string(len, 'x'));
    Start(f);
    EXPECT_EQ(Next(1), (std::vector<std::string>{"before"}));
    Append(f, "\nafter\n" + std::string(kMaxLineBytes, 'y') + "\n");
    EXPECT_EQ(Next(2), (std::vector<std::string>{"after", std::string(kMaxLineBytes, 'y')}));
    EXPECT_EQ(Logged("a line longer than 65536 bytes skipped"), 1);
    cancel_();
    t_.task.join();
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
  }
}

// What is not a regular file is not followed: one log line, no spinning or blocking, and the
// path is tried again at the poll interval, so a regular file put there later is read.
TEST_F(TailTest, OnlyARegularFileIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir_.File(c.name);
    c.make(f);
    Start(f);
    ASSERT_TRUE(WaitLogged("follow " + f + ": not a regular file; tried again every 250 ms"));
    // Several polls later, still the one line.
    ASSERT_TRUE(WaitPolls(4));
    EXPECT_EQ(Logged("follow " + f + ": "), 1);
    std::filesystem::remove(f);
    dir_.Write(c.name, "regular now\n");
    EXPECT_EQ(Next(1), (std::vector<std::string>{"regular now"}));
    cancel_();
    t_.task.join();
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
  }
}

TEST_F(TailTest, WaitsForAFileThatAppearsLater) {
  std::string f = dir_.File("later");
  Start(f);
  // Polled without a file before it appears.
  ASSERT_TRUE(WaitPolls(2));
  dir_.Write("later", "here\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"here"}));
}

TEST_F(TailTest, MissingDirectory) {
  Tail t;
  EXPECT_EQ(TailFile(ctx_, dir_.File("nodir/log"), t).Text(), "dir does not exist: " + dir_.File("nodir"));
  EXPECT_FALSE(t.task.joinable());
}

TEST_F(TailTest, CancelClosesTheLines) {
  Start(dir_.Write("log", "x\n"));
  cancel_();
  while (t_.Lines->Recv()) {
  }
  EXPECT_TRUE(t_.Lines->Finished());
}

}  // namespace
}  // namespace deep::tail
