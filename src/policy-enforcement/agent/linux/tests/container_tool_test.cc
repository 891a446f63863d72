#include "policy-enforcement/agent/linux/container_tool.h"

#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/linux/tests/enforcer_fixture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using Status = PolicyEnforcementProto::NetworkPolicyConfigStatus;

// A fresh directory whose whole path is root's alone, on a file system that runs programs, in
// the first of /run and / that allows it; empty, with why not, when neither does.
std::filesystem::path MakeRootOnlyDir(std::string* why) {
  // Each base is tried in turn; the first that passes every check and yields a directory wins.
  for (const std::filesystem::path base : {"/run", "/"}) {
    std::string refused;
    // Walks from the base up to the root. Every ancestor must be owned by uid 0 and must have no
    // group or other write bit, else the base is refused.
    for (auto p = base;; p = p.parent_path()) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refused = p.string() + " is not root's alone";
        break;
      }
      if (p == p.root_path()) break;
    }
    struct statvfs fs;
    if (refused.empty() && (statvfs(base.c_str(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) != 0)) {
      refused = base.string() + " does not run programs";
    }
    std::string tmpl = (base / "qrv_tools_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer.
    if (refused.empty() && mkdtemp(tmpl.data()) != nullptr) return tmpl;
    if (refused.empty()) refused = tmpl + ": " + strerror(errno);
    *why += (why->empty() ? "" : "; ") + refused;
  }
  // An empty path signals failure, and why holds each base's refusal joined by "; ".
  return {};
}

// Stand-ins for the container tool, written by the test into a directory of its own: the tool
// runs only from directories whose whole path is root's alone, which the test's working
// directory need not be (below /tmp it is not).
class ContainerToolTest : public PolicyEnforcerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the container tool runs only when owned by root";
    PolicyEnforcerTest::SetUp();
    std::string why;
    tools_ = MakeRootOnlyDir(&why);
    if (tools_.empty()) GTEST_SKIP() << "no place for the stand-in tools: " << why;
  }
  void TearDown() override {
    // Only a directory that was actually made is removed, so a skipped SetUp leaves nothing to
    // clean.
    if (!tools_.empty()) std::filesystem::remove_all(tools_);
    PolicyEnforcerTest::TearDown();
  }
  // dir/enforcer below the tools directory with the shell text body; its absolute path.
  std::string Tool(const std::string& dir, const std::string& body, mode_t mode = 0755) {
    // The tool is always named enforcer; dir may hold a slash, as in open/t.
    const std::string path = (tools_ / dir / "enforcer").string();
    WriteFile(path, "#!/bin/sh\n" + body);
    // The mode is set after writing so each case gets exactly the mode it tests.
    chmod(path.c_str(), mode);
    return path;
  }
  // One run of the tool in dir.
  ContainerToolRun Run(const std::string& dir, const std::string& input, uint32_t wait_seconds) {
    std::string why;
    // Only the one directory is searched.
    const int fd = OpenContainerTool("enforcer", {(tools_ / dir).string()}, &why);
    EXPECT_GE(fd, 0) << why;
    // A failed open yields a default run, and the EXPECT above has already recorded the failure.
    if (fd < 0) return ContainerToolRun();
    ContainerToolRun run = RunContainerTool(fd, input, wait_seconds);
    close(fd);
    return run;
  }
  static bool Gone(const std::string& pid_text) {
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only probes for the process. ESRCH means it no longer exists, so it was both killed
    // and reaped, because an unreaped zombie still answers the probe.
    return kill(pid, 0) != 0 && errno == ESRCH;
  }

  std::filesystem::path tools_;
};

TEST_F(ContainerToolTest, RunResults) {
  struct Case {
    const char* what;
    std::string body;
    size_t input_size;
    uint32_t wait_seconds;
    int result;
    bool echoed;  // the output is the input
    const char* logged;
  } cases[] = {
      {"success", "exec cat\n", 300, 30, 0, true, ""},
      {"exactly one piece", "exec cat\n", 1024, 30, 0, true, ""},
      {"one byte more", "exec cat\n", 1025, 30, 0, true, ""},
      {"beyond the pipe", "exec cat\n", 100000, 30, 0, true, ""},
      {"exit 5", "cat >/dev/null\nexit 5\n", 1024, 30, Status::CA_EXECV_FAILED, false, ""},
      {"exit 1", "cat >/dev/null\nexit 1\n", 1024, 30, 0, false, ""},
      {"hangs", "echo $$ > pid\nexec sleep 1000\n", 10, 2, Status::CA_CHILD_FAILED_TO_EXIT, false,
       "CA: Child failed to exit"},
      {"never reads", "echo $$ > pid\nexec sleep 1000\n", 100000, 2,
       Status::FAILED_TO_DELIVER_CONTAINER_POLICY, false,
       "CA: Failed to write protobuf to the Container tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stale pid file is removed so the check below applies only to the cases whose tool writes
    // one.
    std::filesystem::remove("pid");
    Tool("t", c.body);
    std::string input(c.input_size, '\0');
    // Each byte is i × 7 wrapped to a char, which mixes in zeros and high bytes. A dropped, added
    // or shifted byte then shows in the comparison.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    LogCapture log;
    const ContainerToolRun run = Run("t", input, c.wait_seconds);
    EXPECT_EQ(run.result, c.result);
    if (c.echoed) {
      EXPECT_TRUE(run.output_taken);
      EXPECT_EQ(run.output, input);
    }
    EXPECT_TRUE(log.Contains(c.logged));
    // A tool left running is killed and reaped.
    if (std::filesystem::exists("pid")) {
      EXPECT_TRUE(Gone(ReadFile("pid")));
    }
  }
}

TEST_F(ContainerToolTest, SilentToolGivesNoOutput) {
  // The tool speaks only once the agent has let go of the read end of its output (no
  // descriptor of its parent names that pipe any more): late, however slow either side is.
  Tool("t",
       "cat >/dev/null\n"
       "out=$(readlink /proc/$$/fd/1)\n"
       "while ls -l /proc/$PPID/fd | grep -qF \"$out\"; do sleep 0.1; done\n"
       "echo late\n");
  LogCapture log;
  const ContainerToolRun run = Run("t", "abc", 30);
  // A tool that says nothing in time still counts as a success; only its output is missing.
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(run.output_taken);
  EXPECT_TRUE(log.HasError("CA: Select timedout on read from STDOUT"));
}

TEST_F(ContainerToolTest, OnlyRootsToolsInRootsDirectories) {
  const std::string writable = Tool("writable", "exit 0\n", 0775);
  const std::string other = Tool("other", "exit 0\n");
  // The file stays mode 0755 but belongs to a user other than root.
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  const std::string plain = Tool("plain", "exit 0\n", 0644);
  Tool("open/t", "exit 0\n");
  // The tool file itself passes, but its parent directory is writable by everyone, so the ancestor
  // check refuses it.
  chmod((tools_ / "open").c_str(), 0777);
  std::filesystem::create_directories(tools_ / "link");
  // A symlink is refused as not a regular file, even though its target is root's.
  std::filesystem::create_symlink(writable, tools_ / "link/enforcer");
  const std::string good = Tool("good", "echo good\n");
  const struct {
    const char* dir;
    std::string reason;
  } refused[] = {
      {"none", "No such file or directory"},
      {"writable", writable + ": not owned by root or writable by group or others"},
      {"other", other + ": not owned by root or writable by group or others"},
      {"plain", plain + ": not executable"},
      {"open/t", (tools_ / "open/t/enforcer").string() + ": directory " + (tools_ / "open").string() +
                     " is not owned by root or is writable by group or others"},
      {"link", (tools_ / "link/enforcer").string() + ": not a regular file"},
  };
  // The refused directories accumulate so the final search below has to skip all of them.
  std::vector<std::string> dirs;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.dir);
    dirs.push_back((tools_ / r.dir).string());
    std::string why;
    EXPECT_EQ(OpenContainerTool("enforcer", {dirs.back()}, &why), -1);
    EXPECT_EQ(why, r.reason);
  }
  dirs.push_back((tools_ / "good").string());
  std::string why;
  // With the good directory last, the search passes over every refused one and opens good.
  const int fd = OpenContainerTool("enforcer", dirs, &why);
  ASSERT_GE(fd, 0) << why;
  struct stat opened, named;
  ASSERT_EQ(fstat(fd, &opened), 0);
  ASSERT_EQ(stat(good.c_str(), &named), 0);
  // The same inode shows the descriptor is the good file itself.
  EXPECT_EQ(opened.st_ino, named.st_ino);
  close(fd);
}

// The file that passed the checks is the one that runs, whatever the path names by then.
TEST_F(ContainerToolTest, RunsTheCheckedFileNotWhatThePathNamesLater) {
  const std::string path = Tool("t", "cat >/dev/null\necho checked\n");
  std::string why;
  // The checks happen here, at open time.
  const int fd = OpenContainerTool("enforcer", {(tools_ / "t").string()}, &why);
  ASSERT_GE(fd, 0) << why;
  const std::string swapped = Tool("u", "cat >/dev/null\necho swapped\n");
  // The rename puts a different file under the same path after the checks, and RunContainerTool
  // must still run the descriptor's file.
  ASSERT_EQ(rename(swapped.c_str(), path.c_str()), 0);
  const ContainerToolRun run = RunContainerTool(fd, "abc", 30);
  close(fd);
  EXPECT_TRUE(run.output_taken);
  EXPECT_EQ(run.output, "checked\n");
}

// A policy with two pods and five address sets.
pb::NetworkPolicyConfig PodPolicy(uint64_t version) {
  // Two sets are added to the base policy, and each pod gets a copy of the first rule and of the
  // catch-all ingress policy.
  pb::NetworkPolicyConfig p = PolicyEnforcerTest::Policy(version);
  test::AddSet(&p, "a", pb::IPv4);
  test::AddSet(&p, "b", pb::IPv4);
  for (const char* pod : {"p1", "p2"}) {
    auto* c = p.add_container_network_policy();
    c->set_pod_id(pod);
    *c->add_network_policy() = p.network_policy(0);
    *c->mutable_catch_all_ingress_policy() = p.catch_all_ingress_policy();
  }
  return p;
}

// Tool output: p1 with the given error.
std::string Output(int p1_error) {
  pb::ContainerEnforcerOutput out;
  auto* s = out.mutable_status()->add_container_policy_status();
  s->set_pod_id("p1");
  // The integer is cast to the error enum, so 0 stands for a pod without error.
  s->set_error_reason(static_cast<Status::PolicyErrorReason>(p1_error));
  out.mutable_stats()->add_container_stats_list()->set_pod_id("p1");
  return out.SerializeAsString();
}

TEST_F(ContainerToolTest, InputOutputAndPodVersions) {
  Start();
  enforcer_->set_container_tool_dir_for_test((tools_ / "t").string());
  Tool("t", "cat > input.bin\ncat " + (dir_ / "out.bin").string() + "\n");
  WriteFile("out.bin", Output(0));
  EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(PodPolicy(4)), 0);
  pb::ContainerEnforcerInput input;
  ASSERT_TRUE(input.ParseFromString(ReadFile("input.bin")));
  ASSERT_EQ(input.policies_size(), 2);
  EXPECT_EQ(input.policies(1).pod_id(), "p2");
  EXPECT_EQ(input.policies(0).network_policy_size(), 1);
  EXPECT_TRUE(input.policies(0).has_catch_all_ingress_policy());
  EXPECT_FALSE(input.policies(0).has_catch_all_egress_policy());
  EXPECT_EQ(input.sets_size(), 5);
  EXPECT_EQ(input.kubelet_port(), 10255u);
  // p1 reported no error, so it takes the pushed version 4.
  EXPECT_EQ(enforcer_->GetPodCurrentVersion("p1"), 4u);

  // A failed pod keeps the version it had.
  WriteFile("out.bin", Output(Status::CE_RESOLVE_POD_FAILED));
  EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(PodPolicy(6)), 0);
  EXPECT_EQ(enforcer_->GetPodCurrentVersion("p1"), 4u);
  PolicyEnforcementProto::AgentStats stats;
  enforcer_->GetEnforcerStats(&stats, time(nullptr));
  // Both pushes so far got a parsable status reply, hence two.
  EXPECT_EQ(stats.ae_num_ca_status_msg_rcvd(), 2u);

  // Output that does not parse changes nothing.
  WriteFile("out.bin", "\xff\xff");
  LogCapture log;
  EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(PodPolicy(8)), 0);
  EXPECT_TRUE(log.HasError("CA: Unable to parse protobuf message from Container"));
  // After the unparsable reply, p1 still holds the version from the first push.
  EXPECT_EQ(enforcer_->GetPodCurrentVersion("p1"), 4u);
}

TEST_F(ContainerToolTest, OversizedInputIsNotDelivered) {
  Start();
  enforcer_->set_container_tool_dir_for_test((tools_ / "t").string());
  Tool("t", "echo ran > ran\ncat >/dev/null\n");
  pb::NetworkPolicyConfig p = PodPolicy(4);
  // A comment this long alone pushes the serialized input past kMaxContainerInputSize.
  p.mutable_container_network_policy(0)->mutable_network_policy(0)->mutable_match_set()
      ->set_match_comment(std::string(kMaxContainerInputSize, 'x'));
  LogCapture log;
  EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(p),
            Status::FAILED_TO_DELIVER_CONTAINER_POLICY);
  EXPECT_TRUE(log.HasError("CA: CEI Message too large:"));
  // The ran file is absent, so the tool was never started: the size is refused before launch.
  EXPECT_FALSE(std::filesystem::exists("ran"));
}

TEST_F(ContainerToolTest, MissingToolFailsLikeAFailedStart) {
  Start();
  enforcer_->set_container_tool_dir_for_test((tools_ / "none").string());
  {
    LogCapture log;
    // A tool that cannot be found gives the same status as a tool that exits with 5.
    EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(PodPolicy(4)), Status::CA_EXECV_FAILED);
    EXPECT_TRUE(log.HasError("CA: Tool execution failed - No such file or directory"));
  }
  // A refused tool says why.
  const std::string writable = Tool("writable", "exit 0\n", 0775);
  enforcer_->set_container_tool_dir_for_test((tools_ / "writable").string());
  LogCapture log;
  EXPECT_EQ(enforcer_->ProcessContainerNetworkPolicyPush(PodPolicy(4)), Status::CA_EXECV_FAILED);
  // The log carries the reason given by OpenContainerTool, unchanged.
  EXPECT_TRUE(log.HasError("CA: Tool execution failed - " + writable +
                           ": not owned by root or writable by group or others"));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
