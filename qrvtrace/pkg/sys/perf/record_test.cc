/*
 * Builds little-endian perf records by hand and checks what Sample::read decodes, which sample-ID
 * trailer fields it fills and where it leaves the byteReader. The attribute comes either from the
 * identifier-keyed map or directly as an argument, and passing it directly is what lets read split
 * an unknown type's trailer from its body. A bad record is skipped on its own, but an impossible
 * size consumes everything left, and an attribute without PERF_SAMPLE_IDENTIFIER ends the process.
 */
#include "pkg/sys/perf/record.h"

#include <gtest/gtest.h>

#include <string_view>

#include "le_bytes.h"

namespace qrvtrace::sys::perf {
namespace {

constexpr uint64_t kTracepointSampleType = 0x10684;  // IDENTIFIER, TIME, CPU, STREAM_ID, RAW

using Bytes = qrv::testing::LeBytes;

// One attribute under `id`; SampleIDAll is set, so non-sample records here carry a trailer laid
// out by `sampleType`.
EventAttrMap AttrsFor(uint64_t id, uint64_t sampleType, uint64_t readFormat = 0) {
  auto a = std::make_shared<EventAttr>();
  a->SampleType = sampleType;
  a->SampleIDAll = true;
  a->ReadFormat = readFormat;
  return {{id, a}};
}

TEST(RecordTest, TracepointSample) {
  Bytes in;
  // 56 = header, identifier, time, stream ID, CPU with its padding word, the 4-byte raw length and
  // 12 raw bytes.
  in.header(PERF_RECORD_SAMPLE, 8 + 8 + 8 + 8 + 8 + 4 + 12)
      .u64(42).u64(1000).u64(7).u32(3).u32(0).u32(12).str("abcdefghijkl");
  byteReader r{in.b};
  Sample s;
  ASSERT_FALSE(s.read(r, nullptr, AttrsFor(42, kTracepointSampleType)));
  const auto& rec = std::get<SampleRecord>(s.Record);
  EXPECT_EQ(rec.SampleID, 42u);
  EXPECT_EQ(s.ID.Time, 1000u);
  EXPECT_EQ(s.ID.StreamID, 7u);
  EXPECT_EQ(s.ID.CPU, 3u);
  // The identifier goes to the record's SampleID, and ID.ID stays 0 here.
  EXPECT_EQ(s.ID.ID, 0u);
  EXPECT_EQ(std::string(rec.RawData.begin(), rec.RawData.end()), "abcdefghijkl");
  EXPECT_EQ(r.left(), 0u);
}

TEST(RecordTest, TrailersWithoutAttribute) {
  Bytes in;
  // LOST: 56 bytes.
  in.header(PERF_RECORD_LOST, 56).u64(42).u64(5).u64(2000).u64(7).u32(1).u32(0).u64(42);
  // COMM of bash: name, NUL and three padding bytes.
  in.header(PERF_RECORD_COMM, 8 + 8 + 8 + 32).u32(10).u32(11).str("bash").put(0, 4)
      .u64(3000).u64(7).u32(2).u32(0).u64(42);
  // An unknown type with a trailer.
  in.header(5, 8 + 4 + 32).u32(0xdeadbeef).u64(4000).u64(7).u32(2).u32(0).u64(42);
  // FORK and EXIT bodies.
  in.header(PERF_RECORD_FORK, 8 + 24 + 32).u32(20).u32(1).u32(21).u32(1).u64(99)
      .u64(5000).u64(7).u32(0).u32(0).u64(42);
  byteReader r{in.b};
  auto attrs = AttrsFor(42, kTracepointSampleType);

  Sample lost;
  ASSERT_FALSE(lost.read(r, nullptr, attrs));
  EXPECT_EQ(std::get<LostRecord>(lost.Record).Lost, 5u);
  EXPECT_EQ(lost.ID.ID, 42u);
  EXPECT_EQ(lost.ID.Time, 2000u);
  // Exactly the LOST record's size, so the next read starts at COMM.
  EXPECT_EQ(r.pos, 56u);

  Sample comm;
  ASSERT_FALSE(comm.read(r, nullptr, attrs));
  EXPECT_EQ(std::get<CommRecord>(comm.Record).Comm, "bash");
  EXPECT_EQ(std::get<CommRecord>(comm.Record).Tid, 11u);
  EXPECT_EQ(comm.ID.Time, 3000u);
  EXPECT_EQ(comm.ID.CPU, 2u);

  // Without an attribute an unknown type's trailer cannot be told from its body.
  Sample other;
  ASSERT_FALSE(other.read(r, nullptr, attrs));
  // The 4-byte body plus the 32-byte trailer, all kept as raw bytes.
  EXPECT_EQ(std::get<std::vector<uint8_t>>(other.Record).size(), 36u);
  EXPECT_EQ(other.ID.Time, 0u);

  Sample fork;
  ASSERT_FALSE(fork.read(r, nullptr, attrs));
  // FORK bodies decode into ExitRecord: Tid 21 and Time 99 come from the body, and the trailer's
  // 5000 goes to ID.Time.
  EXPECT_EQ(std::get<ExitRecord>(fork.Record).Tid, 21u);
  EXPECT_EQ(std::get<ExitRecord>(fork.Record).Time, 99u);
  EXPECT_EQ(fork.ID.Time, 5000u);
  EXPECT_EQ(r.left(), 0u);
}

TEST(RecordTest, UnknownTypeWithAttributeSplitsTrailer) {
  Bytes in;
  in.header(5, 8 + 4 + 32).u32(0xdeadbeef).u64(4000).u64(7).u32(2).u32(0).u64(42);
  auto attrs = AttrsFor(42, kTracepointSampleType);
  byteReader r{in.b};
  Sample s;
  // The attribute passed directly gives the 32-byte trailer, so the 36-byte body splits into 4 raw
  // bytes and a trailer.
  ASSERT_FALSE(s.read(r, attrs.begin()->second.get(), {}));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(s.Record).size(), 4u);
  EXPECT_EQ(s.ID.ID, 42u);
  EXPECT_EQ(s.ID.Time, 4000u);
  EXPECT_EQ(r.left(), 0u);
}

TEST(RecordTest, RecordErrorsLeaveReaderAtNextRecord) {
  Bytes in;
  in.header(PERF_RECORD_SAMPLE, 8 + 8 + 8).u64(77).u64(1);           // unknown identifier
  in.header(PERF_RECORD_COMM, 8 + 8 + 4).u32(1).u32(2).str("abcd");  // name without NUL
  in.header(PERF_RECORD_LOST, 8 + 8).u64(1);                         // body too short
  in.header(PERF_RECORD_LOST, 8 + 16).u64(1).u64(9);                 // good
  auto attrs = AttrsFor(42, kTracepointSampleType);
  // No trailers now: each body is all that its header size leaves.
  attrs.begin()->second->SampleIDAll = false;
  byteReader r{in.b};
  Sample bad;
  EXPECT_EQ(bad.read(r, nullptr, attrs).Text(), "Unknown SampleID 77 from raw sample");
  // 24 is the whole sample: the failed lookup still skips its record.
  EXPECT_EQ(r.pos, 24u);
  Sample comm;
  EXPECT_TRUE(comm.read(r, nullptr, attrs));
  // 24 + 20: the name without a NUL fails, but the reader still passes the record.
  EXPECT_EQ(r.pos, 44u);
  Sample shortlost;
  EXPECT_TRUE(shortlost.read(r, nullptr, attrs));
  // 44 + 16: an 8-byte LOST body is too short for its two u64, and the reader still moves on.
  EXPECT_EQ(r.pos, 60u);
  Sample good;
  EventAttr none;
  ASSERT_FALSE(good.read(r, &none, attrs));
  EXPECT_EQ(std::get<LostRecord>(good.Record).Lost, 9u);
}

TEST(RecordTest, BadSizesEndTheDrain) {
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"size below header", Bytes().header(PERF_RECORD_LOST, 4).u64(0)},
      {"size zero", Bytes().header(PERF_RECORD_LOST, 0).u64(0)},
      {"past the end", Bytes().header(5, 64).u64(1)},
      {"header cut", Bytes().u32(5)},
  };
  for (const auto& c : cases) {
    byteReader r{c.in.b};
    Sample s;
    // Every case yields BadRecordSize with the reader at its end, so a loop on r.left() stops
    // there instead of misreading what follows.
    EXPECT_TRUE(s.read(r, nullptr, {}).Is(BadRecordSize())) << c.name;
    EXPECT_EQ(r.left(), 0u) << c.name;
  }
}

TEST(RecordTest, GroupReadAndBranches) {
  const uint64_t st = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_READ | PERF_SAMPLE_BRANCH_STACK;
  Bytes in;
  // Header, identifier, the read group (count 2, times 100 and 90, two value/ID pairs), then the
  // branch stack (count 2, two 24-byte entries).
  in.header(PERF_RECORD_SAMPLE, 8 + 8 + (8 + 16 + 32) + (8 + 48))
      .u64(42)
      .u64(2).u64(100).u64(90).u64(11).u64(1001).u64(12).u64(1002)
      .u64(2).u64(0xa).u64(0xb).u64(0x5).u64(0xc).u64(0xd).u64(0x1230);
  byteReader r{in.b};
  Sample s;
  ASSERT_FALSE(s.read(r, nullptr, AttrsFor(42, st, 15)));
  const auto& rec = std::get<SampleRecord>(s.Record);
  EXPECT_EQ(rec.V.TimeEnabled, 100u);
  EXPECT_EQ(rec.V.TimeRunning, 90u);
  ASSERT_EQ(rec.V.Values.size(), 2u);
  EXPECT_EQ(rec.V.Values[0].Value, 11u);
  EXPECT_EQ(rec.V.Values[0].ID, 1001u);
  EXPECT_EQ(rec.V.Values[1].ID, 1002u);
  ASSERT_EQ(rec.Branches.size(), 2u);
  // Flags 0x5 set Mispred and InTx only, and 0x1230 gives Cycles 0x123, so the cycle count sits
  // four bits up the flag word.
  EXPECT_TRUE(rec.Branches[0].Mispred);
  EXPECT_FALSE(rec.Branches[0].Predicted);
  EXPECT_TRUE(rec.Branches[0].InTx);
  EXPECT_EQ(rec.Branches[0].Cycles, 0u);
  EXPECT_EQ(rec.Branches[1].Cycles, 0x123u);
  EXPECT_FALSE(rec.Branches[1].Mispred);
}

TEST(RecordTest, HugeCountsInsideSampleStayBounded) {
  // A call chain claiming 2^60 entries: the part and everything after it stay empty.
  Bytes in;
  // The 32 bytes hold the count and one zero word only, far short of 2^60 entries.
  in.header(PERF_RECORD_SAMPLE, 8 + 8 + 8 + 8).u64(42).u64(uint64_t{1} << 60).u64(0);
  byteReader r{in.b};
  Sample s;
  ASSERT_FALSE(s.read(r, nullptr, AttrsFor(42, PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_RAW)));
  EXPECT_TRUE(std::get<SampleRecord>(s.Record).IPs.empty());
  EXPECT_EQ(r.left(), 0u);
}

TEST(RecordTest, TrailerSize) {
  // Four 8-byte fields make 32. RAW adds nothing, and without SampleIDAll there is no trailer.
  EXPECT_EQ(SampleID::getSize(kTracepointSampleType, true), 32u);
  EXPECT_EQ(SampleID::getSize(kTracepointSampleType, false), 0u);
  // The PID/TID pair plus ID.
  EXPECT_EQ(SampleID::getSize(PERF_SAMPLE_TID | PERF_SAMPLE_ID | PERF_SAMPLE_RAW, true), 16u);
  EXPECT_EQ(SampleID::getSize(kTracepointSampleType, true), 32u);  // memoised
}

TEST(RecordDeathTest, AttributeWithoutIdentifierIsFatal) {
  Bytes in;
  in.header(PERF_RECORD_SAMPLE, 16).u64(42);
  EXPECT_DEATH(
      {
        byteReader r{in.b};
        Sample s;
        (void)s.read(r, nullptr, AttrsFor(42, PERF_SAMPLE_TIME));
      },
      "PERF_SAMPLE_IDENTIFIER not specified in EventAttr");
}

}  // namespace
}  // namespace qrvtrace::sys::perf
