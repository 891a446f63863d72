#include "vespid77/api/v0/telemetry_event.pb.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/sensor/container_cache.h"
#include "pkg/sensor/event.h"
#include "pkg/sensor/event_pool.h"
#include "pkg/sensor/generators.h"
#include "pkg/sensor/process_cache.h"
#include "pkg/sensor/sensor.h"
#include "pkg/sensor/utf8.h"
#include "pkg/sys/sys.h"
#include "private_tracefs.h"

namespace qrvtrace::sensor {
namespace {

using namespace std::chrono_literals;
using sys::perf::SampleID;

TEST(ValidUTF8Test, RepairsEachBadByte) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                            // cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

TEST(TaskTest, ParentAndProcessID) {
  Task idle;
  EXPECT_EQ(&idle.Parent(), &idle);

  auto init = std::make_shared<Task>();
  init->PID = init->TGID = 1;
  Task leader;
  leader.PID = leader.TGID = 100;
  leader.parent = init;
  const std::string id = leader.ProcessID();
  EXPECT_EQ(id, sys::proc::DeriveUniqueID(100, 1));
  EXPECT_EQ(&leader.ProcessID(), &leader.ProcessID());

  Task orphan;
  orphan.PID = orphan.TGID = 7;
  EXPECT_DEATH(orphan.Parent(), "Internal error: t.PID == 7 && t.TGID == 7 && t.parent == nil");
}

TEST(TaskTest, UpdateReportsChangesAndKeepsGivenContainerInfo) {
  Task t;
  EXPECT_TRUE(t.Update({{"Command", std::string("sh")}}));
  EXPECT_FALSE(t.Update({{"Command", std::string("sh")}}));
  EXPECT_TRUE(t.Update({{"CommandLine", std::vector<std::string>{"sh"}}}));
  EXPECT_TRUE(t.Update({{"CommandLine", std::vector<std::string>{"sh"}}}));  // lists always count

  auto info = std::make_shared<ContainerInfo>();
  EXPECT_TRUE(t.Update({{"ContainerID", std::string("c1")}, {"ContainerInfo", info}}));
  EXPECT_EQ(t.ContainerInfo, info);
  EXPECT_TRUE(t.Update({{"ContainerID", std::string("c2")}}));
  EXPECT_EQ(t.ContainerInfo, nullptr);
  EXPECT_FALSE(t.Update({{"Creds", std::optional<Cred>()}}));
  EXPECT_TRUE(t.Update({{"Creds", std::optional<Cred>(Cred{1, 2, 3, 4, 5, 6, 7, 8})}}));

  EXPECT_DEATH(t.Update({{"PID", std::string("x")}}), "Cannot assign x to PID int");
}

// A child that waits on a pipe, then execs "sleep 30".
struct Child {
  Child() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(p[1]);
      if (::read(p[0], &c, 1) == 1) ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(0);
    }
    ::close(p[0]);
    go = p[1];
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::close(go);
    ::waitpid(pid, nullptr, 0);
  }
  // Lets it exec and waits until /proc shows the new command.
  void Exec() {
    ASSERT_EQ(::write(go, "x", 1), 1);
    for (int i = 0; i < 6000; ++i) {
      if (sys::proc::FS().CommandLine(pid) == std::vector<std::string>{"sleep", "30"}) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the child did not exec";
  }
  pid_t pid;
  int go;
};

TEST(ProcTaskCacheTest, ThreadsLeadersAndParents) {
  ProcessInfoCache pc(std::make_unique<procTaskCache>(sys::proc::FS(), 1024), nullptr);
  int tid = 0;
  // A thread that ended is gone from /proc: keep it alive while it is looked up.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread live([&] {
    std::unique_lock l(mu);
    tid = static_cast<int>(::syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return tid != 0; });
  }
  auto [t, leader] = pc.LookupTaskAndLeader(tid);
  {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
  live.join();
  EXPECT_EQ(t->PID, tid);
  EXPECT_EQ(t->TGID, ::getpid());
  EXPECT_EQ(leader->PID, ::getpid());
  EXPECT_TRUE(t->IsSensor());
  ASSERT_TRUE(t->Creds.has_value());
  EXPECT_EQ(t->Creds->EUID, ::geteuid());
  EXPECT_EQ(leader->Parent().PID, ::getppid());
  EXPECT_EQ(leader->ProcessID(), sys::proc::DeriveUniqueID(::getpid(), ::getppid()));
  EXPECT_FALSE(leader->CommandLine.empty());

  // Task 0 is its own parent and lies outside containers.
  auto [idle, idleLeader] = pc.LookupTaskAndLeader(0);
  EXPECT_EQ(idle, idleLeader);
  EXPECT_EQ(&idle->Parent(), idle.get());
  EXPECT_EQ(pc.LookupTaskContainerInfo(*idle), nullptr);
}

TEST(ProcTaskCacheTest, ExecForkAndGone) {
  auto cache = std::make_unique<procTaskCache>(sys::proc::FS(), 1024);
  procTaskCache* tc = cache.get();
  ProcessInfoCache pc(std::move(cache), nullptr);
  Child child;
  TaskPtr before = pc.LookupTask(child.pid);
  EXPECT_EQ(before->TGID, child.pid);
  EXPECT_EQ(before->Parent().PID, ::getpid());
  const std::vector<std::string> oldLine = before->CommandLine;
  EXPECT_NE(oldLine, (std::vector<std::string>{"sleep", "30"}));

  child.Exec();
  // Until the exec is reported the cache keeps what it read.
  EXPECT_EQ(pc.LookupTask(child.pid)->CommandLine, oldLine);
  tc->TaskExeced(child.pid);
  TaskPtr after = pc.LookupTask(child.pid);
  EXPECT_EQ(after, before) << "a refresh keeps the record that others link to";
  EXPECT_EQ(after->CommandLine, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(after->Command, "sleep");

  // A fork reported for the id starts a new record.
  tc->TaskForked(child.pid);
  EXPECT_NE(pc.LookupTask(child.pid), before);

  // A task that is gone: only its id is known, and it still has a parent. No process has this
  // id (the kernel's pids stay below 1 << 22), nor takes it while the test runs, as a reaped
  // child's could be.
  const pid_t gone = 1 << 22;
  TaskPtr g = pc.LookupTask(gone);
  EXPECT_EQ(g->TGID, gone);
  EXPECT_FALSE(g->Creds.has_value());
  EXPECT_EQ(g->Parent().PID, 0);
  tc->TaskExited(gone);
}

TEST(ProcTaskCacheTest, SizeBound) {
  auto cache = std::make_unique<procTaskCache>(sys::proc::FS(), 2);
  procTaskCache* tc = cache.get();
  ProcessInfoCache pc(std::move(cache), nullptr);
  Child a, b;
  for (pid_t pid : {a.pid, b.pid, ::getpid()}) {
    TaskPtr t = pc.LookupTask(pid);
    EXPECT_EQ(t->TGID, pid);
    EXPECT_EQ(t->Parent().PID, pid == ::getpid() ? ::getppid() : ::getpid());
    EXPECT_LE(tc->Size(), 2u);
  }
}

// The container cache's events, from a running event monitor.
class ContainerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
    auto [m, err] = sys::perf::NewEventMonitor();
    if (err) GTEST_SKIP() << "no event monitor: " << err.Text();
    monitor = std::move(m);
    cache = std::make_unique<ContainerCache>(*monitor, [](const std::string& id) {
      auto e = std::make_shared<api::TelemetryEvent>();
      e->set_container_id(id);
      return e;
    });
    run = std::thread([this] {
      (void)monitor->Run([this](uint64_t, sys::perf::EventMonitorSample s) {
        auto* e = std::any_cast<Event>(&s.DecodedSample);
        if (e == nullptr) return;
        std::lock_guard l(mu);
        events.push_back(*e);
        cv.notify_all();
      });
    });
    // A sample queued before Run starts would wait for the next wake-up.
    for (int i = 0; i < 6000 && !monitor->IsRunning(); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    if (run.joinable()) {
      monitor->Stop(true);
      run.join();
    }
  }
  // Waits for `n` events in all and returns their types and facts.
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] { return events.size() >= n; });
    return events;
  }
  SampleID Now() {
    return SampleID{1, 1, static_cast<uint64_t>(sys::CurrentMonotonicRaw()), 0, 0, 0};
  }

  std::unique_ptr<sys::perf::EventMonitor> monitor;
  std::unique_ptr<ContainerCache> cache;
  std::thread run;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

std::vector<int> Types(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e->container().type());
  return out;
}

TEST_F(ContainerCacheTest, LifeCycleAsARuntimeReportsIt) {
  auto c = cache->LookupContainer("c1", true);
  EXPECT_EQ(cache->LookupContainer("c1", false), c);
  EXPECT_EQ(cache->LookupContainer("nope", false), nullptr);
  c->Update(1, Now(), {{"Name", std::string("web")}, {"ImageName", std::string("repo/web")},
                       {"State", ContainerStateRunning}, {"Pid", 42}});
  c->Update(1, Now(), {{"State", ContainerStateExited}, {"ExitCode", 0x86}});
  c->Update(1, Now(), {{"ImageName", std::string("repo/web2")}, {"State", ContainerStateExited}});
  c->Update(1, Now(), {{"ImageName", std::string("repo/web2")}});  // nothing new: no event
  c->Update(2, Now(), {{"State", ContainerStateRunning}, {"Name", std::string("web-2")}});  // not the owner's state
  cache->DeleteContainer("c1", 2, Now());  // not the owner: ignored
  cache->DeleteContainer("c1", 1, Now());
  auto got = WaitFor(6);
  ASSERT_EQ(Types(got), (std::vector<int>{1, 2, 3, 5, 5, 4}));
  EXPECT_EQ(got[0]->container_id(), "c1");
  EXPECT_EQ(got[0]->container().name(), "web");
  EXPECT_EQ(got[0]->container().host_pid(), 42);
  EXPECT_EQ(got[2]->container().exit_signal(), 6u);
  EXPECT_TRUE(got[2]->container().exit_core_dumped());
  EXPECT_EQ(got[3]->container().image_name(), "repo/web2");
  EXPECT_EQ(got[4]->container().name(), "web-2");
  EXPECT_EQ(c->State, ContainerStateExited);
  EXPECT_EQ(cache->LookupContainer("c1", false), nullptr);
}

TEST_F(ContainerCacheTest, StraightToExitedAndRestarting) {
  auto c = cache->LookupContainer("c2", true);
  c->Update(1, Now(), {{"State", ContainerStateExited}, {"ExitCode", 0x100}});
  auto d = cache->LookupContainer("c3", true);
  d->Update(1, Now(), {{"State", ContainerStateRunning}});
  d->Update(1, Now(), {{"State", ContainerStateRestarting}});
  d->Update(1, Now(), {{"State", ContainerStateRunning}});  // going down: nothing
  auto got = WaitFor(6);
  ASSERT_EQ(Types(got), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]->container().exit_status(), 1u);
    EXPECT_EQ(got[i]->container().exit_signal(), 0u);
  }
}

TEST(ContainerSampleTest, ExitWordSplit) {
  struct {
    int code;
    uint32_t status, signal;
    bool core;
  } cases[] = {{0x100, 1, 0, false}, {0x86, 0, 6, true}, {0x8b, 0, 11, true}, {0x7f, 0, 0, false}, {0, 0, 0, false}};
  for (const auto& c : cases) {
    ContainerInfo info;
    info.ExitCode = c.code;
    api::TelemetryEvent e;
    setContainerEvent(e, api::CONTAINER_EVENT_TYPE_EXITED, containerSampleData(info));
    EXPECT_EQ(e.container().exit_status(), c.status) << c.code;
    EXPECT_EQ(e.container().exit_signal(), c.signal) << c.code;
    EXPECT_EQ(e.container().exit_core_dumped(), c.core) << c.code;
  }
}

TEST(EventPoolTest, ReusedMessagesStartEmpty) {
  auto pool = std::make_unique<eventPool>();
  auto e = pool->Take();
  const api::TelemetryEvent* first = e.get();
  e->set_id(std::string(64, 'a'));
  e->set_container_id("c1");
  e->set_process_pid(7);
  e->mutable_credentials()->set_uid(1000);
  e->mutable_chargen()->set_characters("xyz");
  Event held = pool->Take();  // out while the first is taken back
  e.reset();
  auto again = pool->Take();
  EXPECT_EQ(again.get(), first) << "a message let go of is reused";
  EXPECT_EQ(again->ByteSizeLong(), 0u) << again->ShortDebugString();
  EXPECT_EQ(again->event_case(), api::TelemetryEvent::EVENT_NOT_SET);
  EXPECT_NE(pool->Take().get(), held.get()) << "a held message is never handed out";

  // Let go of on another task, and after the pool is gone.
  std::thread([e2 = std::move(again)]() mutable { e2.reset(); }).join();
  EXPECT_EQ(pool->Take().get(), first);
  pool.reset();
  EXPECT_EQ(held->ByteSizeLong(), 0u);
  held.reset();
}

TEST(EventPoolTest, MoreLetGoOfThanItKeeps) {
  eventPool pool;
  std::vector<std::shared_ptr<api::TelemetryEvent>> out;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10000; ++i) out.push_back(pool.Take());
    std::set<const api::TelemetryEvent*> distinct;
    for (const auto& e : out) distinct.insert(e.get());
    EXPECT_EQ(distinct.size(), out.size()) << "one message handed out twice";
    out.clear();  // beyond what the pool keeps, messages are freed
  }
}

// A chargen source read as a subscription reads it, keeping some events: pooled messages are
// reused only once let go of, and each carries exactly its own fields.
TEST(ChargenSourceTest, SlicesAndHeldEventsStayIntact) {
  auto [s, err] = NewSensor();
  ASSERT_FALSE(err);
  api::ChargenEventFilter filter;
  filter.set_length(3);
  auto [out, joiner] = stream::NewJoiner();
  joiner.Add(newChargenSource(*s, filter));
  std::vector<std::pair<Event, std::string>> kept;
  uint64_t lastSequence = 0;
  for (uint64_t i = 1; i <= 5000; ++i) {
    std::optional<std::any> v = out->Next();
    ASSERT_TRUE(v);
    const Event e = std::any_cast<Event>(*v);
    api::TelemetryEvent want;
    want.set_id(e->id());
    want.set_sensor_id(s->ID);
    want.set_sensor_sequence_number(e->sensor_sequence_number());
    want.set_sensor_monotime_nanos(e->sensor_monotime_nanos());
    want.mutable_chargen()->set_index(3 * i);
    std::string chars;
    for (uint64_t k = 3 * (i - 1); k < 3 * i; ++k) chars += static_cast<char>(' ' + k % 95);
    want.mutable_chargen()->set_characters(chars);
    ASSERT_EQ(e->SerializeAsString(), want.SerializeAsString()) << e->ShortDebugString();
    EXPECT_EQ(e->id(), eventDigest(s->ID, e->sensor_sequence_number(), e->sensor_monotime_nanos()));
    EXPECT_GT(e->sensor_sequence_number(), lastSequence);
    lastSequence = e->sensor_sequence_number();
    if (i % 7 == 0) kept.emplace_back(e, e->SerializeAsString());
  }
  out->Close();
  while (out->Next()) {
  }
  for (const auto& [e, bytes] : kept) ASSERT_EQ(e->SerializeAsString(), bytes) << "a held event was reused";
}

}  // namespace
}  // namespace qrvtrace::sensor
