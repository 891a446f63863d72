/*
 * Tests of tracepoint formats: field lines of a format file parsed into types, sizes and
 * __data_loc widths, whole format files with their event IDs, raw sample bytes decoded by those
 * fields, the sorted field container of a sample, and the decoder map over the format files of a
 * privately mounted tracefs. Most cases build their own raw bytes with Raw, little-endian and
 * zero-filled, so each decoded value can be traced to the bytes placed at a field's offset. The
 * last test needs a real kernel and skips itself when the private mount cannot be made.
 */
#include "pkg/sys/perf/format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "private_tracefs.h"
#include "trace_formats.h"

namespace qrvtrace::sys::perf {
namespace {

// Each row gives a format line and the field it must parse into; dataType numbers follow the enum
// in format.h, e.g. 4 is TraceEventFieldTypeSignedInt32, 9 UnsignedInt64, 2 SignedInt8, 6
// UnsignedInt8, 1 String, 8 UnsignedInt32.
TEST(FormatTest, FieldLines) {
  const struct {
    const char* line;
    const char* name;
    const char* type;
    int32_t dataType;
    int dataTypeSize;
    int arraySize;
    int dataLocSize;
  } cases[] = {
      {"field:int common_pid;\toffset:4;\tsize:4;\tsigned:1;", "common_pid", "int", 4, 4, 0, 0},
      {"field:unsigned long address;\toffset:8;\tsize:8;\tsigned:0;", "address", "unsigned long", 9, 8, 0, 0},
      {"field:char comm[16];\toffset:8;\tsize:16;\tsigned:1;", "comm", "char", 2, 1, 16, 0},
      {"field:u8 flags;\toffset:8;\tsize:1;\tsigned:0;", "flags", "u8", 6, 1, 0, 0},
      {"field:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:0;", "name", "char", 1, 1, 0, 4},
      {"field:unsigned long args[6];\toffset:16;\tsize:48;\tsigned:0;", "args", "unsigned long", 9, 8, 6, 0},
      {"field:char buf[10];\toffset:8;\tsize:16;\tsigned:0;", "buf", "char", 6, 1, 16, 0},
      {"field:struct foo bar;\toffset:8;\tsize:12;\tsigned:0;", "bar", "struct foo", 6, 1, 12, 0},
      // Syscall tracepoints declare int arguments 8 bytes wide.
      {"field:int dfd;\toffset:16;\tsize:8;\tsigned:0;", "dfd", "int", 9, 8, 0, 0},
      {"field:const char * filename;\toffset:24;\tsize:8;\tsigned:0;", "filename", "const char *", 9, 8, 0, 0},
      {"field:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;", "pid", "pid_t", 4, 4, 0, 0},
      {"field:bool ok;\toffset:12;\tsize:1;\tsigned:0;", "ok", "bool", 6, 1, 0, 0},
      {"field:unsigned int x;\toffset:12;\tsize:3;\tsigned:0;", "x", "unsigned int", 8, 4, 0, 0},
      {"field:__data_loc u32[] ids;\toffset:8;\tsize:4;\tsigned:0;", "ids", "u32", 8, 4, 0, 4},
      {"field:enum foo state;\toffset:8;\tsize:4;\tsigned:1;", "state", "enum foo", 4, 4, 0, 0},
      {"field:u64 ts;offset:8;size:8;signed:true;extra:1;", "ts", "u64", 9, 8, 0, 0},
  };
  // The rows also pin down that a field's size and sign can override its declared type: "int dfd"
  // of size 8, unsigned, comes out as UnsignedInt64, and "struct foo" of size 12 as 12 unsigned
  // bytes.
  for (const auto& c : cases) {
    // The last row has no tabs, "signed:true" and an extra key, so the parser must split on ';'
    // alone, accept a boolean word and skip keys it does not know.
    auto [f, err] = parseTraceEventField(c.line);
    ASSERT_FALSE(err) << c.line << ": " << err.Text();
    EXPECT_EQ(f.FieldName, c.name) << c.line;
    EXPECT_EQ(f.TypeName, c.type) << c.line;
    EXPECT_EQ(f.dataType, c.dataType) << c.line;
    EXPECT_EQ(f.dataTypeSize, c.dataTypeSize) << c.line;
    EXPECT_EQ(f.arraySize, c.arraySize) << c.line;
    EXPECT_EQ(f.dataLocSize, c.dataLocSize) << c.line;
  }
}

// Each row is a malformed line and a piece of the error text it must give: a key with no ':' or
// two ':', [] without __data_loc, __data_loc without [], a number that is not one, and a
// declaration with no type or no field at all.
TEST(FormatTest, BadFieldLines) {
  const struct {
    const char* line;
    const char* want;  // part of the error text
  } cases[] = {
      {"field:int x;\toffset 4;\tsize:4;\tsigned:1;", "malformed format field"},
      {"field:int x;\toffset:4:5;\tsize:4;", "malformed format field"},
      {"field:char x[];\toffset:4;\tsize:4;\tsigned:1;", "Unexpected __data_loc without __data_loc prefix"},
      {"field:__data_loc char name;\toffset:8;\tsize:4;\tsigned:0;", "Expected [] suffix on __data_loc type"},
      {"field:int x;\toffset:four;\tsize:4;\tsigned:1;", "invalid syntax"},
      {"field:int x;\toffset:4;\tsize:4;\tsigned:yes;", "invalid syntax"},
      {"field:x;\toffset:4;\tsize:4;\tsigned:1;", "malformed field declaration"},
      {"offset:4;\tsize:4;\tsigned:1;", "malformed field declaration"},
  };
  for (const auto& c : cases) {
    auto [f, err] = parseTraceEventField(c.line);
    ASSERT_TRUE(err) << c.line;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.line << ": " << err.Text();
  }
}

// kPageFaultFormat has seven fields; the common header fields get their types from their sizes, 2
// bytes unsigned and 1 byte unsigned.
TEST(FormatTest, ReadsFormatFile) {
  auto [id, fields, err] = readTraceEventFormat("exceptions/page_fault_user", qrv_test::kPageFaultFormat);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(id, 190);
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields["common_type"].dataType, TraceEventFieldTypeUnsignedInt16);
  EXPECT_EQ(fields["common_preempt_count"].dataType, TraceEventFieldTypeUnsignedInt8);
  EXPECT_EQ(fields["error_code"].Offset, 24);
}

// With no tracing directory the error names the path that would have been read, relative to the
// tracing directory, rather than a path at the root.
TEST(FormatTest, NoTracingFileSystem) {
  auto [id, fields, err] = getTraceEventFormat("", "sched/sched_process_exec");
  EXPECT_EQ(err.Text(), "The tracing file system is not mounted: no events/sched/sched_process_exec/format");
  EXPECT_EQ(tracingPath("/sys/kernel/tracing", "kprobe_events").first, "/sys/kernel/tracing/kprobe_events");
}

// 70000 does not fit 16 bits and keeps its low half: 70000 - 65536 = 4464.
TEST(FormatTest, IdIsLow16Bits) {
  auto [id, fields, err] = readTraceEventFormat("x", "ID: 70000\nformat:\n\tfield:int a;\toffset:0;\tsize:4;\tsigned:1;\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(id, 4464);
  auto [bad_id, f2, bad] = readTraceEventFormat("x", "ID: seventy\n");
  EXPECT_TRUE(bad);
  // A bad field line fails the whole format with the field's own error text, nothing added in
  // front.
  auto [i3, f3, badfield] = readTraceEventFormat("x", "ID: 1\nformat:\n\tfield:int a;\toffset 0;\n");
  EXPECT_EQ(badfield.Text(), "malformed format field");
}

// Builds a zero-filled buffer of `size` bytes and copies each part to its offset, so a test writes
// only the bytes its fields read.
std::vector<uint8_t> Raw(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts, size_t size) {
  std::vector<uint8_t> raw(size);
  for (const auto& [off, bytes] : parts) std::memcpy(raw.data() + off, bytes.data(), bytes.size());
  return raw;
}

TEST(FormatTest, DecodesPageFault) {
  auto [id, fields, err] = readTraceEventFormat("exceptions/page_fault_user", qrv_test::kPageFaultFormat);
  ASSERT_FALSE(err);
  traceEventDecoder d{fields, nullptr};
  // common_type at 0 is 190, common_pid at 4 is 0x3039 = 12345 and address at 8 is
  // 0xffff800000001000, all little-endian.
  auto raw = Raw({{0, {190, 0}}, {4, {0x39, 0x30, 0, 0}}, {8, {0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0xff, 0xff}}}, 32);
  auto [data, derr] = d.decodeRawData(raw);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(std::get<uint64_t>(data["address"]), 0xffff800000001000u);
  EXPECT_EQ(std::get<int32_t>(data["common_pid"]), 12345);
  EXPECT_EQ(std::get<uint16_t>(data["common_type"]), 190);
  // Shorter than a field's end: an error of this sample.
  raw.resize(30);
  EXPECT_TRUE(d.decodeRawData(raw).second);
}

// The decoded fields stay in name order through every change, so a sample prints its fields
// the same way however they were added.
TEST(FormatTest, SampleDataKeepsNamesInOrder) {
  // Prints the fields in iteration order, so a wrong order shows as a wrong string.
  auto names = [](const TraceEventSampleData& d) {
    std::string out;
    for (const auto& [name, v] : d) out += name + "=" + std::to_string(std::get<int32_t>(v)) + " ";
    return out;
  };
  // The constructor sorts by name and keeps the first of duplicates, so pid stays 1 and 3 is
  // dropped.
  TraceEventSampleData d{{"pid", int32_t{1}}, {"comm", int32_t{2}}, {"pid", int32_t{3}}, {"address", int32_t{4}}};
  EXPECT_EQ(names(d), "address=4 comm=2 pid=1 ");  // a duplicate keeps the first
  EXPECT_FALSE(d.emplace("comm", int32_t{5}));
  EXPECT_TRUE(d.emplace("common_pid", int32_t{6}));
  // operator[] inserts a new name at its sorted place and, for pid, replaces the existing value 1
  // with 9.
  d["zz"] = int32_t{7};
  d["a"] = int32_t{8};
  d["pid"] = int32_t{9};
  EXPECT_EQ(names(d), "a=8 address=4 comm=2 common_pid=6 pid=9 zz=7 ");
  EXPECT_EQ(d.erase("comm"), 1u);
  EXPECT_EQ(d.erase("comm"), 0u);
  EXPECT_EQ(d.erase("b"), 0u);
  EXPECT_EQ(names(d), "a=8 address=4 common_pid=6 pid=9 zz=7 ");
  EXPECT_TRUE(d.contains("zz"));
  EXPECT_FALSE(d.contains("z"));
  EXPECT_EQ(d.find("zzz"), d.end());
  EXPECT_EQ(std::get<int32_t>(d.at("address")), 4);
  EXPECT_THROW((void)d.at("addr"), std::out_of_range);
  // The same fields given in reverse order compare equal, since both objects are sorted on
  // construction.
  EXPECT_EQ(d, (TraceEventSampleData{{"zz", int32_t{7}}, {"pid", int32_t{9}}, {"common_pid", int32_t{6}},
                                     {"address", int32_t{4}}, {"a", int32_t{8}}}));
}

// Covers both __data_loc widths and a fixed signed char array.
TEST(FormatTest, DecodesDataLocAndArrays) {
  traceEventFields fields;
  for (const char* line : {"field:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:0;",
                           "field:__data_loc u16[] ids;\toffset:12;\tsize:8;\tsigned:0;",
                           "field:char comm[4];\toffset:24;\tsize:4;\tsigned:1;"}) {
    auto [f, err] = parseTraceEventField(line);
    ASSERT_FALSE(err) << line;
    fields[f.FieldName] = f;
  }
  traceEventDecoder d{fields, nullptr};
  // The 4-byte __data_loc at 8 is 0x00050020: low half offset 32, high half length 5, giving
  // "exec" and its NUL. The 8-byte one at 12 is read as a 32-bit offset 40 then a 32-bit length 4,
  // giving two u16 elements 1 and 2.
  auto raw = Raw({{8, {0x20, 0x00, 0x05, 0x00}},
                  {12, {40, 0, 0, 0, 4, 0, 0, 0}},
                  {24, {'a', 0xff, 'c', 0}},
                  {32, {'e', 'x', 'e', 'c', 0}},
                  {40, {1, 0, 2, 0}}},
                 48);
  auto [data, err] = d.decodeRawData(raw);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::get<std::string>(data["name"]), "exec");
  auto ids = std::get<std::vector<TraceScalar>>(data["ids"]);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::get<uint16_t>(ids[1]), 2);
  auto comm = std::get<std::vector<TraceScalar>>(data["comm"]);
  ASSERT_EQ(comm.size(), 4u);
  // comm is declared signed, so 0xff decodes as int8_t -1 rather than 255.
  EXPECT_EQ(std::get<int8_t>(comm[1]), -1);

  // A __data_loc span past the raw data is an error, not an over-read.
  auto bad = raw;
  // The high half of the name __data_loc becomes 64: 32 + 64 = 96 runs past the 48 bytes, and
  // decoding must fail.
  bad[10] = 0x40;  // length 64
  EXPECT_TRUE(d.decodeRawData(bad).second);
  // Hand-built fields skip the parser: dataLocSize 2 is a width the decoder refuses, and a String
  // field with dataLocSize 0 is a type the decoder expects the parser to have turned into an
  // array.
  traceEventDecoder odd{{{"x", traceEventField{"x", "char", 0, 0, false, 1, 1, 2, 0}}}, nullptr};
  EXPECT_EQ(odd.decodeRawData(raw).second.Text(), "__data_loc size is neither 4 nor 8 (got 2)");
  traceEventDecoder str{{{"x", traceEventField{"x", "char", 0, 1, false, 1, 1, 0, 0}}}, nullptr};
  EXPECT_EQ(str.decodeRawData(raw).second.Text(), "internal error; got unexpected TraceEventFieldTypeString");
}

// The decoder map over this kernel's real format files, in a private tracefs mount.
TEST(FormatTest, RealFormatsAndDecoderMap) {
  // Needs a real kernel's format files; when the private tracefs cannot be mounted the test is
  // skipped with the reason.
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) GTEST_SKIP() << why;
  auto m = newTraceEventDecoderMap(qrv::testing::kPrivateTracefsDir);
  int calls = 0;
  // The decoder function returns the filename field as its value and counts its calls, so the test
  // can see whether DecodeSample reached it.
  auto [id, err] = m->AddDecoder("sched/sched_process_exec", [&](const SampleRecord&, const TraceEventSampleData& d) {
    ++calls;
    return std::pair<std::any, Error>(std::get<std::string>(d.at("filename")), Error());
  });
  ASSERT_FALSE(err) << err.Text();
  auto [fid, fields, ferr] = getTraceEventFormat(qrv::testing::kPrivateTracefsDir, "sched/sched_process_exec");
  ASSERT_FALSE(ferr);
  EXPECT_EQ(fid, id);
  EXPECT_EQ(fields["filename"].dataLocSize, 4);
  EXPECT_EQ(fields["filename"].dataType, TraceEventFieldTypeString);

  SampleRecord s;
  // common_type holds the event ID little-endian, so the map finds this decoder; the __data_loc at
  // 8 gives offset 32 and length 8, "/bin/sh" with its NUL.
  s.RawData = Raw({{0, {uint8_t(id & 0xFF), uint8_t(id >> 8)}}, {8, {0x20, 0x00, 0x08, 0x00}}, {32, {'/', 'b', 'i', 'n', '/', 's', 'h', 0}}}, 40);
  auto [data, value, derr] = m->DecodeSample(s);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(std::any_cast<std::string>(value), "/bin/sh");
  EXPECT_EQ(calls, 1);

  // Syscall arguments declared "int" of size 8.
  auto [sid, sfields, serr] = getTraceEventFormat(qrv::testing::kPrivateTracefsDir, "syscalls/sys_enter_openat");
  // Checked only when this kernel has the syscall tracepoint.
  if (!serr) {
    EXPECT_EQ(sfields["dfd"].dataTypeSize, 8);
    EXPECT_EQ(sfields["__syscall_nr"].dataType, TraceEventFieldTypeSignedInt32);
  }

  m->RemoveDecoder("sched/sched_process_exec");
  // Removing a name that was never added must do nothing.
  m->RemoveDecoder("never/added");
  // With no decoder for the sample's ID, the result is empty with no error, and the decoder
  // function is not called again.
  auto [none, nvalue, nerr] = m->DecodeSample(s);
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nvalue.has_value());
  EXPECT_EQ(calls, 1);
  // A name with no format file fails to add.
  EXPECT_TRUE(m->AddDecoder("no/such_event", nullptr).second);
}

}  // namespace
}  // namespace qrvtrace::sys::perf
