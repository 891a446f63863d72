// Runs the real trace-events tool in a private mount namespace of the test with tracefs, against
// a child that takes a known number of page faults at kernel addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_faults.h"
#include "private_tracefs.h"
#include "program_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFaultFilter = "address > 0xffff000000000000";

class Tool {
 public:
  Tool(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {TRACE_EVENTS_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VESPID77")) env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  pid_t pid() const { return pid_; }
  ~Tool() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads the tool's output until its standard error (or output) holds `text`, the tool ends or
  // the time is up. Both are read, so that neither pipe fills while the other is waited on.
  bool waitStderr(const std::string& text) { return waitFor(stderr_, text, std::chrono::minutes(1)); }
  bool waitStdout(const std::string& text, Clock::duration limit) { return waitFor(stdout_, text, limit); }

  // Stops the tool and waits until it has stopped, so that it reads nothing until release().
  bool hold() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  bool release() { return ::kill(pid_, SIGCONT) == 0; }

  // Signals the tool (0: none), reads all its output and returns its exit status.
  int finish(int sig) {
    if (sig != 0) ::kill(pid_, sig);
    while (take(-1)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < stdout_.size()) {
      size_t nl = stdout_.find('\n', start);
      if (nl == std::string::npos) nl = stdout_.size();
      out.push_back(stdout_.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::string stderr_, stdout_;

 private:
  bool waitFor(const std::string& into, const std::string& text, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (into.find(text) == std::string::npos && Clock::now() < deadline) {
      if (!take(100)) return false;
    }
    return into.find(text) != std::string::npos;
  }

  // Waits up to `timeout_ms` (-1: without end) for output and takes what is there; false once
  // both pipes are closed.
  bool take(int timeout_ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* into[2] = {&stdout_, &stderr_};
    if (p[0].fd < 0 && p[1].fd < 0) return false;
    if (::poll(p, 2, timeout_ms) < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(p[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
};

std::string Skip() { return qrv::testing::MountPrivateTracefs(); }

int LastCPU() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) last = i;
  }
  return last;
}

TEST(TraceEventsTest, PrintsFilteredFaults) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  // The child's pid in the filter keeps other tests' fault bursts from flooding the buffers.
  qrv::testing::FaultingChild faulting(LastCPU(), 3);
  Tool tool({"-f", std::string(kFaultFilter) + " && common_pid == " + std::to_string(faulting.pid),
             "exceptions/page_fault_user"});
  ASSERT_TRUE(tool.waitStderr("ready")) << tool.stderr_;
  ASSERT_TRUE(faulting.Run());
  const pid_t child = faulting.pid;
  // Stopping drains what the kernel has written.
  ASSERT_EQ(tool.finish(SIGTERM), 0) << tool.stderr_;
  const std::string pidField = " common_pid=" + std::to_string(child) + " ";
  auto lines = tool.lines();
  ASSERT_FALSE(lines.empty());
  int mine = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.rfind("time=", 0), 0u) << l;
    ASSERT_NE(l.find(pidField), std::string::npos) << l;
    ++mine;
    EXPECT_NE(l.find(" cpu=" + std::to_string(LastCPU()) + " "), std::string::npos) << l;
    EXPECT_NE(l.find(" address=18446612682070036480"), std::string::npos) << l;  // 0xffff888000001000
    // Fields in name order.
    EXPECT_LT(l.find(" address="), l.find(" common_flags="));
    EXPECT_LT(l.find(" error_code="), l.find(" ip="));
  }
  EXPECT_EQ(mine, 3) << tool.stdout_ << tool.stderr_;
  EXPECT_EQ(lines.back().rfind("samples=", 0), 0u) << lines.back();
}

TEST(TraceEventsTest, UnknownEventExits1) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  Tool tool({"no_such/event"});
  EXPECT_EQ(tool.finish(0), 1);
  EXPECT_NE(tool.stderr_.find("no_such/event"), std::string::npos) << tool.stderr_;
}

// A one-page ring buffer overflows under a burst: every fault is either delivered or counted lost.
TEST(TraceEventsTest, SamplesPlusLostEqualsFaults) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kBurst = 20000;
  qrv::testing::FaultingChild faulting(LastCPU(), kBurst);
  // The child's pid in the filter keeps other tests' faults out of the count.
  Tool tool({"-f", std::string(kFaultFilter) + " && common_pid == " + std::to_string(faulting.pid),
             "exceptions/page_fault_user"},
            {"VESPID77_SENSOR_RING_BUFFER_PAGES=1"});
  ASSERT_TRUE(tool.waitStderr("ready")) << tool.stderr_;
  // The reader is held while the burst runs, so the page overflows however many cores are free.
  ASSERT_TRUE(tool.hold());
  ASSERT_TRUE(faulting.Burst());
  ASSERT_TRUE(tool.release());
  // The kernel writes the LOST record with the first fault that finds room after the reader has
  // drained the page; a fault before that is lost too, and counted in it. A fault whose LOST record
  // does not show within a second only asks for one more.
  int steps = 0;
  do {
    ASSERT_LT(steps, 60) << "no LOST record: " << tool.stdout_ << tool.stderr_;
    ASSERT_TRUE(faulting.Step());
    ++steps;
  } while (!tool.waitStdout(" lost=", std::chrono::seconds(1)));
  ASSERT_TRUE(faulting.Run());
  ASSERT_EQ(tool.finish(SIGINT), 0) << tool.stderr_;
  auto lines = tool.lines();
  ASSERT_FALSE(lines.empty());
  unsigned long long samples = 0, lost = 0;
  ASSERT_EQ(std::sscanf(lines.back().c_str(), "samples=%llu lost=%llu", &samples, &lost), 2) << lines.back();
  EXPECT_EQ(samples + lost, static_cast<unsigned long long>(kBurst + steps)) << lines.back();
  EXPECT_GT(lost, 0u) << "a one-page buffer held full under the burst";
}

// A user probe through the tool, on entry with a fetched argument and on return: one line per
// call in the tracepoint's output form, and the probe gone once the tool ends. The probe is on a
// copy of the target, which no other test runs.
TEST(TraceEventsTest, UprobeOnEntryAndReturn) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  const qrv::testing::ProgramCopy copy(UPROBE_TARGET);
  ASSERT_EQ(copy.error(), "");
  struct Case {
    std::vector<std::string> args;
    std::string field;
  } cases[] = {
      {{"--uprobe", std::string(copy.path()) + ":probed", "--fetch", "x=%di:u32"}, " x="},
      {{"--uprobe", std::string(copy.path()) + ":probed", "--return", "--fetch", "ret=$retval:s32"}, " ret="},
  };
  for (const Case& c : cases) {
    Tool tool(c.args);
    ASSERT_TRUE(tool.waitStderr("ready")) << tool.stderr_;
    const pid_t target = ::fork();
    if (target == 0) {
      ::execl(copy.path(), copy.path(), "3", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(target, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Stopping drains what the kernel has written.
    ASSERT_EQ(tool.finish(SIGTERM), 0) << tool.stderr_;
    auto lines = tool.lines();
    ASSERT_EQ(lines.size(), 4u) << tool.stdout_ << tool.stderr_;
    const std::vector<std::string> want =
        c.field == " x=" ? std::vector<std::string>{" x=100", " x=101", " x=102"}
                         : std::vector<std::string>{" ret=201", " ret=203", " ret=205"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[i].rfind("time=", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(" common_pid=" + std::to_string(target) + " "), std::string::npos) << lines[i];
      EXPECT_NE((lines[i] + " ").find(want[i] + " "), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[3], "samples=3 lost=0");
    // Only the tool's own probes, named after its pid: a test beside it may hold others.
    std::ifstream in(std::string(qrv::testing::kPrivateTracefsDir) + "/uprobe_events");
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left.find("vespid77/sensor_" + std::to_string(tool.pid()) + "_"), std::string::npos) << left;
  }
}

// A kernel probe where the kernel has none: the registration fails with its reason.
TEST(TraceEventsTest, KprobeWithoutKernelProbesExits1) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  const std::string events = std::string(qrv::testing::kPrivateTracefsDir) + "/kprobe_events";
  if (::access(events.c_str(), F_OK) == 0) GTEST_SKIP() << "this kernel has kernel probes";
  Tool tool({"--kprobe", "do_sys_openat2", "--fetch", "dfd=%di"});
  EXPECT_EQ(tool.finish(0), 1);
  EXPECT_NE(tool.stderr_.find("Couldn't open " + events + " WO+A: No such file or directory"), std::string::npos)
      << tool.stderr_;
}

TEST(TraceEventsTest, ProbeOptionMistakesExit2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--kprobe", "do_sys_open", "--uprobe", "/bin/true:main"},
           {"--kprobe", "do_sys_open", "sched/sched_process_exec"},
           {"--fetch", "x=%di", "sched/sched_process_exec"},
           {"--uprobe", "main"},
           {"--uprobe", "/bin/true:"}}) {
    Tool tool(args);
    EXPECT_EQ(tool.finish(0), 2) << testing::PrintToString(args);
    EXPECT_NE(tool.stderr_.find("usage:"), std::string::npos);
  }
}

}  // namespace
