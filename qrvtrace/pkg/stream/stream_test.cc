#include "pkg/stream/stream.h"

#include "pkg/config/config.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qrvtrace::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;  // generous: the machine may be busy

// Waits until `done` holds; false after a minute.
template <class F>
bool Eventually(F done) {
  const auto end = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A producer that has already sent `n` integers 0 .. n-1 and closed its data queue.
StreamPtr Finite(int n) {
  auto data = std::make_shared<Chan>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) data->Send(i);
  data->Close();
  return std::make_shared<Stream>(std::make_shared<Chan>(0), data);
}

// Every value until the end, with a minute's patience for each.
std::vector<std::any> Drain(Stream& s) {
  std::vector<std::any> out;
  while (std::optional<std::any> v = s.Next()) out.push_back(std::move(*v));
  return out;
}

// The next value, taken without waiting, for a minute at most; nothing if none came.
std::optional<std::any> Poll(Stream& s) {
  Batch got;
  Eventually([&] { return !s.Take(got, 1) || !got.empty(); });
  if (got.empty()) return std::nullopt;
  return std::move(got[0]);
}

size_t Threads();

// The thread count before a test starts tasks, after one thread has come and gone, so that
// threads a sanitizer runtime starts with the first one are counted in.
size_t Baseline() {
  std::thread([] {}).join();
  return Threads();
}

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(Chargen, CyclesThroughPrintableAscii) {
  const size_t before = Baseline();
  StreamPtr s = Chargen();
  std::string got;
  for (int i = 0; i < 96; ++i) {
    std::optional<std::any> v = s->Next();
    ASSERT_TRUE(v);
    got += std::any_cast<std::string>(*v);
  }
  std::string want;
  for (char c = ' '; c <= '~'; ++c) want += c;
  EXPECT_EQ(got, want + " ");
  s->Close();
  s->Close();  // a second close does nothing
  Drain(*s);   // the source ends and closes its data queue
  EXPECT_TRUE(Eventually([&] { return Threads() <= before; }));
}

// Also when many values are queued at once, the count falling anywhere in what the limit
// takes from its input together.
TEST(Limit, PassesAtMostCount) {
  const struct {
    int size;
    int64_t count;
    size_t want;
  } cases[] = {{10, 3, 3},
               {10, 10, 10},
               {10, 11, 10},
               {10, 0, 0},
               {10, -1, 0},
               {5000, 1, 1},
               {5000, 63, 63},
               {5000, kBatch - 1, kBatch - 1},
               {5000, kBatch, kBatch},
               {5000, kBatch + 1, kBatch + 1},
               {5000, 2 * kBatch + 1, 2 * kBatch + 1},
               {5000, 4999, 4999},
               {5000, 6000, 5000}};
  for (const auto& c : cases) {
    StreamPtr s = Limit(Finite(c.size), c.count);
    const std::vector<std::any> got = Drain(*s);
    ASSERT_EQ(got.size(), c.want) << c.count;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::any_cast<int>(got[i]), static_cast<int>(i));
  }
}

TEST(Filter, AllFalseGivesNothingThenTheEnd) {
  std::atomic<int> asked{0};
  StreamPtr s = Filter(Finite(10), [&](const std::any&) {
    ++asked;
    return false;
  });
  EXPECT_FALSE(s->Next());
  EXPECT_EQ(asked, 10);
}

TEST(Filter, PassesWhatThePredicateKeeps) {
  StreamPtr s = Filter(Finite(10), [](const std::any& v) { return std::any_cast<int>(v) % 3 == 0; });
  std::vector<int> got;
  for (const std::any& v : Drain(*s)) got.push_back(std::any_cast<int>(v));
  EXPECT_EQ(got, (std::vector<int>{0, 3, 6, 9}));
}

TEST(Do, CallsTheFunctionBeforePassingOn) {
  std::vector<int> seen;
  StreamPtr s = Do(Finite(5), [&](const std::any& v) { seen.push_back(std::any_cast<int>(v)); });
  std::vector<int> got;
  for (const std::any& v : Drain(*s)) got.push_back(std::any_cast<int>(v));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen, got);
}

TEST(Throttle, PausePerUnit) {
  using std::chrono::nanoseconds;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ThrottlePause(200, 0), nanoseconds(200ms));
  EXPECT_EQ(ThrottlePause(2, 1), nanoseconds(2s));
  EXPECT_EQ(ThrottlePause(3, 2), nanoseconds(3min));
  EXPECT_EQ(ThrottlePause(1, 3), nanoseconds(1h));
  EXPECT_EQ(ThrottlePause(2, 7), nanoseconds(0));
  EXPECT_EQ(ThrottlePause(2, -1), nanoseconds(0));
  EXPECT_EQ(ThrottlePause(0, 1), nanoseconds(0));
  EXPECT_EQ(ThrottlePause(-5, 1), nanoseconds(0));
  EXPECT_EQ(ThrottlePause(kMax, 3), nanoseconds(kMax));
  EXPECT_EQ(ThrottlePause(kMax / 1000, 0), nanoseconds(kMax));
}

TEST(Throttle, OneValuePerPause) {
  StreamPtr s = Throttle(Finite(3), 200, 0);
  // The input ends at once; the throttle ends with it and drops what it held, so read the
  // first value, then expect the end.
  ASSERT_TRUE(s->Next());
  Drain(*s);

  // A source that stays open: values come at most one per 200 ms.
  auto data = std::make_shared<Chan>(16);
  auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
  for (int i = 0; i < 3; ++i) data->Send(i);
  StreamPtr t = Throttle(in, 200, 0);
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::any> v = t->Next();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::any_cast<int>(*v), i);
    at.push_back(Clock::now());
  }
  EXPECT_GE(at[1] - at[0], 190ms);
  EXPECT_GE(at[2] - at[1], 190ms);
  data->Close();
  EXPECT_FALSE(t->Next());
}

TEST(Throttle, UnknownUnitDoesNotPause) {
  auto data = std::make_shared<Chan>(16);
  auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
  for (int i = 0; i < 10; ++i) data->Send(i);
  StreamPtr t = Throttle(in, 1, 7);
  for (int i = 0; i < 10; ++i) {
    std::optional<std::any> v = t->Next();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::any_cast<int>(*v), i);
  }
  data->Close();
  EXPECT_FALSE(t->Next());
}

// Sets the channel buffer length for one test.
class BufferLength {
 public:
  explicit BufferLength(int64_t n) : saved_(config::Sensor.ChannelBufferLength) { config::Sensor.ChannelBufferLength = n; }
  ~BufferLength() { config::Sensor.ChannelBufferLength = saved_; }

 private:
  const int64_t saved_;
};

// Do, Filter and Limit, which run in their reader's thread, read their input's queue.
TEST(Stream, CapacitiesFollowTheSettingWhenMade) {
  BufferLength length(7);
  StreamPtr c = Chargen();
  auto [joined, j] = NewJoiner();
  StreamPtr d = Do(c, [](const std::any&) {});
  StreamPtr f = Filter(d, [](const std::any&) { return true; });
  StreamPtr t = Throttle(f, 0, 0);
  StreamPtr l = Limit(t, 1);
  for (const StreamPtr& s : {c, joined}) EXPECT_EQ(s->Data->Capacity(), 7u);
  EXPECT_EQ(t->Data->Capacity(), 0u);
  EXPECT_EQ(d->Data, c->Data);
  EXPECT_EQ(f->Data, c->Data);
  EXPECT_EQ(l->Data, t->Data);
  for (const StreamPtr& s : {c, joined}) EXPECT_EQ(s->Ctrl->Capacity(), 0u);
  EXPECT_EQ(d->Ctrl, c->Ctrl);  // operators share their input's control queue
  EXPECT_EQ(l->Ctrl, c->Ctrl);
  ASSERT_TRUE(l->Next());
  EXPECT_FALSE(l->Next());
  l->Close();
  j.Close();
  Drain(*joined);
}

// During a pause the throttle takes what comes, holds as many values as the buffer length and
// drops the rest.
TEST(Throttle, HoldsUpToTheBufferLengthDuringAPause) {
  BufferLength length(2);
  auto data = std::make_shared<Chan>(16);
  auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
  for (int i = 0; i < 10; ++i) data->Send(i);
  StreamPtr t = Throttle(in, 1, 1);
  std::optional<std::any> v = t->Next();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<int>(*v), 0);
  EXPECT_TRUE(Eventually([&] { return !data->ReadyToRecv(); }));  // the producer is not held up
  for (int want : {1, 2}) {
    v = t->Next();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::any_cast<int>(*v), want);
  }
  data->Close();
  EXPECT_FALSE(t->Next());
}

// A Limit or Throttle whose input keeps coming leaves its producer running, and a Throttle in
// an hour-long pause ends as soon as its input does.
TEST(Operators, NeverStallTheProducer) {
  const size_t before = Baseline();
  for (const bool throttle : {false, true}) {
    // The stages outlive this loop by a little: what they touch is shared with them.
    auto produced = std::make_shared<std::atomic<int64_t>>(0);
    StreamPtr counted = Do(Chargen(), [produced](const std::any&) { ++*produced; });
    StreamPtr s = throttle ? Throttle(counted, 1, 3) : Limit(counted, 3);
    for (int i = 0; i < (throttle ? 1 : 3); ++i) ASSERT_TRUE(s->Next());
    if (!throttle) {
      EXPECT_FALSE(s->Next());
    }
    // Far more than the queues between them hold.
    EXPECT_TRUE(Eventually([&] { return *produced > 100000; })) << throttle;
    s->Close();
    Drain(*s);
  }
  EXPECT_TRUE(Eventually([&] { return Threads() <= before; }));
}

// Do, Filter and Limit start no thread: their functions run in the thread that reads them. (A
// limit that reaches its count reads its input on in a task of its own.)
TEST(Operators, DoFilterAndLimitRunInTheReadersThread) {
  const size_t before = Baseline();
  std::set<std::thread::id> callers;
  StreamPtr s = Limit(Do(Filter(Finite(10),
                                [&](const std::any& v) {
                                  callers.insert(std::this_thread::get_id());
                                  return std::any_cast<int>(v) % 2 == 0;
                                }),
                         [&](const std::any&) { callers.insert(std::this_thread::get_id()); }),
                      100);
  EXPECT_EQ(Threads(), before);
  std::vector<int> got;
  for (const std::any& v : Drain(*s)) got.push_back(std::any_cast<int>(v));
  EXPECT_EQ(got, (std::vector<int>{0, 2, 4, 6, 8}));
  EXPECT_EQ(callers, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

// Take hands over what has arrived and tells of the end with the last values: a limit whose
// count falls within one take, and a limit of 0, which has ended before anything is taken.
TEST(Stream, TakeTellsOfTheEndWithTheLastValues) {
  Batch got;
  StreamPtr s = Limit(Finite(10), 3);
  EXPECT_TRUE(s->Take(got, 0));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(s->Take(got, 100));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::any_cast<int>(got[2]), 2);
  EXPECT_FALSE(s->Take(got, 100));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(s->Next());

  got.clear();
  s = Limit(Finite(10), 0);
  EXPECT_FALSE(s->Take(got, 0));
  EXPECT_FALSE(s->Take(got, 100));
  EXPECT_TRUE(got.empty());
}

// A stage over a limit that has passed its count ends with it, though the limit's input stays
// open and quiet: the queue they would wait on never changes again. A throttle passes the
// limit's first value and drops the second, which comes during its pause of an hour.
TEST(Operators, StagesOverAnEndedLimitEnd) {
  const struct {
    const char* name;
    std::function<StreamPtr(const StreamPtr&)> make;
    size_t fromTwo;
  } cases[] = {
      {"filter", [](const StreamPtr& in) { return Filter(in, [](const std::any&) { return true; }); }, 2},
      {"throttle", [](const StreamPtr& in) { return Throttle(in, 1, 3); }, 1},
      {"limit", [](const StreamPtr& in) { return Limit(in, 5); }, 2},
  };
  for (const auto& c : cases) {
    for (const int64_t count : {0, 2}) {
      auto data = std::make_shared<Chan>(4);
      auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
      for (int i = 0; i < 3; ++i) data->Send(i);
      StreamPtr s = c.make(Limit(in, count));
      EXPECT_EQ(Drain(*s).size(), count == 0 ? 0 : c.fromTwo) << c.name << " " << count;
    }
  }
}

// A tick is stamped when it is sent, which a busy machine may delay past the next one's time:
// each is checked against the start, taken before the ticker's clock starts.
TEST(Ticker, TicksAtItsInterval) {
  const auto start = std::chrono::system_clock::now();
  StreamPtr s = Ticker(50ms);
  std::optional<std::any> a = s->Next();
  std::optional<std::any> b = s->Next();
  ASSERT_TRUE(a && b);
  const auto ta = std::any_cast<std::chrono::system_clock::time_point>(*a);
  const auto tb = std::any_cast<std::chrono::system_clock::time_point>(*b);
  EXPECT_GE(ta - start, 40ms);
  EXPECT_GE(tb - start, 90ms);
  s->Close();
  Drain(*s);
}

TEST(Joiner, OffBeforeSourcesThenOn) {
  auto [out, j] = NewJoiner();
  j.Off();
  StreamPtr a = Chargen();
  StreamPtr b = Finite(5);
  EXPECT_TRUE(j.Add(a));
  EXPECT_TRUE(j.Add(b));
  // Off was handled before the adds were answered: nothing has been read.
  EXPECT_FALSE(out->Data->TryRecv());
  EXPECT_FALSE(a->Data->Closed());
  j.On();
  bool chars = false;
  int ints = 0;
  while (!chars || ints < 5) {
    std::optional<std::any> v = out->Next();
    ASSERT_TRUE(v);
    if (v->type() == typeid(std::string)) chars = true;
    if (v->type() == typeid(int)) ++ints;
  }
  out->Close();
  Drain(*out);
  EXPECT_TRUE(a->Data->Closed());
}

TEST(Joiner, RemoveAnswersWhetherItWasAnInput) {
  auto [out, j] = NewJoiner();
  auto data = std::make_shared<Chan>(4);
  auto s = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
  EXPECT_FALSE(j.Remove(s));
  EXPECT_TRUE(j.Add(s));
  EXPECT_TRUE(j.Remove(s));
  EXPECT_FALSE(j.Remove(s));
  data->Send(7);
  out->Close();
  EXPECT_FALSE(out->Next());  // no inputs: the fan-in ends at once
  EXPECT_FALSE(s->Ctrl->Closed());
  std::optional<std::any> left = data->TryRecv();  // never read by the fan-in
  ASSERT_TRUE(left);
  EXPECT_EQ(std::any_cast<int>(*left), 7);
}

// Reading is off while the sources are added, as a subscription adds them: a fan-in whose
// output is full handles no control message, and the first source alone fills the output
// before the second Add if this thread is slow to send it.
TEST(Joiner, ClosingTheOutputEndsBothSources) {
  auto [out, j] = NewJoiner();
  StreamPtr a = Chargen();
  StreamPtr b = Chargen();
  j.Off();
  j.Add(a);
  j.Add(b);
  j.On();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(out->Next());
  out->Close();
  Drain(*out);
  EXPECT_TRUE(a->Ctrl->Closed());
  EXPECT_TRUE(b->Ctrl->Closed());
  EXPECT_TRUE(a->Data->Closed());
  EXPECT_TRUE(b->Data->Closed());
}

TEST(Joiner, InputThatEndsIsDroppedAndTheOutputStaysOpen) {
  auto [out, j] = NewJoiner();
  j.Add(Finite(3));
  std::set<int> got;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::any> v = out->Next();
    ASSERT_TRUE(v);
    got.insert(std::any_cast<int>(*v));
  }
  EXPECT_EQ(got, (std::set<int>{0, 1, 2}));
  // Still open: a later input is read.
  j.Add(Chargen());
  std::optional<std::any> v = out->Next();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<std::string>(*v), " ");
  j.Close();
  Drain(*out);
}

// A limited input ends with its count, when its own input has sent that many values and stays
// open and quiet, and so does one that has ended before it is added: neither holds up the
// fan-in's end.
TEST(Joiner, LimitedInputsEndWithTheirCount) {
  for (const int64_t count : {0, 2}) {
    auto data = std::make_shared<Chan>(8);
    auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
    for (int64_t i = 0; i < count; ++i) data->Send(i);
    auto [out, j] = NewJoiner();
    j.Add(Limit(in, count));
    for (int64_t i = 0; i < count; ++i) ASSERT_TRUE(out->Next()) << count;
    j.Close();
    EXPECT_TRUE(Drain(*out).empty()) << count;
  }
}

TEST(Joiner, PicksAmongReadyInputsAtRandom) {
  auto [out, j] = NewJoiner();
  j.Off();
  StreamPtr a = Finite(200);
  auto b_data = std::make_shared<Chan>(200);
  for (int i = 0; i < 200; ++i) b_data->Send(std::string("b"));
  b_data->Close();
  j.Add(a);
  j.Add(std::make_shared<Stream>(std::make_shared<Chan>(0), b_data));
  j.On();
  // With both inputs full, the first hundred values come from both, not from the first alone.
  int from_b = 0;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::any> v = out->Next();
    ASSERT_TRUE(v);
    from_b += v->type() == typeid(std::string);
  }
  EXPECT_GT(from_b, 10);
  EXPECT_LT(from_b, 90);
  j.Close();
  Drain(*out);
}

void SendBogusControlMessage() {
  JoinerResult joined = NewJoiner();
  joined.stream->Ctrl->Send(std::string("bogus"));
  joined.stream->Next();  // the fan-in ends the process first
}

TEST(JoinerDeathTest, UnknownControlMessageEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendBogusControlMessage(), ::testing::ExitedWithCode(255), "Unknown control message: bogus");
}

// The reader closes the outermost stream and stops reading: every task of the chain ends.
TEST(Chain, ClosedAndAbandonedLeavesNoTask) {
  const size_t before = Baseline();
  {
    auto [joined, j] = NewJoiner();
    j.Off();
    j.Add(Chargen());
    j.Add(Chargen());
    j.On();
    StreamPtr s = Filter(joined, [](const std::any&) { return true; });
    s = Do(s, [](const std::any&) {});
    StreamPtr throttled = Throttle(s, 1, 1);
    StreamPtr limited = Limit(throttled, 1000000);
    ASSERT_TRUE(limited->Next());
    limited->Close();
  }
  EXPECT_TRUE(Eventually([&] { return Threads() <= before; })) << Threads() << " threads, " << before << " before";
}


// Values pass every stage in order and unchanged, whatever the queues hold, hand-over queues
// included.
TEST(Chain, DeliversEveryValueInOrder) {
  for (const int64_t length : {-1, 1, 7, 1024}) {
    BufferLength buffer(length);
    auto [joined, j] = NewJoiner();
    j.Add(Chargen());
    StreamPtr s = Filter(joined, [](const std::any& v) { return std::any_cast<std::string>(v) != "!"; });
    s = Do(s, [](const std::any&) {});
    s = Limit(s, 10000);
    std::string got;
    while (std::optional<std::any> v = s->Next()) got += std::any_cast<std::string>(*v);
    ASSERT_EQ(got.size(), 10000u) << length;
    char want = ' ';
    for (size_t i = 0; i < got.size(); ++i) {
      if (want == '!') ++want;
      ASSERT_EQ(got[i], want) << length << " at " << i;
      want = want == '~' ? ' ' : static_cast<char>(want + 1);
    }
    s->Close();
    Drain(*s);
  }
}

// An input that stays open with a few values: each stage passes on what it has without
// waiting for more.
TEST(Chain, PassesAFewValuesWithoutWaitingForMore) {
  auto data = std::make_shared<Chan>(16);
  auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
  auto [joined, j] = NewJoiner();
  j.Add(in);
  StreamPtr s = Limit(Do(Filter(joined, [](const std::any&) { return true; }), [](const std::any&) {}), 1000);
  for (int i = 0; i < 3; ++i) data->Send(i);
  for (int i = 0; i < 3; ++i) {
    std::optional<std::any> v = Poll(*s);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::any_cast<int>(*v), i);
  }
  data->Send(3);  // and the next one on its own
  std::optional<std::any> v = Poll(*s);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<int>(*v), 3);
  s->Close();
  data->Close();
  EXPECT_TRUE(Drain(*s).empty());
}

// Something a task holds that takes a while to let go of: set once it has been released.
class SlowRelease {
 public:
  explicit SlowRelease(std::atomic<bool>& released) : released_(released) {}
  ~SlowRelease() {
    std::this_thread::sleep_for(200ms);
    released_ = true;
  }

 private:
  std::atomic<bool>& released_;
};

// Dropping the last handle of a chain returns only once every task of the chain has ended and
// let go of what it held.
TEST(Chain, LastHandleJoinsEveryTask) {
  std::atomic<bool> released{false};
  {
    auto slow = std::make_shared<SlowRelease>(released);
    StreamPtr s = Limit(Do(Chargen(), [slow](const std::any&) {}), 3);
    slow.reset();
    EXPECT_EQ(Drain(*s).size(), 3u);
    s->Close();
  }
  EXPECT_TRUE(released);
}

// An input of the caller's that never ends: the last handle of the stream over it stops the
// task that reads it, whatever that task waits for.
TEST(Chain, LastHandleStopsTasksOverAnEndlessInput) {
  const size_t before = Baseline();
  const struct {
    const char* name;
    std::function<StreamPtr(const StreamPtr&)> make;
  } cases[] = {
      {"do", [](const StreamPtr& in) { return Do(in, [](const std::any&) {}); }},
      {"filter", [](const StreamPtr& in) { return Filter(in, [](const std::any&) { return true; }); }},
      {"throttle", [](const StreamPtr& in) { return Throttle(in, 1, 3); }},
      {"limit", [](const StreamPtr& in) { return Limit(in, 1); }},
      {"joiner",
       [](const StreamPtr& in) {
         JoinerResult joined = NewJoiner();
         joined.joiner.Add(in);
         return joined.stream;
       }},
  };
  for (const auto& c : cases) {
    auto data = std::make_shared<Chan>(4);
    auto in = std::make_shared<Stream>(std::make_shared<Chan>(0), data);
    data->Send(1);
    StreamPtr s = c.make(in);
    ASSERT_TRUE(s->Next()) << c.name;
    s.reset();
    EXPECT_TRUE(in->Ctrl->Closed()) << c.name;
    EXPECT_FALSE(data->Closed()) << c.name;
    EXPECT_TRUE(Eventually([&] { return Threads() <= before; })) << c.name;
  }
}

}  // namespace
}  // namespace qrvtrace::stream
