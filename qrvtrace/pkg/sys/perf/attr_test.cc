/*
 * Checks the EventAttr encoder byte by byte, along with its refusals. EncodesByOffset applies each
 * case's setter to a default EventAttr, encodes it and compares chosen offsets and widths with
 * expected values. EveryFlagHasItsBit sets one bool at a time and reads the flag word at offset
 * 40. RefusesBadUnions feeds each rejected combination to both write and open, and the last test
 * covers the NUL check in setFilter.
 */
#include "pkg/sys/perf/attr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace qrvtrace::sys::perf {
namespace {

// Reads a T from byte offset off by memcpy, so the offset needs no alignment.
template <class T>
T At(const std::vector<uint8_t>& b, size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST(EventAttrTest, EncodesByOffset) {
  struct Want {
    size_t off;
    size_t width;
    uint64_t value;
  };
  // Each case names itself, mutates a default EventAttr and lists offset, width and value triples;
  // offset 4 holds Size and 40 the flag word.
  const struct {
    const char* name;
    std::function<void(EventAttr&)> set;
    std::vector<Want> want;
  } cases[] = {
      {"zero", [](EventAttr&) {}, {{4, 4, 64}, {40, 8, 0}, {110, 2, 0}}},
      {"clock", [](EventAttr& a) { a.UseClockID = true, a.ClockID = 4; },
       {{4, 4, 112}, {40, 8, 1u << 25}, {92, 4, 4}}},
      {"freq", [](EventAttr& a) { a.Freq = true, a.SampleFreq = 1000; }, {{16, 8, 1000}, {40, 8, 1u << 10}}},
      {"period", [](EventAttr& a) { a.SamplePeriod = 7; }, {{16, 8, 7}}},
      {"precise", [](EventAttr& a) { a.PreciseIP = 3; }, {{40, 8, (1u << 15) | (1u << 16)}}},
      {"config1 over bpaddr", [](EventAttr& a) { a.Config1 = 5, a.BPAddr = 9; }, {{4, 4, 72}, {56, 8, 5}}},
      {"bpaddr", [](EventAttr& a) { a.BPAddr = 9, a.BPLen = 4; }, {{4, 4, 64}, {56, 8, 9}, {64, 8, 4}}},
      {"watermark", [](EventAttr& a) { a.Watermark = true, a.WakeupWatermark = 4096; },
       {{48, 4, 4096}, {40, 8, 1u << 14}}},
      {"events", [](EventAttr& a) { a.WakeupEvents = 1; }, {{48, 4, 1}}},
      {"regs intr", [](EventAttr& a) { a.SampleType = PERF_SAMPLE_REGS_INTR; }, {{4, 4, 104}, {24, 8, 0x40000}}},
      {"stack user", [](EventAttr& a) { a.SampleType = PERF_SAMPLE_STACK_USER, a.SampleStackUser = 64; },
       {{4, 4, 96}, {88, 4, 64}}},
      {"branch", [](EventAttr& a) { a.SampleType = PERF_SAMPLE_BRANCH_STACK, a.BranchSampleType = 2; },
       {{4, 4, 80}, {72, 8, 2}}},
      {"max stack", [](EventAttr& a) { a.SampleMaxStack = 3; }, {{4, 4, 112}, {108, 2, 3}}},
      {"aux", [](EventAttr& a) { a.AuxWatermark = 8; }, {{4, 4, 112}, {104, 4, 8}}},
      {"tracepoint", [](EventAttr& a) {
         // Sets all four ReadFormat bits (15) and three flags: Disabled at bit 0, SampleIDAll at
         // 18 and ContextSwitch at 26. SampleRegsUser 6 appears at offset 80 while Size stays 64,
         // since no field that raises the size is set.
         a.Type = PERF_TYPE_TRACEPOINT, a.Config = 190, a.ReadFormat = 15, a.Disabled = true,
         a.SampleIDAll = true, a.ContextSwitch = true, a.SampleRegsIntr = 0, a.SampleRegsUser = 6;
       },
       {{0, 4, 2}, {8, 8, 190}, {32, 8, 15}, {40, 8, 1 | (1u << 18) | (1u << 26)}, {80, 8, 6}}},
  };
  for (const auto& c : cases) {
    EventAttr a;
    c.set(a);
    std::vector<uint8_t> b;
    // ASSERT_FALSE on the Error relies on a success Error testing false, as the encoder's own
    // callers do.
    ASSERT_FALSE(a.write(b)) << c.name;
    // Every case must yield the full 112 bytes even when Size is smaller, such as 64 in the zero
    // case.
    ASSERT_EQ(b.size(), kEventAttrBytes) << c.name;
    // Size must be stored back into the struct as well as encoded at offset 4.
    EXPECT_EQ(a.Size, At<uint32_t>(b, 4)) << c.name;
    for (const Want& w : c.want) {
      uint64_t got = 0;
      // Copies only width bytes into a zeroed uint64_t, so on a little-endian host a 2- or 4-byte
      // field compares as its plain value.
      std::memcpy(&got, b.data() + w.off, w.width);
      EXPECT_EQ(got, w.value) << c.name << " at " << w.off;
    }
  }
}

TEST(EventAttrTest, EveryFlagHasItsBit) {
  // The first fifteen flags own bits 0 to 14 in declaration order.
  bool EventAttr::*flags[] = {
      &EventAttr::Disabled, &EventAttr::Inherit, &EventAttr::Pinned, &EventAttr::Exclusive,
      &EventAttr::ExclusiveUser, &EventAttr::ExclusiveKernel, &EventAttr::ExclusiveHV,
      &EventAttr::ExclusiveIdle, &EventAttr::Mmap, &EventAttr::Comm, &EventAttr::Freq,
      &EventAttr::InheritStat, &EventAttr::EnableOnExec, &EventAttr::Task, &EventAttr::Watermark};
  for (size_t i = 0; i < std::size(flags); ++i) {
    EventAttr a;
    a.*flags[i] = true;
    std::vector<uint8_t> b;
    ASSERT_FALSE(a.write(b));
    EXPECT_EQ(At<uint64_t>(b, 40), uint64_t{1} << i) << i;
  }
  // PreciseIP takes bits 15 and 16, so these flags start at bit 17.
  bool EventAttr::*high[] = {&EventAttr::MmapData, &EventAttr::SampleIDAll, &EventAttr::ExcludeHost,
                             &EventAttr::ExcludeGuest, &EventAttr::ExcludeCallchainKernel,
                             &EventAttr::ExcludeCallchainUser, &EventAttr::Mmap2, &EventAttr::CommExec};
  for (size_t i = 0; i < std::size(high); ++i) {
    EventAttr a;
    a.*high[i] = true;
    std::vector<uint8_t> b;
    ASSERT_FALSE(a.write(b));
    EXPECT_EQ(At<uint64_t>(b, 40), uint64_t{1} << (17 + i)) << i;
  }
}

TEST(EventAttrTest, RefusesBadUnions) {
  const struct {
    std::function<void(EventAttr&)> set;
    const char* want;
  } cases[] = {
      {[](EventAttr& a) { a.Freq = true, a.SamplePeriod = 1; }, "Encoding error: invalid SamplePeriod/SampleFreq union"},
      {[](EventAttr& a) { a.SampleFreq = 1; }, "Encoding error: invalid SamplePeriod/SampleFreq union"},
      {[](EventAttr& a) { a.PreciseIP = 4; }, "Encoding error: PreciseIP must be < 4"},
      {[](EventAttr& a) { a.Watermark = true, a.WakeupEvents = 1; },
       "Encoding error: invalid WakeupWatermark/WakeupEvents union"},
      {[](EventAttr& a) { a.WakeupWatermark = 1; }, "Encoding error: invalid WakeupWatermark/WakeupEvents union"},
  };
  // Each case breaks one rule: a period under Freq, a frequency without it, PreciseIP of 4, and
  // the same two mismatches for the wakeup union.
  for (const auto& c : cases) {
    EventAttr a;
    c.set(a);
    std::vector<uint8_t> b;
    EXPECT_EQ(a.write(b).Text(), c.want);
    // open refuses before any system call.
    auto [fd, err] = open(a, 0, -1, -1, 0);
    // The descriptor is -1 and the error text is write's, unchanged.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(EventAttrTest, SetFilterRefusesNulByte) {
  // An ioctl on fd -1 would fail with a different errno, so getting EINVAL shows the NUL check ran
  // first.
  EXPECT_EQ(setFilter(-1, std::string_view("a\0b", 3)).Text(), Error::FromErrno(EINVAL).Text());
}

}  // namespace
}  // namespace qrvtrace::sys::perf
