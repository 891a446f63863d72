/*
 * Unit tests for the forensic evaluator. They build process records in a tree the way the arbiter
 * keeps it, then feed the evaluator new processes, UID, exec and fork events, snapshots and log
 * records. Each test checks which observations land on the stored record and which calls ask for
 * the lineage to be exported. The fixture pairs one IDS bounded at 10000 with one tree, so
 * observations and remembered commands carry over between cases within a test, and each case gets
 * its own pid. Standalone tests build small IDS instances to exercise the command LRU and the
 * attribute table bound directly.
 */
#include "processinfo/ids/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "processinfo/tree/tree.h"
#include "runtime/log.h"
#include "sensorstats/stats.h"

namespace deep::ids {
namespace {

using SensorProto::ForensicEvent;
using SensorProto::ProcessInfo;

// Microseconds per second, the unit of every event time passed to the evaluator below.
constexpr uint64_t kSec = 1000000;

// A record as a snapshot would store it: the uid plus its decimal text as user_id. The exec path
// and command string are set only when non-empty, so Rec(1000) sets neither.
ProcessInfo Rec(uint32_t uid, std::string exec = "", std::string cmd = "") {
  ProcessInfo r;
  r.set_uid(uid);
  r.set_user_id(std::to_string(uid));
  if (!exec.empty()) r.set_exec_path(std::move(exec));
  if (!cmd.empty()) r.set_command_string(std::move(cmd));
  return r;
}

// A bare event record holding only its kind and its time in microseconds; every other field stays
// unset.
ProcessInfo Event(ProcessInfo::ProcEventType kind, uint64_t t) {
  ProcessInfo r;
  r.set_proc_event(kind);
  r.set_proc_event_time_usec(t);
  return r;
}

// A UID change as reported by an event at time t. The caller stores the uid afterwards; see
// ApplyUID.
ProcessInfo UIDEvent(uint32_t uid, uint64_t t) {
  ProcessInfo r = Event(ProcessInfo::UID, t);
  r.set_uid(uid);
  return r;
}

// An exec event with path and command line. t defaults to 1 because the tests that use it do not
// depend on its time.
ProcessInfo ExecEvent(std::string exec, std::string cmd, uint64_t t = 1) {
  ProcessInfo r = Event(ProcessInfo::EXEC, t);
  r.set_exec_path(std::move(exec));
  r.set_command_string(std::move(cmd));
  return r;
}

// A log-derived record carrying one forensic event of `kind` with a fixed timestamp. For
// side-channel and shellcode kinds the bitmap goes into that kind's own data, so the merge tests
// can check how sources combine, e.g. 1 then 2 gives 3.
ProcessInfo LogRecord(SensorProto::SecuritySignal kind, uint64_t bitmap = 0) {
  ProcessInfo r;
  ForensicEvent* fe = r.add_forensic_events();
  fe->set_security_event(kind);
  fe->set_event_ts(42);
  if (kind == SensorProto::SIDE_CHANNEL) fe->mutable_side_channel_data()->set_signal_sources_bitmap(bitmap);
  if (kind == SensorProto::SHELLCODE) fe->mutable_shellcode_data()->set_signal_sources_bitmap(bitmap);
  return r;
}

// The bool comparison adds 0 or 1, so this counts the events of one kind.
int Count(const ProcessInfo& r, SensorProto::SecuritySignal kind) {
  int n = 0;
  for (const ForensicEvent& fe : r.forensic_events()) n += fe.security_event() == kind;
  return n;
}

// A tree the test builds, as the arbiter keeps it.
class IDSTest : public ::testing::Test {
 protected:
  // Inserts a process keyed by pid, using the pid as both parts of the key and as its start time,
  // so every pid gives a distinct key. A ppid of 0 means no parent. The record is attached only
  // after the tree accepts the process.
  tree::ProcessRef Add(uint32_t pid, uint32_t ppid, ProcessInfo r) {
    auto p = std::make_shared<pi::Process>();
    r.set_process_id(pid);
    r.set_start_time_usec(pid);
    if (ppid != 0) r.set_parent_process_id(ppid);
    std::vector<tree::ProcessRef> adopted;
    // Tree::Add takes the parent by pointer (null for a root), so the pid is copied into a local
    // whose address lasts for the call.
    const tree::PID parent = ppid;
    EXPECT_FALSE(tree_.Add({pid, pid}, ppid != 0 ? &parent : nullptr, p, adopted));
    p->PI = std::make_shared<ProcessInfo>(std::move(r));
    return p;
  }
  // A UID event as the arbiter applies it: evaluated, then stored.
  bool ApplyUID(pi::Process& p, uint32_t uid, uint64_t t) {
    // Evaluated before the stored uid is rewritten, the order the arbiter uses; the uid of the
    // stored record is updated only afterwards.
    const bool out = ids_.EvalUpdate(UIDEvent(uid, t), p);
    p.PI->set_uid(uid);
    return out;
  }

  // One evaluator per test, shared by all its cases, with both tables bounded at 10000.
  IDS ids_{10000};
  tree::Tree tree_;
};

// Each case starts a fresh process at the `start` uid and applies UID events. Per step it checks
// whether export is requested, and at the end it checks the PRIV_ESCALATION count and the
// privilege_escalated flag.
TEST_F(IDSTest, PrivilegeEscalationByUIDEvents) {
  struct Step {
    uint32_t uid;
    uint64_t t;
    bool exported;
  };
  struct Case {
    const char* name;
    uint32_t start;
    std::vector<Step> steps;
    int events;
  };
  // The one-second window: after a drop at 5 s, a return to root at 5 s + 999999 us raises
  // nothing, but one at 6 s (1000000 us later) or 6.5 s does. A return stamped at 4 s, before the
  // drop, is outside the window and raises. In the last case a second root event still asks for
  // export while the record keeps one event.
  const std::vector<Case> cases = {
      {"user to root", 1000, {{0, 5 * kSec, true}}, 1},
      {"user to user", 1000, {{1001, 5 * kSec, false}}, 0},
      {"back to root within a second of a drop", 0, {{1000, 5 * kSec, false}, {0, 5 * kSec + 999999, false}}, 0},
      {"back to root a second after a drop", 0, {{1000, 5 * kSec, false}, {0, 6 * kSec, true}}, 1},
      {"back to root 1.5 s after a drop", 0, {{65534, 5 * kSec, false}, {0, 6 * kSec + kSec / 2, true}}, 1},
      {"a time before the drop is not within its second", 0, {{1000, 5 * kSec, false}, {0, 4 * kSec, true}}, 1},
      {"root to root without an event", 0, {{0, 5 * kSec, false}}, 0},
      {"once raised, every event with the same uid again", 1000,
       {{0, 5 * kSec, true}, {0, 6 * kSec, true}, {1000, 7 * kSec, false}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pids 100, 101, … follow the case index, so no two cases share a tree key.
    tree::ProcessRef p = Add(static_cast<uint32_t>(100 + (&c - cases.data())), 0, Rec(c.start, "/bin/x", "x"));
    for (const Step& s : c.steps) EXPECT_EQ(ApplyUID(*p, s.uid, s.t), s.exported) << "uid " << s.uid;
    EXPECT_EQ(Count(*p->PI, SensorProto::PRIV_ESCALATION), c.events);
    EXPECT_EQ(p->PI->privilege_escalated(), c.events > 0);
  }
}

// Snapshots read /proc on their own schedule, so one may see a uid before or after the event
// that changed it is handled; the verdict must not depend on which came first.
TEST_F(IDSTest, PrivilegeEscalationWhateverTheSnapshotsRead) {
  struct Step {
    bool snapshot;  // a snapshot that read this uid, or the UID event that reports it
    uint32_t uid;
    uint64_t t;
    bool exported;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int events;
  };
  // Snapshots never ask for export. In the third case the drop is first read by a snapshot, its
  // event comes at 5 s, and the return to root at 5.5 s falls within a second of it, so nothing is
  // raised. The fourth case shows that snapshots reading root after the escalation add no second
  // event.
  const std::vector<Case> cases = {
      {"return to root read before its event",
       {{false, 65534, 5 * kSec, false}, {true, 0, 0, false}, {false, 0, 6 * kSec + kSec / 2, true}}, 1},
      {"drop and return read before their events",
       {{true, 65534, 0, false}, {false, 65534, 5 * kSec, false}, {true, 0, 0, false},
        {false, 0, 6 * kSec + kSec / 2, true}},
       1},
      {"drop read before its event, return within a second",
       {{true, 65534, 0, false}, {false, 65534, 5 * kSec, false}, {false, 0, 5 * kSec + kSec / 2, false}}, 0},
      {"snapshots after the escalation add none",
       {{false, 65534, 5 * kSec, false}, {false, 0, 7 * kSec, true}, {true, 0, 0, false}, {true, 0, 0, false}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made by a snapshot as root, as the arbiter makes it.
    tree::ProcessRef p = Add(static_cast<uint32_t>(200 + (&c - cases.data())), 0, Rec(0, "/bin/x", "x"));
    // A process first made by a snapshot raises nothing on EvalNew even though it runs as root.
    EXPECT_FALSE(ids_.EvalNew(*p));
    for (const Step& s : c.steps) {
      if (s.snapshot) {
        // Evaluated, then it replaces the stored record's fields.
        ProcessInfo snap = *p->PI;
        snap.clear_forensic_events();
        snap.set_uid(s.uid);
        EXPECT_EQ(ids_.EvalUpdate(snap, *p), s.exported) << "snapshot uid " << s.uid;
        // As with events, the stored uid changes only after evaluation.
        p->PI->set_uid(s.uid);
      } else {
        EXPECT_EQ(ApplyUID(*p, s.uid, s.t), s.exported) << "event uid " << s.uid;
      }
    }
    EXPECT_EQ(Count(*p->PI, SensorProto::PRIV_ESCALATION), c.events);
    EXPECT_EQ(p->PI->privilege_escalated(), c.events > 0);
  }
}

// A FORK child running as root under a user's process: EvalNew raises escalation, and the event
// carries the parent's exe, command line, uptime and username.
TEST_F(IDSTest, ForkedRootChildOfAUserEscalatesWithItsParent) {
  ProcessInfo parent = Rec(1000, "/usr/bin/sudo", "sudo id");
  parent.set_uptime_usec(777);
  parent.set_username("alice");
  Add(10, 0, parent);
  ProcessInfo child = Event(ProcessInfo::FORK, 1);
  child.set_uid(0);
  tree::ProcessRef p = Add(11, 10, child);
  EXPECT_TRUE(ids_.EvalNew(*p));
  ASSERT_EQ(Count(*p->PI, SensorProto::PRIV_ESCALATION), 1);
  const auto& data = p->PI->forensic_events(0).priv_escalation_data();
  EXPECT_EQ(data.parent_exe(), "/usr/bin/sudo");
  EXPECT_EQ(data.parent_cmdline(), "sudo id");
  EXPECT_EQ(data.parent_uptime(), 777u);
  EXPECT_EQ(data.parent_username(), "alice");
  // The evaluator stamps the event itself, since the FORK record's time is not copied into it
  // here.
  EXPECT_GT(p->PI->forensic_events(0).event_ts(), 0u);
  // A root child of a root parent, and a snapshot-made process, raise nothing.
  Add(12, 0, Rec(0, "/sbin/init", "init"));
  ProcessInfo rootChild = Event(ProcessInfo::FORK, 1);
  rootChild.set_uid(0);
  EXPECT_FALSE(ids_.EvalNew(*Add(13, 12, rootChild)));
  // Pid 14 is a root child of the same user parent, but it is built as a plain record rather than
  // a FORK event, so it raises nothing.
  EXPECT_FALSE(ids_.EvalNew(*Add(14, 10, Rec(0, "/bin/y", "y"))));
}

// Mode 0104755 is a regular file with the set-user-ID bit (04000). The escalation already raised
// by the UID event gains types_bitmap 1 instead of adding a second event, and export is requested
// again.
TEST_F(IDSTest, SetUserIDExecMarksTheEscalation) {
  tree::ProcessRef p = Add(20, 0, Rec(1000, "/bin/sh", "sh"));
  ASSERT_TRUE(ApplyUID(*p, 0, 5 * kSec));
  ProcessInfo exec = ExecEvent("/usr/bin/passwd", "passwd");
  exec.mutable_file_attr()->set_mode(0104755);
  EXPECT_TRUE(ids_.EvalUpdate(exec, *p));
  EXPECT_EQ(p->PI->forensic_events(0).priv_escalation_data().types_bitmap(), 1u);
  ASSERT_EQ(Count(*p->PI, SensorProto::PRIV_ESCALATION), 1);
}

// Children of cron exec /bin/ls. The first run is unseen, so it gets one CMD_NOT_SEEN and asks for
// export; the second is seen. Then 10000 triples from another source fill the LRU, evicting cron's
// triple, so a third run is unseen again.
TEST_F(IDSTest, UnseenCommands) {
  ProcessInfo cron = Rec(0, "/usr/sbin/cron", "/usr/sbin/cron -f");
  cron.set_user_id("root");
  cron.set_username("root");
  Add(30, 0, cron);
  auto run = [&](uint32_t pid) {
    tree::ProcessRef child = Add(pid, 30, Rec(0, "/usr/sbin/cron", "/usr/sbin/cron -f"));
    const bool out = ids_.EvalUpdate(ExecEvent("/bin/ls", "ls"), *child);
    return std::pair(out, Count(*child->PI, SensorProto::CMD_NOT_SEEN));
  };
  EXPECT_EQ(run(31), std::pair(true, 1));
  EXPECT_EQ(run(32), std::pair(false, 0));
  // Exactly the bound of new triples, each from another source. The count stays at 10000 while the
  // older cron/ls triple falls out.
  for (int i = 0; i < 10000; ++i) ids_.isCmdSeen("/usr/sbin/other", "root", "/bin/" + std::to_string(i));
  EXPECT_EQ(ids_.cmdCount(), 10000u);
  EXPECT_EQ(run(33), std::pair(true, 1));

  // A record with no exec path or command: the event still describes the cron parent.
  tree::ProcessRef again = Add(34, 30, Rec(0));
  ASSERT_TRUE(ids_.EvalUpdate(ExecEvent("/bin/true", "true"), *again));
  const auto& data = again->PI->forensic_events(0).cmd_not_seen_data();
  EXPECT_EQ(data.parent_exepath(), "/usr/sbin/cron");
  EXPECT_EQ(data.parent_cmdline(), "/usr/sbin/cron -f");
  EXPECT_EQ(data.parent_username(), "root");
  // Raised once per process until an export clears it.
  EXPECT_FALSE(ids_.EvalUpdate(ExecEvent("/bin/false", "false"), *again));
}

TEST(IDSLRU, EvictsTheLeastRecentlySeen) {
  // Capacity 2. The hit on a moves it to the front, so b is the least recent when c arrives; later
  // the hit on a leaves c the oldest when b returns.
  IDS ids(2);
  EXPECT_FALSE(ids.isCmdSeen("/bin/p", "0", "a"));
  EXPECT_FALSE(ids.isCmdSeen("/bin/p", "0", "b"));
  EXPECT_TRUE(ids.isCmdSeen("/bin/p", "0", "a"));
  EXPECT_FALSE(ids.isCmdSeen("/bin/q", "0", "c"));  // evicts b
  EXPECT_TRUE(ids.isCmdSeen("/bin/p", "0", "a"));
  EXPECT_FALSE(ids.isCmdSeen("/bin/p", "0", "b"));  // evicts c
  EXPECT_FALSE(ids.isCmdSeen("/bin/q", "0", "c"));
  EXPECT_EQ(ids.cmdCount(), 2u);
  EXPECT_FALSE(ids.isCmdSeen("/bin/p", "1000", "b"));  // another user is another source
}

// Eviction reuses the oldest triple's entries for the new one: the order and what is
// remembered must stay those of a plain LRU, also when a source loses its last command.
TEST(IDSLRU, OrderAfterEviction) {
  struct Step {
    const char* src;
    const char* user;
    const char* cmd;
    bool seen;
  };
  const Step steps[] = {
      {"/bin/p", "0", "a", false},
      {"/bin/q", "0", "a", false},  // the same command of another source
      {"/bin/p", "0", "a", true},
      {"/bin/p", "0", "b", false},  // evicts q's only triple
      {"/bin/q", "0", "a", false},  // evicts p/a
      {"/bin/p", "0", "b", true},
      {"/bin/p", "0", "a", false},  // evicts q/a
      {"/bin/p", "0", "b", true},
      {"/bin/p", "0", "a", true},
      {"/bin/q", "0", "a", false},  // evicts p/b
      {"/bin/p", "0", "b", false},  // evicts p/a
      {"/bin/q", "0", "a", true},
  };
  // The count grows to 2 and then stays there through every eviction.
  IDS ids(2);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(ids.isCmdSeen(s.src, s.user, s.cmd), s.seen) << "step " << i;
    EXPECT_EQ(ids.cmdCount(), std::min<size_t>(i + 1, 2)) << "step " << i;
  }
}

// A long mixed sequence against a list kept most recent first.
TEST(IDSLRU, MatchesAReferenceList) {
  using Triple = std::array<std::string, 3>;
  // Four sources, two of them the same program under different users; the command slot is filled
  // at each step.
  const Triple sources[] = {{"/bin/p", "0", ""}, {"/bin/q", "0", ""}, {"/bin/p", "1000", ""}, {"/bin/r", "5", ""}};
  constexpr size_t kCap = 5;
  IDS ids(kCap);
  std::vector<Triple> model;
  // A linear congruential step with a fixed seed, so every run replays the same 3000 look-ups.
  uint32_t r = 12345;
  for (int step = 0; step < 3000; ++step) {
    r = r * 1103515245 + 12345;
    // Bits from 8 up pick one of 4 sources and bits from 16 up pick one of 9 commands. That makes
    // 36 triples competing for 5 slots, which gives both hits and evictions.
    Triple t = sources[(r >> 8) % std::size(sources)];
    t[2] = "/usr/bin/c" + std::to_string((r >> 16) % 9);
    // The reference behaviour: a hit moves the triple to the front; a miss on a full list drops
    // the last one; either way the triple is inserted first.
    auto it = std::find(model.begin(), model.end(), t);
    const bool want = it != model.end();
    if (want) {
      model.erase(it);
    } else if (model.size() == kCap) {
      model.pop_back();
    }
    model.insert(model.begin(), t);
    ASSERT_EQ(ids.isCmdSeen(t[0], t[1], t[2]), want) << "step " << step;
    ASSERT_EQ(ids.cmdCount(), model.size()) << "step " << step;
  }
  // What is remembered, checked in order from the least recent so each look-up moves only an
  // entry already checked to the front.
  for (auto it = model.rbegin(); it != model.rend(); ++it) EXPECT_TRUE(ids.isCmdSeen((*it)[0], (*it)[1], (*it)[2]));
}

TEST(IDSLRU, CapacityBelowOneFallsBackToTheDefault) {
  // Capacities 0 and -5 both fall back to 10000. Each logs exactly one line naming the invalid
  // setting, and the sink captures output only while the constructor runs.
  for (int64_t bad : {int64_t{0}, int64_t{-5}}) {
    std::vector<std::string> lines;
    runtime::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    IDS ids(bad);
    runtime::log::SetSink({});
    EXPECT_EQ(ids.maxUnseenCmds(), 10000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("invalid MaxUnseenCmds"), std::string::npos) << lines[0];
    EXPECT_FALSE(ids.isCmdSeen("/bin/p", "0", "a"));
    EXPECT_TRUE(ids.isCmdSeen("/bin/p", "0", "a"));
  }
  // Capacity 1 remembers only the last triple, so a is forgotten as soon as b is seen.
  IDS one(1);
  EXPECT_FALSE(one.isCmdSeen("/bin/p", "0", "a"));
  EXPECT_FALSE(one.isCmdSeen("/bin/p", "0", "b"));
  EXPECT_FALSE(one.isCmdSeen("/bin/p", "0", "a"));
}

// Shells and interpreters get path, comma and command line; an absent command line becomes
// "shortlived". Other programs get the path alone, and an empty exec path gives an empty result
// even when a command is present.
TEST(IDSSources, ShellsAreTellApartByTheirCommandLine) {
  struct Case {
    const char* exec;
    const char* cmd;  // nullptr: absent
    const char* want;
  };
  const Case cases[] = {
      {"/bin/bash", "bash -c x", "/bin/bash,bash -c x"},
      {"/bin/bash", "bash -c y", "/bin/bash,bash -c y"},
      {"/bin/bash", nullptr, "/bin/bash,shortlived"},
      {"/usr/bin/python3.6", "python3.6 a.py", "/usr/bin/python3.6,python3.6 a.py"},
      {"/usr/bin/vim", "vim x", "/usr/bin/vim"},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    ProcessInfo r;
    r.set_exec_path(c.exec);
    if (c.cmd) r.set_command_string(c.cmd);
    // Starts non-empty so the check shows the output is replaced rather than appended to.
    std::string got = "stale";
    getBinPathOrFullCmd(r, got);
    EXPECT_EQ(got, c.want) << c.exec;
  }
  std::string none = "stale";
  getBinPathOrFullCmd(ProcessInfo(), none);
  EXPECT_EQ(none, "");
}

// The first exec of a path stores its attributes, and the same size raises nothing. A new size
// raises one BINARY_CHANGED. Later changes stay silent until RemoveTransientFE takes that event
// out, after which a change raises again. A path ending in " (deleted)" also raises here.
TEST_F(IDSTest, ChangedBinary) {
  auto exec = [](uint64_t size, std::string path = "/usr/bin/tool") {
    ProcessInfo r = ExecEvent(std::move(path), "tool");
    r.mutable_file_attr()->set_size(size);
    return r;
  };
  tree::ProcessRef p = Add(40, 0, Rec(1000));
  EXPECT_FALSE(ids_.EvalUpdate(exec(100), *p));
  EXPECT_FALSE(ids_.EvalUpdate(exec(100), *p));
  EXPECT_TRUE(ids_.EvalUpdate(exec(200), *p));
  EXPECT_EQ(Count(*p->PI, SensorProto::BINARY_CHANGED), 1);
  EXPECT_FALSE(ids_.EvalUpdate(exec(300), *p)) << "raised once until exported";
  ids_.RemoveTransientFE(*p);
  EXPECT_EQ(Count(*p->PI, SensorProto::BINARY_CHANGED), 0);
  EXPECT_TRUE(ids_.EvalUpdate(exec(300), *p)) << "raised again after an export";
  ids_.RemoveTransientFE(*p);
  EXPECT_TRUE(ids_.EvalUpdate(exec(400, "/usr/bin/tool (deleted)"), *p));
  ids_.RemoveTransientFE(*p);
  // Equal sizes, different digests.
  ProcessInfo a = exec(400, "/usr/bin/other");
  a.mutable_file_attr()->set_hash("aa");
  EXPECT_FALSE(ids_.EvalUpdate(a, *p));
  a.mutable_file_attr()->set_hash("bb");
  EXPECT_TRUE(ids_.EvalUpdate(a, *p));
}

// A new path that finds the attribute table over its bound empties it; the paths after it
// reuse its entries and must not inherit the attributes those held.
TEST_F(IDSTest, AttributeTableForgetsPastItsBound) {
  // With bound 2: after /a, /b and /c the table holds 3 entries and still compares, so /a going
  // from 1 to 2 raises. /d finds 3 entries and empties the table, so /a's size 3 is stored anew.
  // By /f the table holds /d, /a and /e, so it empties again. /e's 9 must then be stored fresh
  // rather than compared with the 8 its reused entry held.
  IDS ids(2);
  tree::ProcessRef p = Add(41, 0, Rec(1000));
  struct Step {
    const char* path;
    uint64_t size;
    bool changed;
  };
  const Step steps[] = {
      {"/a", 1, false}, {"/b", 1, false}, {"/c", 1, false},  // one over the bound
      {"/a", 2, true},                                        // known paths are still compared
      {"/d", 1, false},                                       // empties the table
      {"/a", 3, false},                                       // forgotten: stored anew
      {"/e", 7, false}, {"/e", 7, false}, {"/e", 8, true}, {"/a", 4, true},
      {"/f", 1, false},  // empties it again
      {"/e", 9, false}, {"/e", 9, false}, {"/e", 10, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ProcessInfo r = ExecEvent(steps[i].path, "tool");
    r.mutable_file_attr()->set_size(steps[i].size);
    EXPECT_EQ(ids.EvalUpdate(r, *p), steps[i].changed) << "step " << i;
    // Removing the transient event after each step lets every later change raise again.
    ids.RemoveTransientFE(*p);
  }
}

// A snapshot with tty 0 of a shell or interpreter raises SHELLCODE with bitmap 8. The command line
// may be a bare name, a login dash name, NUL-separated arguments or the full path. A path followed
// by a script argument, a non-shell program, or a nonzero tty raises nothing.
TEST_F(IDSTest, ShellWithoutTerminal) {
  struct Case {
    const char* cmd;
    const char* exec;
    uint32_t tty;
    bool shell;
  };
  using namespace std::string_literals;
  // The s literal keeps the embedded NUL that a plain C string would end at. Its c_str pointer
  // marks the case, and the full string is recovered by comparing pointers.
  static const std::string bashI = "bash\0-i"s;
  const Case cases[] = {
      {"sh", "/bin/dash", 0, true},
      {"-bash", "/bin/bash", 0, true},
      {"python3.6", "/usr/bin/python3.6", 0, true},
      {bashI.c_str(), "/bin/bash", 0, true},
      {"/bin/bash", "/bin/bash", 0, true},
      {"/usr/bin/python3.11", "/usr/bin/python3.11", 0, true},
      {"/usr/bin/python3 script.py", "/usr/bin/python3", 0, false},
      {"/usr/bin/vim", "/usr/bin/vim", 0, false},
      {"vim", "/usr/bin/vim", 0, false},
      {"sh", "/bin/dash", 34816, false},
  };
  uint32_t pid = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Pointer identity, not text, picks the NUL-containing string back out.
    const std::string cmd = c.cmd == bashI.c_str() ? bashI : c.cmd;
    tree::ProcessRef p = Add(pid++, 0, Rec(1000, c.exec, cmd));
    ProcessInfo snap = Rec(1000, c.exec, cmd);
    snap.set_tty_nr(c.tty);
    EXPECT_EQ(ids_.EvalUpdate(snap, *p), c.shell);
    ASSERT_EQ(Count(*p->PI, SensorProto::SHELLCODE), c.shell ? 1 : 0);
    if (c.shell) {
      EXPECT_EQ(p->PI->forensic_events(0).shellcode_data().signal_sources_bitmap(), 8u);
    }
  }
}

// Only an sshd at /usr/sbin/sshd run by root exempts the shells below it. A uid-1000 program named
// sshd in a home directory exempts nothing, so the same snapshot raises there.
TEST_F(IDSTest, ShellBelowSSHD) {
  ProcessInfo snap = Rec(1000, "/bin/sh", "sh");
  snap.set_tty_nr(0);
  // Below root's sshd: a login session.
  Add(60, 0, Rec(0, "/usr/sbin/sshd", "sshd: alice"));
  EXPECT_FALSE(ids_.EvalUpdate(snap, *Add(61, 60, Rec(1000, "/bin/sh", "sh"))));
  // A user's own program named sshd exempts nothing.
  Add(62, 0, Rec(1000, "/home/mallory/sshd", "sshd"));
  EXPECT_TRUE(ids_.EvalUpdate(snap, *Add(63, 62, Rec(1000, "/bin/sh", "sh"))));
}

// A second snapshot adds no new source bit and so asks for no export. On q, the audit-log event
// (bitmap 2) gains bit 8 from the snapshot: 2 | 8 = 10, still one event.
TEST_F(IDSTest, ShellSeenAgainIsExportedOnlyForNewSources) {
  ProcessInfo snap = Rec(1000, "/bin/sh", "sh");
  snap.set_tty_nr(0);
  tree::ProcessRef p = Add(70, 0, Rec(1000, "/bin/sh", "sh"));
  EXPECT_TRUE(ids_.EvalUpdate(snap, *p));
  EXPECT_FALSE(ids_.EvalUpdate(snap, *p)) << "bit 8 already there";
  // A kept event from the audit log (bitmap 2) gains bit 8 once.
  tree::ProcessRef q = Add(71, 0, Rec(1000, "/bin/sh", "sh"));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::SHELLCODE, 2), *q));
  EXPECT_TRUE(ids_.EvalUpdate(snap, *q));
  EXPECT_FALSE(ids_.EvalUpdate(snap, *q));
  ASSERT_EQ(Count(*q->PI, SensorProto::SHELLCODE), 1);
  EXPECT_EQ(q->PI->forensic_events(0).shellcode_data().signal_sources_bitmap(), 10u);
}

// On the same process, side channels 1 and 2 merge into one event with 3, and file access keeps
// one event whose file and time are replaced. ACCT_MGMT keeps each occurrence, while raw sockets
// are kept once. An event with no kind adds nothing, though the call still returns true. Total: 1
// + 1 + 2 + 1 = 5.
TEST_F(IDSTest, LogRecordMerges) {
  tree::ProcessRef p = Add(80, 0, Rec(0, "/usr/sbin/sshd", "sshd: bob"));
  // Side channels 1 and 2: one event with 3.
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::SIDE_CHANNEL, 1), *p));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::SIDE_CHANNEL, 2), *p));
  ASSERT_EQ(Count(*p->PI, SensorProto::SIDE_CHANNEL), 1);
  EXPECT_EQ(p->PI->forensic_events(0).side_channel_data().signal_sources_bitmap(), 3u);
  // File access: kept once, its data updated.
  ProcessInfo fa = LogRecord(SensorProto::FILE_ACCESS);
  fa.mutable_forensic_events(0)->mutable_file_access_data()->set_file("/etc/shadow");
  EXPECT_TRUE(ids_.EvalUpdate(fa, *p));
  fa.mutable_forensic_events(0)->mutable_file_access_data()->set_file("/etc/passwd");
  fa.mutable_forensic_events(0)->set_event_ts(99);
  EXPECT_TRUE(ids_.EvalUpdate(fa, *p));
  ASSERT_EQ(Count(*p->PI, SensorProto::FILE_ACCESS), 1);
  // Index 1 because the side-channel event was stored first.
  EXPECT_EQ(p->PI->forensic_events(1).file_access_data().file(), "/etc/passwd");
  EXPECT_EQ(p->PI->forensic_events(1).event_ts(), 99u);
  // Account changes and raw sockets; an event without a kind is ignored.
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::ACCT_MGMT), *p));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::ACCT_MGMT), *p));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::RAW_SOCKET_CREATION), *p));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::RAW_SOCKET_CREATION), *p));
  ProcessInfo empty;
  empty.add_forensic_events()->set_event_ts(1);
  EXPECT_TRUE(ids_.EvalUpdate(empty, *p));
  EXPECT_EQ(Count(*p->PI, SensorProto::ACCT_MGMT), 2);
  EXPECT_EQ(Count(*p->PI, SensorProto::RAW_SOCKET_CREATION), 1);
  EXPECT_EQ(p->PI->forensic_events_size(), 5);
}

// A flood of failed logons naming one process: its record keeps the newest repeated events within
// both bounds and counts the others; its kept events of other kinds stay and are still updated.
TEST_F(IDSTest, RepeatedEventsAreBounded) {
  // A failed logon whose username length sets the event's size, so the byte bound can be
  // exercised.
  auto failed = [](size_t userLen, uint64_t ts) {
    ProcessInfo r;
    ForensicEvent* fe = r.add_forensic_events();
    fe->set_security_event(SensorProto::USER_LOGON_FAILED);
    fe->set_event_ts(ts);
    fe->mutable_user_logon_failed_data()->set_username(std::string(userLen, 'u'));
    return r;
  };
  struct Case {
    const char* name;
    size_t userLen;
    int sent;
  } cases[] = {{"many small", 8, 30000}, {"a few large", 2000, 30}, {"one over the bytes", 20000, 1}};
  uint32_t pid = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t one = failed(c.userLen, 1000000).forensic_events(0).ByteSizeLong();
    const int kept = static_cast<int>(std::min<size_t>(kMaxRepeatedEvents, kMaxRepeatedEventBytes / one));
    tree::ProcessRef p = Add(++pid, 0, Rec(0, "/usr/sbin/sshd", "sshd"));
    ProcessInfo logon = LogRecord(SensorProto::USER_LOGON);
    ProcessInfo fa = LogRecord(SensorProto::FILE_ACCESS);
    ASSERT_TRUE(ids_.EvalUpdate(logon, *p));
    ASSERT_TRUE(ids_.EvalUpdate(fa, *p));
    // The drop counter is process-wide, so only its change during this case is checked.
    const int64_t dropped = sensorstats::Current.ArbiterForensicEventsDropped.load();
    for (int i = 0; i < c.sent; ++i) ids_.EvalUpdate(failed(c.userLen, 1000000 + i), *p);
    EXPECT_EQ(sensorstats::Current.ArbiterForensicEventsDropped.load() - dropped, c.sent - kept);
    std::vector<uint64_t> times, want;
    for (const ForensicEvent& fe : p->PI->forensic_events()) {
      if (fe.security_event() == SensorProto::USER_LOGON_FAILED) times.push_back(fe.event_ts());
    }
    // Only the newest `kept` timestamps survive, in arrival order.
    for (int i = c.sent - kept; i < c.sent; ++i) want.push_back(1000000 + i);
    EXPECT_EQ(times, want);
    // The whole record stays within the byte bound plus 1 KB for its other fields and its two
    // keyed events.
    EXPECT_LE(p->PI->ByteSizeLong(), kMaxRepeatedEventBytes + 1024);
    // The keyed events are still there, once, and the same objects.
    logon.mutable_forensic_events(0)->set_event_ts(7);
    ASSERT_TRUE(ids_.EvalUpdate(logon, *p));
    EXPECT_EQ(Count(*p->PI, SensorProto::USER_LOGON), 1);
    EXPECT_EQ(Count(*p->PI, SensorProto::FILE_ACCESS), 1);
    // After thousands of removals around it, feUser must still point at the record's logon event,
    // shown by its timestamp becoming 7.
    ASSERT_NE(getProcData(*p).feUser, nullptr);
    EXPECT_EQ(getProcData(*p).feUser->event_ts(), 7u);
  }
}

// A USER_LOGON event marks the process fromLogin. After that an exec of a never-seen command
// raises no CMD_NOT_SEEN, and a child added later reports the mark too.
TEST_F(IDSTest, UserLogonStopsCommandChecks) {
  ProcessInfo parent = Rec(1000, "/bin/bash", "bash");
  Add(90, 0, parent);
  tree::ProcessRef p = Add(91, 90, Rec(1000, "/bin/bash", "bash"));
  EXPECT_TRUE(ids_.EvalUpdate(LogRecord(SensorProto::USER_LOGON), *p));
  EXPECT_TRUE(getProcData(*p).fromLogin);
  EXPECT_FALSE(ids_.EvalUpdate(ExecEvent("/usr/bin/never-seen", "never-seen"), *p));
  EXPECT_EQ(Count(*p->PI, SensorProto::CMD_NOT_SEEN), 0);
  // Its children inherit the mark.
  EXPECT_TRUE(getProcData(*Add(92, 91, Rec(1000))).fromLogin);
}

// Escalation plus an unseen command gives two events. RemoveTransientFE drops the command event
// and leaves the escalation at its same address, so the stored fePe pointer stays valid.
TEST_F(IDSTest, RemoveTransientKeepsTheSameEventObjects) {
  Add(100, 0, Rec(1000, "/bin/bash", "bash"));
  tree::ProcessRef p = Add(101, 100, Rec(1000));
  ASSERT_TRUE(ApplyUID(*p, 0, 5 * kSec));
  ASSERT_TRUE(ids_.EvalUpdate(ExecEvent("/bin/first", "first"), *p));
  ASSERT_EQ(p->PI->forensic_events_size(), 2);
  const ForensicEvent* pe = &p->PI->forensic_events(0);
  ids_.RemoveTransientFE(*p);
  ASSERT_EQ(p->PI->forensic_events_size(), 1);
  EXPECT_EQ(&p->PI->forensic_events(0), pe);
  EXPECT_EQ(getProcData(*p).fePe, pe);
  // The kept event is still the one updated.
  ProcessInfo exec = ExecEvent("/usr/bin/su", "su");
  // Mode 04755 carries the set-user-ID bit without file-type bits and still sets types_bitmap 1,
  // read here through the earlier pointer.
  exec.mutable_file_attr()->set_mode(04755);
  EXPECT_TRUE(ids_.EvalUpdate(exec, *p));
  EXPECT_EQ(pe->priv_escalation_data().types_bitmap(), 1u);
  // Nothing but transient events leaves the list empty.
  tree::ProcessRef q = Add(102, 100, Rec(1000));
  // q's only event is the unseen command, so removing transient events leaves its list empty.
  ASSERT_TRUE(ids_.EvalUpdate(ExecEvent("/bin/second", "second"), *q));
  ids_.RemoveTransientFE(*q);
  EXPECT_EQ(q->PI->forensic_events_size(), 0);
}

}  // namespace
}  // namespace deep::ids
