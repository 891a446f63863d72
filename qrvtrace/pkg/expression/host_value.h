// Host values: the dynamically typed field values of an event, and the maps of field types and
// field values that a filter is checked and evaluated against.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrvtrace::expression {

// The kinds a host value can hold. The filter kinds are string to float64; float32, bytes and
// timestamp exist because events and callers carry them, and a filter never matches them.
enum class Kind : uint8_t {
  kNone,
  kString,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kBool,
  kFloat64,
  kFloat32,
  kBytes,
  kTimestamp,
};

// "int32", "float64", ...: the names the evaluator compares and prints.
std::string_view KindName(Kind k);

class HostValue {
 public:
  HostValue() = default;  // no value
  HostValue(std::string v) : kind_(Kind::kString), text_(std::move(v)) {}
  HostValue(const char* v) : HostValue(std::string(v)) {}
  HostValue(int8_t v) : kind_(Kind::kInt8), signed_(v) {}
  HostValue(int16_t v) : kind_(Kind::kInt16), signed_(v) {}
  HostValue(int32_t v) : kind_(Kind::kInt32), signed_(v) {}
  HostValue(int64_t v) : kind_(Kind::kInt64), signed_(v) {}
  HostValue(uint8_t v) : kind_(Kind::kUint8), unsigned_(v) {}
  HostValue(uint16_t v) : kind_(Kind::kUint16), unsigned_(v) {}
  HostValue(uint32_t v) : kind_(Kind::kUint32), unsigned_(v) {}
  HostValue(uint64_t v) : kind_(Kind::kUint64), unsigned_(v) {}
  HostValue(bool v) : kind_(Kind::kBool), bool_(v) {}
  HostValue(double v) : kind_(Kind::kFloat64), double_(v) {}
  HostValue(float v) : kind_(Kind::kFloat32), double_(v) {}
  HostValue(std::vector<uint8_t> v) : kind_(Kind::kBytes), text_(v.begin(), v.end()) {}
  // A timestamp message's seconds and nanoseconds.
  static HostValue Timestamp(int64_t seconds, int32_t nanos) {
    HostValue h;
    h.kind_ = Kind::kTimestamp;
    h.signed_ = seconds;
    h.nanos_ = nanos;
    return h;
  }

  Kind kind() const { return kind_; }
  std::string_view kind_name() const { return KindName(kind_); }
  // Sign-extended for int8 to int64; the seconds of a timestamp.
  int64_t signed_value() const { return signed_; }
  // Zero-extended for uint8 to uint64.
  uint64_t unsigned_value() const { return unsigned_; }
  bool bool_value() const { return bool_; }
  double double_value() const { return double_; }
  int32_t nanos() const { return nanos_; }
  // The text of a string, the bytes of a byte list.
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::kNone;
  union {
    int64_t signed_;
    uint64_t unsigned_ = 0;
    bool bool_;
    double double_;
  };
  int32_t nanos_ = 0;
  std::string text_;
};

// A map from field name to V with lookups by a precomputed hash, so a compiled filter hashes
// its field names once rather than per event.
template <class V>
class FieldMap {
 public:
  FieldMap() = default;
  FieldMap(std::initializer_list<std::pair<std::string, V>> init) {
    for (const auto& [name, v] : init) Set(name, v);
  }

  static uint64_t Hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
  }

  // Adds the field or replaces its value.
  void Set(std::string_view name, V v) {
    const uint64_t h = Hash(name);
    if (const int32_t e = Index(name, h); e >= 0) {
      entries_[static_cast<size_t>(e)].value = std::move(v);
      return;
    }
    entries_.push_back({h, std::string(name), std::move(v)});
    if (entries_.size() * 2 > slots_.size()) {
      Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    } else {
      Place(entries_.size() - 1);
    }
  }

  const V* Find(std::string_view name) const { return Find(name, Hash(name)); }
  const V* Find(std::string_view name, uint64_t hash) const {
    const int32_t e = Index(name, hash);
    return e < 0 ? nullptr : &entries_[static_cast<size_t>(e)].value;
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t hash;
    std::string name;
    V value;
  };
  // Field names are short: a byte loop beats a call to memcmp.
  static bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  int32_t Index(std::string_view name, uint64_t hash) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const int32_t e = slots_[i];
      if (e < 0) return -1;
      const Entry& entry = entries_[static_cast<size_t>(e)];
      if (entry.hash == hash && SameName(entry.name, name)) return e;
    }
  }
  void Rehash(size_t n) {
    slots_.assign(n, -1);
    for (size_t e = 0; e < entries_.size(); ++e) Place(e);
  }
  void Place(size_t e) {
    const size_t mask = slots_.size() - 1;
    size_t i = entries_[e].hash & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = static_cast<int32_t>(e);
  }

  std::vector<Entry> entries_;
  std::vector<int32_t> slots_;  // indexes into entries_, -1 when free; size a power of two
};

// Field name to value type number: the fields that events of one kind carry.
using FieldTypeMap = FieldMap<int32_t>;
// Field name to host value: the fields that one event carries.
using FieldValueMap = FieldMap<HostValue>;

}  // namespace qrvtrace::expression
