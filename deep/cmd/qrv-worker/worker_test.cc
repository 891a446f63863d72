// Runs the real qrv-worker as the sensor does: settings frames into a pipe on standard input,
// standard output one end of a socket pair, standard error captured line by line.
#include "flow_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
#include <vector>

#include "kernel_faults.h"
#include "private_tracefs.h"
#include "sha256sum.h"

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
  // Starts the worker in `dir` with `args` after the program name.
  Worker(const fs::path& dir, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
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
    out_reader_ = std::thread([this] { ReadAll(stdout_); });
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
  void SendConfig(const SensorProto::SensorIpcConfig& msg) { Send(Frame(msg.SerializeAsString())); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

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
  fs::path dir_;
};

TEST_F(WorkerTest, FramesChangeSettingsAndEndOfInputEndsWithStatus0) {
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: {EmitProtosAsText:false "), "");
  EXPECT_NE(w.WaitLine("SensorID:sid-7 "), "");  // the id file's line end is dropped
  SensorProto::SensorIpcConfig msg;
  msg.set_forensic_events_monitor(SensorProto::DISABLE);
  msg.set_cpu_quota_us_per_100ms(3000);
  w.SendConfig(msg);
  std::string line = w.WaitLine("config change: CPUQuotaPerSampleUsec = 3000");
  ASSERT_NE(line, "");
  // Date, time, short file and line of the call, then the text.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dynamic\.cc:\d+: config change: CPUQuotaPerSampleUsec = 3000)")))
      << line;
  EXPECT_EQ(w.CountLines("config change: ForensicsEnable = false"), 1);
  w.SendConfig(msg);  // unchanged: nothing logged
  w.Send(Frame("\xff\xff\xff"));
  ASSERT_NE(w.WaitLine("dynamic config proto err:  "), "");
  SensorProto::SensorIpcConfig later;
  later.set_proc_snapshot_interval_sec(42);
  w.SendConfig(later);
  EXPECT_NE(w.WaitLine("config change: ProcSnapshotIntervalSec = 42"), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(w.CountLines("dynamic config socket closed, shutting down."), 1);
  EXPECT_EQ(w.CountLines("config change: CPUQuotaPerSampleUsec"), 1);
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
        "ArbiterSnapshots", "ArbiterSnapshotProcesses", "CPULimitLoadThrottled"}) {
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

TEST_F(WorkerTest, NoStatisticsWhenOff) {
  Worker w(dir_, Args({"--statssecs", "0"}));
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  std::this_thread::sleep_for(1200ms);
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(w.CountLines("{SensorUptime:"), 0);
}

TEST_F(WorkerTest, ConfigurationFileYamlRejectsStillRuns) {
  std::ofstream(dir_ / "conf" / ".sensor_config") << "collector_url: a: b\nexport_size: 100\n";
  Worker w(dir_, Args());
  EXPECT_NE(w.WaitLine("running without config file: "), "");
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  EXPECT_NE(w.WaitLine("CollectorExportSizeLimit:1000000 "), "");
  w.CloseStdin();
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST_F(WorkerTest, ConfigurationFileWithWrongTypeEndsWithStatus1) {
  std::ofstream(dir_ / "conf" / ".sensor_config") << "export_size: lots\n";
  Worker w(dir_, Args());
  EXPECT_EQ(w.ExitCode(), 1);
}

// Values the sensor accepts in the file it shares with the worker do not end the worker.
TEST_F(WorkerTest, SettingsTheSensorAcceptsKeepTheWorkerRunning) {
  std::ofstream(dir_ / "conf" / ".sensor_config")
      << "ps_event_mask: -1\nenable_real_time_ps: yes\ncpu_quota_window: 4000000000\n"
         "cpu_overage_window: 4000000000\nexport_size: 10\nexport_size: 20\n";
  Worker w(dir_, Args());
  ASSERT_NE(w.WaitLine("config.Current: "), "");
  EXPECT_NE(w.WaitLine("ProcRealTimeEventEnable:0 "), "");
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

// With --sidechannel the page-fault detector's report of a child that faults at kernel addresses
// reaches the arbiter (logged with --loglogs); the cache detector without a PMU says so and the
// worker goes on.
TEST_F(WorkerTest, SideChannelReportOfAFaultingChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the fault child's signal jumps do not work under ThreadSanitizer";
#endif
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "perf events of every process need root";
  Worker w(dir_, Args({"--text", "--sidechannel", "--loglogs"}));
  // The detectors have started once the first snapshot is written.
  const auto end = Clock::now() + 60s;
  while (w.Stdout().empty() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(w.Stdout().empty()) << testing::PrintToString(w.Lines());
  qrv::testing::FaultingChild child(0, 12);
  ASSERT_TRUE(child.Run());
  EXPECT_NE(w.WaitLine("pid " + std::to_string(child.pid) + " kernel address page faults = 10"), "")
      << testing::PrintToString(w.Lines());
  EXPECT_NE(w.WaitLine("process_id: " + std::to_string(child.pid)), "");
  EXPECT_NE(w.WaitLine("signal_sources_bitmap: 1"), "");
  EXPECT_NE(w.WaitLine("security_event: SIDE_CHANNEL"), "");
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

// The complete SNAPSHOT writes in the worker's output so far, in order.
std::vector<std::vector<ProcessInfo>> Snapshots(const std::string& out) {
  std::vector<std::vector<ProcessInfo>> done;
  std::map<uint64_t, std::vector<ProcessInfo>> parts;
  size_t off = 0;
  while (out.size() - off >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(out[off + i])) << (8 * i);
    if (out.size() - off - 4 < n) break;
    SensorProto::FlowInfoFromSensor m;
    EXPECT_TRUE(m.ParseFromArray(out.data() + off + 4, static_cast<int>(n)));
    off += 4 + n;
    const MachineInfo& mi = m.machine_info();
    if (mi.update_type() != MachineInfo::SNAPSHOT) continue;
    auto& got = parts[mi.sensor_timestamp_usec()];
    got.insert(got.end(), mi.process_info().begin(), mi.process_info().end());
    if (got.size() == mi.total_process_infos()) done.push_back(got);
  }
  return done;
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
  const auto until = Clock::now() + 60s;
  std::error_code ec;
  while (fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe", ec).string() != sleep_path &&
         Clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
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

  std::ofstream(dir_ / "conf" / ".sensor_config")
      << "ps_snapshot_interval_sec: 1\nps_prune_delay_sec: 1\nps_prune_interval_sec: 1\n";
  const std::set<uint32_t> before = ProcPids();
  Worker w(dir_, Args());
  auto wait_snapshots = [&](size_t n) {
    std::vector<std::vector<ProcessInfo>> s;
    const auto end = Clock::now() + 60s;
    while ((s = Snapshots(w.Stdout())).size() < n && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return s;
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
  ::close(listener);

  // The snapshot under way may still have seen it; the one after surely ends it, and a later
  // one drops it once pruned.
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
        EXPECT_LE(i, before_kill) << "a snapshot after the kill missed the end";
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

}  // namespace
