/*
 * Encodes an EventAttr into the fixed 112-byte little-endian block that perf_event_open takes, and
 * wraps that system call and the per-descriptor ioctls. write serialises the fields in kernel
 * order, folds the bool flags into one 64-bit word and picks one member of each shared slot. open
 * builds that block first, so an encoding error comes back before any system call is made. enable,
 * disable, setFilter and eventID all go through Ioctl, which turns a negative return into an errno
 * Error.
 */
#include "pkg/sys/perf/attr.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qrvtrace::sys::perf {
namespace {

constexpr unsigned long PERF_EVENT_IOC_ENABLE = 0x2400;
constexpr unsigned long PERF_EVENT_IOC_DISABLE = 0x2401;
constexpr unsigned long PERF_EVENT_IOC_SET_FILTER = 0x40082406;
constexpr unsigned long PERF_EVENT_IOC_ID = 0x80082407;
constexpr unsigned long PERF_IOC_FLAG_GROUP = 1;

template <class T>
void Put(std::vector<uint8_t>& out, T v) {
  // Writes the value's bytes lowest first whatever the host order; a uint32_t 64 appends 64, 0, 0,
  // 0.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// Picks the smallest Size that covers the last field group in use, though write always emits all
// 112 bytes: Config1 or Config2 end at 72, BranchSampleType at 80, the user stack size and ClockID
// at 96, SampleRegsIntr at 104, and the clock flag, AuxWatermark or SampleMaxStack need all 112.
uint32_t SizeOf(const EventAttr& a) {
  if (a.UseClockID || a.AuxWatermark != 0 || a.SampleMaxStack != 0) return 112;
  if (a.SampleType & PERF_SAMPLE_REGS_INTR) return 104;
  if (a.SampleType & (PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER)) return 96;
  if (a.SampleType & PERF_SAMPLE_BRANCH_STACK) return 80;
  if (a.BPType != 0 || a.Config1 != 0 || a.Config2 != 0) return 72;
  return 64;
}

uint64_t Flags(const EventAttr& a) {
  // Entry i becomes bit i, so this order is the wire layout: PreciseIP spans bits 15 and 16 (value
  // 3 sets both), MmapData starts at 17 and ContextSwitch lands on 26.
  const bool bits[] = {
      a.Disabled, a.Inherit, a.Pinned, a.Exclusive, a.ExclusiveUser, a.ExclusiveKernel,
      a.ExclusiveHV, a.ExclusiveIdle, a.Mmap, a.Comm, a.Freq, a.InheritStat, a.EnableOnExec,
      a.Task, a.Watermark, (a.PreciseIP & 1) != 0, (a.PreciseIP & 2) != 0, a.MmapData,
      a.SampleIDAll, a.ExcludeHost, a.ExcludeGuest, a.ExcludeCallchainKernel,
      a.ExcludeCallchainUser, a.Mmap2, a.CommExec, a.UseClockID, a.ContextSwitch,
  };
  uint64_t w = 0;
  for (size_t i = 0; i < sizeof bits; ++i) {
    if (bits[i]) w |= uint64_t{1} << i;
  }
  return w;
}

Error Ioctl(int fd, unsigned long req, unsigned long arg) {
  if (::ioctl(fd, req, arg) < 0) return Error::FromErrno(errno);
  return Error();
}

}  // namespace

Error EventAttr::write(std::vector<uint8_t>& out) {
  Size = SizeOf(*this);
  Put(out, Type);
  Put(out, Size);
  Put(out, Config);
  // SampleFreq and SamplePeriod share one slot chosen by Freq; a nonzero value in the unchosen
  // member is refused rather than dropped, so Freq false with SampleFreq 1 fails.
  if ((Freq && SamplePeriod != 0) || (!Freq && SampleFreq != 0)) {
    return Error::New("Encoding error: invalid SamplePeriod/SampleFreq union");
  }
  Put(out, Freq ? SampleFreq : SamplePeriod);
  Put(out, SampleType);
  Put(out, ReadFormat);
  // Two bits hold PreciseIP, so only 0 to 3 fit.
  if (PreciseIP > 3) return Error::New("Encoding error: PreciseIP must be < 4");
  Put(out, Flags(*this));
  if ((Watermark && WakeupEvents != 0) || (!Watermark && WakeupWatermark != 0)) {
    return Error::New("Encoding error: invalid WakeupWatermark/WakeupEvents union");
  }
  Put(out, Watermark ? WakeupWatermark : WakeupEvents);
  Put(out, BPType);
  // Config1 and BPAddr share offset 56, as Config2 and BPLen share 64; a nonzero Config value wins
  // and the breakpoint value is then not written.
  Put(out, Config1 != 0 ? Config1 : BPAddr);
  Put(out, Config2 != 0 ? Config2 : BPLen);
  Put(out, BranchSampleType);
  Put(out, SampleRegsUser);
  Put(out, SampleStackUser);
  Put(out, static_cast<uint32_t>(ClockID));
  Put(out, SampleRegsIntr);
  Put(out, AuxWatermark);
  Put(out, SampleMaxStack);
  // Pads the block from 110 to 112 bytes.
  Put(out, uint16_t{0});
  return Error();
}

std::pair<int, Error> open(EventAttr& attr, int pid, int cpu, int groupFd, unsigned long flags) {
  std::vector<uint8_t> block;
  block.reserve(kEventAttrBytes);
  if (Error err = attr.write(block)) return {-1, err};
  // The kernel reads the block in place, so it must stay alive for the call; the Size inside it
  // was set by write.
  long fd = ::syscall(SYS_perf_event_open, block.data(), pid, cpu, groupFd, flags, 0);
  if (fd < 0) return {-1, Error::FromErrno(errno)};
  return {static_cast<int>(fd), Error()};
}

Error enable(int fd) { return Ioctl(fd, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP); }

Error disable(int fd) { return Ioctl(fd, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP); }

Error setFilter(int fd, std::string_view filter) {
  // An embedded NUL would cut the filter short at c_str, so it is refused with EINVAL before any
  // ioctl.
  if (filter.find('\0') != std::string_view::npos) return Error::FromErrno(EINVAL);
  std::string text(filter);
  // The copy supplies the terminating NUL a string_view may lack and lives until the ioctl
  // returns.
  return Ioctl(fd, PERF_EVENT_IOC_SET_FILTER, reinterpret_cast<unsigned long>(text.c_str()));
}

std::pair<uint64_t, Error> eventID(int fd) {
  uint64_t id = 0;
  // The kernel stores the ID through the pointer; on failure 0 is returned with the error.
  if (Error err = Ioctl(fd, PERF_EVENT_IOC_ID, reinterpret_cast<unsigned long>(&id))) return {0, err};
  return {id, Error()};
}

}  // namespace qrvtrace::sys::perf
