// Runs telemetry-subscribe as root, with tracefs mounted in a private mount namespace, and
// checks the events it prints for what the test itself does.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "private_netns.h"
#include "private_tracefs.h"
#include "sha256sum.h"

// Passed to posix_spawn, so the tool inherits the test's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One run of the tool: its standard output and error as read so far.
struct ToolRun {
  // pid stays -1 when the spawn fails.
  pid_t pid = -1;
  // The read ends of the tool's pipes; each becomes -1 once ReadUntil sees it end and closes it.
  int out = -1;
  int err = -1;
  // Everything read so far, kept across calls, so later waits also see earlier output.
  std::string outText;
  std::string errText;
};

class TelemetrySubscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Perf events and tracefs need root, so the test is skipped for any other user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for perf events and tracefs";
    // A non-empty result is the reason tracefs could not be mounted, and it becomes the skip
    // message.
    if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/telemetry-subscribe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // files_ holds the request files and the program copies that tests add; they must go before
    // rmdir, which fails on a directory that is not empty.
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // Starts the tool on the requests (text form) with `args` before them.
  ToolRun Start(const std::vector<std::string>& requests, std::vector<std::string> args = {}) {
    std::vector<std::string> argv_s = {TELEMETRY_SUBSCRIBE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    for (const std::string& r : requests) {
      // Names are numbered by files_.size(), so they stay unique when one test calls Start more
      // than once.
      files_.push_back(dir_ + "/req" + std::to_string(files_.size()));
      std::ofstream(files_.back()) << r;
      argv_s.push_back(files_.back());
    }
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    ToolRun r;
    // If a pipe cannot be made, the run comes back with pid and descriptors at -1.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 does not copy the close-on-exec flag, so the tool keeps descriptors 1 and 2 while the
    // other pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A failed spawn leaves pid -1.
    if (::posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) r.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends were closed above; otherwise the pipes would never reach end of file after
    // the tool exits, and ReadUntil would wait until its deadline.
    r.out = out[0];
    r.err = err[0];
    return r;
  }

  // Reads the tool's output until `done` holds or both pipes end; false on the deadline.
  static bool ReadUntil(ToolRun& r, const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      // With both pipes at end of file, no more output can come, so the last check of done
      // decides.
      if (r.out < 0 && r.err < 0) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};
      // A poll error such as EINTR just retries; the deadline is still checked on each pass.
      if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A closed pipe has fd -1, which poll ignores, so that entry stays skipped.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        // A read of 0 (end of file) or an error closes that pipe and marks it -1.
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::string& text = i == 0 ? r.outText : r.errText;
        if (n > 0) {
          text.append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          (i == 0 ? r.out : r.err) = -1;
        }
      }
    }
    return true;
  }
  // Waits for "subscribed" on standard error, after which events the test causes can reach the
  // subscriptions.
  static bool Subscribed(ToolRun& r) {
    return ReadUntil(r, [&] { return r.errText.find("subscribed\n") != std::string::npos; });
  }
  static bool Has(ToolRun& r, const std::string& text) {
    return ReadUntil(r, [&] { return r.outText.find(text) != std::string::npos; });
  }
  static bool Matches(ToolRun& r, const std::regex& re) {
    return ReadUntil(r, [&] { return std::regex_search(r.outText, re); });
  }
  // Reads to the end (stopping the tool with SIGTERM first when asked) and gives its status.
  static int Finish(ToolRun& r, bool stop = false) {
    if (stop) ::kill(r.pid, SIGTERM);
    ReadUntil(r, [] { return false; });
    if (r.out >= 0) ::close(r.out);
    if (r.err >= 0) ::close(r.err);
    int st = 0;
    ::waitpid(r.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Keeps only complete lines that start with prefix, so a trailing piece without '\n' is dropped.
  // For example, "1 a\n2 b\n1 c" with prefix "1 " gives only "1 a".
  static std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) break;
      std::string line = text.substr(p, e - p);
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
      p = e + 1;
    }
    return out;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Kprobes need the kernel's kprobe_events file in the tracing directory.
bool HaveKprobes() { return ::access("/sys/kernel/tracing/kprobe_events", W_OK) == 0; }

TEST_F(TelemetrySubscribe, ChargenAndTickerWithLimitsAndThrottle) {
  // Both streams are limited and no -d is given, so the tool stops once both have ended and Finish
  // needs no SIGTERM.
  ToolRun r = Start({"event_filter { chargen_events { length: 3 } } modifier { limit { limit: 2 } }",
                 "event_filter { ticker_events { interval: 20000000 } } "
                 "modifier { throttle { interval: 50 interval_type: MILLISECOND } limit { limit: 3 } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  ASSERT_EQ(Finish(r), 0) << r.errText;
  const auto one = Lines(r.outText, "1 ");
  ASSERT_EQ(one.size(), 3u) << r.outText;
  // The second event's index is 3 past the first's, as each carries 3 characters.
  EXPECT_NE(one[0].find("chargen { index: 3 characters: \" !\\\"\" }"), std::string::npos) << one[0];
  EXPECT_NE(one[1].find("chargen { index: 6 characters: \"#$%\" }"), std::string::npos) << one[1];
  EXPECT_EQ(one[2], "1 end");
  EXPECT_NE(one[0].find("sensor_sequence_number: "), std::string::npos);
  const auto two = Lines(r.outText, "2 ");
  ASSERT_EQ(two.size(), 4u) << r.outText;
  // nanoseconds holds the whole time, so it must lie within the second given by seconds: seconds 5
  // requires at least 5000000000 and less than 6000000000.
  std::regex tick("ticker \\{ seconds: (\\d+) nanoseconds: (\\d+) \\}");
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(two[i], m, tick)) << two[i];
    const long long sec = std::stoll(m[1]), ns = std::stoll(m[2]);
    EXPECT_LE(sec * 1000000000LL, ns);
    EXPECT_LT(ns, (sec + 1) * 1000000000LL);
  }
  EXPECT_EQ(two[3], "2 end");
}

TEST_F(TelemetrySubscribe, QuietCountsAndDuration) {
  ToolRun r = Start({"event_filter { chargen_events { length: 95 } } modifier { limit { limit: 5 } }"}, {"-q"});
  ASSERT_EQ(Finish(r), 0) << r.errText;
  // The pattern is anchored at both ends, so -q must print exactly one line, with the seconds in
  // six decimals.
  EXPECT_TRUE(std::regex_search(r.outText, std::regex("^1 events=5 seconds=\\d+\\.\\d{6}\n$"))) << r.outText;
}

TEST_F(TelemetrySubscribe, UndefinedSourcesAreRefused) {
  // Each bound lies just past an accepted one: 65536 and a day of 86400000000000 nanoseconds run
  // in LargestSourcesRun, while 65537 and one nanosecond more are refused, as are 0, negative
  // values and values too large for the type.
  for (const char* req : {"event_filter { chargen_events { length: 0 } }",
                          "event_filter { chargen_events { length: 65537 } }",
                          "event_filter { chargen_events { length: 1000000000000 } }",
                          "event_filter { chargen_events { length: 18446744073709551615 } }",
                          "event_filter { ticker_events { interval: 0 } }",
                          "event_filter { ticker_events { interval: -5 } }",
                          "event_filter { ticker_events { interval: 86400000000001 } }",
                          "event_filter { ticker_events { interval: 9223372036854775807 } }"}) {
    // Streams made before the refused one are closed while their sources run flat out: the
    // tool must not exit under them.
    ToolRun r = Start({"event_filter { chargen_events { length: 1 } }", "event_filter { chargen_events { length: 1 } }",
                       req});
    // Status 1 with no "subscribed", and the sensor's message contains "must be".
    EXPECT_EQ(Finish(r), 1) << req;
    EXPECT_EQ(r.errText.find("subscribed"), std::string::npos);
    EXPECT_NE(r.errText.find("must be"), std::string::npos) << r.errText;
  }
}

TEST_F(TelemetrySubscribe, LargestSourcesRun) {
  ToolRun r = Start({"event_filter { chargen_events { length: 65536 } } modifier { limit { limit: 2 } }"}, {"-q"});
  ASSERT_EQ(Finish(r), 0) << r.errText;
  EXPECT_NE(r.outText.find("1 events=2 "), std::string::npos) << r.outText;
  // A day between ticks: none comes before the stop.
  r = Start({"event_filter { ticker_events { interval: 86400000000000 } }"}, {"-q", "-d", "0.5"});
  ASSERT_EQ(Finish(r), 0) << r.errText;
  EXPECT_NE(r.outText.find("1 events=0 "), std::string::npos) << r.outText;
}

TEST_F(TelemetrySubscribe, DeepFilterIsRefused) {
  std::string tree = "type: IDENTIFIER identifier: \"filename\"";
  for (int i = 0; i < 4000; ++i) tree = "type: IS_NOT_NULL unary_op { " + tree + " }";
  // 4000 levels exceed the text parser's depth limit, so the file is refused with status 2 before
  // the sensor is involved.
  ToolRun r = Start({"event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC filter_expression { " + tree +
                     " } } }"});
  EXPECT_EQ(Finish(r), 2);
  EXPECT_NE(r.errText.find("is not a Subscription in text form"), std::string::npos) << r.errText;
}

TEST_F(TelemetrySubscribe, FilterTheKernelRefusesFailsTheSubscription) {
  // The exec tracepoint has no field "nosuch": the kernel refuses the filter text.
  ToolRun r = Start({"event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC filter_expression { type: EQ "
                     "binary_op { lhs { type: IDENTIFIER identifier: \"nosuch\" } "
                     "rhs { type: VALUE value { type: UINT32 unsigned_value: 1 } } } } } }"});
  EXPECT_EQ(Finish(r), 1);
  EXPECT_EQ(r.errText.find("subscribed"), std::string::npos) << r.errText;
  // The message carries the filter as translated for the kernel and the tracepoint that refused
  // it.
  EXPECT_NE(r.errText.find("Filter \"(nosuch == 1)\" of sched/sched_process_exec (Invalid argument): refused by the "
                           "kernel"),
            std::string::npos)
      << r.errText;
}

TEST_F(TelemetrySubscribe, KprobeSymbolIsLoggedOnOneLine) {
  // With -d 0 the deadline has passed once the subscriptions are made, so the tool stops at once;
  // -v 1 lets the log line through, and the newline in the symbol must appear escaped on a single
  // line.
  ToolRun r = Start({"event_filter { kernel_events { symbol: \"do_sys\\nopen\" } }"}, {"-v", "1", "-d", "0"});
  EXPECT_EQ(Finish(r), 0) << r.errText;
  EXPECT_NE(r.errText.find("Invalid kprobe symbol: \"do_sys\\nopen\"\n"), std::string::npos) << r.errText;
}

TEST_F(TelemetrySubscribe, DurationEndsEndlessStreams) {
  ToolRun r = Start({"event_filter { ticker_events { interval: 100000000 } }"}, {"-d", "0.5"});
  ASSERT_EQ(Finish(r), 0) << r.errText;
  // Even when the duration ends the stream, its reader prints "end" after draining it.
  EXPECT_EQ(Lines(r.outText, "1 ").back(), "1 end");
}

TEST_F(TelemetrySubscribe, LimitedSubscriptionNeverHoldsUpAnother) {
  // The first takes one slice and then is never read again; the second must go on.
  ToolRun r = Start({"event_filter { chargen_events { length: 1 } } modifier { limit { limit: 1 } }",
                 "event_filter { chargen_events { length: 1 } } modifier { limit { limit: 5000 } }"},
                {"-q"});
  // Finish runs without SIGTERM, so it returns only after both limits are reached and both streams
  // end.
  ASSERT_EQ(Finish(r), 0) << r.errText;
  EXPECT_NE(r.outText.find("1 events=1 "), std::string::npos) << r.outText;
  EXPECT_NE(r.outText.find("2 events=5000 "), std::string::npos) << r.outText;
}

// A child that runs `path` with `args` as `uid` once told to, sleeping long enough to be read.
struct Exec {
  // The child blocks on the pipe until Go, so the test can subscribe and learn the pid before the
  // exec. The group is set before the user because setresgid would fail once root is given up. The
  // child exits 1 if the wait or the switch fails, and 127 if execv fails.
  Exec(uid_t uid, const char* path, std::vector<std::string> args) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(p[1]);
      // The read returns 0 when the parent closes the pipe without Go, so that child exits without
      // running anything.
      if (::read(p[0], &c, 1) != 1) ::_exit(1);
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path, argv.data());
      ::_exit(127);
    }
    ::close(p[0]);
    go = p[1];
  }
  // One byte releases the child.
  void Go() { (void)!::write(go, "x", 1); }
  // Closing go first lets a child never told to go exit by itself; it is then killed and reaped
  // either way.
  ~Exec() {
    ::close(go);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int go = -1;
};

// The unique process id, computed independently: sha256sum over the boot id and both ids.
std::string UniqueID(const std::string& dir, int pid, int ppid) {
  // The boot id line, without its newline, followed by pid and then ppid, each as 4 bytes lowest
  // first. For example, 0x01020304 appends 04 03 02 01.
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(in, boot);
  std::string bytes = boot;
  for (int v : {pid, ppid}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
  }
  const std::string path = dir + "/uid-bytes";
  // Written to a file because Sha256sum takes a path; the file is removed afterwards.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string sum = qrv_test::Sha256sum(path);
  std::remove(path.c_str());
  return sum;
}

TEST_F(TelemetrySubscribe, ExecByFileNameAndPatternAsAnotherUser) {
  const uid_t nobody = 65534;
  // One subscription matches the exact file name and one the pattern, and both must report the
  // same exec by the child running as uid and gid 65534.
  ToolRun r = Start({"event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC exec_filename { value: \"/bin/sleep\" } } }",
                 "event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC "
                 "exec_filename_pattern { value: \"*/sleep\" } } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  // The child's parent is the test process, so its unique id is UniqueID(child.pid, getpid()).
  Exec child(nobody, "/bin/sleep", {"sleep", "7"});
  child.Go();
  const std::string pid = std::to_string(child.pid);
  for (const char* n : {"1 ", "2 "}) {
    ASSERT_TRUE(Matches(r, std::regex(std::string("(^|\n)") + n + ".*process_pid: " + pid + " ")))
        << n << r.outText << r.errText;
  }
  // Exec streams never end by themselves, so the tool is stopped with SIGTERM.
  ASSERT_EQ(Finish(r, true), 0);
  std::vector<std::string> ids;
  for (const char* n : {"1 ", "2 "}) {
    std::string line;
    // The last line with the child's pid is the one checked.
    for (const std::string& l : Lines(r.outText, n)) {
      if (l.find("process_pid: " + pid + " ") != std::string::npos) line = l;
    }
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("process_tgid: " + pid), std::string::npos);
    EXPECT_NE(line.find("process_id: \"" + UniqueID(dir_, child.pid, ::getpid()) + "\""), std::string::npos);
    EXPECT_NE(line.find("credentials { uid: 65534 gid: 65534 euid: 65534 egid: 65534 suid: 65534 sgid: 65534 "
                        "fsuid: 65534 fsgid: 65534 }"),
              std::string::npos);
    EXPECT_NE(line.find("process { type: PROCESS_EVENT_TYPE_EXEC exec_filename: \"/bin/sleep\" exec_command_line: "
                        "\"sleep\" exec_command_line: \"7\" }"),
              std::string::npos);
    std::smatch m;
    // Each line starts with its one-digit stream number and a 64-hex-digit event id; the two
    // streams must give two different ids.
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^\\d id: \"([0-9a-f]{64})\"")));
    ids.push_back(m[1]);
  }
  EXPECT_NE(ids[0], ids[1]) << "two subscriptions get two events";
}

TEST_F(TelemetrySubscribe, WildcardsInsideAPatternAreLiteralInTheKernel) {
  // "?" and "[" inside the pattern are ordinary characters, as the filter's own evaluation has
  // them: a program named "p?a[i]n" matches, "plain" does not. Events reach a subscription in
  // the order they happened, so once "p?a[i]n" is seen, "plain" would have been seen before it.
  const std::string plain = dir_ + "/plain", literal = dir_ + "/p?a[i]n";
  // Two copies of /bin/sleep inside dir_, added to files_ so that TearDown removes them before
  // rmdir.
  for (const std::string& path : {plain, literal}) {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    // Mode 0700 lets the owner run the copy; the children run as uid 0.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    files_.push_back(path);
  }
  ToolRun r = Start({"event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC "
                     "exec_filename_pattern { value: \"*/p?a[i]n\" } } }",
                     "event_filter { process_events { type: PROCESS_EVENT_TYPE_EXEC exec_filename { value: \"" +
                         plain + "\" } } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  // Waiting for stream 2's event on the plain program means it happened before the literal one
  // starts.
  Exec first(0, plain.c_str(), {"plain", "7"});
  first.Go();
  ASSERT_TRUE(Matches(r, std::regex("(^|\n)2 .*process_pid: " + std::to_string(first.pid) + " ")))
      << r.outText << r.errText;
  Exec second(0, literal.c_str(), {"p?a[i]n", "7"});
  second.Go();
  ASSERT_TRUE(Matches(r, std::regex("(^|\n)1 .*process_pid: " + std::to_string(second.pid) + " ")))
      << r.outText << r.errText;
  ASSERT_EQ(Finish(r, true), 0);
  // Stream 1 must have no event for the plain program.
  for (const std::string& line : Lines(r.outText, "1 ")) {
    EXPECT_EQ(line.find("process_pid: " + std::to_string(first.pid) + " "), std::string::npos) << line;
  }
}

TEST_F(TelemetrySubscribe, FilterWithDoubleQuoteIsDroppedAlone) {
  // One of the two filters has a double quote in its value; with -v 1 its refusal as a kernel
  // filter is logged, while the other filter still delivers the sleep exec.
  ToolRun r = Start({"event_filter { "
                 "process_events { type: PROCESS_EVENT_TYPE_EXEC exec_filename { value: \"/tmp/a\\\"b\" } } "
                 "process_events { type: PROCESS_EVENT_TYPE_EXEC exec_filename { value: \"/bin/sleep\" } } }"},
                {"-v", "1"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  Exec child(0, "/bin/sleep", {"sleep", "7"});
  child.Go();
  EXPECT_TRUE(Matches(r, std::regex("process_pid: " + std::to_string(child.pid) + " "))) << r.outText << r.errText;
  ASSERT_EQ(Finish(r, true), 0);
  EXPECT_NE(r.errText.find("Invalid process event filter as kernel filter"), std::string::npos) << r.errText;
}

TEST_F(TelemetrySubscribe, ForkEvents) {
  ToolRun r = Start({"event_filter { process_events { type: PROCESS_EVENT_TYPE_FORK } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  // The fork happens in Exec's constructor, with the test as parent, so no Go is needed; the child
  // exits when the destructor closes its pipe.
  Exec child(0, "/bin/sleep", {"sleep", "7"});
  const std::string self = std::to_string(::getpid());
  EXPECT_TRUE(Matches(r, std::regex("process_pid: " + self + " .*fork_child_pid: " + std::to_string(child.pid) +
                                    " fork_child_id: \"" + UniqueID(dir_, child.pid, ::getpid()) + "\"")))
      << r.outText;
  ASSERT_EQ(Finish(r, true), 0);
}

TEST_F(TelemetrySubscribe, SystemCallExitsById) {
  ToolRun r = Start({"event_filter { syscall_events { type: SYSCALL_EVENT_TYPE_EXIT id { value: " +
                 std::to_string(SYS_getppid) + " } } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  const std::string self = std::to_string(::getpid());
  // ret must equal what getppid returns in the test process.
  const std::string want = "syscall { type: SYSCALL_EVENT_TYPE_EXIT id: " + std::to_string(SYS_getppid) +
                           " ret: " + std::to_string(::getppid()) + " }";
  // The condition calls getppid each time it is checked, so calls keep coming until an event is
  // seen or 60 seconds pass.
  EXPECT_TRUE(ReadUntil(r, [&] {
    ::syscall(SYS_getppid);
    std::smatch m;
    // Braces in want are escaped to match literally: "{ a }" becomes "\{ a \}".
    return std::regex_search(r.outText, m, std::regex("process_pid: " + self + " .*" + std::regex_replace(want, std::regex("[{}]"), "\\$&")));
  })) << r.outText;
  ASSERT_EQ(Finish(r, true), 0);
  for (const std::string& l : Lines(r.outText, "1 {")) {
    if (l.find("syscall {") != std::string::npos) {
      EXPECT_NE(l.find("id: " + std::to_string(SYS_getppid) + " "), std::string::npos) << l;
    }
  }
}

TEST_F(TelemetrySubscribe, ListenAndAcceptOnLoopback) {
  // A namespace of its own has its loopback up wherever the test runs (a new one has it down).
  if (std::string why = qrv_test::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
  ToolRun r = Start({"event_filter { network_events { type: NETWORK_EVENT_TYPE_LISTEN_ATTEMPT } "
                 "network_events { type: NETWORK_EVENT_TYPE_ACCEPT_RESULT } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks one; getsockname reads it back for connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog 7 must appear in the listen event.
  ASSERT_EQ(::listen(ls, 7), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The accepted descriptor's number must appear as the accept event's result.
  const int as = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(as, 0);
  const std::string self = "process_pid: " + std::to_string(::getpid()) + " ";
  EXPECT_TRUE(Matches(r, std::regex(self + ".*network \\{ type: NETWORK_EVENT_TYPE_LISTEN_ATTEMPT sockfd: " +
                                    std::to_string(ls) + " backlog: 7 \\}")))
      << r.outText;
  EXPECT_TRUE(Matches(r, std::regex(self + ".*network \\{ type: NETWORK_EVENT_TYPE_ACCEPT_RESULT result: " +
                                    std::to_string(as) + " \\}")))
      << r.outText;
  ::close(as);
  ::close(c);
  ::close(ls);
  ASSERT_EQ(Finish(r, true), 0);
}

TEST_F(TelemetrySubscribe, KprobeKindsAreSkippedAndTheRestGoesOn) {
  // The chargen part with limit 2 gives two events and "end" whether or not kprobes exist; without
  // them each kprobe kind logs its failed registration under -v 1.
  ToolRun r = Start({"event_filter { file_events { type: FILE_EVENT_TYPE_OPEN } "
                 "network_events { type: NETWORK_EVENT_TYPE_CONNECT_ATTEMPT } "
                 "kernel_events { type: KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER symbol: \"do_sys_open\" } "
                 "chargen_events { length: 2 } } modifier { limit { limit: 2 } }"},
                {"-v", "1"});
  ASSERT_EQ(Finish(r), 0) << r.errText;
  EXPECT_EQ(Lines(r.outText, "1 ").size(), 3u) << r.outText;
  if (!HaveKprobes()) {
    EXPECT_NE(r.errText.find("Couldn't register kprobe do_sys_open"), std::string::npos) << r.errText;
    EXPECT_NE(r.errText.find("Could not register network kprobe sys_connect"), std::string::npos) << r.errText;
    EXPECT_NE(r.errText.find("Couldn't register kprobe on do_sys_open entry"), std::string::npos) << r.errText;
  }
}

TEST_F(TelemetrySubscribe, FileOpenEvents) {
  // Open events need kprobes, so the test is skipped without kprobe_events.
  if (!HaveKprobes()) GTEST_SKIP() << "this kernel has no kprobes (no kprobe_events in tracefs)";
  ToolRun r = Start({"event_filter { file_events { type: FILE_EVENT_TYPE_OPEN filename { value: \"/tmp/qrv-open-probe\" } } }"});
  ASSERT_TRUE(Subscribed(r)) << r.errText;
  EXPECT_TRUE(ReadUntil(r, [&] {
    ::close(::open("/tmp/qrv-open-probe", O_RDONLY | O_CREAT, 0600));
    return r.outText.find("filename: \"/tmp/qrv-open-probe\"") != std::string::npos;
  })) << r.outText;
  // The file is created outside dir_, so it is removed here rather than in TearDown.
  std::remove("/tmp/qrv-open-probe");
  ASSERT_EQ(Finish(r, true), 0);
}

}  // namespace
