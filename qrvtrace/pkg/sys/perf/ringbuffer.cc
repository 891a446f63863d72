/*
 * Maps a perf event's ring buffer and drains it. newRingBuffer maps the control page plus the data
 * pages and rejects any nonzero layout version. read hands the bytes between DataTail and DataHead
 * to a callback, then advances DataTail. unmap releases the mapping, and calling it again does
 * nothing.
 */
#include "pkg/sys/perf/ringbuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/config/config.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Error;

Error checkVersion(metadata* meta) {
  std::atomic_ref<uint32_t> lock(meta->Lock);
  uint32_t version, compat;
  // Retries while the counter is odd or has changed between the two reads, so version and compat
  // come from one consistent snapshot.
  for (;;) {
    uint32_t seq = lock.load(std::memory_order_acquire);
    if (seq & 1) continue;
    // Acquire loads keep the second read of the counter after them.
    version = std::atomic_ref<uint32_t>(meta->Version).load(std::memory_order_acquire);
    compat = std::atomic_ref<uint32_t>(meta->CompatVersion).load(std::memory_order_acquire);
    if (lock.load(std::memory_order_relaxed) == seq) break;
  }
  if (version != 0 || compat != 0) return Error::New("Incompatible ring buffer memory layout version");
  return Error();
}

size_t ringBufferDataBytes(int pages) {
  // Example: 8 pages at a 4096-byte page size give 32768 data bytes.
  if (pages < 1) pages = static_cast<int>(config::Sensor.RingBufferPages);
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::pair<ringBuffer, Error> newRingBuffer(int fd, int pages) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // One more page for the control page in front of the data.
  const size_t len = ringBufferDataBytes(pages) + page;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return {ringBuffer{}, Error::FromErrno(errno)};
  ringBuffer rb;
  rb.fd = fd;
  rb.memory = std::span<std::byte>(static_cast<std::byte*>(p), len);
  rb.meta = static_cast<metadata*>(p);
  rb.data = rb.memory.subspan(page);
  if (Error err = checkVersion(rb.meta)) {
    ::munmap(p, len);
    return {ringBuffer{}, err};
  }
  return {rb, Error()};
}

void ringBuffer::read(const std::function<void(std::span<const std::byte>)>& consume) {
  std::atomic_ref<uint64_t> head_ref(meta->DataHead);
  std::atomic_ref<uint64_t> tail_ref(meta->DataTail);
  uint64_t head = head_ref.load(std::memory_order_acquire);
  uint64_t tail = tail_ref.load(std::memory_order_relaxed);
  const uint64_t n = data.size();
  std::vector<std::byte> wrapped;
  while (tail < head) {
    const uint64_t t = tail % n, h = head % n;
    // h == t with a full area between the counters means every byte is unread, not none: for
    // example tail 40 and head 4136 on 4096 bytes.
    if (h < t || (h == t && head - tail == n)) {
      // The unread bytes run past the end of the area: one copy, exactly their size.
      wrapped.resize(n - t + h);
      // Example: n 4096, tail 4088, head 4104 copy bytes 4088..4095 and then 0..7, 16 in all.
      std::memcpy(wrapped.data(), data.data() + t, n - t);
      std::memcpy(wrapped.data() + (n - t), data.data(), h);
      consume(wrapped);
    } else {
      consume(data.subspan(t, h - t));
    }
    // A full barrier: the kernel must not reuse the space before the reads above are done.
    tail_ref.exchange(head, std::memory_order_seq_cst);
    tail = head;
    // The kernel may have written more meanwhile, so the loop repeats until the tail catches up
    // with head.
    head = head_ref.load(std::memory_order_acquire);
  }
}

Error ringBuffer::unmap() {
  // A second unmap returns no error and does nothing.
  if (memory.empty()) return Error();
  if (::munmap(memory.data(), memory.size()) != 0) return Error::FromErrno(errno);
  memory = {};
  meta = nullptr;
  data = {};
  return Error();
}

}  // namespace qrvtrace::sys::perf
