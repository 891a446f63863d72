#include "packageinfo/executor/executor.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "private_user.h"
#include "runtime/task.h"
#include "temp_dir.h"

namespace deep::executor {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::vector<std::string> lines;
  runtime::Error err;
};

// Runs `e` with a reader that keeps every line, as the parsers do.
Outcome Collect(CommandExecutor& e, const std::string& user = "",
            const runtime::Context& ctx = runtime::Context::Background()) {
  Outcome o;
  runtime::Chan<std::string> lines(0);
  runtime::Task reader = runtime::Go("reader", [&] {
    while (std::optional<std::string> l = lines.Recv()) o.lines.push_back(std::move(*l));
  });
  o.err = e.Execute(ctx, user, lines);
  reader.join();
  return o;
}

class ExecutorTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& body) {
    return dir_.Write("tool" + std::to_string(n_++), "#!/bin/sh\n" + body + "\n", 0755);
  }
  qrv_test::TempDir dir_;
  int n_ = 0;
};

TEST_F(ExecutorTest, StreamsLinesOfStandardOutput) {
  CommandExecutor e(Script("printf 'a\\r\\nb\\n\\nlast'"), {}, 30s);
  Outcome o = Collect(e);
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.lines, (std::vector<std::string>{"a", "b", "", "last"}));
}

TEST_F(ExecutorTest, ParametersReachTheProgramWithoutAShell) {
  CommandExecutor e("printf", {"%s|%s\\n", "'quoted'", "$HOME;x"}, 30s);
  Outcome o = Collect(e);
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.lines, (std::vector<std::string>{"'quoted'|$HOME;x"}));
  EXPECT_EQ(e.String(), "printf [%s|%s\\n 'quoted' $HOME;x]");
}

// A tool that fails with much more standard error than a pipe holds ends at once with its exit
// status and the head of its standard error, not at the time limit.
TEST_F(ExecutorTest, FailingToolWithLargeStandardError) {
  CommandExecutor e(Script("echo out\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nexit 3"), {}, 50s);
  auto start = std::chrono::steady_clock::now();
  Outcome o = Collect(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Root().Text(), "exit status 3. " + std::string(kMaxStderrBytes, 'e'));
  EXPECT_EQ(o.err.Text(), "error executing command " + e.String() +
                              ": command returned non-zero status code: " + o.err.Root().Text());
  EXPECT_EQ(o.lines, (std::vector<std::string>{"out"}));
}

TEST_F(ExecutorTest, StandardErrorLosesOneTrailingNewline) {
  CommandExecutor e(Script("printf 'bad\\n\\n' >&2; exit 1"), {}, 30s);
  EXPECT_EQ(Collect(e).err.Root().Text(), "exit status 1. bad\n");
}

TEST_F(ExecutorTest, DeathBySignal) {
  CommandExecutor e(Script("kill -KILL $$"), {}, 30s);
  EXPECT_EQ(Collect(e).err.Root().Text(), "signal: killed. ");
}

TEST_F(ExecutorTest, TimeLimitKillsTheToolAndKeepsEarlierLines) {
  // Long enough for the first line on a slow, busy machine.
  CommandExecutor e(Script("echo first\nexec sleep 100"), {}, 5s);
  Outcome o = Collect(e);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "command " + e.String() + " timed out");
  EXPECT_EQ(o.lines, (std::vector<std::string>{"first"}));
}

TEST_F(ExecutorTest, CancelledContextIsNoError) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  CommandExecutor e(Script("echo first\nexec sleep 100"), {}, 50s);
  runtime::Chan<std::string> lines(0);
  runtime::Task reader = runtime::Go("reader", [&, cancel = cancel] {
    if (lines.Recv()) cancel();
    while (lines.Recv()) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.Execute(ctx, "", lines));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  reader.join();
}

// A line over 64 KiB is a processing error; with a failed exit both texts make the root error.
TEST_F(ExecutorTest, LineOverLimit) {
  struct Case {
    int exitCode;
    std::string root;
  } cases[] = {
      {0, "line too long"},
      {2, "error processing output: line too long"
          "command returned non-zero status code: exit status 2. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    // The tool goes on writing after the long line; it must not hang on a full pipe.
    CommandExecutor e(Script("trap '' PIPE\nexec 2>/dev/null\necho short\nhead -c 70000 /dev/zero | tr '\\0' x\necho\n"
                             "head -c 1000000 /dev/zero\nexit " + std::to_string(c.exitCode)),
                      {}, 50s);
    Outcome o = Collect(e);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Root().Text(), c.root);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"short"}));
  }
}

// A line and its line end may take 64 KiB, however the reads cut them.
TEST_F(ExecutorTest, LongestLineFits) {
  CommandExecutor fits(Script("head -c 65535 /dev/zero | tr '\\0' x\necho"), {}, 30s);
  Outcome o = Collect(fits);
  EXPECT_FALSE(o.err) << o.err.Text();
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].size(), 65535u);
  // A short head first, so one read can hold the rest of the long line with its end.
  CommandExecutor over(
      Script("trap '' PIPE\nexec 2>/dev/null\nprintf ab\nsleep 0.2\nhead -c 65534 /dev/zero | tr '\\0' x\n"
             "echo\nexit 0"),
      {}, 30s);
  o = Collect(over);
  EXPECT_EQ(o.err.Root().Text(), "line too long");
}

TEST_F(ExecutorTest, StartFailures) {
  CommandExecutor missing("qrv-no-such-tool", {"x"}, 30s);
  EXPECT_FALSE(missing.LookPath());
  runtime::Error err = Collect(missing).err;
  EXPECT_EQ(err.Text(), "error starting command qrv-no-such-tool [x]: exec: \"qrv-no-such-tool\": "
                        "executable file not found in $PATH");

  CommandExecutor e(Script("echo never"), {}, 30s);
  Outcome o = Collect(e, "qrv-no-such-user");
  EXPECT_EQ(o.err.Text(), "user: unknown user qrv-no-such-user");
  EXPECT_TRUE(o.lines.empty());
}

// When the child cannot take the user's identity it ends with 127 and the tool never runs.
TEST_F(ExecutorTest, FailedIdentityChangeEndsTheChild) {
  CommandExecutor e(Script("echo ran"), {}, 30s);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without capabilities even root cannot change its groups.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(2);
    Outcome o = Collect(e, "nobody");
    std::string text = o.err.Root().Text() + "|" + std::to_string(o.lines.size());
    ssize_t w = ::write(fds[1], text.data(), text.size());
    ::_exit(w == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "exit status 127. |0");
}

TEST_F(ExecutorTest, RunsAsTheUserWithoutSupplementaryGroups) {
  const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser("qrv-sensor");
  if (!u.skip.empty()) GTEST_SKIP() << u.skip;
  CommandExecutor e(Script("id -u; id -g; id -G"), {}, 30s);
  Outcome o = Collect(e, "qrv-sensor");
  EXPECT_FALSE(o.err) << o.err.Text();
  std::string id = std::to_string(u.uid);
  EXPECT_EQ(o.lines, (std::vector<std::string>{id, std::to_string(u.gid), std::to_string(u.gid)}));
}

}  // namespace
}  // namespace deep::executor
