// Records of a perf ring buffer: header, LOST/COMM/EXIT/FORK bodies, samples with their counter
// group and branch stack, and the sample-ID trailer of non-sample records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkg/sys/perf/attr.h"

namespace qrvtrace::sys::perf {

inline constexpr uint32_t PERF_RECORD_LOST = 2;
inline constexpr uint32_t PERF_RECORD_COMM = 3;
inline constexpr uint32_t PERF_RECORD_EXIT = 4;
inline constexpr uint32_t PERF_RECORD_FORK = 7;
inline constexpr uint32_t PERF_RECORD_SAMPLE = 9;

// Kernel event ID to the attribute of its event.
using EventAttrMap = std::map<uint64_t, std::shared_ptr<EventAttr>>;

// The bytes of one drain and how far they have been read.
struct byteReader {
  std::span<const std::byte> buf;
  size_t pos = 0;

  size_t left() const { return buf.size() - pos; }
  // False, and nothing read, when fewer than sizeof(T) bytes are left.
  template <class T>
  bool get(T& v);
};

struct eventHeader {
  uint32_t Type = 0;
  uint16_t Misc = 0;
  uint16_t Size = 0;
  Error read(byteReader& r);
};

struct LostRecord {
  uint64_t ID = 0;
  uint64_t Lost = 0;
  Error read(byteReader& r);
};

struct CommRecord {
  uint32_t Pid = 0;
  uint32_t Tid = 0;
  std::string Comm;
  Error read(byteReader& r);
};

struct ExitRecord {
  uint32_t Pid = 0, Ppid = 0, Tid = 0, Ptid = 0;
  uint64_t Time = 0;
  Error read(byteReader& r);
};
using ForkRecord = ExitRecord;

struct SampleID {
  uint32_t PID = 0;
  uint32_t TID = 0;
  uint64_t Time = 0;
  uint64_t ID = 0;
  uint64_t StreamID = 0;
  uint32_t CPU = 0;

  Error read(byteReader& r, uint64_t sampleType);
  Error maybeRead(byteReader& r, size_t start, size_t size, const EventAttr* attr,
                  const EventAttrMap& attrs);
  // Trailer bytes of a non-sample record; memoised per sample type.
  static size_t getSize(uint64_t sampleType, bool sampleIDAll);
};

struct CounterValue {
  uint64_t ID = 0;
  uint64_t Value = 0;
};

struct CounterGroup {
  uint64_t TimeEnabled = 0;
  uint64_t TimeRunning = 0;
  std::vector<CounterValue> Values;
  Error read(byteReader& r, uint64_t readFormat);
};

struct BranchEntry {
  uint64_t From = 0;
  uint64_t To = 0;
  bool Mispred = false;
  bool Predicted = false;
  bool InTx = false;
  bool Abort = false;
  uint16_t Cycles = 0;
};

struct SampleRecord {
  uint64_t SampleID = 0;  // the identifier
  uint64_t IP = 0;
  uint32_t Pid = 0;
  uint32_t Tid = 0;
  uint64_t Time = 0;
  uint64_t Addr = 0;
  uint64_t ID = 0;
  uint64_t StreamID = 0;
  uint32_t CPU = 0;
  uint64_t Period = 0;
  CounterGroup V;
  std::vector<uint64_t> IPs;
  std::vector<uint8_t> RawData;
  std::vector<BranchEntry> Branches;

  Error read(byteReader& r, const EventAttr* attr, const EventAttrMap& attrs);
};

struct Sample {
  eventHeader Header;
  // A known body, or the raw body bytes of another record type.
  std::variant<std::monostate, LostRecord, CommRecord, ExitRecord, SampleRecord, std::vector<uint8_t>> Record;
  struct SampleID ID;

  // Reads one record; on error the reader is left at the next record. A header that does not
  // fit the bytes left (Size below 8 or past the end) fails with BadRecordSize() and leaves the
  // reader at the end: nothing after it can be trusted.
  Error read(byteReader& r, const EventAttr* attr, const EventAttrMap& attrs);
};

const Error& BadRecordSize();

}  // namespace qrvtrace::sys::perf
