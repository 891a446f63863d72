// The memory-mapped ring buffer of one group leader: a control page written by the kernel and
// a data area of a power-of-two number of pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "runtime/error.h"

namespace qrvtrace::sys::perf {

// The kernel's perf_event_mmap_page, first page of the mapping.
struct metadata {
  uint32_t Version;
  uint32_t CompatVersion;
  uint32_t Lock;  // sequence counter, odd while the kernel updates the page
  uint32_t Index;
  int64_t Offset;
  uint64_t TimeEnabled;
  uint64_t TimeRunning;
  uint64_t Capabilities;
  uint16_t PMCWidth;
  uint16_t TimeWidth;
  uint32_t TimeMult;
  uint64_t TimeOffset;
  uint64_t reserved[120];
  uint64_t DataHead;  // bytes ever written by the kernel
  uint64_t DataTail;  // bytes ever released by the reader
  uint64_t DataOffset;
  uint64_t DataSize;
  uint64_t AuxHead;
  uint64_t AuxTail;
  uint64_t AuxOffset;
  uint64_t AuxSize;
};
static_assert(offsetof(metadata, DataHead) == 1024 && offsetof(metadata, AuxSize) == 1080);

struct ringBuffer {
  int fd = -1;                     // not owned: the leader closes it
  std::span<std::byte> memory;     // the whole mapping; empty after unmap
  metadata* meta = nullptr;        // first page of memory
  std::span<std::byte> data;       // memory without its first page

  // Hands every unread byte to `consume` in one call (record-aligned; valid only during the
  // call) and releases it to the kernel.
  void read(const std::function<void(std::span<const std::byte>)>& consume);
  deep::runtime::Error unmap();
};

// The data bytes of a ring buffer of `pages` data pages (RingBufferPages of the configuration
// when below 1).
size_t ringBufferDataBytes(int pages);
// Maps a ring buffer of `pages` data pages of `fd`, as ringBufferDataBytes counts them.
std::pair<ringBuffer, deep::runtime::Error> newRingBuffer(int fd, int pages);

// Checks the control page's layout version under the kernel's sequence counter.
deep::runtime::Error checkVersion(metadata* meta);

}  // namespace qrvtrace::sys::perf
