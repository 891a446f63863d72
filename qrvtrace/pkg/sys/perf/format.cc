/*
 * Reads tracefs event format files into per-field layouts and uses them to decode raw tracepoint
 * samples into name-sorted values. readTraceEventFormat picks out the event ID and the indented
 * field lines after "format:", and parseTraceEventField splits each line into field, offset, size
 * and signed. parseTypeAndName and parseTypeName then settle each field's scalar type, array
 * length or __data_loc form, falling back to a byte array. traceEventDecoderMap keeps decoders
 * keyed by that ID in a copy-on-write map that AddDecoder and RemoveDecoder rebuild under mu_;
 * DecodeSample reads the ID from a sample's first two bytes, decodes every field of the matching
 * decoder and runs its optional callback.
 */
#include "pkg/sys/perf/format.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pkg/log/log.h"
#include "runtime/strconv.h"
#include "runtime/text.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

using deep::runtime::IsSpace;
using deep::runtime::TrimSpace;
using deep::runtime::Sprintf;

namespace {

// Longer lines fail the whole format with "token too long".
constexpr size_t kMaxLine = 64 * 1024;

// Set on the first array-size mismatch so that warning is logged once per process.
std::atomic<bool> linuxArraySizeSanityWarning{false};

// Index of the last whitespace, which splits a declaration at its final word: "unsigned long x"
// gives type "unsigned long" and name "x".
size_t LastSpace(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (IsSpace(s[i])) return i;
  }
  return std::string_view::npos;
}

// Base 10 within 32 bits; out is left untouched on error.
Error ParseInt(std::string_view s, int& out) {
  int64_t v = 0;
  if (Error err = deep::runtime::ParseInt(s, 10, 32, v)) return err;
  out = static_cast<int>(v);
  return Error();
}

int32_t SignedOrNot(bool isSigned, int32_t s, int32_t u) { return isSigned ? s : u; }

// One little-endian value of `type` at `p`.
std::pair<TraceScalar, Error> decodeDataType(int32_t type, const uint8_t* p) {
  // The memcpy of sizeof v bytes needs no alignment in the raw buffer; the lambda's argument only
  // fixes the type.
  auto get = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return TraceScalar(v);
  };
  switch (type) {
    case TraceEventFieldTypeString:
      return {TraceScalar{}, Error::New("internal error; got unexpected TraceEventFieldTypeString")};
    case TraceEventFieldTypeSignedInt8: return {get(int8_t{}), Error()};
    case TraceEventFieldTypeSignedInt16: return {get(int16_t{}), Error()};
    case TraceEventFieldTypeSignedInt32: return {get(int32_t{}), Error()};
    case TraceEventFieldTypeSignedInt64: return {get(int64_t{}), Error()};
    case TraceEventFieldTypeUnsignedInt8: return {get(uint8_t{}), Error()};
    case TraceEventFieldTypeUnsignedInt16: return {get(uint16_t{}), Error()};
    case TraceEventFieldTypeUnsignedInt32: return {get(uint32_t{}), Error()};
    case TraceEventFieldTypeUnsignedInt64: return {get(uint64_t{}), Error()};
  }
  return {TraceScalar{}, Error::New("internal error; undefined dataType")};
}

Error OutOfRange(const traceEventField& f) {
  return Error::New("raw data too short for field " + f.FieldName);
}

// A list of `n` values of the field's type from raw[off]; the range was checked by the caller.
std::pair<std::vector<TraceScalar>, Error> decodeList(const traceEventField& f, std::span<const uint8_t> raw,
                                                      size_t off, size_t n) {
  std::vector<TraceScalar> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Element i sits at off + i * dataTypeSize.
    auto [v, err] = decodeDataType(f.dataType, raw.data() + off + i * static_cast<size_t>(f.dataTypeSize));
    if (err) return {{}, err};
    out.push_back(v);
  }
  return {std::move(out), Error()};
}

std::pair<TraceValue, Error> decodeField(const traceEventField& f, std::span<const uint8_t> raw) {
  const size_t off = static_cast<size_t>(f.Offset);
  if (f.dataLocSize == 0) {
    // A scalar is treated as a one-element span for the bounds check.
    const size_t count = f.arraySize > 0 ? static_cast<size_t>(f.arraySize) : 1;
    const size_t each = static_cast<size_t>(f.dataTypeSize);
    // Comparing count with the remaining bytes divided by the width cannot overflow: with 20
    // bytes, Offset 8 and width 4, three elements fit (12 / 4 = 3) and four fail.
    if (f.Offset < 0 || each == 0 || off > raw.size() || count > (raw.size() - off) / each) return {TraceValue{}, OutOfRange(f)};
    if (f.arraySize == 0) {
      auto [v, err] = decodeDataType(f.dataType, raw.data() + off);
      if (err) return {TraceValue{}, err};
      // Widens the scalar variant into the matching TraceValue alternative.
      return {std::visit([](auto x) { return TraceValue(x); }, v), Error()};
    }
    auto [list, err] = decodeList(f, raw, off, count);
    return {TraceValue(std::move(list)), err};
  }
  // A __data_loc field holds an offset and a length that point elsewhere in the record.
  if (f.dataLocSize != 4 && f.dataLocSize != 8) {
    return {TraceValue{}, Error::New(Sprintf("__data_loc size is neither 4 nor 8 (got %d)", f.dataLocSize))};
  }
  if (f.Offset < 0 || off > raw.size() || raw.size() - off < static_cast<size_t>(f.dataLocSize)) {
    return {TraceValue{}, OutOfRange(f)};
  }
  uint32_t word = 0, dataOff, length;
  std::memcpy(&word, raw.data() + off, 4);
  if (f.dataLocSize == 4) {
    // A 4-byte word keeps the offset in its low 16 bits and the length in its high 16, so
    // 0x00050010 means 5 bytes at offset 16.
    dataOff = word & 0xFFFF;
    length = word >> 16;
  } else {
    // The 8-byte form holds a 32-bit offset followed by a 32-bit length.
    dataOff = word;
    std::memcpy(&length, raw.data() + off + 4, 4);
  }
  // Written as length > size - offset so the sum cannot overflow.
  if (dataOff > raw.size() || length > raw.size() - dataOff) return {TraceValue{}, OutOfRange(f)};
  if (f.dataType == TraceEventFieldTypeString) {
    std::string s(reinterpret_cast<const char*>(raw.data() + dataOff), length);
    // One trailing NUL is dropped; any NUL inside the text stays.
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return {TraceValue(std::move(s)), Error()};
  }
  if (f.dataTypeSize <= 0) return {TraceValue{}, Error::New("internal error; undefined dataType")};
  // Trailing bytes short of a whole element are ignored: length 10 with 4-byte elements gives 2
  // values.
  auto [list, err] = decodeList(f, raw, dataOff, length / static_cast<size_t>(f.dataTypeSize));
  return {TraceValue(std::move(list)), err};
}

}  // namespace

// Takes the width from the format's Size, divided per element for arrays: Size 16 with count 4
// gives 4-byte elements, signed or not by IsSigned. An array with no positive count, or any width
// other than 1, 2, 4 or 8, fails and leaves dataType unchanged.
bool traceEventField::setTypeFromSizeAndSign(bool isArray, int count) {
  int elem = Size;
  if (isArray) {
    if (count <= 0) return false;
    elem = Size / count;
  }
  switch (elem) {
    case 1: dataType = SignedOrNot(IsSigned, TraceEventFieldTypeSignedInt8, TraceEventFieldTypeUnsignedInt8); break;
    case 2: dataType = SignedOrNot(IsSigned, TraceEventFieldTypeSignedInt16, TraceEventFieldTypeUnsignedInt16); break;
    case 4: dataType = SignedOrNot(IsSigned, TraceEventFieldTypeSignedInt32, TraceEventFieldTypeUnsignedInt32); break;
    case 8: dataType = SignedOrNot(IsSigned, TraceEventFieldTypeSignedInt64, TraceEventFieldTypeUnsignedInt64); break;
    default: return false;
  }
  dataTypeSize = elem;
  return true;
}

bool traceEventField::parseTypeName(std::string_view name, bool isArray, int count) {
  // Only one leading "const " is stripped.
  if (name.starts_with("const ")) name.remove_prefix(6);
  struct Fixed {
    std::initializer_list<std::string_view> names;
    int32_t type;
    int size;
  };
  // Fixed-width names set both type and width and ignore IsSigned.
  static const Fixed fixed[] = {
      {{"s8", "__s8", "int8_t", "__int8_t"}, TraceEventFieldTypeSignedInt8, 1},
      {{"u8", "__u8", "uint8_t", "__uint8_t"}, TraceEventFieldTypeUnsignedInt8, 1},
      {{"s16", "__s16", "int16_t", "__int16_t"}, TraceEventFieldTypeSignedInt16, 2},
      {{"u16", "__u16", "uint16_t", "__uint16_t"}, TraceEventFieldTypeUnsignedInt16, 2},
      {{"s32", "__s32", "int32_t", "__int32_t"}, TraceEventFieldTypeSignedInt32, 4},
      {{"u32", "__u32", "uint32_t", "__uint32_t"}, TraceEventFieldTypeUnsignedInt32, 4},
      {{"s64", "__s64", "int64_t", "__int64_t"}, TraceEventFieldTypeSignedInt64, 8},
      {{"u64", "__u64", "uint64_t", "__uint64_t"}, TraceEventFieldTypeUnsignedInt64, 8},
  };
  for (const Fixed& f : fixed) {
    for (std::string_view n : f.names) {
      if (n == name) {
        dataType = f.type;
        dataTypeSize = f.size;
        return true;
      }
    }
  }
  // Names whose sign comes from the format; ints and longs take their width from it too.
  struct BySign {
    std::initializer_list<std::string_view> names;
    int32_t sType, uType;
    int size;
    bool sizeFromFormat;
  };
  static const BySign bySign[] = {
      {{"char", "signed char", "unsigned char"}, TraceEventFieldTypeSignedInt8, TraceEventFieldTypeUnsignedInt8, 1, false},
      {{"short", "signed short", "unsigned short"}, TraceEventFieldTypeSignedInt16, TraceEventFieldTypeUnsignedInt16, 2, false},
      {{"long long", "signed long long", "unsigned long long"}, TraceEventFieldTypeSignedInt64,
       TraceEventFieldTypeUnsignedInt64, 8, false},
      {{"int", "uint", "signed", "unsigned", "signed int", "unsigned int"}, TraceEventFieldTypeSignedInt32,
       TraceEventFieldTypeUnsignedInt32, 4, true},
      {{"long", "signed long", "unsigned long"}, TraceEventFieldTypeSignedInt64, TraceEventFieldTypeUnsignedInt64, 8, true},
  };
  for (const BySign& b : bySign) {
    for (std::string_view n : b.names) {
      if (n != name) continue;
      // int and long first take their width from Size, so "long" with Size 4 becomes a 32-bit
      // type; when that fails, as under __data_loc where count is -1, they keep 4 or 8.
      if (b.sizeFromFormat && setTypeFromSizeAndSign(isArray, count)) return true;
      dataType = SignedOrNot(IsSigned, b.sType, b.uType);
      dataTypeSize = b.size;
      return true;
    }
  }
  // Named struct and union types stay unsettled, and the caller then treats the field as a byte
  // array.
  if ((name.starts_with("struct ") || name.starts_with("union ")) && name != "bool" && !name.ends_with("_t") &&
      !name.ends_with("*")) {
    return false;
  }
  // Any other name, such as a typedef, is typed by Size alone; Size 4 and unsigned gives
  // UnsignedInt32.
  return setTypeFromSizeAndSign(isArray, count);
}

// Returns whether the type was settled: false with no error means an unknown type, and an error
// means a malformed declaration.
std::pair<bool, Error> traceEventField::parseTypeAndName(const std::string& decl) {
  std::string_view d = decl;
  if (d.starts_with("__data_loc")) {
    // For __data_loc the format's size is that of the locator word; whether it is 4 or 8 is only
    // checked when decoding.
    dataLocSize = Size;
    // Skips "__data_loc" and the space after it; "char[] name" then splits into type "char[]" and
    // name "name".
    std::string_view rest = d.size() > 11 ? d.substr(11) : std::string_view();
    const size_t sp = LastSpace(rest);
    if (sp == std::string_view::npos) return {false, Error::New("malformed __data_loc declaration")};
    FieldName = std::string(TrimSpace(rest.substr(sp + 1)));
    std::string_view type = rest.substr(0, sp);
    if (!type.ends_with("[]")) return {false, Error::New("Expected [] suffix on __data_loc type")};
    type.remove_suffix(2);
    TypeName = std::string(type);
    // A char array under __data_loc decodes as a string; other element types become lists.
    if (type == "char") {
      dataType = TraceEventFieldTypeString;
      dataTypeSize = 1;
      return {true, Error()};
    }
    return {parseTypeName(type, true, -1), Error()};
  }
  bool isArray = false;
  int count = -1;
  if (const size_t lb = d.find('['); lb != std::string_view::npos) {
    isArray = true;
    if (d.substr(lb).starts_with("[]")) return {false, Error::New("Unexpected __data_loc without __data_loc prefix")};
    int n;
    // The count is the text between "[" and the last character, so "comm[16]" gives 16; a
    // non-numeric or negative count leaves -1 and the length then comes from Size.
    if (lb + 1 < d.size() && !ParseInt(d.substr(lb + 1, d.size() - 1 - (lb + 1)), n) && n >= 0) count = n;
    d = d.substr(0, lb);
  }
  const size_t sp = LastSpace(d);
  // sp of 0 would leave an empty type name.
  if (sp == std::string_view::npos || sp == 0) return {false, Error::New("malformed field declaration")};
  TypeName = std::string(d.substr(0, sp));
  FieldName = std::string(TrimSpace(d.substr(sp + 1)));
  if (FieldName.empty()) return {false, Error::New("malformed field declaration")};
  if (!parseTypeName(TypeName, isArray, count)) return {false, Error()};
  if (isArray) {
    if (count < 0) {
      arraySize = Size / dataTypeSize;
    } else {
      arraySize = count;
      // A count that disagrees with Size gives way to Size: "u32 a[4]" with Size 8 ends with
      // arraySize 2.
      if (count != Size / dataTypeSize) {
        if (!linuxArraySizeSanityWarning.exchange(true)) {
          log::Warning("Linux kernel tracepoint format size information is incorrect; compensating");
        }
        // Re-parsing without the count makes int and long fall back to their default widths before
        // the length is recomputed.
        if (!parseTypeName(TypeName, true, -1)) return {false, Error()};
        arraySize = Size / dataTypeSize;
      }
    }
  }
  return {true, Error()};
}

std::pair<traceEventField, Error> parseTraceEventField(std::string_view line) {
  traceEventField f;
  std::string decl;
  line = TrimSpace(line);
  size_t start = 0;
  // Splits on ";" and walks one past the end, so the final part is handled whether or not the line
  // ends in ";"; empty parts are skipped.
  while (start <= line.size()) {
    size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) semi = line.size();
    std::string_view part = line.substr(start, semi - start);
    start = semi + 1;
    if (part.empty()) continue;
    const size_t colon = part.find(':');
    // Each part needs exactly one ":"; a second one fails the whole line.
    if (colon == std::string_view::npos || part.find(':', colon + 1) != std::string_view::npos) {
      return {f, Error::New("malformed format field")};
    }
    std::string_view key = TrimSpace(part.substr(0, colon));
    std::string_view value = part.substr(colon + 1);
    Error err;
    // Unknown keys are ignored; the declaration is only typed after all parts are read, because
    // typing needs size and signed.
    if (key == "field") {
      decl = std::string(value);
    } else if (key == "offset") {
      err = ParseInt(value, f.Offset);
    } else if (key == "size") {
      err = ParseInt(value, f.Size);
    } else if (key == "signed") {
      err = deep::runtime::ParseBool(value, f.IsSigned);
    }
    if (err) return {f, err};
  }
  auto [settled, err] = f.parseTypeAndName(decl);
  if (err) return {f, err};
  // An unknown type becomes Size bytes, signed or not: a 12-byte struct field decodes as 12
  // one-byte values.
  if (!settled) {
    f.dataTypeSize = 1;
    f.arraySize = f.Size;
    f.dataType = f.IsSigned ? TraceEventFieldTypeSignedInt8 : TraceEventFieldTypeUnsignedInt8;
  }
  return {f, Error()};
}

// Outside a format section only "ID:" and "format:" lines matter; inside it, each indented line is
// a field and the first non-blank unindented line ends the section.
std::tuple<uint16_t, traceEventFields, Error> readTraceEventFormat(std::string_view, std::string_view text) {
  uint16_t id = 0;
  traceEventFields fields;
  bool inFormat = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(start, nl - start);
    start = nl + 1;
    if (raw.size() > kMaxLine) return {0, {}, Error::New("token too long")};
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (!inFormat) {
      if (line.starts_with("format:")) {
        inFormat = true;
      } else if (line.starts_with("ID:")) {
        int64_t v = 0;
        if (Error err = deep::runtime::ParseInt(TrimSpace(line.substr(3)), 10, 64, v)) {
          log::Info("Couldn't parse trace event ID: " + err.Text());
          return {0, {}, err};
        }
        // The ID is kept to 16 bits, the width DecodeSample reads from a sample.
        id = static_cast<uint16_t>(v);
      }
      continue;
    }
    // Field lines are indented in the raw text, so the untrimmed line is tested.
    if (!IsSpace(raw[0])) {
      inFormat = false;
      continue;
    }
    auto [f, err] = parseTraceEventField(line);
    if (err) {
      log::Info("Couldn't parse trace event format: " + err.Text());
      return {0, {}, err};
    }
    // A repeated field name keeps the later entry.
    fields[f.FieldName] = std::move(f);
  }
  return {id, std::move(fields), Error()};
}

std::pair<std::string, Error> tracingPath(const std::string& dir, const std::string& file) {
  // An empty directory means no tracing file system was found, and the error names the file
  // wanted.
  if (dir.empty()) return {"", Error::New("The tracing file system is not mounted: no " + file)};
  return {dir + "/" + file, Error()};
}

std::tuple<uint16_t, traceEventFields, Error> getTraceEventFormat(const std::string& tracingDir, const std::string& name) {
  auto [path, perr] = tracingPath(tracingDir, "events/" + name + "/format");
  if (perr) return {0, {}, perr};
  std::ifstream in(path);
  // The path is the tracing directory followed by events, the event name and format.
  if (!in) return {0, {}, Error::FromErrno(errno, "open " + path)};
  std::ostringstream text;
  // The whole file is read before any parsing.
  text << in.rdbuf();
  if (in.bad()) return {0, {}, Error::New("read " + path)};
  return readTraceEventFormat(name, text.str());
}

// Fields are inserted one by one in sorted order, and a repeated name keeps its first value.
TraceEventSampleData::TraceEventSampleData(std::initializer_list<value_type> fields) {
  fields_.reserve(fields.size());
  for (const auto& [name, value] : fields) emplace(name, value);
}

namespace {

// The first field of `fields` not named before `name`.
template <class Fields>
auto lowerBound(Fields& fields, std::string_view name) {
  // Binary search over fields_, which every insertion keeps sorted by name.
  return std::lower_bound(fields.begin(), fields.end(), name,
                          [](const TraceEventSampleData::value_type& f, std::string_view n) { return f.first < n; });
}

}  // namespace

TraceEventSampleData::const_iterator TraceEventSampleData::find(std::string_view name) const {
  auto it = lowerBound(fields_, name);
  return it != end() && it->first == name ? it : end();
}

const TraceValue& TraceEventSampleData::at(std::string_view name) const {
  auto it = find(name);
  // A missing name throws std::out_of_range instead of yielding a default.
  if (it == end()) throw std::out_of_range("no field " + std::string(name));
  return it->second;
}

TraceValue& TraceEventSampleData::operator[](std::string_view name) {
  auto it = lowerBound(fields_, name);
  // An absent name gets a default value at its sorted position, like std::map's operator[].
  if (it == fields_.end() || it->first != name) it = fields_.emplace(it, std::string(name), TraceValue());
  return it->second;
}

bool TraceEventSampleData::emplace(std::string name, TraceValue value) {
  auto it = lowerBound(fields_, name);
  if (it != fields_.end() && it->first == name) return false;
  // Insertion shifts every later entry, so it costs linear time.
  fields_.emplace(it, std::move(name), std::move(value));
  return true;
}

size_t TraceEventSampleData::erase(std::string_view name) {
  auto it = lowerBound(fields_, name);
  if (it == fields_.end() || it->first != name) return 0;
  fields_.erase(it);
  return 1;
}

// Any field that fails to decode fails the whole sample.
std::pair<TraceEventSampleData, Error> traceEventDecoder::decodeRawData(std::span<const uint8_t> raw) const {
  TraceEventSampleData data;
  data.fields_.reserve(fields.size());
  // The fields come in name order: each goes at the end.
  for (const auto& [name, f] : fields) {
    auto [v, err] = decodeField(f, raw);
    if (err) return {{}, err};
    data.fields_.emplace_back(name, std::move(v));
  }
  return {std::move(data), Error()};
}

std::tuple<std::shared_ptr<traceEventDecoder>, uint16_t, Error> newTraceEventDecoder(const std::string& tracingDir,
                                                                                     const std::string& name,
                                                                                     TraceEventDecoderFn fn) {
  // The format file is read on every call, and the ID it declares is returned beside the decoder.
  auto [id, fields, err] = getTraceEventFormat(tracingDir, name);
  if (err) return {nullptr, 0, err};
  auto d = std::make_shared<traceEventDecoder>();
  d->fields = std::move(fields);
  d->decoderfn = std::move(fn);
  return {d, id, Error()};
}

traceEventDecoderMap::traceEventDecoderMap(std::string tracingDir)
    : tracingDir_(std::move(tracingDir)), pid_(static_cast<int32_t>(::getpid())) {}

std::unique_ptr<traceEventDecoderMap> newTraceEventDecoderMap(const std::string& tracingDir) {
  return std::make_unique<traceEventDecoderMap>(tracingDir);
}

std::pair<uint16_t, Error> traceEventDecoderMap::AddDecoder(const std::string& name, TraceEventDecoderFn fn) {
  // The format file is read before mu_ is taken, so file I/O never holds the lock.
  auto [d, id, err] = newTraceEventDecoder(tracingDir_, name, std::move(fn));
  if (err) return {0, err};
  std::lock_guard lock(mu_);
  auto cur = active();
  // The current map is copied, so readers holding the old snapshot never see a change; re-adding
  // an ID or a name replaces its entry.
  auto next = cur ? std::make_shared<decoderMap>(*cur) : std::make_shared<decoderMap>();
  next->decoders[id] = std::move(d);
  next->names[name] = id;
  publish(std::move(next));
  return {id, Error()};
}

void traceEventDecoderMap::RemoveDecoder(const std::string& name) {
  // An unlocked check lets unknown names return without copying the map.
  auto seen = active();
  if (!seen || !seen->names.contains(name)) return;
  std::lock_guard lock(mu_);
  // Re-read under mu_ because another writer may have published after the check, and the name is
  // looked up again.
  auto next = std::make_shared<decoderMap>(*active());
  if (auto it = next->names.find(name); it != next->names.end()) {
    next->decoders.erase(it->second);
    next->names.erase(it);
  }
  publish(std::move(next));
}

// activeMu_ guards only the pointer; each caller keeps its own shared_ptr to the snapshot it got.
std::shared_ptr<const decoderMap> traceEventDecoderMap::active() const {
  std::lock_guard lock(activeMu_);
  return active_;
}

void traceEventDecoderMap::publish(std::shared_ptr<const decoderMap> m) {
  std::lock_guard lock(activeMu_);
  active_.swap(m);
}

std::tuple<TraceEventSampleData, std::any, Error> traceEventDecoderMap::DecodeSample(const SampleRecord& sample) const {
  const auto& raw = sample.RawData;
  // Fewer than 8 bytes is rejected before the ID is read.
  if (raw.size() < 8) return {{}, {}, Error::New("raw data shorter than the common fields")};
  uint16_t id;
  // The ID is the first 2 bytes, in host order.
  std::memcpy(&id, raw.data(), 2);
  auto m = active();
  // Having no decoders yet, or none for this ID, is not an error: the sample comes back empty.
  if (!m) return {{}, {}, Error()};
  auto it = m->decoders.find(id);
  if (it == m->decoders.end()) return {{}, {}, Error()};
  auto [data, err] = it->second->decodeRawData(raw);
  if (err) return {{}, {}, err};
  // Without a callback only the field values are returned.
  if (!it->second->decoderfn) return {std::move(data), {}, Error()};
  auto [value, ferr] = it->second->decoderfn(sample, data);
  // The callback's error is returned together with the decoded fields.
  return {std::move(data), std::move(value), ferr};
}

}  // namespace qrvtrace::sys::perf
