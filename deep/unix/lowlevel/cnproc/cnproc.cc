/*
 * Decodes one process-connector event: a 16-byte header of kind, cpu and stamp, then a fixed-size
 * record picked by the kind through the kKinds table. The read template copies the bytes after the
 * header into the matching ProcEventData alternative, and the same table gives String its names.
 */
#include "unix/lowlevel/cnproc/cnproc.h"

#include <cstring>

#include "runtime/hostbytes.h"
#include "runtime/strings.h"

namespace deep::cnproc {

using runtime::LoadHost;

namespace {

using Bytes = std::span<const std::byte>;
using Reader = runtime::Error (*)(Bytes, ProcEventData&);

// Each record is a run of 32-bit words (and, for comm, the name) in declaration order.
template <class T>
runtime::Error read(Bytes b, ProcEventData& out, const char* kind) {
  // memcpy into a trivially copyable record needs no alignment of the buffer.
  static_assert(std::is_trivially_copyable_v<T>);
  T rec{};
  if (b.size() < sizeof rec) {
    // The zeroed record is stored even on a short buffer, so the variant still shows the kind.
    out = rec;
    return runtime::Error::New(runtime::Sprintf("runt %s buffer: %d", kind, static_cast<int>(b.size())));
  }
  std::memcpy(&rec, b.data(), sizeof rec);
  out = rec;
  return runtime::Error();
}

// The sizes fix the layout at 4 bytes per 32-bit field and 16 for the comm name; padding would
// shift what memcpy reads.
static_assert(sizeof(ProcEventAck) == 4 && sizeof(ProcEventFork) == 16 && sizeof(ProcEventExec) == 8 &&
              sizeof(ProcEventID) == 16 && sizeof(ProcEventSID) == 8 && sizeof(ProcEventPtrace) == 16 &&
              sizeof(ProcEventComm) == 24 && sizeof(ProcEventCoredump) == 8 && sizeof(ProcEventExit) == 16);

runtime::Error parseAck(Bytes b, ProcEventData& d) { return read<ProcEventAck>(b, d, "ack"); }
runtime::Error parseFork(Bytes b, ProcEventData& d) { return read<ProcEventFork>(b, d, "fork"); }
runtime::Error parseExec(Bytes b, ProcEventData& d) { return read<ProcEventExec>(b, d, "exec"); }
runtime::Error parseID(Bytes b, ProcEventData& d) { return read<ProcEventID>(b, d, "id"); }
runtime::Error parseSID(Bytes b, ProcEventData& d) { return read<ProcEventSID>(b, d, "sid"); }
runtime::Error parsePtrace(Bytes b, ProcEventData& d) {
  return read<ProcEventPtrace>(b, d, "ptrace");
}
runtime::Error parseComm(Bytes b, ProcEventData& d) { return read<ProcEventComm>(b, d, "comm"); }
runtime::Error parseCoredump(Bytes b, ProcEventData& d) {
  return read<ProcEventCoredump>(b, d, "coredump");
}
runtime::Error parseExit(Bytes b, ProcEventData& d) { return read<ProcEventExit>(b, d, "exit"); }

struct Kind {
  uint32_t what;
  const char* name;
  Reader parse;
};
// UID and GID share one reader and one record layout.
constexpr Kind kKinds[] = {
    {PROC_EVENT_NONE, "PROC_EVENT_NONE", parseAck},
    {PROC_EVENT_FORK, "PROC_EVENT_FORK", parseFork},
    {PROC_EVENT_EXEC, "PROC_EVENT_EXEC", parseExec},
    {PROC_EVENT_UID, "PROC_EVENT_UID", parseID},
    {PROC_EVENT_GID, "PROC_EVENT_GID", parseID},
    {PROC_EVENT_SID, "PROC_EVENT_SID", parseSID},
    {PROC_EVENT_PTRACE, "PROC_EVENT_PTRACE", parsePtrace},
    {PROC_EVENT_COMM, "PROC_EVENT_COMM", parseComm},
    {PROC_EVENT_COREDUMP, "PROC_EVENT_COREDUMP", parseCoredump},
    {PROC_EVENT_EXIT, "PROC_EVENT_EXIT", parseExit},
};

// Linear search of kKinds; nullptr for a kind it lacks.
const Kind* find(uint32_t what) {
  for (const Kind& k : kKinds) {
    if (k.what == what) return &k;
  }
  return nullptr;
}

}  // namespace

std::string String(uint32_t what) {
  if (const Kind* k = find(what)) return k->name;
  // Unnamed kinds print in decimal: 0x20 becomes ProcEventWhat(32).
  return runtime::Sprintf("ProcEventWhat(%d)", static_cast<int>(what));
}

runtime::Error ParseProcEvent(std::span<const std::byte> b, ProcEventHeader& hdr, ProcEventData& data) {
  // Both outputs are reset first, so a runt buffer leaves a zero header and monostate.
  hdr = {};
  data = std::monostate{};
  if (b.size() < kHeaderLen) {
    return runtime::Error::New(runtime::Sprintf("runt buffer: %d < minimum proc_event", static_cast<int>(b.size())));
  }
  // Kind, cpu and stamp sit at offsets 0, 4 and 8 in host order.
  hdr.What = LoadHost<uint32_t>(b, 0);
  hdr.Cpu = LoadHost<uint32_t>(b, 4);
  hdr.Timestamp_ns = LoadHost<uint64_t>(b, 8);
  const Kind* k = find(hdr.What);
  if (!k) return runtime::Error::New(runtime::Sprintf("unsupported 'what' opcode: %#x", hdr.What));
  // The reader sees only the bytes after the header, so its runt message counts data bytes alone.
  return k->parse(b.subspan(kHeaderLen), data);
}

}  // namespace deep::cnproc
