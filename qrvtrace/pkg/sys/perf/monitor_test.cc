// End-to-end tests of the event monitor against this kernel: tracefs in a private mount
// namespace of the test process, perf events on every online CPU.
#include "pkg/sys/perf/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/sys/perf/ringbuffer.h"
#include "pkg/sys/perf/timebase.h"
#include "pkg/sys/sys.h"
#include "kernel_faults.h"
#include "le_bytes.h"
#include "private_tracefs.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

struct monitorTestAccess {
  static std::map<int32_t, std::string> groupNames(EventMonitor& m) {
    std::lock_guard l(m.lock);
    std::map<int32_t, std::string> out;
    for (const auto& [id, g] : m.groups) out[id] = g->name;
    return out;
  }
  static std::vector<int> leaderFDs(EventMonitor& m, int32_t groupID) {
    std::lock_guard l(m.lock);
    std::vector<int> out;
    for (const auto& ld : m.groups.at(groupID)->leaders) out.push_back(ld->fd);
    return out;
  }
  static bool hasLeader(EventMonitor& m, int fd) { return m.groupLeaders.Load()->contains(fd); }
  static size_t leaderCount(EventMonitor& m) { return m.groupLeaders.Load()->size(); }
  // A monitor with no kernel objects: one event (kernel ID 42, stream 42) and fake leaders whose
  // ring buffers are memory of the test.
  struct Fake {
    std::unique_ptr<EventMonitor> m{new EventMonitor()};
    std::vector<std::vector<std::byte>> memory;
    std::vector<uint64_t> dispatched;  // times, in dispatch order
    std::vector<uint32_t> cpus;        // the CPU field of each
    Fake() {
      auto attr = std::make_shared<EventAttr>();
      attr->SampleType = 0x10684;
      attr->SampleIDAll = true;
      m->eventAttrMap.updateInPlace({{42, attr}});
      m->eventIDMap.updateInPlace({{42, 1}});
      auto ev = std::make_shared<registeredEvent>();
      ev->id = 1;
      ev->decoder = counterEventSampleDecoder{};
      ev->eventType = EventTypeSoftware;
      m->events.updateInPlace({{1, ev}});
      m->dispatchChan = std::make_unique<deep::runtime::Chan<EventMonitor::Batch>>(16);
      m->dispatchFn = [this](uint64_t, EventMonitorSample s) {
        dispatched.push_back(s.RawSample.ID.Time);
        cpus.push_back(s.RawSample.ID.CPU);
      };
    }
    ~Fake() {
      // The event has no descriptors to account for its kernel ID.
      m->eventAttrMap.removeInPlace({42});
      m->eventIDMap.removeInPlace({42});
      m->groupLeaders.removeInPlace([&] {
        std::vector<int> fds;
        for (const auto& [fd, l] : *m->groupLeaders.Load()) fds.push_back(fd);
        return fds;
      }());
    }
    void addLeader(int fd) {
      memory.emplace_back(8192);
      auto l = std::make_shared<perfGroupLeader>();
      l->fd = -1;  // nothing to close
      l->rb.memory = memory.back();
      l->rb.meta = reinterpret_cast<metadata*>(memory.back().data());
      l->rb.data = l->rb.memory.subspan(4096);
      m->groupLeaders.updateInPlace({{fd, l}});
    }
    // Appends tracepoint samples of these times to a leader's buffer.
    void write(int fd, std::initializer_list<uint64_t> times, uint32_t cpu = 0) {
      perfGroupLeader& l = *m->groupLeaders.Load()->at(fd);
      for (uint64_t t : times) {
        qrv::testing::LeBytes rec;
        rec.tracepointSample(42, t, 42, cpu, "abcd");
        const uint64_t head = l.rb.meta->DataHead;
        std::memcpy(l.rb.data.data() + head % l.rb.data.size(), rec.b.data(), rec.b.size());
        l.rb.meta->DataHead = head + rec.b.size();
      }
    }
    perfGroupLeader& leader(int fd) { return *m->groupLeaders.Load()->at(fd); }
    // Registers external event 2 and queues samples of it at these times.
    void queueExternal(std::initializer_list<uint64_t> times) {
      if (!m->events.Load()->contains(2)) {
        auto ev = std::make_shared<registeredEvent>();
        ev->id = 2;
        ev->decoder = externalEventSampleDecoder{};
        ev->eventType = EventTypeExternal;
        m->events.updateInPlace({{2, ev}});
      }
      for (uint64_t t : times) ASSERT_FALSE(m->EnqueueExternalSample(2, SampleID{7, 7, t, 0, 0, 0}, {}));
    }
    // Publishes a leader without a ring buffer the way a registration does while running.
    void publishLeader(int fd) { m->groupLeaders.insert(fd, std::make_shared<perfGroupLeader>()); }
    // A pass of the poll loop, with the clock read before it.
    void read(std::vector<int> ready, uint64_t now) { m->readRingBuffers(ready, now); }
    void flush() { m->flushPendingSamples(); }
    bool pending() const { return m->hasPendingSamples; }
    // Dispatches every queued batch.
    void dispatch() {
      while (auto batch = m->dispatchChan->TryRecv()) m->dispatchSamples(*batch);
    }
  };
  static std::pair<int32_t, Error> registerSoftwareGroup(EventMonitor& m, const std::vector<uint64_t>& configs,
                                                         CounterEventDecoderFn fn, const EventAttr& attr) {
    return m.registerCounterEventGroup("PERF_TYPE_SOFTWARE", EventTypeSoftware, PERF_TYPE_SOFTWARE, configs,
                                       std::move(fn), {WithEventAttr(attr)});
  }
};

namespace {

using namespace std::chrono_literals;
using deep::runtime::Sprintf;

constexpr const char* kFaultFilter = "address > 0xffff000000000000";

std::string Skip() {
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) return why;
  EventAttr probe;
  probe.Type = PERF_TYPE_SOFTWARE;
  probe.Config = 9;
  auto [fd, err] = open(probe, -1, 0, -1, 0);
  if (err) return "perf_event_open for all processes: " + err.Text();
  ::close(fd);
  return "";
}

// Samples dispatched so far, and a wait for a condition on them.
struct Collected {
  struct Item {
    uint64_t eventID;
    EventMonitorSample s;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;

  SampleDispatchFn fn() {
    return [this](uint64_t id, EventMonitorSample s) {
      std::lock_guard l(mu);
      items.push_back(Item{id, std::move(s)});
      cv.notify_all();
    };
  }
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return pred(items); });
  }
};

// Runs the monitor on a thread of its own until stopped. Made once Run has begun (or ended): a
// stop that came first would find nothing to stop, and the Run after it would never end.
class Running {
 public:
  Running(EventMonitor& m, Collected& c) : m_(m) {
    thread_ = std::thread([&] {
      err_ = m.Run(c.fn());
      ended_ = true;
    });
    while (!m.IsRunning() && !ended_.load()) std::this_thread::sleep_for(1ms);
  }
  ~Running() { (void)stop(); }  // a test that cares has checked it already
  Error stop() {
    if (thread_.joinable()) {
      m_.Stop(true);
      thread_.join();
    }
    return err_;
  }

 private:
  EventMonitor& m_;
  std::thread thread_;
  Error err_;
  std::atomic<bool> ended_{false};
};

// Runs /bin/true to its end: one exec for the tracepoints to see.
pid_t RunTrue() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/true", "true", nullptr);
    ::_exit(127);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

uint64_t U64(const TraceEventSampleData& d, const char* name) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) {
          return static_cast<uint64_t>(v);
        } else {
          return ~0ull;
        }
      },
      d.at(name));
}

TEST(RunLoopTest, CutOffHoldsLaterSamplesAndMergeKeepsTimeOrder) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  f.write(100, {10, 20, 30});
  f.write(101, {5, 25, 35});
  f.read({100, 101}, 30);  // 35 is held
  EXPECT_TRUE(f.pending());
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{5, 10, 20, 25, 30}));
  f.flush();
  EXPECT_FALSE(f.pending());
  f.dispatch();
  EXPECT_EQ(f.dispatched.back(), 35u);
}

TEST(RunLoopTest, LeaderWhollyAfterCutOffKeepsItsSamples) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  f.write(100, {10});
  f.write(101, {40, 50});
  f.read({100, 101}, 10);  // all of 101 is held
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{10}));
  // Next pass: only 100 is ready; 101's held samples come along, in time order.
  f.write(100, {60});
  f.write(101, {});
  f.read({100}, 60);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{10, 40, 50, 60}));
  EXPECT_FALSE(f.pending());
}

// A ring the poll did not report (its wake-up not yet delivered, or written just after the
// poll returned) may hold samples older than the ready ring's newest: it is read in the same
// pass, under the same clock.
TEST(RunLoopTest, RingsNotReportedReadyAreReadInTheSamePass) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  f.write(101, {45, 55});
  f.write(100, {50});
  f.read({100}, 50);  // 55 is held
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{45, 50}));
  EXPECT_TRUE(f.pending());
  f.read({}, 60);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{45, 50, 55}));
  EXPECT_FALSE(f.pending());
}

// A pass can be long (the poll task preempted halfway): a ring read early in it, empty, may get
// a sample stamped before the newest one of a ring read later. Only what was stamped before
// the pass began goes out.
TEST(RunLoopTest, SamplesStampedDuringThePassWait) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  f.write(101, {50, 60});
  f.read({}, 55);  // 100 read empty, then 101: 60 was stamped during the pass
  f.write(100, {57});
  f.read({100}, 70);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{50, 57, 60}));
}

TEST(RunLoopTest, EqualTimesLowerListFirst) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  // Same time on both: the ready order decides the list positions.
  f.write(100, {7}, 0);
  f.write(101, {7, 8}, 1);
  f.read({101, 100}, 8);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{7, 7, 8}));
  EXPECT_EQ(f.cpus, (std::vector<uint32_t>{1, 0, 1}));
}

TEST(RunLoopTest, BadRecordSizeEndsTheDrain) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.write(100, {10});
  // A record claiming 4 bytes: the drain ends there, and nothing loops or reads past it.
  perfGroupLeader& l = f.leader(100);
  qrv::testing::LeBytes bad;
  bad.header(9, 4).u32(0);
  std::memcpy(l.rb.data.data() + l.rb.meta->DataHead, bad.b.data(), bad.b.size());
  l.rb.meta->DataHead += bad.b.size();
  f.write(100, {20});
  f.read({100}, 20);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{10}));
  EXPECT_EQ(l.rb.meta->DataTail, l.rb.meta->DataHead);
}

// The poll loop may time out at an external sample's deadline while kernel samples of earlier
// times wait in rings it has not read, and the dispatch task may run well after the poll loop
// looked at the clock: the external sample waits for kernel samples stamped before it.
TEST(RunLoopTest, ExternalSamplesDueAtTheDeadlineFollowEarlierKernelSamples) {
  monitorTestAccess::Fake f;
  f.addLeader(100);
  f.addLeader(101);
  f.queueExternal({50, 90});
  f.write(100, {40});  // written, the rings not yet reported ready
  f.write(101, {45});
  f.read({}, 60);      // the deadline's pass
  f.write(100, {70});  // read after the deadline, before the dispatch task ran
  f.read({100}, 70);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{40, 45, 50, 70}));
  f.read({}, 100);
  f.dispatch();
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{40, 45, 50, 70, 90}));
  EXPECT_FALSE(f.pending());
}

// A registration while the monitor runs publishes a new leader map and frees the old one; the
// flush must keep the map it walks alive. The sanitizers see a use-after-free otherwise.
TEST(RunLoopTest, FlushWhileLeadersArePublished) {
  monitorTestAccess::Fake f;
  for (int fd = 100; fd < 2100; ++fd) f.publishLeader(fd);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    // At least once: on a busy machine the flushes may all be done before it first runs.
    do {
      f.publishLeader(5000);
    } while (!stop.load());
  });
  for (int i = 0; i < 2000; ++i) f.flush();
  stop = true;
  publisher.join();
  EXPECT_EQ(monitorTestAccess::leaderCount(*f.m), 2001u);
}

TEST(MonitorTest, DefaultMonitorAndCloseTwice) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(monitorTestAccess::groupNames(*m), (std::map<int32_t, std::string>{{0, "default"}}));
  EXPECT_EQ(monitorTestAccess::leaderCount(*m), onlineCPUs().size());
  auto [ext, eerr] = m->RegisterExternalEvent("ext", nullptr, {});
  EXPECT_EQ(ext, 1u);
  auto [bad, berr] = m->RegisterTracepoint("no_such/event", nullptr);
  EXPECT_TRUE(berr);
  auto [tp, terr] = m->RegisterTracepoint("sched/sched_process_exec", nullptr);
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(tp, 2u);  // the failed registration took no ID
  EXPECT_EQ(m->RegisteredEventType(tp), std::make_pair(EventTypeTracepoint, true));
  EXPECT_FALSE(m->SetFilter(999, "pid == 1"));
  EXPECT_TRUE(m->SetFilter(tp, "no_such_field == 1"));
  EXPECT_FALSE(m->UnregisterEvent(tp));
  EXPECT_EQ(m->UnregisterEvent(tp).Text(), "event is not registered");
  EXPECT_EQ(m->EnableGroup(7).Text(), "Group ID 7 does not exist");
  m->EnableAll();
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(monitorTestAccess::leaderCount(*m), 0u);
}

// Kernel samples are compared with the raw clock (external samples, deadlines); a time base
// calibrated instead skews the CPUs against each other, and samples merge out of order.
TEST(MonitorTest, TimeBaseIsTheRawClockWhereTheKernelTakesIt) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  EventAttr probe;
  probe.Type = PERF_TYPE_SOFTWARE;
  probe.Config = 9;
  probe.Disabled = true;
  probe.UseClockID = true;
  probe.ClockID = 4;  // CLOCK_MONOTONIC_RAW
  auto [fd, err] = open(probe, 0, -1, -1, 0);
  if (err) GTEST_SKIP() << "the kernel refuses the raw clock for perf events: " << err.Text();
  ::close(fd);
  initTimeBase();
  EXPECT_TRUE(haveClockID());
  EXPECT_TRUE(groupEventAttr().UseClockID);
}

TEST(MonitorTest, DuplicatePidsAreMonitoredOnce) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor({WithPids({::getpid(), ::getpid()})});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(monitorTestAccess::leaderCount(*m), onlineCPUs().size());
}

TEST(MonitorTest, PageFaultsOfAChild) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kFaults = 25;
  const int cpu = onlineCPUs().back();
  qrv::testing::FaultingChild faulting(cpu, kFaults);
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  // The child's pid in the filter keeps other tests' fault bursts from flooding the buffers.
  auto [id, rerr] = m->RegisterTracepoint(
      "exceptions/page_fault_user", nullptr,
      {WithFilter(std::string(kFaultFilter) + " && common_pid == " + std::to_string(faulting.pid))});
  if (rerr) GTEST_SKIP() << "exceptions/page_fault_user: " << rerr.Text();
  Collected c;
  Running run(*m, c);
  const uint64_t before = static_cast<uint64_t>(CurrentMonotonicRaw());
  ASSERT_TRUE(faulting.Run());
  const pid_t child = faulting.pid;
  const uint64_t after = static_cast<uint64_t>(CurrentMonotonicRaw());
  auto mine = [&](const Collected::Item& it) {
    return it.s.DecodedData.contains("common_pid") && U64(it.s.DecodedData, "common_pid") == uint64_t(child);
  };
  ASSERT_TRUE(c.waitFor([&](auto& items) { return std::count_if(items.begin(), items.end(), mine) >= kFaults; }));
  // The child has ended: the stop delivers what its rings still hold, a stray extra sample too.
  EXPECT_FALSE(run.stop());
  std::lock_guard l(c.mu);
  EXPECT_EQ(std::count_if(c.items.begin(), c.items.end(), mine), kFaults);
  for (const auto& it : c.items) {
    if (!mine(it)) continue;
    EXPECT_EQ(it.eventID, id);
    EXPECT_FALSE(it.s.Err) << it.s.Err.Text();
    EXPECT_EQ(it.s.RawSample.ID.CPU, uint32_t(cpu));
    EXPECT_GE(it.s.RawSample.ID.Time, before);
    EXPECT_LE(it.s.RawSample.ID.Time, after);
    EXPECT_EQ(std::get<SampleRecord>(it.s.RawSample.Record).Time, it.s.RawSample.ID.Time);
    EXPECT_GT(U64(it.s.DecodedData, "address"), 0xffff000000000000ull);
    EXPECT_EQ(it.s.Fields->at("address"), TraceEventFieldTypeUnsignedInt64);
  }
}

// Samples wake the reader by their ring's watermark, not one by one: a few leave the leader's
// descriptor unready, more than a quarter of the ring makes it ready. Nothing runs the monitor,
// so nothing reads the ring in between.
TEST(MonitorTest, SamplesWakeTheReaderByTheRingsWatermark) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  const int cpu = onlineCPUs().back();
  // A sample is at least 40 bytes; the watermark is a quarter of the ring.
  const int enough = static_cast<int>(ringBufferDataBytes(0) / 4 / 40) + 1;
  qrv::testing::FaultingChild few(cpu, 5), many(cpu, enough);
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [id, rerr] = m->RegisterTracepoint(
      "exceptions/page_fault_user", nullptr,
      {WithFilter(Sprintf("%s && (common_pid == %d || common_pid == %d)", kFaultFilter, few.pid, many.pid))});
  if (rerr) GTEST_SKIP() << "exceptions/page_fault_user: " << rerr.Text();
  pollfd leader{monitorTestAccess::leaderFDs(*m, 0).back(), POLLIN, 0};
  ASSERT_TRUE(few.Run());
  // The kernel marks the wake-up as it writes the sample, so the child's end settles it.
  EXPECT_EQ(::poll(&leader, 1, 0), 0);
  ASSERT_TRUE(many.Run());
  EXPECT_EQ(::poll(&leader, 1, 60000), 1);
  EXPECT_TRUE(leader.revents & POLLIN);
}

// A batch below the watermark still arrives: every ring is read while the host is quiet, and
// what is in the rings at a stop is delivered.
TEST(MonitorTest, PartialBatchArrivesWhileQuietAndAtStop) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kFaults = 3;
  const int cpu = onlineCPUs().back();
  qrv::testing::FaultingChild quiet(cpu, kFaults), stopped(cpu, kFaults);
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [id, rerr] = m->RegisterTracepoint(
      "exceptions/page_fault_user", nullptr,
      {WithFilter(Sprintf("%s && (common_pid == %d || common_pid == %d)", kFaultFilter, quiet.pid, stopped.pid))});
  if (rerr) GTEST_SKIP() << "exceptions/page_fault_user: " << rerr.Text();
  Collected c;
  Running run(*m, c);
  auto of = [](pid_t pid) {
    return [pid](const Collected::Item& it) {
      return it.s.DecodedData.contains("common_pid") && U64(it.s.DecodedData, "common_pid") == uint64_t(pid);
    };
  };
  ASSERT_TRUE(quiet.Run());
  ASSERT_TRUE(c.waitFor([&](auto& items) { return std::count_if(items.begin(), items.end(), of(quiet.pid)) == kFaults; }));
  ASSERT_TRUE(stopped.Run());
  EXPECT_FALSE(run.stop());
  std::lock_guard l(c.mu);
  EXPECT_EQ(std::count_if(c.items.begin(), c.items.end(), of(stopped.pid)), kFaults);
  EXPECT_EQ(std::count_if(c.items.begin(), c.items.end(), of(quiet.pid)), kFaults);
}

TEST(MonitorTest, ExecFileNameAndExternalSamplesInTimeOrder) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [tp, terr] = m->RegisterTracepoint("sched/sched_process_exec",
                                          [](const SampleRecord&, const TraceEventSampleData& d) {
                                            return std::pair<std::any, Error>(std::get<std::string>(d.at("filename")), Error());
                                          });
  ASSERT_FALSE(terr) << terr.Text();
  auto [ext, eerr] = m->RegisterExternalEvent("container", [](const SampleRecord& r, const TraceEventSampleData& d) {
    return std::pair<std::any, Error>(std::get<std::string>(d.at("state")) + "@" + std::to_string(r.Pid), Error());
  }, {{"state", TraceEventFieldTypeString}});
  EXPECT_EQ(m->EnqueueExternalSample(tp, SampleID{1, 1, 5, 0, 0, 0}, {}).Text(), "EventID 1 is not an external type");
  EXPECT_EQ(m->EnqueueExternalSample(99, SampleID{1, 1, 5, 0, 0, 0}, {}).Text(), "Invalid eventID 99");
  EXPECT_EQ(m->EnqueueExternalSample(ext, SampleID{}, {}).Text(), "Invalid sample time (0)");

  Collected c;
  Running run(*m, c);
  // The exec, then three external samples of one time, due well after it. The exec is over before
  // their time is taken: a busy machine cannot stamp it after them.
  const pid_t child = RunTrue();
  const uint64_t due = static_cast<uint64_t>(CurrentMonotonicRaw()) + 500000000;
  for (const char* state : {"created", "running", "exited"}) {
    ASSERT_FALSE(m->EnqueueExternalSample(ext, SampleID{7, 7, due, 0, 0, 1}, {{"state", std::string(state)}}));
  }
  ASSERT_TRUE(c.waitFor([&](auto& items) {
    return std::count_if(items.begin(), items.end(), [&](auto& it) { return it.eventID == ext; }) == 3;
  }));
  EXPECT_FALSE(run.stop());
  std::lock_guard l(c.mu);
  std::vector<std::string> order;
  bool execSeen = false;
  uint64_t last = 0;
  for (const auto& it : c.items) {
    EXPECT_GE(it.s.RawSample.ID.Time, last);
    last = it.s.RawSample.ID.Time;
    if (it.eventID == ext) {
      order.push_back(std::any_cast<std::string>(it.s.DecodedSample));
    } else if (U64(it.s.DecodedData, "pid") == uint64_t(child)) {
      EXPECT_EQ(std::any_cast<std::string>(it.s.DecodedSample), "/bin/true");
      EXPECT_TRUE(order.empty()) << "the exec came before the external samples' time";
      execSeen = true;
    }
  }
  EXPECT_TRUE(execSeen);
  EXPECT_EQ(order, (std::vector<std::string>{"created@7", "running@7", "exited@7"}));
}

TEST(MonitorTest, ExternalSampleQueuedBeforeRunWakesTheLoop) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [ext, eerr] = m->RegisterExternalEvent("container", nullptr, {});
  ASSERT_FALSE(eerr) << eerr.Text();
  // No kernel events: only the wake-up of the queued sample can end the wait.
  const uint64_t now = static_cast<uint64_t>(CurrentMonotonicRaw());
  ASSERT_FALSE(m->EnqueueExternalSample(ext, SampleID{7, 7, now, 0, 0, 0}, {}));
  Collected c;
  Running run(*m, c);
  EXPECT_TRUE(c.waitFor([](auto& items) { return items.size() == 1; }));
  EXPECT_FALSE(run.stop());
  std::lock_guard l(c.mu);
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].s.RawSample.ID.Time, now);
}

TEST(MonitorTest, LateExternalSampleIsDeliveredAtTheLastDispatchedTime) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [tp, terr] = m->RegisterTracepoint("sched/sched_process_exec", nullptr);
  ASSERT_FALSE(terr) << terr.Text();
  auto [ext, eerr] = m->RegisterExternalEvent("container", nullptr, {});
  ASSERT_FALSE(eerr) << eerr.Text();
  Collected c;
  Running run(*m, c);
  const pid_t child = RunTrue();
  uint64_t execTime = 0;
  ASSERT_TRUE(c.waitFor([&](auto& items) {
    for (const auto& it : items) {
      if (it.eventID == tp && U64(it.s.DecodedData, "pid") == uint64_t(child)) execTime = it.s.RawSample.ID.Time;
    }
    return execTime != 0;
  }));
  // Stamped before a kernel sample already dispatched.
  ASSERT_FALSE(m->EnqueueExternalSample(ext, SampleID{7, 7, execTime - 1, 0, 0, 0}, {}));
  ASSERT_TRUE(c.waitFor([&](auto& items) {
    return std::any_of(items.begin(), items.end(), [&](auto& it) { return it.eventID == ext; });
  }));
  EXPECT_FALSE(run.stop());
  std::lock_guard l(c.mu);
  uint64_t last = 0;
  for (const auto& it : c.items) {
    EXPECT_GE(it.s.RawSample.ID.Time, last);
    last = it.s.RawSample.ID.Time;
    if (it.eventID == ext) {
      EXPECT_GE(it.s.RawSample.ID.Time, execTime);
      EXPECT_EQ(std::get<SampleRecord>(it.s.RawSample.Record).Time, it.s.RawSample.ID.Time);
    }
  }
}

TEST(MonitorTest, GroupRemovedWhileRunningIsRetiredByPollTask) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  auto [tp, terr] = m->RegisterTracepoint("sched/sched_process_exec", nullptr);
  ASSERT_FALSE(terr) << terr.Text();
  Collected c;
  Running run(*m, c);
  auto [g, gerr] = m->RegisterEventGroup("second");
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(g, 1);
  auto [tp2, t2err] = m->RegisterTracepoint("sched/sched_process_fork", nullptr, {WithEventGroup(g)});
  ASSERT_FALSE(t2err) << t2err.Text();
  const std::vector<int> fds = monitorTestAccess::leaderFDs(*m, g);
  ASSERT_FALSE(m->UnregisterEventGroup(g));
  EXPECT_EQ(m->UnregisterEventGroup(g).Text(), "Group ID 1 does not exist");
  // Ring-buffer traffic makes the poll task read, and retire the marked leaders.
  ASSERT_TRUE(c.waitFor([&](auto&) {
    RunTrue();
    for (int fd : fds) {
      if (monitorTestAccess::hasLeader(*m, fd)) return false;
    }
    return true;
  }));
  EXPECT_FALSE(run.stop());
  EXPECT_FALSE(m->Close());
}

TEST(MonitorTest, CounterGroupsWithSoftwareCounters) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  const size_t leaders = monitorTestAccess::leaderCount(*m);
  // No hardware counters on this host, or a refusal: either way a clean -1.
  auto [hw, hwerr] = m->RegisterHardwareEventGroup({0, 1}, nullptr);
  if (hwerr) {
    EXPECT_EQ(hw, -1);
  }
  EXPECT_EQ(m->RegisterHardwareEventGroup({}, nullptr).second.Text(), "At least one counter must be specified");
  EXPECT_EQ(m->RegisterHardwareEventGroup({0}, nullptr, {WithFilter("x")}).second.Text(),
            "Counter events do not support filters");
  EXPECT_EQ(m->RegisterHardwareEventGroup({0}, nullptr, {WithEventGroup(3)}).second.Text(),
            "Counter events are their own groups");
  if (!hwerr) {
    ASSERT_FALSE(m->UnregisterEventGroup(hw));
  }

  EventAttr attr;
  attr.SamplePeriod = 5000000;  // every 5 ms of CPU time
  // A second counter the kernel refuses: -1 with its error, the leaders closed again.
  auto [bad, berr] = monitorTestAccess::registerSoftwareGroup(*m, {0, 9999}, nullptr, attr);
  EXPECT_EQ(bad, -1);
  EXPECT_TRUE(berr);
  EXPECT_EQ(monitorTestAccess::leaderCount(*m), leaders);

  std::mutex mu;
  std::map<uint64_t, uint64_t> seen;
  auto [g, gerr] = monitorTestAccess::registerSoftwareGroup(
      *m, {0, 3},
      [&](const SampleRecord&, const std::map<uint64_t, uint64_t>& counters, uint64_t enabled, uint64_t) {
        std::lock_guard l(mu);
        seen = counters;
        return std::pair<std::any, Error>(enabled, Error());
      },
      attr);
  ASSERT_FALSE(gerr) << gerr.Text();
  ASSERT_FALSE(m->EnableGroup(g));
  Collected c;
  Running run(*m, c);
  // Burn CPU until a counter sample arrives.
  ASSERT_TRUE(c.waitFor([&](auto& items) {
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 2000000; ++i) sink = sink + i;
    return std::any_of(items.begin(), items.end(), [](auto& it) { return it.s.DecodedSample.has_value(); });
  }));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(seen.contains(0));
    EXPECT_TRUE(seen.contains(3));
  }
  ASSERT_FALSE(m->DisableGroup(g));
  EXPECT_FALSE(run.stop());
  ASSERT_FALSE(m->UnregisterEventGroup(g));
  EXPECT_EQ(monitorTestAccess::leaderCount(*m), leaders);
}

TEST(MonitorTest, StaleProbeOfDeadProcessIsRemoved) {
  if (std::string why = Skip(); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = qrv::testing::kPrivateTracefsDir;
  // No process has this id (the kernel's pids stay below 1 << 22), nor takes it while the test
  // runs, as a reaped child's could be.
  const pid_t dead = 1 << 22;
  const std::string deadProbe = "vespid77/sensor_" + std::to_string(dead) + "_1";
  const std::string liveProbe = "vespid77/sensor_" + std::to_string(::getpid()) + "_1";
  auto write = [&](const std::string& line) {
    int fd = ::open((dir + "/uprobe_events").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string text = line + "\n";
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (!write("p:" + deadProbe + " /bin/true:0x1000") || !write("p:" + liveProbe + " /bin/true:0x1000")) {
    write("-:" + deadProbe);
    GTEST_SKIP() << "uprobes not available";
  }
  auto probes = [&] {
    std::ifstream in(dir + "/uprobe_events");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Monitors of other tests running beside this one remove the stale probe too: it is made again
  // until it is still there when this test's monitor starts.
  bool stale = probes().find(deadProbe) != std::string::npos;
  for (int tries = 1; !stale && tries < 20; tries++) {
    write("p:" + deadProbe + " /bin/true:0x1000");
    stale = probes().find(deadProbe) != std::string::npos;
  }
  if (!stale) {
    write("-:" + liveProbe);
    GTEST_SKIP() << "other monitors on this machine remove a stale probe before this test can";
  }
  auto [m, err] = NewEventMonitor();
  ASSERT_FALSE(err) << err.Text();
  const std::string left = probes();
  write("-:" + liveProbe);
  EXPECT_EQ(left.find(deadProbe), std::string::npos) << left;
  EXPECT_NE(left.find(liveProbe), std::string::npos) << left;
}

}  // namespace
}  // namespace qrvtrace::sys::perf
