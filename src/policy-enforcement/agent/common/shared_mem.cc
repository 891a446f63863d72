/*
 * Passes messages between the enforcer and the controller through one shared memory segment, with
 * a single-slot mailbox for each direction. A writer takes the mailbox mutex, waits until pending
 * is false, copies its payload, sets pending and signals cond_ready. The reader waits for pending,
 * runs its handler, clears pending and signals cond_consumed, so each mailbox holds at most one
 * unread message. Every lock and wait has a deadline, so neither side blocks for good on a stalled
 * peer.
 */
#include "policy-enforcement/agent/common/shared_mem.h"

#include <cstring>
#include <exception>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace bip = boost::interprocess;
using Lock = bip::scoped_lock<bip::interprocess_mutex>;

// A reader re-checks its stop flag at least this often.
constexpr int kReaderWakeMs = 1000;

boost::posix_time::ptime InMs(int ms) {
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::milliseconds(ms);
}

// Steps shared by both writers: wait for an empty slot (bounded), fill it, signal.
template <typename Record, typename Fill>
bool PlaceMessage(Record* box, Fill fill) {
  // One deadline covers both the lock and the waits for the slot, so a writer gives up after
  // kMailboxWriteWaitMs (500 ms) in total, not per step.
  const auto deadline = InMs(kMailboxWriteWaitMs);
  Lock lock(box->mutex, deadline);
  if (!lock.owns()) {
    LOG(ERROR) << "Unable to acquire lock to write to shared memory";
    return false;
  }
  if (box->pending) {
    LOG_EVERY_N(INFO, 100) << "Waiting until message is consumed, or timed out";
    while (box->pending) {
      // timed_wait returning false means the deadline passed; pending is checked again because the
      // reader may have emptied the slot just as time ran out.
      if (!box->cond_consumed.timed_wait(lock, deadline) && box->pending) {
        LOG(ERROR) << "Unable to acquire lock to write to shared memory";
        return false;
      }
    }
  }
  LOG_EVERY_N(INFO, 100) << "IPC is ready, start writing the message to IPC";
  fill(box);
  box->cond_ready.notify_one();
  box->pending = true;
  LOG_EVERY_N(INFO, 100) << "Done writing to shared memory";
  return true;
}

template <typename Record>
void ReadMessages(Record* box, const std::atomic<bool>& stop,
                  const std::function<void(Record&)>& handle) {
  while (!stop.load()) {
    Lock lock(box->mutex, InMs(kReaderWakeMs));
    if (!lock.owns()) continue;  // the holder may have died; the child monitor decides
    while (!box->pending && !stop.load()) {
      VLOG(2) << "Waiting until message is available";
      // Short timed waits let the loop see stop within about kReaderWakeMs, even if no WakeReader
      // call comes.
      box->cond_ready.timed_wait(lock, InMs(kReaderWakeMs));
    }
    if (!box->pending) return;  // stopped
    // handle runs with the mutex held and before pending is cleared, so no writer can overwrite
    // data while it is being read.
    handle(*box);
    box->pending = false;
    box->cond_consumed.notify_one();
  }
}

template <typename Record>
void Wake(Record* box) {
  Lock lock(box->mutex, InMs(kMailboxWriteWaitMs));
  box->cond_ready.notify_all();
}

}  // namespace

bool CreateSharedMailboxes(const std::string& name, SharedMailboxes* out) {
  // A leftover segment of that name would make create_only throw, so it is removed first.
  bip::shared_memory_object::remove(name.c_str());
  const char* failure = "Unable to create shared memory: ";
  try {
    // kSharedMemSize is 34603008 bytes: the two 16777216-byte data arrays take 33554432, leaving
    // 1048576 for the other fields and the segment's own bookkeeping.
    out->segment = std::make_unique<bip::managed_shared_memory>(
        bip::create_only, name.c_str(), kSharedMemSize, nullptr, bip::permissions(0660));
    // failure is advanced before each step, so the catch block logs the step that threw.
    failure = "Unable to construct EnforcerToController";
    out->enforcer_to_controller =
        out->segment->construct<EnforcerToController>(kEnforcerToControllerName)();
    failure = "Unable to construct ControllerToEnforcer";
    out->controller_to_enforcer =
        out->segment->construct<ControllerToEnforcer>(kControllerToEnforcerName)();
    return true;
  } catch (const std::exception& e) {
    if (out->segment) {
      LOG(ERROR) << failure;
    } else {
      LOG(ERROR) << failure << e.what();
    }
  }
  // On any failure all three outputs are reset, so a caller never holds a segment without both
  // mailboxes.
  out->segment.reset();
  out->enforcer_to_controller = nullptr;
  out->controller_to_enforcer = nullptr;
  return false;
}

bool WriteEnforcerToController(EnforcerToController* box, const char* data, int length) {
  if (data == nullptr || length <= 0 || static_cast<size_t>(length) > kMaxMessageLength) {
    LOG(ERROR) << "Invalid length, cannot send to IPC";
    return false;
  }
  if (box == nullptr) {
    LOG(ERROR) << "Unable to find or construct EnforcerToController";
    return false;
  }
  return PlaceMessage(box, [&](EnforcerToController* b) {
    b->has_payload = true;
    b->length = length;
    memcpy(b->data, data, static_cast<size_t>(length));
  });
}

bool WriteControllerToEnforcer(ControllerToEnforcer* box, const char* data, int length,
                               IpcMsgType kind, bool efe_connected) {
  // Only an oversized positive length is refused here; with a length below 1 or null data, the
  // message carries just its kind and efe_connected.
  if (length > 0 && static_cast<size_t>(length) > kMaxMessageLength) {
    LOG(ERROR) << "Protobuf size is larger than supported: " << length << " vs. "
               << kMaxMessageLength;
    return false;
  }
  if (box == nullptr) {
    LOG(ERROR) << "Unable to find or construct ControllerToEnforcer";
    return false;
  }
  return PlaceMessage(box, [&](ControllerToEnforcer* b) {
    b->efe_connected = efe_connected;
    b->msg_type = kind;
    if (length > 0 && data != nullptr) {
      b->length = length;
      memcpy(b->data, data, static_cast<size_t>(length));
    }
  });
}

void ReadEnforcerToController(EnforcerToController* box, const std::atomic<bool>& stop,
                              const std::function<void(EnforcerToController&)>& handle) {
  ReadMessages(box, stop, handle);
}

void ReadControllerToEnforcer(ControllerToEnforcer* box, const std::atomic<bool>& stop,
                              const std::function<void(ControllerToEnforcer&)>& handle) {
  ReadMessages(box, stop, handle);
}

void WakeReader(EnforcerToController* box) { Wake(box); }
void WakeReader(ControllerToEnforcer* box) { Wake(box); }

bool IsValidPayloadLength(int32_t length) {
  return length >= 0 && static_cast<size_t>(length) <= kMaxMessageLength;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
