#include "unix/sidechannel/cachesca/cachesca.h"

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log_capture.h"
#include "private_tracefs.h"

namespace deep::cachesca {
namespace {

namespace perf = qrvtrace::sys::perf;
using runtime::Error;
using namespace std::chrono_literals;

perf::SampleRecord Record(uint32_t pid, uint32_t tid, uint32_t cpu) {
  perf::SampleRecord r;
  r.Pid = pid;
  r.Tid = tid;
  r.CPU = cpu;
  return r;
}

std::map<uint64_t, uint64_t> Counters(uint64_t loads, uint64_t misses) {
  return {{configLLCLoads, loads}, {configLLCLoadMisses, misses}};
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { sensor_ = qrvtrace::sensor::NewSensor().first; }

  std::unique_ptr<qrvtrace::sensor::Sensor> sensor_;
  std::shared_ptr<PIChan> out_ = std::make_shared<PIChan>(100);
  qrv::testing::LogCapture logs_;
};

TEST_F(TrackerTest, AlarmOnMissRatioAboveNinetyEightPercent) {
  counterTracker t(*sensor_, 4, out_);
  struct Case {
    uint64_t accesses, misses;
    bool report;
    const char* ratio;
  } cases[] = {
      {40000, 39500, true, "0.9875"},
      {40000, 39200, false, ""},  // exactly 0.98
      {40000, 40000, true, "1"},
      {40000, 40001, false, ""},  // above 1.0
      {40000, 0, false, ""},
  };
  for (const Case& c : cases) {
    t.alarm(Record(300, 301, 2), c.accesses, c.misses);
    ASSERT_EQ(out_->Size(), c.report ? 1u : 0u) << c.misses;
    if (!c.report) continue;
    auto r = *out_->TryRecv();
    SensorProto::ProcessInfo want;
    want.set_process_id(300);  // the process, not the thread
    auto* fe = want.add_forensic_events();
    fe->set_security_event(SensorProto::SIDE_CHANNEL);
    fe->mutable_side_channel_data()->set_signal_sources_bitmap(2);
    EXPECT_EQ(r->SerializeAsString(), want.SerializeAsString()) << r->DebugString();
    EXPECT_TRUE(logs_.Has(std::string("LLCLoadMissRate=") + c.ratio + ", pid=300, tid=301, cpu=2"));
  }
  EXPECT_EQ(t.LLCLoadZero, 0);
}

TEST_F(TrackerTest, DeltasPerCPU) {
  counterTracker t(*sensor_, 2, out_);
  // The first sample of a CPU compares against zero.
  (void)t.decodeConfigLLCLoads(Record(1, 1, 0), Counters(40000, 39500));
  EXPECT_EQ(out_->Size(), 1u);
  // CPU 1's totals never mix with CPU 0's.
  (void)t.decodeConfigLLCLoads(Record(2, 2, 1), Counters(1000000, 10));
  (void)t.decodeConfigLLCLoads(Record(1, 1, 0), Counters(80000, 79500));  // 40000 / 40000
  EXPECT_EQ(out_->Size(), 2u);
  (void)t.decodeConfigLLCLoads(Record(2, 2, 1), Counters(1040000, 39210));  // 40000 / 39200
  EXPECT_EQ(out_->Size(), 2u);
  EXPECT_EQ(t.counters[0].LLCLoads, 80000u);
  EXPECT_EQ(t.counters[0].LLCLoadMisses, 79500u);
  EXPECT_EQ(t.counters[1].LLCLoads, 1040000u);
  // Misses absent from the sample read as 0; an unknown CPU is not trusted.
  (void)t.decodeConfigLLCLoads(Record(1, 1, 0), {{configLLCLoads, 120000}});
  EXPECT_EQ(t.counters[0].LLCLoadMisses, 0u);
  (void)t.decodeConfigLLCLoads(Record(1, 1, 7), Counters(40000, 40000));
  EXPECT_EQ(out_->Size(), 2u);
  EXPECT_TRUE(logs_.Has("cache sample from unknown CPU 7 ignored"));
}

std::string StartSensor(qrvtrace::sensor::Sensor& s) {
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) return why;
  if (Error err = s.Start()) return "no event monitor: " + err.Text();
  return "";
}

// The fiftieth sample without read accesses closes the sensor's monitor from a task of its
// own; samples still queued after it report nothing.
TEST_F(TrackerTest, FiftiethEmptySampleClosesTheMonitor) {
  if (std::string why = StartSensor(*sensor_); !why.empty()) GTEST_SKIP() << why;
  counterTracker t(*sensor_, 1, out_);
  perf::EventMonitor& m = *sensor_->Monitor;
  auto [ext, err] = m.RegisterExternalEvent(
      "counters",
      [&t](const perf::SampleRecord& r, const perf::TraceEventSampleData& d) {
        return t.decodeConfigLLCLoads(r, Counters(std::get<uint64_t>(d.at("loads")), std::get<uint64_t>(d.at("misses"))));
      },
      {{"loads", perf::TraceEventFieldTypeUnsignedInt64}, {"misses", perf::TraceEventFieldTypeUnsignedInt64}});
  ASSERT_FALSE(err);
  uint64_t time = 1;
  auto enqueue = [&](uint64_t loads, uint64_t misses) {
    return m.EnqueueExternalSample(ext, perf::SampleID{9, 9, time++, 0, 0, 0}, {{"loads", loads}, {"misses", misses}});
  };
  // Zero-access samples between others: they count over the run, not in a row.
  ASSERT_FALSE(enqueue(40000, 100));
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(enqueue(40000, 100));
  ASSERT_FALSE(enqueue(80000, 100));
  ASSERT_FALSE(enqueue(80000, 100));  // the fiftieth
  (void)enqueue(120000, 40000 + 100);  // would report, but comes after the close
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (m.IsRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(m.IsRunning());
  t.joinClose();
  EXPECT_EQ(t.LLCLoadZero, 50);
  EXPECT_EQ(logs_.Count("error: LLCLoads = 0"), 50);
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_FALSE(m.Close());  // closed already: nothing more to do
  EXPECT_FALSE(sensor_->Stop());
}

// Whether this host has a PMU with last-level-cache read events.
std::string NoPMU() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HW_CACHE;
  attr.config = configLLCLoads;
  const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0));
  if (fd < 0) return std::string("last-level-cache events: ") + std::strerror(errno);
  ::close(fd);
  return "";
}

// Without a PMU the detector logs the refusal and stays off; the caller goes on.
TEST_F(TrackerTest, RunWithoutPMU) {
  if (NoPMU().empty()) GTEST_SKIP() << "this host has last-level-cache events";
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task detector = cachesca::Run(ctx, out_);
  EXPECT_TRUE(logs_.WaitFor("Cache side channel detector could not register for PMU: ")) << ::testing::PrintToString(logs_.Lines());
  cancel();
  EXPECT_EQ(out_->Size(), 0u);
}

TEST_F(TrackerTest, RunWithPMU) {
  if (std::string why = NoPMU(); !why.empty()) GTEST_SKIP() << "no PMU here: " << why;
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  runtime::Task detector = cachesca::Run(ctx, out_);
  // The task registers, then waits for the cancel: once it has ended, a failure would be logged.
  cancel();
  detector.join();
  EXPECT_FALSE(logs_.Has("Cache side channel detector could not register for PMU"));
  EXPECT_FALSE(logs_.Has("Could not"));
}

}  // namespace
}  // namespace deep::cachesca
