// Runs the real qrv-worker as the sensor does: settings frames into a pipe on standard input,
// standard output one end of a socket pair, standard error captured line by line.
#include "flow_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
// GCC 12 with sanitizers warns falsely inside <regex>'s std::function members.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "kernel_faults.h"
#include "private_tracefs.h"
#include "private_user.h"
#include "rfc3339.h"
#include "sha256sum.h"
#include "thread_syscall.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

class Worker {
 public:
  // Starts the worker in `dir` with `args` after the program name. Without `drainStdout` nothing
  // reads the worker's output, whose socket holds only a few KiB: its writes soon block.
  Worker(const fs::path& dir, const std::vector<std::string>& args, bool drainStdout = true) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (!drainStdout) {
      const int small = 4096;
      ::setsockopt(out[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ::setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    std::vector<std::string> argv_s = {QRV_WORKER_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    reader_ = std::thread([this] { ReadLines(stderr_, err_lines_); });
    if (drainStdout) out_reader_ = std::thread([this] { ReadAll(stdout_); });
  }

  ~Worker() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
    ::close(stderr_);
    ::close(stdout_);
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // One write; its result (-1 with errno on failure).
  ssize_t TrySend(const std::string& bytes) { return ::write(stdin_, bytes.data(), bytes.size()); }
  void SendConfig(const SensorProto::SensorIpcConfig& msg) { Send(Frame(msg.SerializeAsString())); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Waits for the process to end; the raw wait status, or -1 after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 60s) {
    const auto end = Clock::now() + timeout;
    while (status_ < 0 && Clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (status_ >= 0) {
      if (reader_.joinable()) reader_.join();
      if (out_reader_.joinable()) out_reader_.join();
    }
    return status_;
  }
  int ExitCode(std::chrono::milliseconds timeout = 60s) {
    int st = Wait(timeout);
    if (st < 0 || !WIFEXITED(st)) return -1000 - st;
    return WEXITSTATUS(st);
  }

  // The first stderr line containing `part`, waiting up to `timeout`; empty when none.
  std::string WaitLine(const std::string& part, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& l : err_lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  int CountLines(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : err_lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return err_lines_;
  }
  // Standard error so far, for a failure's message.
  std::string Err() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void ReadLines(int fd, std::vector<std::string>& lines) {
    std::string partial;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard lock(mu_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }
  void ReadAll(int fd) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::thread reader_, out_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> err_lines_;
  std::string out_;
  bool eof_ = false;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qrv_worker_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "conf");
    std::ofstream(dir_ / "sensor_id") << "sid-7\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--sensoridfile", (dir_ / "sensor_id").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Args with the CPU limiter off: throttled scans took most of a snapshot test's time under
  // sanitizers.
  std::vector<std::string> UnlimitedArgs(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--cpusampleinterval", "0"});
    return Args(std::move(extra));
  }
  fs::path dir_;
};

TEST_F(WorkerTest, FramesChangeSettingsAndEndOfInputEndsWithStatus0) {
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: {EmitProtosAsText:false "), "");
  EXPECT_NE(w.WaitLine("SensorID:sid-7 "), "");  // the id file's line end is dropped
  SensorProto::SensorIpcConfig msg;
  msg.set_forensic_events_monitor(SensorProto::DISABLE);
  msg.set_cpu_quota_us_per_100ms(2500);  // never the default, 3000 per usable CPU
  w.SendConfig(msg);
  std::string line = w.WaitLine("config change: CPUQuotaPerSampleUsec = 2500");
  ASSERT_NE(line, "") << w.Err();
  // Date, time, short file and line of the call, then the text.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dynamic\.cc:\d+: config change: CPUQuotaPerSampleUsec = 2500)")))
      << line;
  EXPECT_EQ(w.CountLines("config change: ForensicsEnable = false"), 1);
  w.SendConfig(msg);  // unchanged: nothing logged
  SensorProto::SensorIpcConfig later;
  later.set_proc_snapshot_interval_sec(42);
  w.SendConfig(later);
  EXPECT_NE(w.WaitLine("config change: ProcSnapshotIntervalSec = 42"), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(w.CountLines("dynamic config socket closed, shutting down."), 1);
  EXPECT_EQ(w.CountLines("config change: CPUQuotaPerSampleUsec"), 1);
}

// A frame that is not a settings message: the worker stops reading and closes its standard
// input (the sensor's next write finds no reader), keeps running, and ends on SIGINT with 0.
TEST_F(WorkerTest, BadSettingsFrameClosesTheInputAndTheWorkerGoesOn) {
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  w.Send(Frame("\xff\xff\xff"));
  ASSERT_NE(w.WaitLine("dynamic config proto err:  "), "");
  SensorProto::SensorIpcConfig later;
  later.set_proc_snapshot_interval_sec(42);
  const std::string bytes = Frame(later.SerializeAsString());
  // Once the worker's end is closed, a write fails with EPIPE (SIGPIPE is ignored here).
  auto* before = signal(SIGPIPE, SIG_IGN);
  bool refused = false;
  for (auto end = Clock::now() + 60s; !refused && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    refused = w.TrySend(bytes) < 0 && errno == EPIPE;
  }
  signal(SIGPIPE, before);
  EXPECT_TRUE(refused);
  EXPECT_EQ(w.CountLines("config change: ProcSnapshotIntervalSec"), 0);
  EXPECT_EQ(w.Wait(1ms), -1);  // still running
  w.Signal(SIGINT);
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(w.CountLines("dynamic config socket closed, shutting down."), 0);
}

TEST_F(WorkerTest, InterruptEndsWithStatus0) {
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  w.Signal(SIGINT);
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST_F(WorkerTest, TerminateKillsBySignal) {
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  w.Signal(SIGTERM);
  int st = w.Wait();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

// A stop that hangs is a failure: with its output never read, the arbiter blocks in a write;
// after an interrupt the worker names it and ends with status 3 within the stop's 2 seconds.
TEST_F(WorkerTest, StopThatHangsEndsWithStatus3AndNamesTheTask) {
  // Enough processes with long command lines that the first snapshot fills the socket. They wait
  // in the shell's own read, so no grandchild outlives them holding the test's output open.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  const std::vector<std::string> args = {"/bin/sh", "-c", "read line", "x", std::string(2000, 'a')};
  for (int i = 0; i < 40; ++i) children.push_back(qrv_test::Spawn(args, hold[0]));
  ::close(hold[0]);
  for (pid_t c : children) EXPECT_TRUE(qrv_test::WaitExeced(c, args)) << c;
  // Unthrottled: on a starved machine a throttled scan of these processes can outlast the wait.
  Worker w(dir_, UnlimitedArgs({"--pkgsecs", "0"}), /*drainStdout=*/false);
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  const bool blocked = qrv_test::WaitThreadInSyscall(w.Pid(), "arbiter", {SYS_write});
  ::close(hold[1]);
  for (pid_t c : children) {
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
  }
  ASSERT_TRUE(blocked) << "the arbiter never blocked in a write\n" << w.Err();
  const auto t0 = Clock::now();
  w.Signal(SIGINT);
  EXPECT_EQ(w.ExitCode(), 3);
  EXPECT_GE(Clock::now() - t0, 2s);
  EXPECT_NE(w.WaitLine("stop: tasks still running 2s after the stop: arbiter"), "");
}

TEST_F(WorkerTest, OversizedFrameEndsWithStatus0) {
  Worker w(dir_, Args());
  w.Send(std::string("\x00\x00\x01\x00", 4));
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_NE(w.WaitLine("read oversized delimiter: 65536>65535"), "");
  EXPECT_NE(w.WaitLine("dynamic config socket closed, shutting down."), "");
}

TEST_F(WorkerTest, LargestFrameIsAccepted) {
  Worker w(dir_, Args());
  SensorProto::SensorIpcConfig msg;
  msg.set_proc_forensics_interval_sec(9);
  // Padded with an unknown length-delimited field to exactly 65535 bytes.
  std::string payload = msg.SerializeAsString();
  std::string pad(65535 - payload.size() - 5, 'p');
  std::string field("\xba\x3e", 2);  // field 999, wire type 2
  const size_t len = pad.size();
  field += static_cast<char>(0x80 | (len & 0x7f));
  field += static_cast<char>(0x80 | ((len >> 7) & 0x7f));
  field += static_cast<char>(len >> 14);
  payload += field + pad;
  ASSERT_EQ(payload.size(), 65535u);
  w.Send(Frame(payload));
  EXPECT_NE(w.WaitLine("config change: ProcForensicsIntervalSec = 9"), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST_F(WorkerTest, VersionPrintsTwoLinesAndStartsNothing) {
  Worker w(dir_, Args({"--version"}));
  EXPECT_EQ(w.ExitCode(), 0);
  std::string out = w.Stdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("qrv-worker [^\n]+\n[^\n]+\n"))) << out;
  EXPECT_EQ(w.CountLines("config change"), 0);
}

TEST_F(WorkerTest, VersionNeedsTheConfigurationFirst) {
  Worker w(dir_, {"-v", "--sensoridfile", (dir_ / "missing").string()});
  EXPECT_EQ(w.ExitCode(), 1);
  EXPECT_EQ(w.Stdout(), "");
}

TEST_F(WorkerTest, OptionErrorsGive255AndHelpGives0) {
  const std::vector<std::vector<std::string>> bad = {
      {"--nosuchoption"}, {"--forensics=false"}, {"-f"}, {"--statssecs", "x"}, {"--cpuquota", "1.5"}};
  for (const auto& extra : bad) {
    Worker w(dir_, Args(extra));
    EXPECT_EQ(w.ExitCode(), 255) << extra[0];
  }
  Worker help(dir_, Args({"--help"}));
  EXPECT_EQ(help.ExitCode(), 0);
  const std::string out = help.Stdout();
  EXPECT_NE(out.find("Application Options"), std::string::npos);
  EXPECT_NE(out.find("qrv-worker"), std::string::npos);
  EXPECT_NE(out.find("--cpuoveragewin"), std::string::npos);
  EXPECT_NE(out.find("Moving average window size for kill switch"), std::string::npos);
}

TEST_F(WorkerTest, StatisticsLineInExactFormat) {
  Worker w(dir_, Args({"--statssecs", "1"}));
  std::string line = w.WaitLine("{SensorUptime:");
  ASSERT_NE(line, "");
  std::string counters;
  for (const char* name :
       {"ArbiterForensicsExportEvents", "ArbiterForensicsExportProcesses", "ArbiterLogsWithoutPI",
        "ArbiterWriteRequests", "ArbiterWrites", "ArbiterWriteBytes", "ArbiterParentAdoptions",
        "ArbiterParentPatchedByTree", "ArbiterParentPatchedByAdoption",
        "ArbiterParentPatchFailMissingPPID", "ArbiterParentPatchFailParentNotInTree",
        "ArbiterParentPatchFailParentTooYoung", "ArbiterRealTimeEvents",
        "ArbiterRealTimeForkProcExisted", "ArbiterRealTimeForkDropped", "ArbiterRealTimeExecCreated",
        "ArbiterRealTimeExecDropped", "ArbiterRealTimeUIDDropped", "ArbiterRealTimeExitDropped",
        "ArbiterSnapshots", "ArbiterSnapshotProcesses", "ArbiterForensicEventsDropped",
        "CPULimitLoadThrottled"}) {
    counters += std::string(" ") + name + ":\\d+";
  }
  std::string platform;
  for (const char* name :
       {"ProcEvents", "ProcEventSocketErrors", "ProcEventOverflowDiscards", "ProcEventLostSequence",
        "ProcEventStaleDiscard", "ProcEventDeferred", "ProcEventFork", "ProcEventForkDroppedThread",
        "ProcEventForkDroppedNoStat", "ProcEventExec", "ProcEventUID", "ProcEventUIDDroppedThread",
        "ProcEventExit", "ProcEventExitDroppedThread", "ProcFileAttrGet", "ProcFileAttrCacheHit",
        "ProcFileAttrHashCompute", "ProcFileAttrLinkChanged"}) {
    platform += std::string(platform.empty() ? "" : " ") + name + ":\\d+";
  }
  const std::string fraction = R"([-+]?(\d+(\.\d+)?(e[-+]\d\d)?|NaN|[+-]Inf))";
  std::regex want("\\{SensorUptime:1(\\.\\d{1,9})?s" + counters + " CPUQuotaFraction:" + fraction +
                  " CPUOverageFraction:" + fraction + " Platform:\\{" + platform + "\\}\\}");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

// A configuration file that does not parse, or a value of the wrong type, ends the worker with
// status 1 and a message that names the file (and the key).
TEST_F(WorkerTest, ConfigurationFileThatDoesNotLoadEndsWithStatus1) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"collector_url: a: b\nexport_size: 100\n", "conf/.sensor_config: yaml: "},
      {"export_size: lots\n", "conf/.sensor_config: export_size: value at line 1 does not fit"},
      {"enable_real_time_ps: yes\n", "conf/.sensor_config: enable_real_time_ps: value at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir_ / "conf" / ".sensor_config") << c.text;
    Worker w(dir_, Args());
    EXPECT_NE(w.WaitLine(c.message), "");
    EXPECT_EQ(w.ExitCode(), 1);
    EXPECT_EQ(w.CountLines("config.Current: "), 0);
  }
}

// Values the worker corrects at start do not end it.
TEST_F(WorkerTest, SettingsOutOfRangeFallBack) {
  std::ofstream(dir_ / "conf" / ".sensor_config")
      << "ps_event_mask: 4294967295\ncpu_quota_window: 4000000000\n"
         "cpu_overage_window: 4000000000\nexport_size: 10\nexport_size: 20\n";
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  EXPECT_NE(w.WaitLine("ProcEventMask:4294967295 "), "");
  EXPECT_NE(w.WaitLine("CollectorExportSizeLimit:20 "), "");
  EXPECT_NE(w.WaitLine("invalid CPU Smoothing Window [4000000000], using default"), "");
  EXPECT_NE(w.WaitLine("invalid CPU Overage Window [4000000000], using default"), "");
  SensorProto::SensorIpcConfig msg;
  msg.set_proc_forensics_interval_sec(8);
  w.SendConfig(msg);
  EXPECT_NE(w.WaitLine("config change: ProcForensicsIntervalSec = 8"), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST_F(WorkerTest, EndlessFilesAreReadOnlyInPart) {
  {
    Worker w(dir_, Args({"-f", "/dev/zero"}));
    EXPECT_NE(w.WaitLine("running without config file: read /dev/zero: larger than "), "");
    ASSERT_NE(w.WaitLine("config.Current: "), "");
    w.CloseStdin();
    EXPECT_EQ(w.ExitCode(), 0);
  }
  Worker w(dir_, {"--sensoridfile", "/dev/zero"});
  EXPECT_EQ(w.ExitCode(), 1);
  EXPECT_NE(w.WaitLine("no usable sensor id in /dev/zero"), "");
}

// Every envelope of one host carries one id: the worker takes the id file as the sensor does.
TEST_F(WorkerTest, SensorIdAsTheSensorTakesIt) {
  std::ofstream(dir_ / "sensor_id") << std::string(60, 'i') << "\r\nsecond line\n";
  {
    Worker w(dir_, Args());
    EXPECT_NE(w.WaitLine("SensorID:" + std::string(50, 'i') + " "), "");
    w.CloseStdin();
    EXPECT_EQ(w.ExitCode(), 0);
  }
  std::ofstream(dir_ / "sensor_id") << "uuid-1234\n";
  Worker w(dir_, Args());
  EXPECT_EQ(w.ExitCode(), 1);
  EXPECT_NE(w.WaitLine("no usable sensor id in "), "");
}

TEST_F(WorkerTest, TextModeStillReadsFramedSettings) {
  Worker w(dir_, Args({"--text"}));
  SensorProto::SensorIpcConfig msg;
  msg.set_cpu_quota_us_per_100ms(1234);
  w.SendConfig(msg);
  EXPECT_NE(w.WaitLine("config change: CPUQuotaPerSampleUsec = 1234"), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST_F(WorkerTest, CpuOverageKillSwitchEndsWithStatus2) {
  // A quota and an overage of 1 us per 1 ms sample: the worker's own sampling exceeds both.
  Worker w(dir_, Args({"--cpusampleinterval", "1000", "--cpuquota", "1", "--cpuoverage", "1",
                       "--cpuoveragewin", "3"}));
  int st = w.Wait();
  if (st < 0) GTEST_SKIP() << "process CPU time is not fine-grained enough to exceed 1 us per sample";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(w.WaitLine("cpu overage exceeded limits for too long"), "");
  EXPECT_NE(w.WaitLine("thread "), "");
  EXPECT_NE(w.WaitLine("[cpulimit]"), "");
}

TEST_F(WorkerTest, ProfilesAreWrittenOnInterrupt) {
  const fs::path cpu = dir_ / "cpu.prof", heap = dir_ / "heap.prof";
  std::vector<std::string> args = {"--profilecpu", cpu.string()};
  if (QRV_HEAP_PROFILER) args.insert(args.end(), {"--profileheap", heap.string()});
  Worker w(dir_, Args(args));
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  w.Signal(SIGINT);
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_TRUE(fs::exists(cpu));
  if (!QRV_HEAP_PROFILER) GTEST_SKIP() << "heap profiling is left out of sanitizer builds";
  std::ifstream in(heap);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(first.starts_with("heap profile: ")) << first;
}

TEST_F(WorkerTest, UncreatableProfileEndsWithStatus1) {
  Worker w(dir_, Args({"--profilecpu", (dir_ / "no" / "cpu.prof").string()}));
  EXPECT_EQ(w.ExitCode(), 1);
}

}  // namespace

namespace {

using SensorProto::MachineInfo;
using SensorProto::ProcessInfo;

// The messages of the worker's output so far.
std::vector<SensorProto::FlowInfoFromSensor> Messages(const std::string& out) {
  std::vector<SensorProto::FlowInfoFromSensor> msgs;
  size_t off = 0;
  while (out.size() - off >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(out[off + i])) << (8 * i);
    if (out.size() - off - 4 < n) break;
    EXPECT_TRUE(msgs.emplace_back().ParseFromArray(out.data() + off + 4, static_cast<int>(n)));
    off += 4 + n;
  }
  return msgs;
}

// The complete process writes of `type` in the worker's output so far, in order; with `times`,
// also the time each write began, as the worker stamps it.
std::vector<std::vector<ProcessInfo>> Updates(const std::string& out, MachineInfo::UpdateType type,
                                              std::vector<uint64_t>* times = nullptr) {
  std::vector<std::vector<ProcessInfo>> done;
  std::map<uint64_t, std::vector<ProcessInfo>> parts;
  for (const SensorProto::FlowInfoFromSensor& m : Messages(out)) {
    const MachineInfo& mi = m.machine_info();
    if (mi.update_type() != type) continue;
    auto& got = parts[mi.sensor_timestamp_usec()];
    got.insert(got.end(), mi.process_info().begin(), mi.process_info().end());
    if (got.size() != mi.total_process_infos()) continue;
    done.push_back(got);
    if (times != nullptr) times->push_back(mi.sensor_timestamp_usec());
  }
  return done;
}

// The complete SNAPSHOT writes so far, in order.
std::vector<std::vector<ProcessInfo>> Snapshots(const std::string& out, std::vector<uint64_t>* times = nullptr) {
  return Updates(out, MachineInfo::SNAPSHOT, times);
}

const ProcessInfo* FindPid(const std::vector<ProcessInfo>& v, uint32_t pid) {
  for (const auto& p : v) {
    if (p.process_id() == pid) return &p;
  }
  return nullptr;
}

std::set<uint32_t> ProcPids() {
  std::set<uint32_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.insert(static_cast<uint32_t>(std::stoul(name)));
    }
  }
  return pids;
}

// An interval of 0 starts no reporter at all (Reporter.OffBelowOneSecond). The worker runs until
// its third process snapshot, taken two seconds after the reporter's start: a reporter with even
// the shortest interval, one second, would have printed by then.
TEST_F(WorkerTest, NoStatisticsWhenOff) {
  Worker w(dir_, UnlimitedArgs({"--statssecs", "0", "--procsecs", "1"}));
  ASSERT_NE(w.WaitLine(" StatsReportIntervalSec:0 "), "");
  const auto end = Clock::now() + 60s;
  while (Snapshots(w.Stdout()).size() < 3 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(Snapshots(w.Stdout()).size(), 3u) << w.Err();
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(w.CountLines("{SensorUptime:"), 0);
}

TEST_F(WorkerTest, SnapshotsOfEveryProcessWithEndsAndPrunes) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as nobody needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobody_uid = nobody->pw_uid;
  const std::string nobody_name = nobody->pw_name;
  const std::string sleep_path = fs::canonical("/bin/sleep").string();

  // A sleep as nobody, exec'd before the worker starts.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody_uid) != 0) ::_exit(120);
    ::execl("/bin/sleep", "sleep", "1001", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(qrv_test::WaitExeced(sleeper, {"sleep", "1001"}));
  // A loopback listener of this process.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);

  // Ends seen by snapshots alone: the real-time exit events would stamp them exactly.
  std::ofstream(dir_ / "conf" / ".sensor_config")
      << "ps_snapshot_interval_sec: 1\nps_prune_delay_sec: 1\nps_prune_interval_sec: 1\nenable_real_time_ps: 0\n";
  const std::set<uint32_t> before = ProcPids();
  Worker w(dir_, UnlimitedArgs());
  std::vector<uint64_t> times;
  auto wait_snapshots = [&](size_t n) {
    std::vector<std::vector<ProcessInfo>> s;
    const auto end = Clock::now() + 60s;
    for (;;) {
      times.clear();
      s = Snapshots(w.Stdout(), &times);
      if (s.size() >= n || Clock::now() >= end) return s;
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<std::vector<ProcessInfo>> snaps = wait_snapshots(1);
  ASSERT_GE(snaps.size(), 1u) << "no snapshot";
  const std::set<uint32_t> after = ProcPids();
  const std::vector<ProcessInfo>& first = snaps[0];
  std::set<uint32_t> got;
  for (const auto& p : first) got.insert(p.process_id());
  for (uint32_t pid : before) {
    if (after.contains(pid)) {
      EXPECT_TRUE(got.contains(pid)) << "pid " << pid << " missing";
    }
  }

  const ProcessInfo* s = FindPid(first, static_cast<uint32_t>(sleeper));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->parent_process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(s->uid(), nobody_uid);
  EXPECT_EQ(s->username(), nobody_name);
  EXPECT_EQ(s->user_id(), nobody_name);
  EXPECT_EQ(s->command_string(), std::string("sleep\0" "1001\0", 11));
  EXPECT_EQ(s->exec_path(), sleep_path);
  struct stat st;
  ASSERT_EQ(::stat(sleep_path.c_str(), &st), 0);
  EXPECT_EQ(s->file_attr().size(), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(s->file_attr().mode(), st.st_mode);
  EXPECT_EQ(qrv_test::Hex(s->file_attr().hash()), qrv_test::Sha256sum(sleep_path));
  EXPECT_FALSE(s->has_end_time_usec());

  // The listener is in the first snapshot (sockets every twelfth) and in no later one.
  auto has_listener = [&](const std::vector<ProcessInfo>& snap) {
    const ProcessInfo* me = FindPid(snap, static_cast<uint32_t>(::getpid()));
    if (me == nullptr) return false;
    for (const auto& c : me->net_comm_info()) {
      if (c.src_port() == port) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_listener(first));

  snaps = wait_snapshots(2);
  ASSERT_GE(snaps.size(), 2u);
  EXPECT_FALSE(has_listener(snaps[1]));
  const size_t before_kill = snaps.size();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  const uint64_t reaped = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ::close(listener);

  // A scan begins after the write before it: a snapshot that follows a write stamped after the
  // reap ends it (an earlier one may still have seen it, however far the reading of the output
  // lags behind), and a later one drops it once pruned.
  size_t ended = 0, dropped = 0;
  for (size_t i = before_kill; (ended == 0 || dropped == 0) && i < before_kill + 60; ++i) {
    snaps = wait_snapshots(i + 1);
    ASSERT_GT(snaps.size(), i) << "no snapshot " << i + 1;
    const ProcessInfo* r = FindPid(snaps[i], static_cast<uint32_t>(sleeper));
    if (ended == 0) {
      ASSERT_NE(r, nullptr) << "dropped before it was seen to end";
      if (r->has_end_time_usec()) {
        ended = i;
        EXPECT_TRUE(r->exit_time_is_approximate());
      } else {
        EXPECT_LE(times[i - 1], reaped) << "a snapshot begun after the kill missed the end";
      }
    } else if (r == nullptr) {
      dropped = i;
    }
  }
  EXPECT_GT(ended, 0u);
  EXPECT_GT(dropped, ended);
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

// The installed packages as dpkg-query -W lists them: "name arch version" each.
std::set<std::string> DpkgInstalled() {
  std::set<std::string> pkgs;
  FILE* f = ::popen("dpkg-query -W -f='${db:Status-Status} ${Package} ${Architecture} ${Version}\\n'", "r");
  if (f == nullptr) return pkgs;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with("installed ")) pkgs.insert(l.substr(10));
  }
  ::pclose(f);
  return pkgs;
}

// The packages of the first complete inventory in the worker's output, written like
// DpkgInstalled; empty until one is complete.
std::set<std::string> InventoryPackages(const std::string& out, std::string* error) {
  std::map<uint64_t, std::vector<SensorProto::PackageInfo>> parts;
  for (const SensorProto::FlowInfoFromSensor& m : Messages(out)) {
    const MachineInfo& mi = m.machine_info();
    if (mi.update_type() != MachineInfo::PACKAGE_INFO) continue;
    EXPECT_EQ(mi.package_manager(), "dpkg");
    auto& got = parts[mi.sensor_timestamp_usec()];
    got.insert(got.end(), mi.package_info().begin(), mi.package_info().end());
    if (got.size() != mi.total_package_count()) continue;
    *error = mi.package_manager_error();
    std::set<std::string> pkgs;
    for (const SensorProto::PackageInfo& p : got) {
      std::string version = p.epoch() == "0" ? "" : p.epoch() + ":";
      version += p.version() + (p.release().empty() ? "" : "-" + p.release());
      pkgs.insert(p.name() + " " + p.architecture() + " " + version);
    }
    return pkgs;
  }
  return {};
}

TEST_F(WorkerTest, PackageInfoListsTheInstalledPackages) {
  if (::system("command -v dpkg-query >/dev/null") != 0) GTEST_SKIP() << "no dpkg-query on this host";
  const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser("qrv-sensor");
  if (!u.skip.empty()) GTEST_SKIP() << "the query user qrv-sensor: " << u.skip;
  const std::set<std::string> want = DpkgInstalled();
  ASSERT_FALSE(want.empty());
  Worker w(dir_, Args());
  std::set<std::string> got;
  std::string error;
  const auto end = Clock::now() + 120s;
  while ((got = InventoryPackages(w.Stdout(), &error)).empty() && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, want);
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

// A copy of sleep under the name `name` in `dir`, running until the test ends, as `uid` when
// that is not root.
class Sleeper {
 public:
  Sleeper(const fs::path& dir, const std::string& name, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(dir);
    path_ = dir / name;
    fs::copy_file(fs::canonical("/bin/sleep"), path_, fs::copy_options::overwrite_existing);
    fs::permissions(path_, fs::perms(0755));
    pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
      ::execl(path_.c_str(), name.c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    EXPECT_TRUE(qrv_test::WaitExeced(pid, {name, "1000"})) << path_;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;

 private:
  fs::path path_;
};

// An audit SYSCALL line in auditd's enriched format (the interpreted fields after 0x1D).
std::string AuditSyscall(uint64_t serial, const std::string& fields, pid_t pid, const std::string& key) {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 1s);
  return "type=SYSCALL msg=audit(" + std::to_string(now) + ".000:" + std::to_string(serial) + "): arch=c000003e " +
         fields + " items=1 ppid=1 pid=" + std::to_string(pid) +
         " auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) "
         "ses=4294967295 comm=\"sleep\" exe=\"/usr/bin/sleep\" subj=unconfined key=\"" + key +
         "\"\x1d" "ARCH=x86_64 AUID=\"unset\" UID=\"root\" GID=\"root\"\n";
}

// The kinds of the log monitors' events of `pid` in the FORENSIC updates so far; an event that
// several updates carry counts once.
std::multiset<int> Events(const std::vector<std::vector<ProcessInfo>>& updates, pid_t pid,
                          std::vector<SensorProto::ForensicEvent>* all = nullptr) {
  static const std::set<int> kLogKinds = {SensorProto::USER_LOGON, SensorProto::USER_LOGON_FAILED,
                                          SensorProto::ACCT_MGMT, SensorProto::RAW_SOCKET_CREATION,
                                          SensorProto::FILE_ACCESS, SensorProto::SHELLCODE};
  std::map<std::string, SensorProto::ForensicEvent> unique;
  for (const auto& u : updates) {
    const ProcessInfo* p = FindPid(u, static_cast<uint32_t>(pid));
    if (p == nullptr) continue;
    for (const SensorProto::ForensicEvent& e : p->forensic_events()) {
      if (kLogKinds.contains(e.security_event())) unique.emplace(e.SerializeAsString(), e);
    }
  }
  std::multiset<int> kinds;
  for (const auto& [bytes, e] : unique) {
    kinds.insert(e.security_event());
    if (all != nullptr) all->push_back(e);
  }
  return kinds;
}

// The log monitors on the test's own files: new lines naming processes the test started come
// back as their events in the FORENSIC updates; an old line and a login line of a process
// running as nobody do not.
TEST_F(WorkerTest, LogMonitorsReportEventsOfLiveProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as nobody needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  Sleeper sshd(dir_ / "root", "sshd");
  Sleeper fake(dir_ / "nobody", "sshd", nobody->pw_uid, nobody->pw_gid);
  Sleeper useradd(dir_ / "root", "useradd");
  Sleeper other(dir_ / "root", "other");
  const std::string auth = (dir_ / "auth.log").string(), audit = (dir_ / "audit.log").string();
  std::ofstream(auth) << qrv_test::Rfc3339Ahead(-3600s) << " h1 sshd[" << sshd.pid
                      << "]: Accepted password for old from 10.0.0.1 port 1 ssh2\n";
  std::ofstream(audit) << "";
  Worker w(dir_, UnlimitedArgs({"--syslogs", auth, "--auditlog", audit, "--forensicsecs", "1", "--procsecs", "1"}));
  const auto end = Clock::now() + 120s;
  while (Snapshots(w.Stdout()).empty() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(Snapshots(w.Stdout()).empty()) << "no snapshot";
  // The audit rules are in the working directory once the monitors run.
  std::ifstream rules(dir_ / "qzau.rules");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rules), std::istreambuf_iterator<char>()),
            "-a exit,always -S mprotect -F exit=0 -F a2>=4 -k qz-mprotect\n"
            "-a exit,always -S socket -F a0=2 -F a1&=3 -F exit>=0 -k qz-socket\n"
            "-a exit,always -S socket -F a0=17 -F exit>=0 -k qz-socket6\n"
            "-w /etc/passwd -p w -F success=1 -k qz-file-passwd\n"
            "-w /etc/shadow -p rw -F success=1 -k qz-file-shadow\n");

  // The planted login comes first: it has been handled when the real one is exported.
  std::ofstream(auth, std::ios::app)
      << qrv_test::Rfc3339Ahead(1s) << " h1 sshd[" << fake.pid << "]: Accepted password for planted from 10.0.0.2 port 2 ssh2\n"
      << qrv_test::Rfc3339Ahead(1s) << " h1 sshd[" << sshd.pid << "]: Accepted publickey for alice from 10.0.0.5 port 52100 ssh2\n"
      << qrv_test::Rfc3339Ahead(1s) << " h1 useradd[" << useradd.pid
      << "]: new user: name=dave, UID=1005, GID=1005, home=/home/dave, shell=/bin/sh\n";
  std::ofstream(audit, std::ios::app)
      << AuditSyscall(101, "syscall=41 success=yes exit=3 a0=2 a1=80003 a2=ff a3=0", other.pid, "qz-socket")
      << AuditSyscall(102, "syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffd0000 a2=241 a3=1b6", other.pid,
                      "qz-file-shadow");

  const std::multiset<int> login = {SensorProto::USER_LOGON}, account = {SensorProto::ACCT_MGMT},
                           audited = {SensorProto::RAW_SOCKET_CREATION, SensorProto::FILE_ACCESS};
  std::vector<std::vector<ProcessInfo>> exports;
  while (Clock::now() < end) {
    exports = Updates(w.Stdout(), MachineInfo::FORENSIC);
    if (Events(exports, sshd.pid) == login && Events(exports, useradd.pid) == account &&
        Events(exports, other.pid) == audited) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::vector<SensorProto::ForensicEvent> events;
  EXPECT_EQ(Events(exports, sshd.pid, &events), login);
  EXPECT_EQ(Events(exports, useradd.pid, &events), account);
  EXPECT_EQ(Events(exports, other.pid, &events), audited);
  EXPECT_EQ(Events(exports, fake.pid), std::multiset<int>());
  for (const SensorProto::ForensicEvent& e : events) {
    SCOPED_TRACE(e.ShortDebugString());
    switch (e.security_event()) {
      case SensorProto::USER_LOGON:
        EXPECT_EQ(e.user_logon_data().username(), "alice");
        EXPECT_EQ(e.user_logon_data().src_port(), 52100u);
        break;
      case SensorProto::ACCT_MGMT:
        EXPECT_EQ(e.acct_mgmt_data().username(), "dave");
        EXPECT_EQ(e.acct_mgmt_data().uid(), 1005u);
        break;
      case SensorProto::RAW_SOCKET_CREATION:
        EXPECT_EQ(e.raw_socket_data().exe_path(), "/usr/bin/sleep");
        break;
      case SensorProto::FILE_ACCESS:
        EXPECT_EQ(e.file_access_data().file(), "/etc/shadow");
        EXPECT_EQ(e.file_access_data().perm(), SensorProto::FileAccess::WRITE_PERM);
        break;
      default:
        ADD_FAILURE() << "unexpected event";
    }
  }
  EXPECT_EQ(w.CountLines("TailFile"), 0);
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

bool HasEvent(const ProcessInfo& p, SensorProto::SecuritySignal kind) {
  for (const auto& fe : p.forensic_events()) {
    if (fe.security_event() == kind) return true;
  }
  return false;
}

// With --sidechannel the page-fault detector's report of a child that faults at kernel addresses
// reaches the arbiter (logged with --loglogs) and is exported in a FORENSIC update for the child,
// which has ended by then.
TEST_F(WorkerTest, SideChannelReportOfAFaultingChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the fault child's signal jumps do not work under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the fault child's signal jumps do not work under ThreadSanitizer";
#endif
#endif
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "perf events of every process need root";
  Worker w(dir_, UnlimitedArgs({"--sidechannel", "--loglogs", "--forensicsecs", "1"}));
  // The detectors have started once the first snapshot is written (the package inventory may
  // come before it).
  const auto end = Clock::now() + 60s;
  while (Snapshots(w.Stdout()).empty() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(Snapshots(w.Stdout()).empty()) << ::testing::PrintToString(w.Lines());
  qrv::testing::FaultingChild child(0, 12);
  ASSERT_TRUE(child.Run());
  EXPECT_NE(w.WaitLine("pid " + std::to_string(child.pid) + " kernel address page faults = 10"), "")
      << ::testing::PrintToString(w.Lines());
  EXPECT_NE(w.WaitLine("process_id: " + std::to_string(child.pid)), "");
  EXPECT_NE(w.WaitLine("signal_sources_bitmap: 1"), "");
  EXPECT_NE(w.WaitLine("security_event: SIDE_CHANNEL"), "");
  const ProcessInfo* exported = nullptr;
  std::vector<std::vector<ProcessInfo>> updates;
  for (const auto until = Clock::now() + 60s; exported == nullptr && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    updates = Updates(w.Stdout(), MachineInfo::FORENSIC);
    for (const auto& u : updates) {
      const ProcessInfo* p = FindPid(u, static_cast<uint32_t>(child.pid));
      if (p != nullptr && HasEvent(*p, SensorProto::SIDE_CHANNEL)) exported = p;
    }
  }
  ASSERT_NE(exported, nullptr) << "no FORENSIC update with the child's SIDE_CHANNEL event";
  for (const SensorProto::ForensicEvent& e : exported->forensic_events()) {
    if (e.security_event() == SensorProto::SIDE_CHANNEL) {
      EXPECT_EQ(e.side_channel_data().signal_sources_bitmap(), 1u);
    }
  }
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}


// Why the worker cannot follow process events here, or empty.
std::string RealTimeSkipReason() {
  if (::geteuid() != 0) return "the process-event connector needs root";
  // The kernel's fixed inode number of the initial network namespace.
  struct stat ns {};
  if (::stat("/proc/self/ns/net", &ns) != 0 || ns.st_ino != 0xEFFFFFF9) {
    return "the process-event connector speaks only in the initial network namespace";
  }
  // Descendants of root's sshd are login sessions, exempt from the command checks.
  for (pid_t pid = ::getpid(); pid > 1;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) break;
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sshd") {
      return "the test runs inside an ssh session";
    }
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    rest >> state >> pid;
  }
  return "";
}

// The "real-time:" log entries (the record's text follows on lines of their own).
std::vector<std::string> RealTimeEntries(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::vector<std::string> entries;
  bool in = false;
  for (const std::string& l : lines) {
    if (std::regex_match(l, stamp)) {
      in = l.ends_with("real-time:");
      if (in) entries.emplace_back();
    } else if (in) {
      entries.back() += l + "\n";
    }
  }
  return entries;
}

TEST_F(WorkerTest, RealTimeEventsAndForensicExports) {
  if (std::string why = RealTimeSkipReason(); !why.empty()) GTEST_SKIP() << why;
  // One snapshot only: a later one that reads a changed uid before its UID event is handled
  // hides the change from the evaluator.
  std::ofstream(dir_ / "conf" / ".sensor_config")
      << "ps_snapshot_interval_sec: 300\nps_forensics_interval_sec: 1\nenable_real_time_ps: 1\n";
  Worker w(dir_, UnlimitedArgs({"--logrealtime"}));
  auto deadline = Clock::now() + 60s;
  while (Snapshots(w.Stdout()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(Snapshots(w.Stdout()).empty()) << "no snapshot";

  // A command's exec and exit are logged as they happen.
  deadline = Clock::now() + 60s;
  const pid_t cmd = qrv_test::Spawn({"/bin/sleep", "0.2"});
  ASSERT_GT(cmd, 0);
  ASSERT_EQ(::waitpid(cmd, nullptr, 0), cmd);
  const std::string pidLine = "process_id: " + std::to_string(cmd) + "\n";
  auto logged = [&](const char* kind) {
    for (const std::string& e : RealTimeEntries(w.Lines())) {
      if (e.find(pidLine) != std::string::npos && e.find(kind) != std::string::npos) return true;
    }
    return false;
  };
  while (!(logged("proc_event: EXEC") && logged("proc_event: EXIT")) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged("proc_event: EXEC"));
  EXPECT_TRUE(logged("proc_event: EXIT"));

  // The children below live until this pipe closes, so that the worker can read them however
  // far its events lag behind.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // A child drops to nobody and comes back to root 1.5 s later.
  const pid_t climber = ::fork();
  if (climber == 0) {
    ::close(hold[1]);
    if (::setresuid(static_cast<uid_t>(-1), 65534, 0) != 0) ::_exit(120);
    const timespec wait{1, 500000000};
    ::nanosleep(&wait, nullptr);
    if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) ::_exit(121);
    char b;
    while (::read(hold[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(climber, 0);

  // A program run for the first time below a shell: the script's text makes the shell new.
  const std::string script = "cat; : " + std::to_string(::getpid()) + "-" +
                             std::to_string(Clock::now().time_since_epoch().count());
  const pid_t shell = qrv_test::Spawn({"/bin/sh", "-c", script}, hold[0]);
  ASSERT_GT(shell, 0);
  ::close(hold[0]);

  deadline = Clock::now() + 60s;
  const ProcessInfo* escalated = nullptr;
  const ProcessInfo* unseen = nullptr;
  bool ancestor = false;
  std::vector<std::vector<ProcessInfo>> updates;
  while ((escalated == nullptr || unseen == nullptr || !ancestor) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    updates = Updates(w.Stdout(), MachineInfo::FORENSIC);
    escalated = unseen = nullptr;
    ancestor = false;
    for (const std::vector<ProcessInfo>& u : updates) {
      for (const ProcessInfo& p : u) {
        if (p.process_id() == static_cast<uint32_t>(climber) && HasEvent(p, SensorProto::PRIV_ESCALATION)) {
          escalated = &p;
        }
        if (p.parent_process_id() == static_cast<uint32_t>(shell) && HasEvent(p, SensorProto::CMD_NOT_SEEN)) {
          unseen = &p;
        }
        ancestor = ancestor || p.process_id() == static_cast<uint32_t>(::getpid());
      }
    }
  }
  ::close(hold[1]);
  ::waitpid(climber, nullptr, 0);
  ::waitpid(shell, nullptr, 0);
  ASSERT_NE(escalated, nullptr) << "no PRIV_ESCALATION export";
  EXPECT_TRUE(escalated->privilege_escalated());
  EXPECT_TRUE(ancestor) << "the escalated child's parent was not exported";
  ASSERT_NE(unseen, nullptr) << "no CMD_NOT_SEEN export";
  EXPECT_EQ(fs::path(unseen->exec_path()).filename(), "cat");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

}  // namespace
