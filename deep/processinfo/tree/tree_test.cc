#include "processinfo/tree/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace deep::tree {
namespace {

ProcessRef New() { return std::make_shared<pi::Process>(); }

bool Contains(const std::vector<ProcessRef>& v, const ProcessRef& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

class TreeTest : public ::testing::Test {
 protected:
  // Adds a new process; `ppid` 0 means no parent pid.
  ProcessRef Add(PID pid, uint64_t start, PID ppid = 0, std::vector<ProcessRef>* adopted = nullptr) {
    ProcessRef p = New();
    std::vector<ProcessRef> got;
    runtime::Error err = t_.Add({pid, start}, ppid != 0 ? &ppid : nullptr, p, got);
    EXPECT_FALSE(err) << err.Text();
    if (adopted != nullptr) *adopted = got;
    return p;
  }
  Tree t_;
};

TEST_F(TreeTest, ParentLinksByStartTime) {
  ProcessRef parent = Add(10, 100);
  ProcessRef same = Add(11, 100, 10);
  ProcessRef older = Add(12, 99, 10);
  EXPECT_EQ(Lineage(same.get()), (std::vector<pi::Process*>{same.get(), parent.get()}));
  EXPECT_EQ(Lineage(older.get()), (std::vector<pi::Process*>{older.get()}));
  EXPECT_EQ(Parent(same.get()), parent.get());
  EXPECT_EQ(Parent(older.get()), nullptr);
  // The older one was not queued either: a later process of pid 10 does not adopt it.
  t_.Kill(parent);
  std::vector<ProcessRef> adopted;
  Add(10, 50, 0, &adopted);
  EXPECT_TRUE(adopted.empty());
}

TEST_F(TreeTest, OrphansWaitForTheirParentPid) {
  ProcessRef a = Add(21, 200, 20);
  ProcessRef b = Add(22, 100, 20);
  EXPECT_EQ(Lineage(a.get()).size(), 1u);
  std::vector<ProcessRef> adopted;
  ProcessRef parent = Add(20, 150, 0, &adopted);
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0], a);
  EXPECT_EQ(Lineage(a.get()).back(), parent.get());
  EXPECT_EQ(Lineage(b.get()).size(), 1u);  // started earlier: not adopted, and off the list
  t_.Kill(parent);
  Add(20, 90, 0, &adopted);
  EXPECT_TRUE(adopted.empty());
}

TEST_F(TreeTest, DeadParentsStayWhileTheyHaveChildren) {
  ProcessRef grand = Add(1, 1);
  ProcessRef parent = Add(2, 2, 1);
  ProcessRef c1 = Add(3, 3, 2);
  ProcessRef c2 = Add(4, 4, 2);
  t_.Kill(parent);
  t_.Kill(grand);
  EXPECT_TRUE(Contains(t_.Complete(), parent));
  EXPECT_TRUE(Contains(t_.Complete(), grand));
  EXPECT_EQ(t_.GetLive(2), nullptr);
  t_.Kill(c1);
  EXPECT_TRUE(Contains(t_.Complete(), parent));
  EXPECT_FALSE(Contains(t_.Complete(), c1));
  t_.Kill(c2);  // the last child: child, dead parent and dead grandparent go
  EXPECT_EQ(t_.Size(), 0u);
}

TEST_F(TreeTest, DuplicatesFailWithoutChanges) {
  ProcessRef p = Add(5, 5);
  std::vector<ProcessRef> adopted;
  runtime::Error err = t_.Add({5, 5}, nullptr, New(), adopted);
  EXPECT_TRUE(err.Is(DupKeyError()));
  EXPECT_EQ(err.Text(), "{PID:5 StartTime:5}: duplicate key");
  err = t_.Add({5, 6}, nullptr, New(), adopted);
  EXPECT_TRUE(err.Is(DupLivePIDError()));
  EXPECT_EQ(t_.Size(), 1u);
  EXPECT_EQ(t_.GetLive(5), p);
}

// A pid reused while the older process waits for its prune: killing the older one again must
// not drop the newer one from the live index.
TEST_F(TreeTest, PidReuseThenStalePruneKeepsTheNewProcessLive) {
  ProcessRef old = Add(7, 100);
  ProcessRef child = Add(8, 101, 7);
  t_.Kill(old);  // ended (kept: it has a child)
  ProcessRef reused = Add(7, 500);
  t_.Kill(old);  // the prune of the ended process, later
  EXPECT_EQ(t_.GetLive(7), reused);
  EXPECT_EQ(t_.GetLiveDiff({8}), (std::vector<ProcessRef>{reused}));
  t_.Kill(child);
  EXPECT_FALSE(Contains(t_.Complete(), old));
  EXPECT_EQ(t_.Get({7, 500}), reused);
}

TEST_F(TreeTest, AdoptOrphanChecks) {
  ProcessRef parent = Add(30, 10);
  ProcessRef child = Add(31, 20, 99);
  ProcessRef young_parent = Add(32, 30);
  EXPECT_EQ(AdoptOrphan(New(), parent).Text(), "invalid child: the process is in no tree");
  EXPECT_EQ(AdoptOrphan(child, New()).Text(), "invalid parent: the process is in no tree");
  EXPECT_EQ(AdoptOrphan(child, young_parent).Text(),
            "child {PID:31 StartTime:20} older than parent {PID:32 StartTime:30}");
  ASSERT_FALSE(AdoptOrphan(child, parent));
  EXPECT_EQ(AdoptOrphan(child, parent).Text(),
            "child {PID:31 StartTime:20} parent already set, can't set {PID:30 StartTime:10}");
  EXPECT_EQ(Lineage(child.get()), (std::vector<pi::Process*>{child.get(), parent.get()}));
  // Its waiting-list entry stays: a process of pid 99 does not take it again.
  std::vector<ProcessRef> adopted;
  Add(99, 15, 0, &adopted);
  EXPECT_TRUE(adopted.empty());
}

TEST_F(TreeTest, KillOfAnUnknownProcessDoesNothing) {
  Add(40, 1);
  t_.Kill(New());
  EXPECT_EQ(t_.Size(), 1u);
  int n = 0;
  t_.ForEach([&](const ProcessRef&) { ++n; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace deep::tree
