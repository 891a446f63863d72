// Subscriptions on a started sensor: event construction, the live map, closing, the container
// events as a runtime reports them, and delivery that never waits on a closed subscription.
#include "vespid77/api/v0/subscription.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/sensor/sensor.h"
#include "pkg/sys/sys.h"
#include "private_tracefs.h"

namespace qrvtrace::sensor {
namespace {

using namespace std::chrono_literals;

api::Subscription Request(const std::string& text) {
  api::Subscription s;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &s)) << text;
  return s;
}

// Reads the next event, failing after a minute.
Event Next(stream::Stream& s) {
  std::optional<std::any> v = s.Next();
  if (!v) return nullptr;
  const auto* e = std::any_cast<Event>(&*v);
  return e != nullptr ? *e : nullptr;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for perf events";
    if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
    auto [s, err] = NewSensor();
    sensor = std::move(s);
    if (Error serr = sensor->Start()) GTEST_SKIP() << "sensor does not start: " << serr.Text();
  }
  void TearDown() override {
    if (sensor) {
      EXPECT_FALSE(sensor->Stop());
    }
  }
  stream::StreamPtr Subscribe(const std::string& text) {
    api::Subscription sub = Request(text);
    auto [s, err] = sensor->NewSubscription(sub);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  // Closes `s` and reads it to its end; false when it does not end within a minute.
  static bool CloseAndDrain(stream::Stream& s) {
    s.Close();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (s.Next()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
  size_t LiveRecords() {
    auto m = sensor->eventMap.load();
    size_t n = 0;
    if (m != nullptr) {
      for (const auto& [id, records] : *m) n += records.size();
    }
    return n;
  }
  // The closing task takes the records out after the stream's reader may have seen its end.
  bool WaitForRecords(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (LiveRecords() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A runtime's report, stamped when it is made.
  sys::perf::SampleID Now() {
    return {1, 1, static_cast<uint64_t>(sys::CurrentMonotonicRaw()), 0, 0, 0};
  }

  std::unique_ptr<Sensor> sensor;
};

TEST_F(SubscriptionTest, EventHeaders) {
  auto a = sensor->NewEvent();
  auto b = sensor->NewEvent();
  EXPECT_EQ(a->sensor_sequence_number(), 1u);
  EXPECT_EQ(b->sensor_sequence_number(), 2u);
  EXPECT_TRUE(std::regex_match(a->id(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(a->id(), eventDigest(sensor->ID, 1, a->sensor_monotime_nanos()));
  EXPECT_NE(eventDigest("other", 1, a->sensor_monotime_nanos()), a->id());
  EXPECT_EQ(a->sensor_id(), sensor->ID);

  // Sample events need the caches, which the first subscription makes. A source that never
  // fires: a chargen's task may still number events after its limited stream has ended.
  auto s = Subscribe("event_filter { ticker_events { interval: 3600000000000 } }");
  ASSERT_TRUE(CloseAndDrain(*s));
  const uint64_t before = sensor->sequenceNumber.load();
  sys::perf::SampleRecord r;
  r.Time = static_cast<uint64_t>(sensor->bootMonotimeNanos) + 12345;
  r.CPU = 3;
  EXPECT_EQ(sensor->NewEventFromSample(r, {{"common_pid", int32_t(::getpid())}}), nullptr);
  EXPECT_EQ(sensor->sequenceNumber.load(), before) << "the sensor's own samples use no number";
  for (const auto& d : {sys::perf::TraceEventSampleData{}, sys::perf::TraceEventSampleData{{"common_pid", int32_t{0}}},
                        sys::perf::TraceEventSampleData{{"common_pid", int64_t{5}}}}) {
    auto e = sensor->NewEventFromSample(r, d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->process_pid(), 0);
    EXPECT_EQ(e->process_id(), "");
    EXPECT_FALSE(e->has_credentials());
    EXPECT_EQ(e->container_id(), "");
    EXPECT_EQ(e->sensor_monotime_nanos(), 12345);
    EXPECT_EQ(e->cpu(), 3);
  }
  auto init = sensor->NewEventFromSample(r, {{"common_pid", int32_t{1}}});
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->process_pid(), 1);
  EXPECT_EQ(init->process_tgid(), 1);
  EXPECT_EQ(init->process_id(), sys::proc::DeriveUniqueID(1, 0));
  EXPECT_EQ(init->credentials().uid(), 0u);
}

TEST_F(SubscriptionTest, IdsRecordsAndClosing) {
  auto chargen = Subscribe("event_filter { chargen_events { length: 1 } }");
  EXPECT_EQ(sensor->eventMap.load(), nullptr) << "a chargen request enters nothing";
  auto fork1 = Subscribe("event_filter { process_events { type: PROCESS_EVENT_TYPE_FORK } }");
  auto fork2 = Subscribe("event_filter { process_events { type: PROCESS_EVENT_TYPE_FORK } }");
  auto m = sensor->eventMap.load();
  ASSERT_NE(m, nullptr);
  std::set<uint64_t> ids;
  for (const auto& [eventID, records] : *m) {
    for (const auto& [id, rec] : records) ids.insert(id);
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(LiveRecords(), 2u);
  ASSERT_TRUE(CloseAndDrain(*fork1));
  EXPECT_TRUE(WaitForRecords(1));
  auto fork3 = Subscribe("event_filter { process_events { type: PROCESS_EVENT_TYPE_FORK } }");
  m = sensor->eventMap.load();
  bool sawThree = false;
  for (const auto& [eventID, records] : *m) sawThree |= records.count(3) != 0;
  EXPECT_TRUE(sawThree) << "ids are not reused";
  for (auto* s : {&fork2, &fork3, &chargen}) ASSERT_TRUE(CloseAndDrain(**s));
  EXPECT_TRUE(WaitForRecords(0));
  EXPECT_EQ(sensor->Metrics.Subscriptions.load(), 4);
}

TEST_F(SubscriptionTest, LimitEndsTheStreamButNotTheSubscription) {
  auto s = Subscribe("event_filter { container_events { type: CONTAINER_EVENT_TYPE_CREATED } } "
                     "modifier { limit { limit: 2 } }");
  for (int i = 0; i < 3; ++i) {
    sensor->ContainerCache->LookupContainer("l" + std::to_string(i), true)
        ->Update(1, Now(), {{"State", ContainerStateCreated}});
  }
  EXPECT_NE(Next(*s), nullptr);
  EXPECT_NE(Next(*s), nullptr);
  EXPECT_EQ(Next(*s), nullptr);
  EXPECT_EQ(LiveRecords(), 1u);
  ASSERT_TRUE(CloseAndDrain(*s));
  EXPECT_TRUE(WaitForRecords(0));
}

TEST_F(SubscriptionTest, BadNetworkFiltersRegisterNothing) {
  auto s = Subscribe("event_filter { network_events { type: NETWORK_EVENT_TYPE_CONNECT_ATTEMPT filter_expression { "
                     "type: EQ binary_op { lhs { type: IDENTIFIER identifier: \"x\" } } } } "
                     "network_events { type: NETWORK_EVENT_TYPE_LISTEN_ATTEMPT filter_expression { type: EQ "
                     "binary_op { lhs { type: IDENTIFIER identifier: \"fd\" } rhs { type: VALUE value { type: STRING "
                     "string_value: \"a\\\"b\" } } } } } "
                     "network_events { type: 99 } }");
  EXPECT_EQ(LiveRecords(), 0u);
  ASSERT_TRUE(CloseAndDrain(*s));
}

TEST_F(SubscriptionTest, ContainersAsARuntimeReportsThem) {
  auto byName = Subscribe(
      "event_filter { container_events { type: CONTAINER_EVENT_TYPE_CREATED } "
      "container_events { type: CONTAINER_EVENT_TYPE_RUNNING } container_events { type: CONTAINER_EVENT_TYPE_EXITED } "
      "container_events { type: CONTAINER_EVENT_TYPE_DESTROYED } container_events { type: CONTAINER_EVENT_TYPE_UPDATED } } "
      "container_filter { names: \"web\" image_names: \"lib/*\" }");
  // An expression filter at delivery; one naming container_id is refused and its type dropped.
  auto exited = Subscribe(
      "event_filter { container_events { type: CONTAINER_EVENT_TYPE_EXITED filter_expression { type: EQ binary_op { "
      "lhs { type: IDENTIFIER identifier: \"exit_core_dumped\" } rhs { type: VALUE value { type: BOOL bool_value: true } } } } } "
      "container_events { type: CONTAINER_EVENT_TYPE_CREATED } "
      "container_events { type: CONTAINER_EVENT_TYPE_RUNNING filter_expression { type: EQ binary_op { "
      "lhs { type: IDENTIFIER identifier: \"container_id\" } rhs { type: VALUE value { type: STRING string_value: \"x\" } } } } } }");

  auto web = sensor->ContainerCache->LookupContainer("w1", true);
  auto other = sensor->ContainerCache->LookupContainer("o1", true);
  auto lib = sensor->ContainerCache->LookupContainer("i1", true);
  other->Update(1, Now(), {{"Name", std::string("db")}, {"State", ContainerStateRunning}});
  web->Update(1, Now(), {{"Name", std::string("web")}, {"State", ContainerStateRunning}});
  web->Update(1, Now(), {{"Pid", 77}});
  web->Update(1, Now(), {{"State", ContainerStateExited}, {"ExitCode", 0x86}});
  lib->Update(1, Now(), {{"ImageName", std::string("lib/x/y")}, {"State", ContainerStateCreated}});
  lib->Update(1, Now(), {{"ImageName", std::string("lib/x")}});
  sensor->ContainerCache->DeleteContainer("w1", 1, Now());

  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    Event e = Next(*byName);
    ASSERT_NE(e, nullptr);
    got.push_back(e->container_id() + ":" + api::ContainerEventType_Name(e->container().type()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"w1:CONTAINER_EVENT_TYPE_CREATED", "w1:CONTAINER_EVENT_TYPE_RUNNING",
                                           "w1:CONTAINER_EVENT_TYPE_UPDATED", "w1:CONTAINER_EVENT_TYPE_EXITED",
                                           "i1:CONTAINER_EVENT_TYPE_UPDATED", "w1:CONTAINER_EVENT_TYPE_DESTROYED"}));
  // Created events of all three, the exited one with a core; no running events.
  std::vector<std::string> filtered;
  for (int i = 0; i < 4; ++i) {
    Event e = Next(*exited);
    ASSERT_NE(e, nullptr);
    filtered.push_back(e->container_id() + ":" + api::ContainerEventType_Name(e->container().type()));
  }
  EXPECT_EQ(filtered, (std::vector<std::string>{"o1:CONTAINER_EVENT_TYPE_CREATED", "w1:CONTAINER_EVENT_TYPE_CREATED",
                                                "w1:CONTAINER_EVENT_TYPE_EXITED", "i1:CONTAINER_EVENT_TYPE_CREATED"}));
  ASSERT_TRUE(CloseAndDrain(*byName));
  ASSERT_TRUE(CloseAndDrain(*exited));
}

TEST_F(SubscriptionTest, ClosingNeverWaitsOnAFullQueue) {
  auto stuck = Subscribe("event_filter { container_events { type: CONTAINER_EVENT_TYPE_CREATED } }");
  // More than the data queue and the fan-in's output hold, never read.
  const int n = 3 * static_cast<int>(config::Sensor.ChannelBufferLength);
  for (int i = 0; i < n; ++i) {
    sensor->ContainerCache->LookupContainer("s" + std::to_string(i), true)
        ->Update(1, Now(), {{"State", ContainerStateCreated}});
  }
  // Once the samples fall due the dispatch task waits on the full queue; closing must free it.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(CloseAndDrain(*stuck));
  auto next = Subscribe("event_filter { container_events { type: CONTAINER_EVENT_TYPE_CREATED } }");
  sensor->ContainerCache->LookupContainer("after", true)->Update(1, Now(), {{"State", ContainerStateCreated}});
  for (Event e = Next(*next); e == nullptr || e->container_id() != "after"; e = Next(*next)) {
    ASSERT_NE(e, nullptr) << "delivery stopped";
  }
  ASSERT_TRUE(CloseAndDrain(*next));
}

// The sensor may go right after a stream has ended, or while another is still open: no task of a
// subscription or source outlives it.
TEST_F(SubscriptionTest, TeardownWaitsForEveryTask) {
  for (int round = 0; round < 4; ++round) {
    auto limited = Subscribe("event_filter { chargen_events { length: 1 } process_events { type: PROCESS_EVENT_TYPE_FORK } } "
                             "modifier { limit { limit: 1 } }");
    auto open = Subscribe("event_filter { chargen_events { length: 1 } process_events { type: PROCESS_EVENT_TYPE_FORK } }");
    EXPECT_NE(Next(*limited), nullptr);
    EXPECT_NE(Next(*open), nullptr);
    ASSERT_TRUE(CloseAndDrain(*limited));
    sensor.reset();
    ASSERT_TRUE(CloseAndDrain(*open));
    auto [s, err] = NewSensor();
    sensor = std::move(s);
    ASSERT_FALSE(sensor->Start());
  }
}

// A task that changes its credentials without an exec: its next event carries the new ones.
TEST_F(SubscriptionTest, CredentialsChangedWithoutExec) {
  auto s = Subscribe("event_filter { syscall_events { type: SYSCALL_EVENT_TYPE_EXIT id { value: " +
                     std::to_string(SYS_getppid) + " } } }");
  int steps[2];
  ASSERT_EQ(::pipe(steps), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Raw system calls only: the parent has threads.
    ::close(steps[1]);
    char c;
    while (::read(steps[0], &c, 1) == 1) {
      if (c == 'u') ::syscall(SYS_setresuid, 4321, 4321, 4321);
      ::syscall(SYS_getppid);
    }
    ::_exit(0);
  }
  ::close(steps[0]);
  // Lets the child take one step and gives the uid of its next event.
  const auto uidAfter = [&](char step) -> int64_t {
    if (::write(steps[1], &step, 1) != 1) return -1;
    for (Event e = Next(*s); e != nullptr; e = Next(*s)) {
      if (e->process_pid() == child) return e->has_credentials() ? e->credentials().euid() : -1;
    }
    return -1;
  };
  EXPECT_EQ(uidAfter('.'), 0);
  EXPECT_EQ(uidAfter('u'), 4321);
  ::close(steps[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(CloseAndDrain(*s));
}

TEST_F(SubscriptionTest, FailedEntryProbeHoldsNoDummyReference) {
  auto s = Subscribe("event_filter { syscall_events { type: SYSCALL_EVENT_TYPE_ENTER id { value: 39 } } }");
  {
    std::lock_guard lock(sensor->dummyMu);
    if (LiveRecords() != 0) GTEST_SKIP() << "the entry probe registered: kprobes are there";
    EXPECT_EQ(sensor->dummySyscallEventCount, 0);
  }
  ASSERT_TRUE(CloseAndDrain(*s));
  std::lock_guard lock(sensor->dummyMu);
  EXPECT_EQ(sensor->dummySyscallEventCount, 0);
}

}  // namespace
}  // namespace qrvtrace::sensor
