#include "unix/sidechannel/meltdown/meltdown.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kernel_faults.h"
#include "log_capture.h"
#include "private_tracefs.h"
#include "temp_dir.h"

namespace deep::meltdown {
namespace {

namespace perf = qrvtrace::sys::perf;
using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Error;

TEST(MeltdownTest, MountTable) {
  const std::string good =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n";
  struct Case {
    std::string text, err;
  } cases[] = {
      {good, ""},
      {"", ""},
      {good + "x 22 0:5 / /a rw - tmpfs t rw\n", "Couldn't parse mountID x"},
      {"24 p 0:5 / /a rw - tmpfs t rw", "Couldn't parse parentID p"},
      {"24 22 M:5 / /a rw - tmpfs t rw", "Couldn't parse major M"},
      {"24 22 0:m / /a rw - tmpfs t rw", "Couldn't parse minor m"},
      {"24 22 05 / /a rw - tmpfs t rw", "Couldn't parse minor "},  // no ":"
      {"24 22", "Couldn't parse major "},                         // too few fields
      {"24  22 0:5 / /a", "Couldn't parse parentID "},            // split at single blanks
      // A line too long for the line reader ends the check: what follows is not read.
      {good + "25 22 0:5 /" + std::string(70000, 'a') + "\nbad line\n", ""},
  };
  for (const Case& c : cases) {
    Error err = checkMounts(c.text);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.text.substr(0, 80);
  }
}

TEST(MeltdownTest, DecodeTakesTheFourFieldsInOrder) {
  perf::TraceEventSampleData full = {{"common_pid", int32_t(42)},
                                     {"address", uint64_t(0xffff888000001000)},
                                     {"ip", uint64_t(0x401000)},
                                     {"error_code", uint64_t(4)}};
  auto [v, err] = onPageFaultUser({}, full);
  ASSERT_FALSE(err) << err.Text();
  const userPageFault& f = std::any_cast<const userPageFault&>(v);
  EXPECT_EQ(f.pid, 42u);
  EXPECT_EQ(f.address, 0xffff888000001000u);
  EXPECT_EQ(f.ip, 0x401000u);
  EXPECT_EQ(f.errorCode, 4u);
  struct Case {
    const char* drop;
    perf::TraceValue wrongType;
    const char* err;
  } cases[] = {{"common_pid", uint64_t(42), "common_pid not found"},
               {"address", int32_t(1), "address not found"},
               {"ip", std::string("x"), "ip not found"},
               {"error_code", uint32_t(4), "error_code not found"}};
  for (const Case& c : cases) {
    perf::TraceEventSampleData d = full;
    d.erase(c.drop);
    EXPECT_EQ(onPageFaultUser({}, d).second.Text(), c.err);
    d[c.drop] = c.wrongType;
    EXPECT_EQ(onPageFaultUser({}, d).second.Text(), c.err);
  }
}

TEST(MeltdownTest, WindowOfSixtySeconds) {
  faultTable t;
  const Clock::time_point t0 = Clock::time_point() + 5s;  // near the clock's zero on purpose
  EXPECT_EQ(updateFaultState(7, t, t0), 1u);
  EXPECT_EQ(updateFaultState(7, t, t0 + 1s), 2u);
  EXPECT_EQ(updateFaultState(8, t, t0 + 1s), 1u);  // thread groups count apart
  EXPECT_EQ(updateFaultState(7, t, t0 + 60s), 3u);  // exactly 60 s in: same window
  EXPECT_EQ(updateFaultState(7, t, t0 + 60s + 1ns), 1u);  // a nanosecond later: a new one
  EXPECT_EQ(updateFaultState(7, t, t0 + 61s), 2u);
}

TEST(MeltdownTest, ExpiredWindowsAreDropped) {
  faultTable t;
  const Clock::time_point t0 = Clock::now();
  for (uint32_t tgid = 1; tgid <= 1000; ++tgid) updateFaultState(tgid, t, t0);
  EXPECT_EQ(t.byTgid.size(), 1000u);
  // Once their windows have passed they are swept out; a fresh one stays.
  EXPECT_EQ(updateFaultState(5000, t, t0 + 121s), 1u);
  EXPECT_EQ(t.byTgid.size(), 1u);
  EXPECT_EQ(updateFaultState(1, t, t0 + 122s), 1u);
}

TEST(MeltdownTest, FindTgidFromStatusFiles) {
  qrv_test::TempDir dir;
  dir.Write("100/status", "Name:\tx\nTgid:\t90\nPid:\t100\n");
  dir.Write("101/status", "Name:\tx\nTgid:\tnone\n");
  dir.Write("102/status", "Name:\tx\nPid:\t102\n");
  const std::string saved = config::Current.Platform.ProcPath;
  config::Current.Platform.ProcPath = dir.path();
  EXPECT_EQ(findTgid(100), 90u);
  EXPECT_EQ(findTgid(101), 101u);  // bad line
  EXPECT_EQ(findTgid(102), 102u);  // no Tgid line
  EXPECT_EQ(findTgid(103), 103u);  // no status file
  config::Current.Platform.ProcPath = saved;
  // A thread of this process reads as the process.
  std::thread([] { EXPECT_EQ(findTgid(static_cast<uint32_t>(::syscall(SYS_gettid))), uint32_t(::getpid())); }).join();
}

perf::EventMonitorSample Fault(uint32_t pid, uint64_t address) {
  perf::EventMonitorSample s;
  s.DecodedSample = userPageFault{pid, 0x401000, address, 4};
  return s;
}

// Crafted samples of a pid no process has: its status is unreadable, so it is its own group.
TEST(MeltdownTest, HandleSampleReportsTheTenthKernelFaultOnce) {
  constexpr uint32_t pid = 4000000;
  qrv::testing::LogCapture logs;
  PIChan out(100);
  faultTable t;
  perf::EventMonitorSample bad = Fault(pid, 0xffff888000001000);
  bad.Err = Error::New("address not found");
  handleSample(bad, out, t);                             // decoding failed: no count, no line
  handleSample(Fault(pid, 0x7fff0000), out, t);          // a user address never counts
  handleSample(Fault(pid, 0xfffeffffffffffff), out, t);  // just below the kernel half
  for (int i = 0; i < 9; ++i) handleSample(Fault(pid, 0xffff888000001000), out, t);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(t.byTgid.at(pid).count, 9u);
  handleSample(Fault(pid, 0xffff000000000000), out, t);
  handleSample(Fault(pid, 0xffff888000001000), out, t);  // the eleventh: nothing more
  ASSERT_EQ(out.Size(), 1u);
  auto r = out.TryRecv();
  SensorProto::ProcessInfo want;
  want.set_process_id(pid);
  auto* fe = want.add_forensic_events();
  fe->set_security_event(SensorProto::SIDE_CHANNEL);
  fe->mutable_side_channel_data()->set_signal_sources_bitmap(1);
  EXPECT_EQ((*r)->SerializeAsString(), want.SerializeAsString()) << (*r)->DebugString();
  EXPECT_TRUE(logs.Has("pid 4000000 kernel address page faults = 10"));
  EXPECT_FALSE(logs.Has("sample.DecodedSample"));
  // A lost-records notice has no decoded value.
  handleSample(perf::EventMonitorSample{}, out, t);
  EXPECT_TRUE(logs.Has(": sample.DecodedSample error"));
}

// The detector on the live tracepoint, started once for the whole test process (its monitor
// never stops) with a context that is cancelled at once: cancelling changes nothing.
class LiveMeltdownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = new std::string(qrv::testing::MountPrivateTracefs());
    if (!skip_->empty()) return;
    if (::geteuid() != 0) {
      *skip_ = "needs root for perf events of every process";
      return;
    }
    logs_ = new qrv::testing::LogCapture();
    out_ = std::make_shared<PIChan>(10000);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    cancel_ = new runtime::CancelFunc(cancel);
    task_ = new runtime::Task(meltdown::Run(ctx, out_));
    // Run logs only when it fails.
    if (auto lines = logs_->Lines(); !lines.empty()) *skip_ = "the detector did not start: " + lines.front();
  }

  static void TearDownTestSuite() {
    if (cancel_ == nullptr) return;
    (*cancel_)();
    delete task_;  // joined: the detector ends with its context
  }

  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
  }

  // Waits up to a minute for a report of `tgid`; reports of other processes are kept.
  static bool ReportFor(uint32_t tgid) {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      while (auto r = out_->TryRecv()) seen_.push_back(*r);
      for (const auto& r : seen_) {
        if (r->process_id() == tgid) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static int ReportsFor(uint32_t tgid) {
    while (auto r = out_->TryRecv()) seen_.push_back(*r);
    int n = 0;
    for (const auto& r : seen_) n += r->process_id() == tgid;
    return n;
  }

  static inline std::string* skip_;
  static inline qrv::testing::LogCapture* logs_;
  static inline std::shared_ptr<PIChan> out_;
  static inline runtime::CancelFunc* cancel_;
  static inline runtime::Task* task_;
  static inline std::vector<std::shared_ptr<SensorProto::ProcessInfo>> seen_;
};

TEST_F(LiveMeltdownTest, TwelveKernelFaultsGiveOneReport) {
  qrv::testing::FaultingChild child(0, 12);
  qrv::testing::FaultingChild nine(0, 9);
  ASSERT_TRUE(nine.Run());
  ASSERT_TRUE(child.Run());
  ASSERT_TRUE(ReportFor(uint32_t(child.pid)));
  EXPECT_TRUE(logs_->WaitFor("pid " + std::to_string(child.pid) + " kernel address page faults = 10"));
  // Samples reach the detector in time order, so the nine earlier faults have been handled.
  EXPECT_EQ(ReportsFor(uint32_t(nine.pid)), 0);
  // A later report shows that the twelfth fault's sample was handled without a second one.
  qrv::testing::FaultingChild later(0, 10);
  ASSERT_TRUE(later.Run());
  ASSERT_TRUE(ReportFor(uint32_t(later.pid)));
  EXPECT_EQ(ReportsFor(uint32_t(child.pid)), 1);
  const auto& r = *std::find_if(seen_.begin(), seen_.end(), [&](auto& p) { return p->process_id() == uint32_t(child.pid); });
  ASSERT_EQ(r->forensic_events_size(), 1);
  EXPECT_EQ(r->forensic_events(0).security_event(), SensorProto::SIDE_CHANNEL);
  EXPECT_EQ(r->forensic_events(0).side_channel_data().signal_sources_bitmap(), 1u);
}

TEST_F(LiveMeltdownTest, UserAddressFaultsAreNotCounted) {
  // Faults at user addresses: the kernel filter keeps them out.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t user = ::fork();
  if (user == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    struct sigaction sa {};
    sa.sa_handler = qrv::testing::onKernelAddressFault;
    ::sigaction(SIGSEGV, &sa, nullptr);
    for (int i = 0; i < 20; ++i) qrv::testing::FaultAt(0x10 + i);
    ::_exit(0);
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::waitpid(user, nullptr, 0);
  qrv::testing::FaultingChild marker(0, 10);
  ASSERT_TRUE(marker.Run());
  ASSERT_TRUE(ReportFor(uint32_t(marker.pid)));
  EXPECT_EQ(ReportsFor(uint32_t(user)), 0);
  ::close(go[0]);
  ::close(go[1]);
}

// Nine faults in the main thread, the tenth and later in a second one that is still alive when
// its fault is handled: the report names the process, the log line the thread.
TEST_F(LiveMeltdownTest, TenthFaultInSecondThread) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Seen here: the sanitizer's allocator keeps the locks a thread of this process held at the
  // fork, so the child can hang in pthread_create.
  GTEST_SKIP() << "a child forked beside the detector's thread cannot start a thread under AddressSanitizer";
#endif
#endif
  int go[2], tidPipe[2], release[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(tidPipe), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);  // the release is the parent's closing of it
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    struct sigaction sa {};
    sa.sa_handler = qrv::testing::onKernelAddressFault;
    ::sigaction(SIGSEGV, &sa, nullptr);
    for (int i = 0; i < 9; ++i) qrv::testing::FaultAt(qrv::testing::kKernelAddress);
    static int releaseFD = release[0], tidFD = tidPipe[1];
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* {
          for (int i = 0; i < 3; ++i) qrv::testing::FaultAt(qrv::testing::kKernelAddress);
          const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
          if (::write(tidFD, &tid, sizeof tid) != sizeof tid) ::_exit(4);
          char r;
          if (::read(releaseFD, &r, 1) < 0) ::_exit(6);
          return nullptr;
        }, nullptr) != 0) {
      ::_exit(5);
    }
    ::pthread_join(t, nullptr);
    ::_exit(0);
  }
  ::close(tidPipe[1]);  // a child that dies gives an end of file
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // A child forked beside this process's threads can hang before its second thread runs: it is
  // given a minute, then ended, so the test fails instead of waiting for ever.
  pid_t tid = 0;
  struct pollfd ready = {tidPipe[0], POLLIN, 0};
  if (::poll(&ready, 1, 60000) != 1 || ::read(tidPipe[0], &tid, sizeof tid) != ssize_t(sizeof tid)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child did not report its second thread within a minute";
  }
  EXPECT_NE(tid, child);
  const bool reported = ReportFor(uint32_t(child));
  EXPECT_TRUE(logs_->WaitFor("pid " + std::to_string(tid) + " kernel address page faults = 10"));
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(reported);
  EXPECT_EQ(ReportsFor(uint32_t(tid)), 0);
  for (int fd : {go[0], go[1], tidPipe[0], release[0]}) ::close(fd);
}

}  // namespace
}  // namespace deep::meltdown
