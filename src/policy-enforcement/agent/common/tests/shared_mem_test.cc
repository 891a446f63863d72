/*
 * Exercises the shared-memory mailboxes between enforcer and controller. CreateSharedMailboxes
 * maps a named segment holding one slot per direction, each slot carrying one message with its
 * length, a pending flag and, toward the enforcer, a message type and connected flag. Writers
 * refuse bad lengths and wait a bounded time for a full slot. Readers loop over a handler until a
 * stop flag is set and they are woken. Cross-process cases fork a child that shares the mapping
 * and report its result through the exit status.
 */
#include "policy-enforcement/agent/common/shared_mem.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// A segment of the test's own name, so a running agent's segment is never touched.
class SharedMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrently running test binaries on separate segments.
    name_ = "qrv_mailbox_test_" + std::to_string(getpid());
    ASSERT_TRUE(CreateSharedMailboxes(name_, &boxes_));
  }
  // Removes the segment name so no segment outlives the test process.
  void TearDown() override { boost::interprocess::shared_memory_object::remove(name_.c_str()); }

  // Runs body in a forked child; its result becomes the child's exit status.
  template <typename Body>
  pid_t Fork(Body body) {
    const pid_t pid = fork();
    // _exit skips atexit handlers and static destructors, so the child neither runs gtest's exit
    // work nor removes the segment the parent still uses.
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal returns -1, which never equals the 0 expected for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads one message from the controller's side and stops.
  template <typename Record>
  static std::string ReadOne(Record* box, void (*read)(Record*, const std::atomic<bool>&,
                                                       const std::function<void(Record&)>&)) {
    // Setting stop inside the handler makes the reader loop return after exactly one message.
    std::atomic<bool> stop{false};
    std::string got;
    read(box, stop, [&](Record& r) {
      // A length outside 0..kMaxMessageLength leaves got empty instead of copying past the slot's
      // data.
      if (IsValidPayloadLength(r.length)) got.assign(r.data, static_cast<size_t>(r.length));
      stop = true;
    });
    return got;
  }

  std::string name_;
  SharedMailboxes boxes_;
};

// Byte i is seed + 7i, wrapping at 256, so a truncated or shifted copy differs. Seeds 1 and 2 make
// report and reply differ at every position.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Sends a full 16777216-byte payload each way. The child waits for the report, then answers.
// Message type and connected flag must arrive with the reply.
TEST_F(SharedMemTest, SixteenMebibytesBothWaysAcrossFork) {
  const std::string report = Pattern(kMaxMessageLength, 1);
  const std::string reply = Pattern(kMaxMessageLength, 2);
  auto* e2c = boxes_.enforcer_to_controller;
  auto* c2e = boxes_.controller_to_enforcer;
  const pid_t child = Fork([&] {
    if (ReadOne(e2c, &ReadEnforcerToController) != report) return false;
    return WriteControllerToEnforcer(c2e, reply.data(), static_cast<int>(reply.size()),
                                     kIpcMsgEfeMessage, true);
  });
  // The writers take an int length, so the size is narrowed here; kMaxMessageLength fits in an
  // int.
  ASSERT_TRUE(WriteEnforcerToController(e2c, report.data(), static_cast<int>(report.size())));
  EXPECT_EQ(ReadOne(c2e, &ReadControllerToEnforcer), reply);
  EXPECT_EQ(c2e->msg_type, kIpcMsgEfeMessage);
  EXPECT_TRUE(c2e->efe_connected);
  EXPECT_EQ(Wait(child), 0);
}

// The enforcer-side writer refuses over-limit, zero, negative and null-data writes. The
// controller-side writer reports both sizes on overflow. A refused write leaves neither slot
// pending.
TEST_F(SharedMemTest, WritersRefuseBadLengths) {
  const std::string big(kMaxMessageLength + 1, 'x');
  const int too_big = static_cast<int>(big.size());
  {
    LogCapture logs;
    EXPECT_FALSE(WriteEnforcerToController(boxes_.enforcer_to_controller, big.data(), too_big));
    EXPECT_FALSE(WriteEnforcerToController(boxes_.enforcer_to_controller, big.data(), 0));
    EXPECT_FALSE(WriteEnforcerToController(boxes_.enforcer_to_controller, big.data(), -1));
    EXPECT_FALSE(WriteEnforcerToController(boxes_.enforcer_to_controller, nullptr, 3));
    EXPECT_TRUE(logs.HasError("Invalid length, cannot send to IPC"));
  }
  {
    LogCapture logs;
    EXPECT_FALSE(WriteControllerToEnforcer(boxes_.controller_to_enforcer, big.data(), too_big,
                                           kIpcMsgEfeMessage, false));
    EXPECT_TRUE(logs.HasError("Protobuf size is larger than supported: 16777217 vs. 16777216"));
  }
  EXPECT_FALSE(boxes_.enforcer_to_controller->pending);
  EXPECT_FALSE(boxes_.controller_to_enforcer->pending);
}

// A slot holds one message. The second write waits for its deadline, at least 450 ms here, then
// fails and leaves the first message unchanged.
TEST_F(SharedMemTest, FullSlotDropsSecondAfterDeadlineAndKeepsFirst) {
  auto* e2c = boxes_.enforcer_to_controller;
  ASSERT_TRUE(WriteEnforcerToController(e2c, "first", 5));
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteEnforcerToController(e2c, "second", 6));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(logs.HasError("Unable to acquire lock to write to shared memory"));
  // Written before the reader waits: read at once, and it is still the first.
  EXPECT_EQ(ReadOne(e2c, &ReadEnforcerToController), "first");
}

// A write to a full slot succeeds if a reader empties the slot before the deadline; the child
// sleeps only 100 ms before reading.
TEST_F(SharedMemTest, SecondWriteLandsWhenReaderTakesFirstInTime) {
  auto* c2e = boxes_.controller_to_enforcer;
  ASSERT_TRUE(WriteControllerToEnforcer(c2e, "one", 3, kIpcMsgEfeMessage, true));
  // The writer's half second starts once the child runs: its start is no part of the wait.
  int ready[2];
  // O_CLOEXEC keeps the pipe from leaking into anything the test process might exec.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = Fork([&] {
    if (write(ready[1], "r", 1) != 1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string first = ReadOne(c2e, &ReadControllerToEnforcer);
    std::string second = ReadOne(c2e, &ReadControllerToEnforcer);
    return first == "one" && second == "two";
  });
  // With the parent's write end closed, read returns 0 instead of blocking if the child exits
  // without signalling.
  close(ready[1]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Waits on the full slot until the child took the first message.
  EXPECT_TRUE(WriteControllerToEnforcer(c2e, "two", 3, kIpcMsgEfeMessage, true));
  EXPECT_EQ(Wait(child), 0);
}

// An ack with no payload leaves the slot's length and bytes as they were, so the reader sees "abc"
// again. The message type and connected flag are overwritten.
TEST_F(SharedMemTest, AckWithoutPayloadLeavesPreviousBytes) {
  auto* c2e = boxes_.controller_to_enforcer;
  ASSERT_TRUE(WriteControllerToEnforcer(c2e, "abc", 3, kIpcMsgAgentStats, true));
  EXPECT_EQ(ReadOne(c2e, &ReadControllerToEnforcer), "abc");
  ASSERT_TRUE(WriteControllerToEnforcer(c2e, nullptr, 0, kIpcMsgAck, false));
  EXPECT_EQ(ReadOne(c2e, &ReadControllerToEnforcer), "abc");
  EXPECT_EQ(c2e->msg_type, kIpcMsgAck);
  EXPECT_FALSE(c2e->efe_connected);
}

// Stop is set before the wake. Whether the thread checks it before or after blocking, the loop
// ends without calling the handler.
TEST_F(SharedMemTest, ReaderStopsWhenWoken) {
  std::atomic<bool> stop{false};
  int handled = 0;
  std::thread reader([&] {
    ReadControllerToEnforcer(boxes_.controller_to_enforcer, stop,
                             [&](ControllerToEnforcer&) { ++handled; });
  });
  stop = true;
  WakeReader(boxes_.controller_to_enforcer);
  reader.join();
  EXPECT_EQ(handled, 0);
}

// Creating the mailboxes again under the same name resets the slot, even with an unread message in
// it.
TEST_F(SharedMemTest, StaleSegmentDoesNotStopNextStart) {
  ASSERT_TRUE(WriteEnforcerToController(boxes_.enforcer_to_controller, "old", 3));
  SharedMailboxes again;
  ASSERT_TRUE(CreateSharedMailboxes(name_, &again));
  EXPECT_FALSE(again.enforcer_to_controller->pending);
  EXPECT_EQ(again.enforcer_to_controller->length, 0);
}

// Valid lengths run from 0 through 16777216 inclusive; every negative value, down to INT32_MIN, is
// invalid.
TEST(PayloadLengthTest, OnlyZeroToLimitIsValid) {
  struct Case {
    int32_t length;
    bool valid;
  } cases[] = {{-1, false}, {INT32_MIN, false}, {0, true}, {16777216, true}, {16777217, false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidPayloadLength(c.length), c.valid) << c.length;
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
