// The process events of the kernel's process connector: the event header and the data of each
// kind, read from the connector payload in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "runtime/error.h"

namespace deep::cnproc {

enum ProcEventWhat : uint32_t {
  PROC_EVENT_NONE = 0,
  PROC_EVENT_FORK = 1,
  PROC_EVENT_EXEC = 2,
  PROC_EVENT_UID = 4,
  PROC_EVENT_GID = 0x40,
  PROC_EVENT_SID = 0x80,
  PROC_EVENT_PTRACE = 0x100,
  PROC_EVENT_COMM = 0x200,
  PROC_EVENT_COREDUMP = 0x40000000,
  PROC_EVENT_EXIT = 0x80000000,
};
// "PROC_EVENT_FORK", or "ProcEventWhat(%d)" for a value without a name.
std::string String(uint32_t what);

// The operation of the subscription message.
constexpr uint32_t kMcastListen = 1;

constexpr size_t kHeaderLen = 16;

struct ProcEventHeader {
  uint32_t What = 0;
  uint32_t Cpu = 0;
  uint64_t Timestamp_ns = 0;  // as the kernel stamps it: since boot
};

struct ProcEventAck {
  uint32_t Err = 0;
};
struct ProcEventFork {
  int32_t Parent_pid = 0, Parent_tgid = 0, Child_pid = 0, Child_tgid = 0;
};
struct ProcEventExec {
  int32_t Pid = 0, Tgid = 0;
};
// Both uid and gid changes; only the header's kind tells them apart.
struct ProcEventID {
  int32_t Pid = 0, Tgid = 0;
  uint32_t R = 0;  // real id
  uint32_t E = 0;  // effective id
};
struct ProcEventSID {
  int32_t Pid = 0, Tgid = 0;
};
struct ProcEventPtrace {
  int32_t Process_pid = 0, Process_tgid = 0, Tracer_pid = 0, Tracer_tgid = 0;
};
struct ProcEventComm {
  int32_t Pid = 0, Tgid = 0;
  int8_t Comm[16] = {};
};
struct ProcEventCoredump {
  int32_t Pid = 0, Tgid = 0;
};
struct ProcEventExit {
  int32_t Process_pid = 0, Process_tgid = 0;
  uint32_t Exit_code = 0, Exit_signal = 0;
};

// The data of one event; monostate when the kind has no reader.
using ProcEventData = std::variant<std::monostate, ProcEventAck, ProcEventFork, ProcEventExec, ProcEventID,
                                   ProcEventSID, ProcEventPtrace, ProcEventComm, ProcEventCoredump, ProcEventExit>;

// The header and the data of the event in `b`. A kind without a reader fails with the header
// returned; data too short for its kind fails with the header and an all-zero record of the kind.
// Bytes beyond the record are ignored.
runtime::Error ParseProcEvent(std::span<const std::byte> b, ProcEventHeader& hdr, ProcEventData& data);

}  // namespace deep::cnproc
