// Tracepoint formats: the "format" file of an event under the tracing directory read into
// typed fields, and the raw data of a sample decoded by them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/sys/perf/record.h"

namespace qrvtrace::sys::perf {

// Data types of a field.
enum : int32_t {
  TraceEventFieldTypeString = 1,
  TraceEventFieldTypeSignedInt8,
  TraceEventFieldTypeSignedInt16,
  TraceEventFieldTypeSignedInt32,
  TraceEventFieldTypeSignedInt64,
  TraceEventFieldTypeUnsignedInt8,
  TraceEventFieldTypeUnsignedInt16,
  TraceEventFieldTypeUnsignedInt32,
  TraceEventFieldTypeUnsignedInt64,
};

using TraceScalar = std::variant<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;
using TraceValue = std::variant<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                                std::string, std::vector<TraceScalar>>;

// The decoded fields of one sample by name, in name order: an array kept sorted rather than a
// tree, so that all fields of a sample take one allocation. Duplicate names keep the first.
class TraceEventSampleData {
 public:
  using value_type = std::pair<std::string, TraceValue>;
  using const_iterator = std::vector<value_type>::const_iterator;

  TraceEventSampleData() = default;
  TraceEventSampleData(std::initializer_list<value_type> fields);

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // Throws std::out_of_range when there is no such field.
  const TraceValue& at(std::string_view name) const;
  // The field, added with the first alternative when missing.
  TraceValue& operator[](std::string_view name);
  // False, and nothing changed, when the name is already there.
  bool emplace(std::string name, TraceValue value);
  size_t erase(std::string_view name);
  bool operator==(const TraceEventSampleData&) const = default;

 private:
  friend struct traceEventDecoder;  // appends its fields in name order

  std::vector<value_type> fields_;
};

using TraceEventDecoderFn =
    std::function<std::pair<std::any, Error>(const SampleRecord&, const TraceEventSampleData&)>;

struct traceEventField {
  std::string FieldName;
  std::string TypeName;
  int Offset = 0;
  int Size = 0;
  bool IsSigned = false;
  int32_t dataType = 0;
  int dataTypeSize = 0;
  int dataLocSize = 0;
  int arraySize = 0;

  // Settles the type from the declaration; false when it cannot be settled.
  std::pair<bool, Error> parseTypeAndName(const std::string& decl);
  bool parseTypeName(std::string_view name, bool isArray, int count);
  bool setTypeFromSizeAndSign(bool isArray, int count);
};

std::pair<traceEventField, Error> parseTraceEventField(std::string_view line);

using traceEventFields = std::map<std::string, traceEventField>;

std::tuple<uint16_t, traceEventFields, Error> readTraceEventFormat(std::string_view name, std::string_view text);
// The path of `file` in the tracing directory `dir`; an error saying so when the tracing file
// system is not mounted (`dir` empty), rather than a path at the root.
std::pair<std::string, Error> tracingPath(const std::string& dir, const std::string& file);
std::tuple<uint16_t, traceEventFields, Error> getTraceEventFormat(const std::string& tracingDir,
                                                                   const std::string& name);

struct traceEventDecoder {
  traceEventFields fields;
  TraceEventDecoderFn decoderfn;

  std::pair<TraceEventSampleData, Error> decodeRawData(std::span<const uint8_t> raw) const;
};

std::tuple<std::shared_ptr<traceEventDecoder>, uint16_t, Error> newTraceEventDecoder(
    const std::string& tracingDir, const std::string& name, TraceEventDecoderFn fn);

struct decoderMap {
  std::map<uint16_t, std::shared_ptr<const traceEventDecoder>> decoders;
  std::map<std::string, uint16_t> names;
};

class traceEventDecoderMap {
 public:
  explicit traceEventDecoderMap(std::string tracingDir);

  std::pair<uint16_t, Error> AddDecoder(const std::string& name, TraceEventDecoderFn fn);
  void RemoveDecoder(const std::string& name);
  // Nothing (no data, no value, no error) when the sample's event has no decoder.
  std::tuple<TraceEventSampleData, std::any, Error> DecodeSample(const SampleRecord& sample) const;

  const std::string& tracingDir() const { return tracingDir_; }
  int32_t pid() const { return pid_; }

 private:
  std::shared_ptr<const decoderMap> active() const;
  // The old map goes with `m`, after the lock is released.
  void publish(std::shared_ptr<const decoderMap> m);

  std::mutex mu_;  // writers
  // Only guards copying or swapping the pointer. Not std::atomic<std::shared_ptr>: libstdc++ 12
  // releases its load with a relaxed unlock, a race that ThreadSanitizer reports.
  mutable std::mutex activeMu_;
  std::shared_ptr<const decoderMap> active_;
  std::string tracingDir_;
  int32_t pid_;
};

std::unique_ptr<traceEventDecoderMap> newTraceEventDecoderMap(const std::string& tracingDir);

}  // namespace qrvtrace::sys::perf
