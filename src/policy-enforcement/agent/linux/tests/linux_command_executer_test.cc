/*
 * Checks the command runner from outside: MakeCommand builds a Command from tool text, extra
 * arguments and an optional input file, ExecuteCommand runs it and collects standard output and
 * error together, and LinuxCommandExecuter runs one command and hands out its output line by line.
 * The tests pin down several behaviours: the raw wait status as the result, arguments passed
 * without a shell, the input file on standard input, closing of inherited descriptors, deadlines
 * that kill the process group, and test mode, which only prints the command line. Each test gets a
 * fresh temporary directory.
 */
#include "policy-enforcement/agent/linux/linux_command_executer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

class CommandExecuterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FLAGS_test_mode is global; clearing it here and again in TearDown keeps TestModeOnlyPrints
    // from changing how later tests run.
    FLAGS_test_mode = false;
    // mkdtemp replaces the six X's in place, so the template must be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/qrv_exec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    FLAGS_test_mode = false;
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// The whole script is one argv element given to sh -c, so only that shell interprets it; there is
// no input file.
Command Sh(const std::string& script) { return Command{{"sh", "-c", script}, ""}; }

// The cases show that blanks around the tool text are trimmed and that an input file is shown as
// "< file" after the arguments.
TEST_F(CommandExecuterTest, CommandLineText) {
  struct Case {
    Command command;
    std::string text;
  } cases[] = {
      {MakeCommand("ipset restore -!", {}, "ipset-temp"), "ipset restore -! < ipset-temp"},
      {MakeCommand("iptables-save -c -t filter"), "iptables-save -c -t filter"},
      {MakeCommand("  iptables-restore\t", {"--test"}, "f4"), "iptables-restore --test < f4"},
      {MakeCommand("ipset", {"destroy", "qz_1"}), "ipset destroy qz_1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.ToString(), c.text);
  }
  // The tool text is split on blanks into argv, so "-!" stays an argument of its own.
  EXPECT_EQ(MakeCommand("ipset restore -!").argv, (std::vector<std::string>{"ipset", "restore", "-!"}));
}

// The result is the status as waitpid gives it, not the exit code: exit 1 is 1 << 8 = 256, exit 2
// is 512, and a program that cannot be found ends as 127 << 8, whether it was looked up on PATH or
// named by a path.
TEST_F(CommandExecuterTest, ExitStatusIsRawWaitStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 256},
      {{"sh", "-c", "exit 2"}, 512},
      {{"qrv-no-such-program-here"}, 127 << 8},
      {{"/nonexistent/dir/tool"}, 127 << 8},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ExecuteCommand(Command{c.argv, ""}, &out), c.status) << c.argv[0];
  }
}

TEST_F(CommandExecuterTest, MissingProgramExplainsInOutput) {
  std::string out;
  EXPECT_NE(ExecuteCommand(Command{{"qrv-no-such-program-here"}, ""}, &out), 0);
  // The reason a program could not be started arrives in the collected output, as one line ending
  // in a line feed.
  EXPECT_EQ(out, "qrv-no-such-program-here: not found\n");
}

TEST_F(CommandExecuterTest, MetacharactersAreNotInterpreted) {
  const std::string marker = Path("pwned");
  // Each argument holds shell syntax that would create the marker file if a shell saw it; echo
  // must print it verbatim and the marker must never appear.
  const std::string args[] = {"a; touch " + marker, "$(touch " + marker + ")",
                              "`touch " + marker + "`", "x | touch " + marker, "*", "> " + marker};
  for (const auto& arg : args) {
    std::string out;
    ASSERT_EQ(ExecuteCommand(Command{{"echo", arg}, ""}, &out), 0);
    EXPECT_EQ(out, arg + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << arg;
  }
}

TEST_F(CommandExecuterTest, StandardErrorJoinsOutput) {
  std::string out;
  // Both streams go to one place, so the lines arrive in the order the script wrote them.
  EXPECT_EQ(ExecuteCommand(Sh("echo out; echo err 1>&2; echo out2"), &out), 0);
  EXPECT_EQ(out, "out\nerr\nout2\n");
}

TEST_F(CommandExecuterTest, FileOnStandardInput) {
  // The input file's own name contains a semicolon and blanks; it must be opened as it stands, not
  // passed through a shell.
  const std::string input = Path("rules file; rm -rf x");
  std::ofstream(input) << "line one\nline two\n";
  std::string out;
  EXPECT_EQ(ExecuteCommand(Command{{"cat"}, input}, &out), 0);
  EXPECT_EQ(out, "line one\nline two\n");

  std::string missing_out;
  // A missing input file gives status 512, that is exit code 2, with "cannot open" and the path in
  // the output.
  EXPECT_EQ(ExecuteCommand(Command{{"cat"}, Path("missing")}, &missing_out), 512);
  EXPECT_NE(missing_out.find("cannot open " + Path("missing")), std::string::npos) << missing_out;
}

TEST_F(CommandExecuterTest, InheritedDescriptorsAreClosed) {
  // Descriptors opened without close-on-exec, low and high, must not reach the command; the
  // numbers do not depend on what the shell that started the test left open.
  const int low = open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // F_DUPFD gives the lowest free descriptor at or above 200, a high number that closing only a
  // low range would miss.
  const int high = fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::string out;
  const int status = ExecuteCommand(Command{{"ls", "/proc/self/fd"}, ""}, &out);
  close(low);
  close(high);
  ASSERT_EQ(status, 0) << out;
  // ls itself holds 0, 1, 2 and one descriptor, the lowest free, for the directory it lists.
  std::vector<std::string> fds;
  size_t start = 0;
  // Splits the listing into lines; text after the last line feed would be dropped, but ls ends
  // every name with one.
  for (size_t pos; (pos = out.find('\n', start)) != std::string::npos; start = pos + 1) {
    fds.push_back(out.substr(start, pos - start));
  }
  // Only 0, 1, 2 and the descriptor ls opens for /proc/self/fd may show, so neither low nor high
  // reached the command.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << out;
}

// A command past its deadline is killed with its process group and the run fails, for both
// ways of reading; a command that ends in time is untouched by its deadline. The deadline leaves
// the shell ample time to say it started, also on a loaded machine.
TEST_F(CommandExecuterTest, DeadlineKillsAndFails) {
  // If only sh were killed, the background sleep would keep the output pipe open for 60 s, past
  // the 30 s bound checked below.
  Command slow = Sh("echo started; sleep 60 & sleep 60");
  slow.deadline = std::chrono::milliseconds(2000);
  const auto begin = std::chrono::steady_clock::now();
  std::string out;
  const int status = ExecuteCommand(slow, &out);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The killed command's output is followed by one line naming the program and the deadline in
  // milliseconds.
  EXPECT_EQ(out, "started\nsh: killed after its deadline of 2000 ms\n");

  // Read line by line, the same run gives the same two lines and then end of output, and reports
  // that it timed out.
  LinuxCommandExecuter reader(slow);
  ASSERT_TRUE(reader.Execute());
  std::string line;
  ASSERT_EQ(reader.ReadLine(&line), 1);
  EXPECT_EQ(line, "started\n");
  ASSERT_EQ(reader.ReadLine(&line), 1);
  EXPECT_EQ(line, "sh: killed after its deadline of 2000 ms\n");
  EXPECT_EQ(reader.ReadLine(&line), 0);
  EXPECT_TRUE(reader.TimedOut());
  EXPECT_NE(reader.GetReturnCode(), 0);

  Command quick = Sh("sleep 0.2; echo done");
  quick.deadline = std::chrono::seconds(60);
  LinuxCommandExecuter in_time(quick);
  // A command that ends well within its deadline returns its own status, 0 here.
  EXPECT_EQ(in_time.ExecuteStoringOutput(&out), 0);
  EXPECT_EQ(out, "done\n");
  EXPECT_FALSE(in_time.TimedOut());
}

TEST_F(CommandExecuterTest, ReadLineGivesLinesThenEnd) {
  LinuxCommandExecuter executer(Sh("printf 'a\\nb\\n'"));
  std::string line;
  // Before Execute, ReadLine returns -1 and the return code is -255; a second Execute is refused.
  EXPECT_EQ(executer.ReadLine(&line), -1);
  EXPECT_EQ(executer.GetReturnCode(), -255);
  ASSERT_TRUE(executer.Execute());
  EXPECT_FALSE(executer.Execute());
  EXPECT_EQ(executer.ReadLine(&line), 1);
  EXPECT_EQ(line, "a\n");
  EXPECT_EQ(executer.ReadLine(&line), 1);
  EXPECT_EQ(line, "b\n");
  // At the end ReadLine returns 0, clears the line and keeps returning 0; only then is the return
  // code the wait status.
  EXPECT_EQ(executer.ReadLine(&line), 0);
  EXPECT_EQ(line, "");
  EXPECT_EQ(executer.ReadLine(&line), 0);
  EXPECT_EQ(executer.GetReturnCode(), 0);
}

TEST_F(CommandExecuterTest, LastLineWithoutLineFeed) {
  // A last line without a line feed is still given as it stands; exit 3 gives 3 << 8 = 768.
  LinuxCommandExecuter executer(Sh("printf 'a\\nlast'; exit 3"));
  ASSERT_TRUE(executer.Execute());
  std::string line;
  EXPECT_EQ(executer.ReadLine(&line), 1);
  EXPECT_EQ(executer.ReadLine(&line), 1);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(executer.ReadLine(&line), 0);
  EXPECT_EQ(executer.GetReturnCode(), 3 << 8);
}

TEST_F(CommandExecuterTest, LongLineArrivesWhole) {
  // A line of 3000 characters must arrive as one line in both ways of reading, however the output
  // is read in pieces.
  const std::string long_line(3000, 'x');
  const std::string script = "printf '%s\\nend\\n' " + long_line;
  LinuxCommandExecuter reader(Sh(script));
  ASSERT_TRUE(reader.Execute());
  std::string line;
  ASSERT_EQ(reader.ReadLine(&line), 1);
  EXPECT_EQ(line, long_line + "\n");
  ASSERT_EQ(reader.ReadLine(&line), 1);
  EXPECT_EQ(line, "end\n");
  EXPECT_EQ(reader.ReadLine(&line), 0);

  std::string out;
  EXPECT_EQ(ExecuteCommand(Sh(script), &out), 0);
  EXPECT_EQ(out, long_line + "\nend\n");
}

TEST_F(CommandExecuterTest, LargeOutputIsCollected) {
  std::string out;
  // A million bytes is far more than a pipe holds, so the output must be drained while the command
  // runs; the zero bytes must be kept in the count.
  EXPECT_EQ(ExecuteCommand(Command{{"head", "-c", "1000000", "/dev/zero"}, ""}, &out), 0);
  EXPECT_EQ(out.size(), 1000000u);
}

TEST_F(CommandExecuterTest, IgnoringOutputAndReturnCode) {
  LinuxCommandExecuter executer(Sh("echo noise; exit 1"));
  // ExecuteIgnoringOutput returns the same wait status that GetReturnCode reports afterwards.
  EXPECT_EQ(executer.ExecuteIgnoringOutput(), 256);
  EXPECT_EQ(executer.GetReturnCode(), 256);
}

TEST_F(CommandExecuterTest, EmptyCommandFails) {
  // A Command with empty argv cannot run: Execute fails, and ExecuteCommand returns -255 and
  // clears whatever out held.
  LinuxCommandExecuter executer(Command{});
  EXPECT_FALSE(executer.Execute());
  std::string out = "stale";
  EXPECT_EQ(ExecuteCommand(Command{}, &out), -255);
  EXPECT_EQ(out, "");
}

TEST_F(CommandExecuterTest, DestructorReapsUnreadCommand) {
  {
    // After one line has been read, ten million bytes leave the child blocked writing when the
    // executer goes out of scope; the destructor must end it and reap it.
    LinuxCommandExecuter executer(Command{{"head", "-c", "10000000", "/dev/zero"}, ""});
    ASSERT_TRUE(executer.Execute());
    std::string line;
    EXPECT_EQ(executer.ReadLine(&line), 1);
  }
  // No child is left behind to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The operator's tool text may use shell syntax; the arguments after it are data, never shell text.
TEST_F(CommandExecuterTest, ToolTextWithShellSyntaxRunsInTheShellArgumentsStayData) {
  const std::string marker = Path("ran");
  std::string out;
  // Tool text with no extra arguments is run as a shell script: $0 there is sh, and the pipe to tr
  // makes it SH.
  EXPECT_EQ(ExecuteCommand(MakeCommand("printf '%s\\n' \"$0\" | tr a-z A-Z", {}), &out), 0);
  EXPECT_EQ(out, "SH\n");
  const std::vector<std::string> data = {"$(touch " + marker + ")", "; touch " + marker, "a b"};
  // Extra arguments reach printf as separate words, blanks and shell syntax included, while the
  // 2>/dev/null in the tool text is still handled by the shell.
  EXPECT_EQ(ExecuteCommand(MakeCommand("printf '[%s]\\n' 2>/dev/null", data), &out), 0);
  EXPECT_EQ(out, "[" + data[0] + "]\n[" + data[1] + "]\n[a b]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Input from a file as for any command.
  std::ofstream(Path("in")) << "x\ny\n";
  // The input file feeds the first command of the pipeline, so sort -r then head give the largest
  // line.
  EXPECT_EQ(ExecuteCommand(MakeCommand("sort -r | head -n 1", {}, Path("in")), &out), 0);
  EXPECT_EQ(out, "y\n");
}

TEST_F(CommandExecuterTest, TestModeOnlyPrints) {
  // In test mode nothing runs: the command line with " 2>&1" added is printed after "CMD: ", the
  // result is 0 and out is emptied.
  FLAGS_test_mode = true;
  const std::string marker = Path("ran");
  std::string out = "stale";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ExecuteCommand(MakeCommand("touch", {marker}), &out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CMD: touch " + marker + " 2>&1\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(marker));

  testing::internal::CaptureStdout();
  // The line reader also only prints: its first ReadLine reports end of output at once, and the
  // return code is 0.
  LinuxCommandExecuter reader(MakeCommand("iptables-restore", {"--test"}, "policyagent-staged4"));
  EXPECT_TRUE(reader.Execute());
  std::string line = "stale";
  EXPECT_EQ(reader.ReadLine(&line), 0);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.GetReturnCode(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CMD: iptables-restore --test < policyagent-staged4 2>&1\n");
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
