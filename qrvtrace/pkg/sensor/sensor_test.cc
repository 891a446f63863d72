// The tracing sensor against this kernel: tracefs in a private mount namespace of the test
// process, a monitor over every process on every CPU.
#include "pkg/sensor/sensor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/sys/sys.h"
#include "private_tracefs.h"

namespace qrvtrace::sensor {
namespace {

using namespace std::chrono_literals;
namespace perf = sys::perf;

TEST(SensorTest, IDsAreRandomHexAndDiffer) {
  auto [a, aerr] = NewSensor();
  auto [b, berr] = NewSensor();
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  EXPECT_EQ(a->ID.size(), 64u);
  EXPECT_TRUE(std::all_of(a->ID.begin(), a->ID.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
      << a->ID;
  EXPECT_NE(a->ID, b->ID);
  EXPECT_GT(a->bootMonotimeNanos, 0);
  EXPECT_LE(a->bootMonotimeNanos, b->bootMonotimeNanos);
  EXPECT_EQ(a->Monitor, nullptr);
}

TEST(SensorTest, MonitorGroupsFromCgroupNames) {
  struct Case {
    std::vector<std::string> names;
    std::string perfEventDir;
    std::vector<std::string> cgroups;
    std::vector<int> pids;
  } cases[] = {
      {{}, "/cg", {}, {-1}},
      {{"/"}, "/cg", {}, {-1}},
      {{""}, "/cg", {}, {-1}},
      {{"a", "b", "a"}, "/cg", {"a", "b"}, {}},
      {{"a"}, "", {"a"}, {-1}},  // no perf_event hierarchy: every process
      {{"/", "a"}, "/cg", {"a"}, {-1}},
  };
  for (const Case& c : cases) {
    const monitorGroups g = buildMonitorGroups(c.names, c.perfEventDir);
    EXPECT_EQ(g.cgroups, c.cgroups) << testing::PrintToString(c.names);
    EXPECT_EQ(g.pids, c.pids) << testing::PrintToString(c.names);
  }
}

// Starts a sensor with the given cgroup names; empty reason when it runs.
std::string StartSensor(Sensor& s, std::vector<std::string> names) {
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) return why;
  config::Sensor.CgroupName = std::move(names);
  Error err = s.Start();
  config::Sensor.CgroupName.clear();
  if (err) return "no event monitor: " + err.Text();
  return "";
}

// A child that execs /bin/true once released; its pid is known before, for kernel filters.
class ExecChild {
 public:
  ExecChild() {
    if (::pipe(go_) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      if (::read(go_[0], &c, 1) == 1) ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    ::close(go_[0]);
  }
  ~ExecChild() {
    ::close(go_[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool Run() {
    if (::write(go_[1], "g", 1) != 1) return false;
    int status = 0;
    const bool ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid = -1;
    return ok;
  }
  pid_t pid = -1;

 private:
  int go_[2] = {-1, -1};
};

// A sensor whose cgroups cannot be watched still watches every process: the exec of a child
// reaches a tracepoint registered on the running monitor.
TEST(SensorTest, WatchesEveryProcessWithoutPerfEventHierarchy) {
  if (!sys::PerfEventDir().empty()) GTEST_SKIP() << "a perf_event cgroup hierarchy is mounted here";
  for (const auto& names : {std::vector<std::string>{}, {"no-such-cgroup"}, {"/", "no-such-cgroup"}}) {
    auto [s, err] = NewSensor();
    if (std::string why = StartSensor(*s, names); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(s->Monitor, nullptr);
    EXPECT_TRUE(s->Monitor->IsRunning());
    ExecChild child;
    std::atomic<int> seen{0};
    auto [id, rerr] = s->Monitor->RegisterTracepoint(
        "sched/sched_process_exec",
        [&](const perf::SampleRecord&, const perf::TraceEventSampleData&) {
          ++seen;
          return std::pair<std::any, Error>();
        },
        {perf::WithFilter("pid == " + std::to_string(child.pid))});
    ASSERT_FALSE(rerr) << rerr.Text();
    ASSERT_TRUE(child.Run());
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (seen.load() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(seen.load(), 1) << testing::PrintToString(names);
    EXPECT_FALSE(s->Stop());
    EXPECT_EQ(s->Monitor, nullptr);
  }
}

// A monitor closed from outside (as the cache detector does) leaves the sensor able to stop.
TEST(SensorTest, MonitorClosedFromOutsideThenStop) {
  auto [s, err] = NewSensor();
  if (std::string why = StartSensor(*s, {}); !why.empty()) GTEST_SKIP() << why;
  std::thread closer([m = s->Monitor.get()] { (void)m->Close(); });
  closer.join();
  EXPECT_FALSE(s->Monitor->IsRunning());
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(s->Monitor, nullptr);
  EXPECT_FALSE(s->Stop());  // a second stop does nothing
}

}  // namespace
}  // namespace qrvtrace::sensor
