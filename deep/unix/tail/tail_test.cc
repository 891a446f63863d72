#include "unix/tail/tail.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace deep::tail {
namespace {

using namespace std::chrono_literals;

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background()); }
  void TearDown() override {
    cancel_();
    if (t_.task.joinable()) t_.task.join();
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
  // Give the follower a few polls over the partial line before it is completed.
  std::this_thread::sleep_for(3 * kPollInterval);
  Append(f, "f done\nnext\n");
  EXPECT_EQ(Next(2), (std::vector<std::string>{"half done", "next"}));
}

TEST_F(TailTest, RotationByRename) {
  std::string f = dir_.Write("log", "a\n");
  Start(f);
  EXPECT_EQ(Next(1), (std::vector<std::string>{"a"}));
  // The writer still adds to the old file after the rename; that line is not lost.
  ASSERT_EQ(::rename(f.c_str(), dir_.File("log.1").c_str()), 0);
  Append(dir_.File("log.1"), "b\n");
  std::this_thread::sleep_for(2 * kPollInterval);
  dir_.Write("log", "c\n");
  EXPECT_EQ(Next(2), (std::vector<std::string>{"b", "c"}));
  Append(f, "d\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"d"}));
}

TEST_F(TailTest, RotationByCopyTruncate) {
  std::string f = dir_.Write("log", "old line one\nold line two\n");
  Start(f);
  EXPECT_EQ(Next(2), (std::vector<std::string>{"old line one", "old line two"}));
  ASSERT_EQ(::truncate(f.c_str(), 0), 0);
  std::this_thread::sleep_for(2 * kPollInterval);
  Append(f, "new\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"new"}));
}

TEST_F(TailTest, WaitsForAFileThatAppearsLater) {
  std::string f = dir_.File("later");
  Start(f);
  std::this_thread::sleep_for(2 * kPollInterval);
  dir_.Write("later", "here\n");
  EXPECT_EQ(Next(1), (std::vector<std::string>{"here"}));
}

TEST_F(TailTest, MissingDirectory) {
  Tail t;
  EXPECT_EQ(TailFile(ctx_, dir_.File("nodir/log"), t).Text(), "dir does not exist");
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
