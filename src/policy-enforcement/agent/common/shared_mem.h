#ifndef QRV_ENFORCEMENT_AGENT_COMMON_SHARED_MEM_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_SHARED_MEM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "policy-enforcement/agent/common/message_buffer.h"

namespace quorvalis {
namespace enforcement_agent {

constexpr char kSharedMemName[] = "RudoziZUR";
constexpr size_t kSharedMemSize = 34603008;
constexpr char kEnforcerToControllerName[] = "EnforceToControlShm";
constexpr char kControllerToEnforcerName[] = "ControlToEnforcerShm";
// How long a writer waits for the slot to empty before it drops its message.
constexpr int kMailboxWriteWaitMs = 500;

enum IpcMsgType : int32_t {
  kIpcMsgAck = 0,
  kIpcMsgAgentStats = 1,
  kIpcMsgEfeMessage = 2,
};

// Acknowledgements, statistics and front-end messages for the enforcer.
struct ControllerToEnforcer {
  ControllerToEnforcer() {}  // data keeps what the new segment holds (zero)
  boost::interprocess::interprocess_mutex mutex;
  boost::interprocess::interprocess_condition cond_ready;
  boost::interprocess::interprocess_condition cond_consumed;
  bool pending = false;
  int32_t msg_type = kIpcMsgAck;
  bool efe_connected = false;
  char data[kMaxMessageLength];
  int32_t length = 0;
};

// The enforcer's reports for the controller.
struct EnforcerToController {
  EnforcerToController() {}
  boost::interprocess::interprocess_mutex mutex;
  boost::interprocess::interprocess_condition cond_ready;
  boost::interprocess::interprocess_condition cond_consumed;
  bool pending = false;
  bool has_payload = false;
  char data[kMaxMessageLength];
  int32_t length = 0;
};

// The segment with both mailboxes, resolved once by its creator. Both processes keep
// these pointers across the fork and never walk the segment's index again: the
// unprivileged side can write anywhere in the segment.
struct SharedMailboxes {
  std::unique_ptr<boost::interprocess::managed_shared_memory> segment;
  EnforcerToController* enforcer_to_controller = nullptr;
  ControllerToEnforcer* controller_to_enforcer = nullptr;
};

// Removes a stale segment of that name, creates it new (mode 0660) and builds both
// mailboxes in it. False, with the reason logged, when any step fails.
bool CreateSharedMailboxes(const std::string& name, SharedMailboxes* out);

// The enforcer's write of one report; false when refused or dropped.
bool WriteEnforcerToController(EnforcerToController* box, const char* data, int length);
// The controller's write of one message of the given kind; no payload when length is 0.
bool WriteControllerToEnforcer(ControllerToEnforcer* box, const char* data, int length,
                               IpcMsgType kind, bool efe_connected);

// Takes messages out of a mailbox until stop is set, calling handle with the mutex held
// for each one. Lock and wait have deadlines, so a peer that died holding the mutex
// delays the reader only until stop is seen.
void ReadEnforcerToController(EnforcerToController* box, const std::atomic<bool>& stop,
                              const std::function<void(EnforcerToController&)>& handle);
void ReadControllerToEnforcer(ControllerToEnforcer* box, const std::atomic<bool>& stop,
                              const std::function<void(ControllerToEnforcer&)>& handle);
// Wakes a reader so that it sees its stop flag.
void WakeReader(EnforcerToController* box);
void WakeReader(ControllerToEnforcer* box);

// A received payload length the reader may hand to a parser: 0 to kMaxMessageLength.
bool IsValidPayloadLength(int32_t length);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_SHARED_MEM_H_
