// Runs the real trace-events tool in a private mount namespace of the test with tracefs, against
// a child that takes a known number of page faults at kernel addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_faults.h"
#include "private_tracefs.h"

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
  ~Tool() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard error until it holds `text` or the tool ends; a minute at most.
  bool waitStderr(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (stderr_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      stderr_.append(buf, static_cast<size_t>(n));
    }
    return stderr_.find(text) != std::string::npos;
  }

  // Signals the tool (0: none), reads all its standard output and returns its exit status.
  int finish(int sig) {
    if (sig != 0) ::kill(pid_, sig);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<size_t>(n));
    while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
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
  // The slow faults after the burst find room again, and the kernel writes the LOST record then.
  constexpr int kBurst = 20000, kSlow = 5;
  qrv::testing::FaultingChild faulting(LastCPU(), kBurst, kSlow, 50);
  // The child's pid in the filter keeps other tests' faults out of the count.
  Tool tool({"-q", "-f", std::string(kFaultFilter) + " && common_pid == " + std::to_string(faulting.pid),
             "exceptions/page_fault_user"},
            {"VESPID77_SENSOR_RING_BUFFER_PAGES=1"});
  ASSERT_TRUE(tool.waitStderr("ready")) << tool.stderr_;
  ASSERT_TRUE(faulting.Run());
  ASSERT_EQ(tool.finish(SIGINT), 0) << tool.stderr_;
  auto lines = tool.lines();
  ASSERT_EQ(lines.size(), 1u) << tool.stdout_;
  unsigned long long samples = 0, lost = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "samples=%llu lost=%llu", &samples, &lost), 2) << lines[0];
  EXPECT_EQ(samples + lost, static_cast<unsigned long long>(kBurst + kSlow)) << lines[0];
  EXPECT_GT(lost, 0u) << "a one-page buffer should overflow under the burst";
}

// A user probe through the tool, on entry with a fetched argument and on return: one line per
// call in the tracepoint's output form, and the probe gone once the tool ends.
TEST(TraceEventsTest, UprobeOnEntryAndReturn) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> args;
    std::string field;
  } cases[] = {
      {{"--uprobe", std::string(UPROBE_TARGET) + ":probed", "--fetch", "x=%di:u32"}, " x="},
      {{"--uprobe", std::string(UPROBE_TARGET) + ":probed", "--return", "--fetch", "ret=$retval:s32"}, " ret="},
  };
  for (const Case& c : cases) {
    Tool tool(c.args);
    ASSERT_TRUE(tool.waitStderr("ready")) << tool.stderr_;
    const pid_t target = ::fork();
    if (target == 0) {
      ::execl(UPROBE_TARGET, UPROBE_TARGET, "3", nullptr);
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
    std::ifstream in(std::string(qrv::testing::kPrivateTracefsDir) + "/uprobe_events");
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left.find("vespid77/"), std::string::npos) << left;
  }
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
