/*
 * Parses records drained from a perf ring buffer. Sample::read takes one record's header, limits a
 * second byteReader to that record's bytes, and hands the body to the reader for its type;
 * SampleID::maybeRead then takes the trailing sample-ID fields. The event's attribute is either
 * passed in or, when null, found in EventAttrMap by the identifier the record carries: first in a
 * sample, last in other records' trailers. Counts taken from the data are checked with fits
 * against the bytes left before anything is resized. Attributes that break the monitor's own rules
 * abort the process, while malformed data only yields an Error.
 */
#include "pkg/sys/perf/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/sys/perf/registry.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Sprintf;

namespace {

// Only attributes that break the monitor's own rules reach these.
[[noreturn]] void recordInternalFatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

// One error object, built on first use and returned by reference for every short read.
const Error& ShortRead() {
  static const Error e = Error::New("short read");
  return e;
}

// Maps a sample type to its trailer size, filled by SampleID::getSize.
Registry<uint64_t, size_t> sampleIDSizeCache;

// Sample fields whose layout SampleRecord::read does not parse; an attribute asking for any of
// them aborts rather than misreading every field after it.
constexpr uint64_t kUnparsedSampleBits = PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER | PERF_SAMPLE_WEIGHT |
                                         PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION | PERF_SAMPLE_REGS_INTR;

// Counts read from records are bounded by the bytes left, never trusted for an allocation.
bool fits(const byteReader& r, uint64_t count, size_t each) { return count <= r.left() / each; }

}  // namespace

// Copies bytes rather than casting, so the field's alignment in the buffer does not matter; only
// the eight fixed-width integer types instantiated below can be used by callers.
template <class T>
bool byteReader::get(T& v) {
  if (left() < sizeof(T)) return false;
  std::memcpy(&v, buf.data() + pos, sizeof(T));  // x86-64: little-endian like the kernel's records
  pos += sizeof(T);
  return true;
}
template bool byteReader::get(uint8_t&);
template bool byteReader::get(uint16_t&);
template bool byteReader::get(uint32_t&);
template bool byteReader::get(uint64_t&);
template bool byteReader::get(int8_t&);
template bool byteReader::get(int16_t&);
template bool byteReader::get(int32_t&);
template bool byteReader::get(int64_t&);

const Error& BadRecordSize() {
  static const Error e = Error::New("bad record size");
  return e;
}

// The header is a u32 type, a u16 misc and a u16 size, 8 bytes in all; checking all 8 up front
// means none of the three gets can fail.
Error eventHeader::read(byteReader& r) {
  if (r.left() < 8) return ShortRead();
  r.get(Type);
  r.get(Misc);
  r.get(Size);
  return Error();
}

// Two u64 fields, the event ID and the lost count, make 16 bytes.
Error LostRecord::read(byteReader& r) {
  if (r.left() < 16) return ShortRead();
  r.get(ID);
  r.get(Lost);
  return Error();
}

// Four u32 IDs and a u64 time make 16 + 8 = 24 bytes; FORK records share this layout.
Error ExitRecord::read(byteReader& r) {
  if (r.left() < 24) return ShortRead();
  r.get(Pid);
  r.get(Ppid);
  r.get(Tid);
  r.get(Ptid);
  r.get(Time);
  return Error();
}

// The name is NUL-terminated and padded to a multiple of 8. For example, "bash" has 4 characters,
// so (4+1+7)/8*8 = 8 bytes are taken. With no NUL, the rest of the record is consumed and the read
// fails. The skip is capped at the bytes left, so pos never passes the end.
Error CommRecord::read(byteReader& r) {
  if (!r.get(Pid) || !r.get(Tid)) return ShortRead();
  const auto* start = r.buf.data() + r.pos;
  const void* nul = std::memchr(start, 0, r.left());
  if (nul == nullptr) {
    r.pos = r.buf.size();
    return ShortRead();
  }
  const size_t len = static_cast<size_t>(static_cast<const std::byte*>(nul) - start);
  Comm.assign(reinterpret_cast<const char*>(start), len);
  const size_t padded = (len + 1 + 7) / 8 * 8;
  r.pos += std::min(padded, r.left());
  return Error();
}

// Fields come in the kernel's sample_id order. CPU shares an 8-byte slot with a reserved u32, and
// both ID and IDENTIFIER are stored in ID.
Error SampleID::read(byteReader& r, uint64_t sampleType) {
  if (sampleType & PERF_SAMPLE_TID) {
    if (!r.get(PID) || !r.get(TID)) return ShortRead();
  }
  if ((sampleType & PERF_SAMPLE_TIME) && !r.get(Time)) return ShortRead();
  if ((sampleType & PERF_SAMPLE_ID) && !r.get(ID)) return ShortRead();
  if ((sampleType & PERF_SAMPLE_STREAM_ID) && !r.get(StreamID)) return ShortRead();
  if (sampleType & PERF_SAMPLE_CPU) {
    uint32_t reserved;
    if (!r.get(CPU) || !r.get(reserved)) return ShortRead();
  }
  if ((sampleType & PERF_SAMPLE_IDENTIFIER) && !r.get(ID)) return ShortRead();
  return Error();
}

// With a known attribute, a trailer is read only when SampleIDAll is set. With no attribute, the
// identifier is taken from the record's last 8 bytes. For example, a 40-byte record whose body
// took 24 bytes leaves a 16-byte trailer: the identifier is read at start+32, then the trailer is
// parsed from rec.pos.
Error SampleID::maybeRead(byteReader& r, size_t start, size_t size, const EventAttr* attr,
                          const EventAttrMap& attrs) {
  if (attr != nullptr) {
    if (!attr->SampleIDAll) return Error();
    return read(r, attr->SampleType);
  }
  // Nothing is left after the body. One such case is the default path with no attribute, which
  // took the whole body as raw bytes, so ID stays zero.
  const size_t consumed = r.pos - start;
  if (consumed == size) return Error();
  // A body longer than its record, or a trailer too short for an identifier, is bad data.
  if (consumed > size) return Error::New("record body runs past its size");
  if (size - consumed < 8) return Error::New("not enough data left to read for SampleIDAll");
  uint64_t id = 0;
  std::memcpy(&id, r.buf.data() + start + size - 8, 8);
  auto it = attrs.find(id);
  if (it == attrs.end()) return Error::New(Sprintf("Unknown SampleID %llu from raw sample", static_cast<unsigned long long>(id)));
  // The found attribute must have set both flags, or the last 8 bytes would not be an identifier.
  if (!it->second->SampleIDAll) recordInternalFatal("SampleIDAll not specified in EventAttr");
  if (!(it->second->SampleType & PERF_SAMPLE_IDENTIFIER)) recordInternalFatal("PERF_SAMPLE_IDENTIFIER not specified in EventAttr");
  return read(r, it->second->SampleType);
}

// Each field group takes 8 bytes, including TID (pid plus tid) and CPU (cpu plus reserved). For
// example, TID|TIME|IDENTIFIER gives 24. A cached 0 is not reused and is computed again.
size_t SampleID::getSize(uint64_t sampleType, bool sampleIDAll) {
  if (!sampleIDAll) return 0;
  auto cached = sampleIDSizeCache.Load();
  if (auto it = cached->find(sampleType); it != cached->end() && it->second > 0) return it->second;
  size_t n = 0;
  for (uint64_t bit : {PERF_SAMPLE_TID, PERF_SAMPLE_TIME, PERF_SAMPLE_ID, PERF_SAMPLE_STREAM_ID,
                       PERF_SAMPLE_CPU, PERF_SAMPLE_IDENTIFIER}) {
    if (sampleType & bit) n += 8;
  }
  sampleIDSizeCache.insert(sampleType, n);
  return n;
}

// Group format is a count, optional enabled and running times, then count values, each followed by
// its ID when PERF_FORMAT_ID is set (16 bytes each, else 8). The fits check makes the loop's gets
// succeed. The single format puts the value first and its ID last.
Error CounterGroup::read(byteReader& r, uint64_t readFormat) {
  if (readFormat & PERF_FORMAT_GROUP) {
    uint64_t count;
    if (!r.get(count)) return ShortRead();
    if ((readFormat & PERF_FORMAT_TOTAL_TIME_ENABLED) && !r.get(TimeEnabled)) return ShortRead();
    if ((readFormat & PERF_FORMAT_TOTAL_TIME_RUNNING) && !r.get(TimeRunning)) return ShortRead();
    const size_t each = (readFormat & PERF_FORMAT_ID) ? 16 : 8;
    if (!fits(r, count, each)) return ShortRead();
    Values.resize(count);
    for (CounterValue& v : Values) {
      r.get(v.Value);
      if (readFormat & PERF_FORMAT_ID) r.get(v.ID);
    }
    return Error();
  }
  CounterValue v;
  if (!r.get(v.Value)) return ShortRead();
  if ((readFormat & PERF_FORMAT_TOTAL_TIME_ENABLED) && !r.get(TimeEnabled)) return ShortRead();
  if ((readFormat & PERF_FORMAT_TOTAL_TIME_RUNNING) && !r.get(TimeRunning)) return ShortRead();
  if ((readFormat & PERF_FORMAT_ID) && !r.get(v.ID)) return ShortRead();
  Values.assign(1, v);
  return Error();
}

// With no attribute, the sample's first u64 is the identifier that selects the attribute; an
// unknown one is an error. With an attribute that has IDENTIFIER, the identifier is still read to
// keep later fields aligned.
Error SampleRecord::read(byteReader& r, const EventAttr* attr, const EventAttrMap& attrs) {
  if (attr == nullptr) {
    if (!r.get(SampleID)) return ShortRead();
    auto it = attrs.find(SampleID);
    if (it == attrs.end()) {
      return Error::New(Sprintf("Unknown SampleID %llu from raw sample", static_cast<unsigned long long>(SampleID)));
    }
    attr = it->second.get();
    if (!(attr->SampleType & PERF_SAMPLE_IDENTIFIER)) recordInternalFatal("PERF_SAMPLE_IDENTIFIER not specified in EventAttr");
  } else if (attr->SampleType & PERF_SAMPLE_IDENTIFIER) {
    if (!r.get(SampleID)) return Error();
  }
  const uint64_t st = attr->SampleType;
  if (st & kUnparsedSampleBits) recordInternalFatal("PERF_RECORD_SAMPLE field parsing not implemented");
  // A part that does not fit stays zero, and so does everything after it.
  if ((st & PERF_SAMPLE_IP) && !r.get(IP)) return Error();
  if ((st & PERF_SAMPLE_TID) && (!r.get(Pid) || !r.get(Tid))) return Error();
  if ((st & PERF_SAMPLE_TIME) && !r.get(Time)) return Error();
  if ((st & PERF_SAMPLE_ADDR) && !r.get(Addr)) return Error();
  if ((st & PERF_SAMPLE_ID) && !r.get(ID)) return Error();
  if ((st & PERF_SAMPLE_STREAM_ID) && !r.get(StreamID)) return Error();
  if (st & PERF_SAMPLE_CPU) {
    uint32_t reserved;
    if (!r.get(CPU) || !r.get(reserved)) return Error();
  }
  if ((st & PERF_SAMPLE_PERIOD) && !r.get(Period)) return Error();
  if ((st & PERF_SAMPLE_READ) && V.read(r, attr->ReadFormat)) return Error();
  if (st & PERF_SAMPLE_CALLCHAIN) {
    uint64_t n;
    // The callchain is a u64 count followed by that many addresses; fits bounds the count by the
    // bytes left before the resize.
    if (!r.get(n) || !fits(r, n, 8)) return Error();
    IPs.resize(n);
    for (uint64_t& ip : IPs) r.get(ip);
  }
  if (st & PERF_SAMPLE_RAW) {
    uint32_t n;
    // Raw data is a u32 length followed by that many bytes; a length above the bytes left stops
    // parsing.
    if (!r.get(n) || n > r.left()) return Error();
    const auto* p = reinterpret_cast<const uint8_t*>(r.buf.data() + r.pos);
    RawData.assign(p, p + n);
    r.pos += n;
  }
  // Each entry is 24 bytes: from, to, and flags. Flag bit 0 is Mispred, bit 1 Predicted, bit 2
  // InTx, bit 3 Abort, and bits 4–19 Cycles. For example, flags 0x35 gives Mispred and InTx with
  // Cycles 3.
  if (st & PERF_SAMPLE_BRANCH_STACK) {
    uint64_t n;
    if (!r.get(n) || !fits(r, n, 24)) return Error();
    Branches.resize(n);
    for (BranchEntry& b : Branches) {
      uint64_t flags = 0;
      r.get(b.From);
      r.get(b.To);
      r.get(flags);
      b.Mispred = flags & 1;
      b.Predicted = flags & 2;
      b.InTx = flags & 4;
      b.Abort = flags & 8;
      b.Cycles = static_cast<uint16_t>((flags >> 4) & 0xFFFF);
    }
  }
  return Error();
}

Error Sample::read(byteReader& r, const EventAttr* attr, const EventAttrMap& attrs) {
  const size_t start = r.pos;
  // Size is checked against the bytes from the record's start. For example, Size 300 at start 0 of
  // a 256-byte drain fails and skips the rest.
  if (Header.read(r) || Header.Size < 8 || Header.Size > r.buf.size() - start) {
    r.pos = r.buf.size();
    return BadRecordSize();
  }
  const size_t size = Header.Size;
  // Each body is read from the record's own bytes, so a bad body cannot run into the next.
  byteReader rec{r.buf.subspan(0, start + size), r.pos};
  Error err;
  // The parsed body is stored only when its read succeeds; the trailer is then read from where the
  // body stopped.
  auto body = [&](auto rec_body) {
    if ((err = rec_body.read(rec))) return;
    Record = std::move(rec_body);
    err = ID.maybeRead(rec, start, size, attr, attrs);
  };
  switch (Header.Type) {
    case PERF_RECORD_LOST:
      body(LostRecord{});
      break;
    case PERF_RECORD_COMM:
      body(CommRecord{});
      break;
    case PERF_RECORD_EXIT:
    case PERF_RECORD_FORK:
      body(ExitRecord{});
      break;
    // Samples carry no trailer, so their own fields fill ID.
    case PERF_RECORD_SAMPLE: {
      SampleRecord s;
      if ((err = s.read(rec, attr, attrs))) break;
      ID.PID = s.Pid;
      ID.TID = s.Tid;
      ID.Time = s.Time;
      ID.ID = s.ID;
      ID.StreamID = s.StreamID;
      ID.CPU = s.CPU;
      Record = std::move(s);
      break;
    }
    default: {
      // The header's size was checked against the drained bytes: the body is all there.
      size_t want = size - 8;
      // With an attribute, the trailer size is removed so that Record holds only the body; the min
      // keeps want from going below zero.
      if (attr != nullptr) want -= std::min(want, SampleID::getSize(attr->SampleType, attr->SampleIDAll));
      const auto* p = reinterpret_cast<const uint8_t*>(rec.buf.data() + rec.pos);
      Record = std::vector<uint8_t>(p, p + want);
      rec.pos += want;
      err = ID.maybeRead(rec, start, size, attr, attrs);
    }
  }
  // The reader always moves to the next record, whether or not the body failed.
  r.pos = start + size;
  return err;
}

}  // namespace qrvtrace::sys::perf
